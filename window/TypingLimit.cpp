#include "TypingLimit.h"

#include <QLineEdit>

#include <algorithm>

TypingLimit::TypingLimit(QLineEdit* edit, int limit)
    : QValidator(edit), m_edit(edit), m_limit(limit) {
    const auto remember = [this](const QString& text) {
        m_lastLength = text.size();
        // A text set by the program starts a new undo history; the texts before
        // it can no longer come back.
        if (!m_edit->isUndoAvailable() && !m_edit->isRedoAvailable())
            m_heldTexts.clear();
        m_heldTexts.insert(text);
    };
    remember(edit->text());
    connect(edit, &QLineEdit::textChanged, this, remember);
    edit->setValidator(this);
}

void TypingLimit::setTextWhole(const QString& text) {
    m_bypass = true;
    m_edit->setText(text);
    m_bypass = false;
}

QValidator::State TypingLimit::validate(QString& input, int& pos) const {
    const qsizetype allowed = std::max<qsizetype>(m_limit, m_lastLength);
    if (m_bypass || input.size() <= allowed || m_heldTexts.contains(input))
        return Acceptable;
    // Drop what does not fit from the text just entered, which ends at the cursor.
    const qsizetype excess = input.size() - allowed;
    const qsizetype end = std::clamp<qsizetype>(pos, excess, input.size());
    input.remove(end - excess, excess);
    pos = static_cast<int>(end - excess);
    return Acceptable;
}
