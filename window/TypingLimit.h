#pragma once

#include <QSet>
#include <QValidator>

class QLineEdit;

// Limits what the user can type or paste into a line edit, without cutting a
// longer text that the program itself puts there (QLineEdit's own maximum
// length would). Deleting from such a text stays possible; pasted text is cut
// to fit, as typing stops at the limit. Undo and redo bring back exactly a
// text the edit has held, however long.
class TypingLimit final : public QValidator {
    Q_OBJECT
public:
    TypingLimit(QLineEdit* edit, int limit);

    int limit() const { return m_limit; }
    // Puts a text of any length into the edit.
    void setTextWhole(const QString& text);

    State validate(QString& input, int& pos) const override;

private:
    QLineEdit* m_edit;
    int m_limit;
    qsizetype m_lastLength = 0;
    // The texts the edit has held since its undo history last began.
    QSet<QString> m_heldTexts;
    bool m_bypass = false;
};
