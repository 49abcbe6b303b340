#include "Application.h"

#include "Texts.h"
#include "Version.h"

#include <QLibraryInfo>
#include <QMessageBox>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(Texts::AppTitle);
    // Ties the windows to the installed desktop file (Wayland app id, icons).
    setDesktopFileName(QStringLiteral(TIKOVAR_APP_ID));
    // The window is Czech whatever the locale, so the toolkit's texts are too;
    // without the translations installed they stay English.
    if (loadToolkitTexts(m_toolkitTexts))
        installTranslator(&m_toolkitTexts);
}

bool TApplication::loadToolkitTexts(QTranslator& translator) {
    return translator.load(QStringLiteral("qtbase_cs"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}

QString TApplication::errorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void TApplication::ShowException(std::exception_ptr error) {
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    QMessageBox box(QMessageBox::Critical, Texts::AppTitle, errorBoxText(message), QMessageBox::Ok);
    box.exec();
}
