#include "TypingLimit.h"

#include <QLineEdit>

#include <algorithm>

TypingLimit::TypingLimit(QLineEdit* edit, int limit)
    : QValidator(edit), m_edit(edit), m_limit(limit) {
    m_lastLength = edit->text().size();
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_lastLength = text.size(); });
    edit->setValidator(this);
}

void TypingLimit::setTextWhole(const QString& text) {
    m_bypass = true;
    m_edit->setText(text);
    m_bypass = false;
}

QValidator::State TypingLimit::validate(QString& input, int& pos) const {
    const qsizetype allowed = std::max<qsizetype>(m_limit, m_lastLength);
    if (m_bypass || input.size() <= allowed)
        return Acceptable;
    // Drop what does not fit from the text just entered, which ends at the cursor.
    const qsizetype excess = input.size() - allowed;
    const qsizetype end = std::clamp<qsizetype>(pos, excess, input.size());
    input.remove(end - excess, excess);
    pos = static_cast<int>(end - excess);
    return Acceptable;
}
