// One writer of a settings file shared with others: saves once per line read
// from standard input, and answers "ok" or why it failed.
//
//   --load             reads the file first, as a start-up does, and answers
//                      "loaded" and the SHA-1 of what it read, or "load failed:" and why
//   --trust            answers "trusted", or "distrusted:" and why [notify] and
//                      [ports] would not be used, then ends
//   --kill-before=N    SIGKILLs itself as the first save reaches step N (tk::SaveStep)
//   --kill-after       SIGKILLs itself once the first save is done
//   --keep-no-owner    every change of owner or group is refused
//   --lock-wait=MS     waits up to MS for a lock that another writer holds
#include "settings/ProfileFile.h"

#include <QCryptographicHash>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <cerrno>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: profile_writer FILE NAME [--load] [--trust] [--kill-before=STEP] "
                     "[--kill-after] [--keep-no-owner] [--lock-wait=MS]\n";
        return 2;
    }
    bool load = false;
    bool killAfter = false;
    int killBefore = -1;
    int lockWaitMs = tk::ProfileLockWaitMs;
    tk::ProfileHooks hooks;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--load") {
            load = true;
        } else if (arg == "--trust") {
            const std::optional<tk::ProfileDistrust> d =
                tk::profileDistrust(QString::fromLocal8Bit(argv[1]));
            std::cout << (d ? "distrusted: " + d->text() : std::string("trusted")) << std::endl;
            return 0;
        } else if (arg == "--kill-after") {
            killAfter = true;
        } else if (arg.rfind("--kill-before=", 0) == 0) {
            killBefore = std::stoi(arg.substr(std::strlen("--kill-before=")));
        } else if (arg.rfind("--lock-wait=", 0) == 0) {
            lockWaitMs = std::stoi(arg.substr(std::strlen("--lock-wait=")));
        } else if (arg == "--keep-no-owner") {
            hooks.changeOwner = [](int, uid_t, gid_t) {
                errno = EPERM;
                return -1;
            };
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    if (killBefore >= 0) {
        hooks.step = [killBefore](tk::SaveStep step) {
            if (static_cast<int>(step) == killBefore)
                ::raise(SIGKILL);
            return true;
        };
    }

    const QString name = QString::fromLocal8Bit(argv[2]);
    // Each writer has values of its own for the five keys.
    const bool first = name == QStringLiteral("A");
    const QString port = first ? QStringLiteral("1") : QStringLiteral("2");
    const QString interval = first ? QStringLiteral("111") : QStringLiteral("222");
    const QString flag = first ? QStringLiteral("1") : QStringLiteral("0");
    tk::ProfileFile profile(QString::fromLocal8Bit(argv[1]), hooks);
    if (load) {
        try {
            const QByteArray read = profile.load().bytes();
            std::cout
                << "loaded "
                << QCryptographicHash::hash(read, QCryptographicHash::Sha1).toHex().toStdString()
                << std::endl;
        } catch (const std::exception& e) {
            std::cout << "load failed: " << e.what() << std::endl;
        }
    }
    std::string round;
    while (std::getline(std::cin, round)) {
        try {
            profile.write(
                {
                    {"setup", "COM_port", port},
                    {"setup", "interval", interval},
                    {"setup", "watching", flag},
                    {"setup", "snd_warning", flag},
                    {"setup", "hide_on_start", flag},
                    // A key of its own per round: lost if a save built on an old reading.
                    {"writer-" + name, "r" + QString::fromStdString(round), "1"},
                },
                lockWaitMs);
            if (killAfter)
                ::raise(SIGKILL);
            std::cout << "ok" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "failed: " << e.what() << std::endl;
        }
    }
    return 0;
}
