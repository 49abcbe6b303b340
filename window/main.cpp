#include "Texts.h"
#include "Unit1.h"
#include "toolkit/RealClock.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(Texts::AppTitle);
    try {
        tk::RealClock clock;
        TForm1 form(clock);
        form.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tikovar: %s\n", e.what());
    }
    return 0;
}
