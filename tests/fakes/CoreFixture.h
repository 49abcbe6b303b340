#pragma once

#include "fakes/FakeLines.h"
#include "fakes/InlineMonitorHost.h"
#include "fakes/ManualClock.h"
#include "monitor/EventLog.h"
#include "monitor/MonitorHost.h"
#include "monitor/Settings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// What every front end's test stands on: a fresh working folder, where the
// settings file is kept; virtual time; stand-in serial devices at the paths
// that COM1..COM4 open; the events logged, in order; and the pulse's host of
// the kind the test asks for.
struct CoreFixture : ::testing::Test {
    using Wiring = FakeLines::Wiring;

    static inline const std::string Com1 = "/dev/ttyS0";
    static inline const std::string Com2 = "/dev/ttyS1";

    QTemporaryDir folder;
    QString previousFolder = QDir::currentPath();
    ManualClock clock;
    FakeLines lines{clock};

    CoreFixture() { QDir::setCurrent(folder.path()); }
    ~CoreFixture() override {
        serial::setPortDevices({});
        QDir::setCurrent(previousFolder);
    }

    QString iniPath() const { return folder.filePath(QLatin1String(settings::FileName)); }
    void writeIni(const QByteArray& bytes) {
        QFile f(iniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray readIni() const {
        QFile f(iniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    void wire(Wiring wiring, const std::string& path = Com1) { lines.device(path).wiring = wiring; }

    // What was logged, in order.
    std::vector<Event> events;
    // The messages of the events of one kind.
    std::vector<std::string> logged(EventKind kind) const {
        std::vector<std::string> out;
        for (const Event& e : events)
            if (e.kind == kind)
                out.push_back(e.message);
        return out;
    }

    // Where the pulse runs: on the test's thread, on a thread of its own on
    // virtual time, or as the program runs it (its own thread and real clock).
    enum class Host { Inline, Thread, Real };
    Host hostKind = Host::Inline;
    // The host that makeHost() made last; `host` is null on the real one.
    TestMonitorHost* host = nullptr;
    MonitorHost* monitorHost = nullptr;
    // How long the real host's commands wait for its thread before the port
    // is called hung.
    int realCommandWaitMs = MonitorHost::CommandWaitMs;

    std::unique_ptr<MonitorHost> makeHost() {
        std::unique_ptr<MonitorHost> made;
        switch (hostKind) {
        case Host::Real:
            made = makeThreadMonitorHost([](int) {}, realCommandWaitMs);
            break;
        case Host::Thread:
            made = std::make_unique<ThreadedManualHost>(clock);
            break;
        case Host::Inline:
            made = std::make_unique<InlineMonitorHost>(clock);
            break;
        }
        monitorHost = made.get();
        host = dynamic_cast<TestMonitorHost*>(monitorHost);
        return made;
    }
};

inline void PrintTo(CoreFixture::Host kind, std::ostream* os) {
    switch (kind) {
    case CoreFixture::Host::Inline:
        *os << "Inline";
        return;
    case CoreFixture::Host::Thread:
        *os << "Thread";
        return;
    case CoreFixture::Host::Real:
        *os << "Real";
        return;
    }
    *os << static_cast<int>(kind);
}
