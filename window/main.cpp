#include "Application.h"
#include "Beep.h"
#include "CommandLine.h"
#include "Unit1.h"
#include "toolkit/RealClock.h"
#include "toolkit/Signals.h"

#include <clocale>
#include <memory>

TForm1* Form1 = nullptr;

int main(int argc, char* argv[]) {
    // Before anything can write to a dead pipe or take long: a slow start-up
    // must still end cleanly on a signal.
    tk::installEarlySignalHandling();
    // The system's error texts follow the user's locale from the first line
    // on; QApplication would set the same, but later.
    std::setlocale(LC_ALL, "");
    if (const auto status = answerCommandLine(argc, argv))
        return *status;
    if (const auto status = runServiceIfAsked(argc, argv))
        return *status;

    // The window only ever changes two 17-pixel LEDs: a shared-memory image
    // costs an X round trip and a second wake-up for each of them.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    TApplication app(argc, argv);
    prepareBeep();
    try {
        tk::RealClock clock;
        clock.setErrorHandler(&TApplication::ShowException);
        auto form = std::make_unique<TForm1>(clock);
        Form1 = form.get();
        tk::onTerminationSignals([] {
            if (Form1)
                Form1->close();
        });
        form->show();
        TApplication::exec();
        Form1 = nullptr;
    } catch (...) {
        TApplication::ShowException(std::current_exception());
    }
    return 0;
}
