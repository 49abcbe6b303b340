#include "Application.h"
#include "Beep.h"
#include "CommandLine.h"
#include "DisplayCheck.h"
#include "Unit1.h"
#include "XBacklog.h"
#include "toolkit/RealClock.h"
#include "toolkit/Signals.h"

#include <clocale>
#include <cstdio>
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
    // Before Qt, which aborts without a display, and before any settings file or port.
    DisplayCheck display(argc, argv);
    if (display.problem()) {
        std::fputs(display.problem()->c_str(), stderr);
        return 1;
    }

    // The window only ever changes two 17-pixel LEDs: a shared-memory image
    // costs an X round trip and a second wake-up for each of them.
    // Qt 6.4 reads it once, as QApplication opens the X connection; any value
    // counts as set, even an empty one or "0".
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    // Qt 6.4's glib loop dispatches X events only in a pass whose posted-event
    // source saw a wake-up; when events are already queued, that source can
    // take the X reader's wake-up before the X source looks. A close box's
    // request then waits for the next X event: the first close seems ignored,
    // the second works. Qt's own loop reads the X queue on every pass.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    TApplication app(argc, argv);
    display.close();
    // A display server that stops reading must not stop this thread: what the
    // window sends by itself waits while the connection does not drain.
    XBacklog::forDisplay();
    prepareBeep();
    try {
        tk::RealClock clock;
        // One error event, then the box.
        clock.setErrorHandler([](std::exception_ptr error) {
            if (Form1)
                Form1->showError(error);
            else
                TForm1::logError(error);
        });
        auto form = std::make_unique<TForm1>(clock);
        Form1 = form.get();
        tk::onTerminationSignals([] {
            if (Form1)
                Form1->close();
        });
        form->show();
        const int status = TApplication::exec();
        Form1 = nullptr;
        // The window is gone: the stop event's command gets its time unseen.
        form->waitForNotifyCommands(NotifySinks::CommandsAtExitMs);
        return status;
    } catch (...) {
        Form1 = nullptr;
        TForm1::logError(std::current_exception());
    }
    return 0;
}
