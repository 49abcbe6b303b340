// A race that ThreadSanitizer must report with the suite's suppressions in
// force: a plain thread, as the pulse thread is, and a timer's handler run from
// Qt's loop, as the window's code is, write one counter with no lock. Should a
// suppression cover Qt's loop, the race goes unseen and this test fails.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <thread>

namespace {

int g_racedByTwoThreads = 0;

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    std::thread pulse([] {
        for (int i = 0; i < 1000; ++i)
            ++g_racedByTwoThreads;
    });
    QTimer::singleShot(0, &window, [&] {
        for (int i = 0; i < 1000; ++i)
            ++g_racedByTwoThreads;
        QApplication::quit();
    });
    const int status = QApplication::exec();
    pulse.join();
    return status;
}
