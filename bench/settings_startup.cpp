// Start-up cost of the settings file: one reading of TIKOVAR.INI and the reads the
// start-up makes from it, then the start-up's own write of the port key. Each size
// runs in a process of its own so that its peak memory is its own.
//
//     settings_startup            all sizes
//     settings_startup BYTES      one size
#include "settings/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The five keys and the ports first, then filler lines in sections of their own.
bool makeFile(const QString& path, qint64 bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("[setup]\nCOM_port=2\ninterval=100\nwatching=1\nsnd_warning=1\nhide_on_start=0\n"
            "[ports]\nCOM2=/dev/ttyS1\n");
    int section = 0;
    while (f.size() < bytes) {
        QByteArray chunk = "[filler" + QByteArray::number(section++) + "]\n";
        for (int i = 0; i < 100; ++i)
            chunk += "key" + QByteArray::number(i) + "=some filler value of an ordinary length\n";
        f.write(chunk);
    }
    return true;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int one(qint64 bytes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("TIKOVAR.INI"));
    if (!makeFile(path, bytes))
        return 1;
    const qint64 size = QFile(path).size();
    const long before = peakKiB();

    const auto t0 = std::chrono::steady_clock::now();
    tk::ProfileFile profile(path);
    QString port;
    {
        // What the start-up reads, from one reading.
        const tk::ProfileText ini = profile.load();
        for (int p = 1; p <= 4; ++p)
            (void)ini.readBytes(QStringLiteral("ports"), QStringLiteral("COM%1").arg(p));
        port = ini.readString(QStringLiteral("setup"), QStringLiteral("COM_port"), "-1");
        (void)ini.readString(QStringLiteral("setup"), QStringLiteral("interval"), "-1");
        (void)ini.readBool(QStringLiteral("setup"), QStringLiteral("watching"), false);
        (void)ini.readBool(QStringLiteral("setup"), QStringLiteral("snd_warning"), true);
        (void)ini.readBool(QStringLiteral("setup"), QStringLiteral("hide_on_start"), false);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const long afterReads = peakKiB();
    profile.writeString(QStringLiteral("setup"), QStringLiteral("COM_port"), port);
    const auto t2 = std::chrono::steady_clock::now();

    std::printf("%10.1f KB  parse + reads %8.4f s  peak +%7ld KiB | write-back %8.4f s  "
                "peak +%7ld KiB\n",
                double(size) / 1024, seconds(t1 - t0), afterReads - before, seconds(t2 - t1),
                peakKiB() - before);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2)
        return one(std::atoll(argv[1]));
    std::printf("settings start-up: one reading of the file and the start-up's reads, then its "
                "write of the port key (peak memory above the process's own)\n");
    std::fflush(stdout);
    // Up to the largest file that is read at all.
    for (const qint64 bytes :
         {10LL << 10, 1LL << 20, 10LL << 20, qint64(tk::ProfileSizeLimit) - (64 << 10)}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QString::fromLocal8Bit(argv[0]), {QString::number(bytes)});
        child.waitForFinished(-1);
    }
    return 0;
}
