#pragma once

#include "fakes/Waiting.h"
#include "serial/serial_lines.h"
#include "toolkit/Clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <vector>

// Serial devices in memory: each path has a wiring between DTR and DSR, and
// every DTR change is logged with the clock's time. Installs itself as the
// line driver for its lifetime, so no test ever touches a real port.
class FakeLines final : public serial::LineDriver {
public:
    enum class Wiring { Looped, HeldLow, HeldHigh, Inverted, Gone };

    struct Change {
        std::int64_t ms;
        bool level;
    };

    struct Device {
        Wiring wiring = Wiring::Looped;
        bool dtr = false;
        bool heldElsewhere = false;
        // Unplugged: the path does not open, and what was open stays dead for good.
        bool present = true;
        // Nonzero: open fails with this errno (a refused or missing device).
        int openError = 0;
        // Reading the lines throws, as a driver's fault in a timer handler would.
        bool throwOnRead = false;
        // The next line operations fail with these errnos, one each.
        std::deque<int> lineErrors;
        int openFd = -1;
        std::vector<Change> changes;
    };

    explicit FakeLines(const tk::Clock& clock) : m_clock(clock) { serial::setLineDriver(this); }
    ~FakeLines() override {
        serial::setLineDriver(nullptr);
        PortHandle = EmptyPortHandle;
    }

    Device& add(const std::string& path, Wiring wiring = Wiring::Looped) {
        Device& d = m_devices[path];
        d.wiring = wiring;
        return d;
    }
    Device& device(const std::string& path) { return m_devices.at(path); }

    int opens = 0;
    int closes = 0;
    int lineOps = 0;

    // A USB adapter pulled out: its descriptor is hung up for good, as on Linux.
    void unplug(const std::string& path) {
        Device& d = m_devices.at(path);
        d.present = false;
        if (d.openFd >= 0)
            m_dead.push_back(d.openFd);
        d.openFd = -1;
    }
    // Plugged back in: a new device, DTR low until driven.
    void plug(const std::string& path) {
        Device& d = m_devices.at(path);
        d.present = true;
        d.dtr = false;
    }
    // A hung USB device: from now on a line operation blocks until released.
    void hangLines() {
        std::lock_guard lock(m_hangMutex);
        m_hanging = true;
    }
    // A USB adapter stuck in its driver: from now on an open() blocks until
    // released, or until the hang guard, which openHangOutlasted() then tells.
    void hangOpens() {
        std::lock_guard lock(m_hangMutex);
        m_opensHanging = true;
    }
    bool openHung() {
        std::lock_guard lock(m_hangMutex);
        return m_openHung > 0;
    }
    bool openHangOutlasted() {
        std::lock_guard lock(m_hangMutex);
        return m_openHangOutlasted;
    }
    void releaseLines() {
        {
            std::lock_guard lock(m_hangMutex);
            m_hanging = false;
            m_opensHanging = false;
        }
        m_hangChanged.notify_all();
    }
    // Whether a line operation is blocked in the hang right now.
    bool lineHung() {
        std::lock_guard lock(m_hangMutex);
        return m_hung > 0;
    }

    bool isDead(int fd) const {
        return std::find(m_dead.begin(), m_dead.end(), fd) != m_dead.end();
    }

    int open(const std::string& path) override {
        ++opens;
        waitWhileOpenHangs();
        const auto it = m_devices.find(path);
        if (it == m_devices.end() || !it->second.present) {
            errno = ENOENT;
            return -1;
        }
        if (it->second.openError) {
            errno = it->second.openError;
            return -1;
        }
        if (it->second.heldElsewhere || it->second.openFd >= 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        it->second.openFd = m_nextFd++;
        return it->second.openFd;
    }

    void close(int fd) override {
        ++closes;
        m_dead.erase(std::remove(m_dead.begin(), m_dead.end(), fd), m_dead.end());
        if (Device* d = byFd(fd))
            d->openFd = -1;
    }

    bool setModemBits(int fd, int bits, bool on) override {
        ++lineOps;
        waitWhileHung();
        Device* d = byFd(fd);
        if (injectedFailure(d))
            return false;
        if (!d || d->wiring == Wiring::Gone) {
            errno = EIO;
            return false;
        }
        if ((bits & TIOCM_DTR) && d->dtr != on) {
            d->dtr = on;
            d->changes.push_back({nowMs(), on});
        }
        return true;
    }

    bool getModemBits(int fd, int& bits) override {
        ++lineOps;
        Device* d = byFd(fd);
        waitWhileHung();
        if (d && d->throwOnRead)
            throw std::runtime_error("the line cannot be read");
        if (injectedFailure(d))
            return false;
        if (!d || d->wiring == Wiring::Gone) {
            errno = EIO;
            return false;
        }
        bool dsr = false;
        switch (d->wiring) {
        case Wiring::Looped:
            dsr = d->dtr;
            break;
        case Wiring::HeldLow:
        case Wiring::Gone:
            dsr = false;
            break;
        case Wiring::HeldHigh:
            dsr = true;
            break;
        case Wiring::Inverted:
            dsr = !d->dtr;
            break;
        }
        bits = (d->dtr ? TIOCM_DTR : 0) | (dsr ? TIOCM_DSR : 0);
        return true;
    }

private:
    void waitWhileHung() {
        std::unique_lock lock(m_hangMutex);
        ++m_hung;
        m_hangChanged.wait(lock, [this] { return !m_hanging; });
        --m_hung;
    }
    // Bounded, so that a test whose loop waits for the open fails instead of hanging.
    void waitWhileOpenHangs() {
        std::unique_lock lock(m_hangMutex);
        ++m_openHung;
        if (!m_hangChanged.wait_for(lock, std::chrono::milliseconds(HangGuardMs),
                                    [this] { return !m_opensHanging; }))
            m_openHangOutlasted = true;
        --m_openHung;
    }
    bool injectedFailure(Device* d) {
        if (!d || d->lineErrors.empty())
            return false;
        errno = d->lineErrors.front();
        d->lineErrors.pop_front();
        return errno != 0;
    }
    std::int64_t nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now()).count();
    }
    Device* byFd(int fd) {
        for (auto& [path, d] : m_devices)
            if (d.openFd == fd)
                return &d;
        return nullptr;
    }

    const tk::Clock& m_clock;
    std::map<std::string, Device> m_devices;
    std::vector<int> m_dead;
    int m_nextFd = 100;
    std::mutex m_hangMutex;
    std::condition_variable m_hangChanged;
    bool m_hanging = false;
    int m_hung = 0;
    bool m_opensHanging = false;
    int m_openHung = 0;
    bool m_openHangOutlasted = false;
};
