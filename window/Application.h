#pragma once

#include <QApplication>
#include <QTranslator>

#include <exception>

// The application object: no exception from a handler ever crosses Qt's
// event loop; each one ends in the standard error box instead.
class TApplication final : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The standard error box: the error's message, captioned with the
    // application title, with the error icon and one OK button. Its modal loop
    // keeps the timers ticking.
    static void ShowException(std::exception_ptr error);

    // The message as the box shows it: a full stop is added when the text is
    // not empty and its last character sorts after the full stop.
    static QString errorBoxText(const QString& message);

    // Qt's own Czech texts (context menus, standard buttons) into the
    // translator; false when they are not installed.
    static bool loadToolkitTexts(QTranslator& translator);

private:
    QTranslator m_toolkitTexts;
};
