// One writer of a settings file shared with others: saves once per line read
// from standard input, and answers "ok" or why it failed.
#include "toolkit/ProfileFile.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: profile_writer FILE NAME\n";
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[2]);
    // Each writer has values of its own for the five keys.
    const bool first = name == QStringLiteral("A");
    const QString port = first ? QStringLiteral("1") : QStringLiteral("2");
    const QString interval = first ? QStringLiteral("111") : QStringLiteral("222");
    const QString flag = first ? QStringLiteral("1") : QStringLiteral("0");
    tk::ProfileFile profile(QString::fromLocal8Bit(argv[1]));
    std::string round;
    while (std::getline(std::cin, round)) {
        try {
            profile.write({
                {"setup", "COM_port", port},
                {"setup", "interval", interval},
                {"setup", "watching", flag},
                {"setup", "snd_warning", flag},
                {"setup", "hide_on_start", flag},
                // A key of its own per round: lost if a save built on an old reading.
                {"writer-" + name, "r" + QString::fromStdString(round), "1"},
            });
            std::cout << "ok" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "failed: " << e.what() << std::endl;
        }
    }
    return 0;
}
