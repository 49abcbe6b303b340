// Pulse accuracy of the real clock and pulse tick, beside a reference loop
// that toggles with clock_nanosleep(TIMER_ABSTIME) in a thread of its own.
//
//   pulse_accuracy [seconds]     (60 by default)

#include "serial/serial_lines.h"
#include "toolkit/RealClock.h"
#include "window/Unit1.h"
#include <sys/ioctl.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// A flip is due every PulseMs; PulseNs is the same length in the unit of the stamps, 100 ms =
// 100,000,000 ns.
constexpr int PulseMs = 100;
constexpr std::int64_t PulseNs = PulseMs * 1000000LL;

// Flips, reference ticks and deadlines share CLOCK_MONOTONIC, so they can be subtracted from one
// another and no change of the wall clock disturbs a run.
std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Counts the calling thread alone, so both readings of a difference must be taken on the thread
// being measured; main() reads the pulse's inside monitorCall for that reason.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Looped wiring; every DTR change is stamped on CLOCK_MONOTONIC as it happens.
class StampingLines final : public serial::LineDriver {
public:
    // No lock guards this: main() clears it and reads it only after a pulse.stop().
    std::vector<std::int64_t> stamps;
    int open(const std::string&) override { return 7; }
    void close(int) override {}
    bool setModemBits(int, int bits, bool on) override {
        // Setting DTR to the level it already has is no flip and leaves no stamp.
        if ((bits & TIOCM_DTR) && on != m_dtr) {
            stamps.push_back(monotonicNs());
            m_dtr = on;
        }
        return true;
    }
    bool getModemBits(int, int& bits) override {
        // DSR copies DTR at once, so the echo is right at every reading.
        bits = m_dtr ? (TIOCM_DTR | TIOCM_DSR) : 0;
        return true;
    }

private:
    bool m_dtr = false;
};

// Nearest rank, on a copy because it sorts. Of 10 values, q = 0.5 gives ceil(5) - 1 = index 4, the
// fifth smallest, and q = 0.99 gives ceil(9.9) - 1 = index 9, the largest.
double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())) - 1);
    return v[std::min(i, v.size() - 1)];
}

struct Figures {
    double p50, p99, max, driftMs;
    std::size_t flips;
};

// Half-period errors |t(k) - t(k-1) - P|, and drift as the change of the phase
// error t(k) - (t0 + k P) from the first flip to the last.
Figures measure(const std::vector<std::int64_t>& stamps, std::int64_t t0, std::int64_t end) {
    std::vector<std::int64_t> in;
    // Half a period of grace keeps the flip due exactly at the end when it comes a little late,
    // yet leaves out the next one, due 100 ms after the end.
    for (auto s : stamps)
        if (s > t0 && s <= end + PulseNs / 2)
            in.push_back(s);
    std::vector<double> errors;
    for (std::size_t i = 1; i < in.size(); ++i)
        errors.push_back(std::fabs(static_cast<double>(in[i] - in[i - 1] - PulseNs)) / 1e6);
    double drift = NAN;
    if (in.size() >= 2) {
        // Flip 0 is due one period after t0, hence i + 1. A constant lateness cancels out: first
        // flip 0.2 ms late and last 0.5 ms late is a drift of +0.3 ms. A missed flip shifts all
        // later indexes and shows as +100 ms.
        const auto phase = [&](std::size_t i) {
            return static_cast<double>(in[i] - t0 - static_cast<std::int64_t>(i + 1) * PulseNs);
        };
        drift = (phase(in.size() - 1) - phase(0)) / 1e6;
    }
    const double maxErr = errors.empty() ? NAN : *std::max_element(errors.begin(), errors.end());
    return {percentile(errors, 0.5), percentile(errors, 0.99), maxErr, drift, in.size()};
}

void print(const char* name, const Figures& f, std::size_t expected) {
    std::printf("%-10s flips %zu/%zu  half-period error p50 %.3f ms  p99 %.3f ms  max %.3f ms  "
                "drift %+.3f ms\n",
                name, f.flips, expected, f.p50, f.p99, f.max, f.driftMs);
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    // Must precede QApplication, which picks its platform plugin as it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    StampingLines lines;
    // Installed before the form exists, so that port calls made while it is constructed already
    // reach these lines.
    serial::setLineDriver(&lines);
    tk::RealClock clock;
    TForm1::Services services = TForm1::systemServices();
    services.beep = [] { return true; };
    TForm1 form(clock, services);
    // Flips from before the measured run are dropped: first the pulse stops, then the stamps are
    // cleared.
    form.monitorCall([](PulseMonitor& pulse) { pulse.stop(); });
    lines.stamps.clear();
    // Room for 20 flips a second where 10 are due, so that no reallocation falls between two
    // stamps.
    lines.stamps.reserve(static_cast<std::size_t>(seconds) * 20);

    const std::int64_t runNs = seconds * 1000000000LL;
    const std::size_t expected = static_cast<std::size_t>(runNs / PulseNs);

    // The reference starts on the same phase as the monitor.
    std::vector<std::int64_t> reference;
    reference.reserve(expected + 2);
    // The pulse has a thread of its own; its CPU time is read there.
    std::int64_t t0 = 0;
    double pulseCpu0 = 0;
    form.monitorCall([&](PulseMonitor& pulse) {
        pulseCpu0 = threadCpuSeconds();
        pulse.StartMonitoring(PulseMs);
        // The first tick is due one period after t0, as in the reference loop, where k starts at
        // 1. t0 must be set before the code below uses it, so this relies on monitorCall returning
        // after the call has run.
        t0 = static_cast<std::int64_t>(pulse.snapshot().nextTick.count()) - PulseNs;
    });
    const std::int64_t end = t0 + runNs;
    std::thread referenceLoop([&] {
        for (std::int64_t k = 1; t0 + k * PulseNs <= end; ++k) {
            // Each deadline is counted from t0 and not from the last wake-up, so one late tick
            // does not delay those after it.
            const std::int64_t at = t0 + k * PulseNs;
            const timespec ts{static_cast<time_t>(at / 1000000000LL),
                              static_cast<long>(at % 1000000000LL)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            reference.push_back(monotonicNs());
        }
    });

    const double cpu0 = threadCpuSeconds();
    // Precise: a coarse timer of a minute may fire seconds early.
    QTimer::singleShot(static_cast<int>((end - monotonicNs()) / 1000000 + PulseMs / 2),
                       Qt::PreciseTimer, &app, &QApplication::quit);
    QApplication::exec();
    double pulseCpu = 0;
    form.monitorCall([&](PulseMonitor& pulse) {
        pulse.stop();
        pulseCpu = threadCpuSeconds() - pulseCpu0;
    });
    const double cpu = threadCpuSeconds() - cpu0 + pulseCpu;
    referenceLoop.join();
    serial::setLineDriver(nullptr);
    PortHandle = EmptyPortHandle;

    const Figures monitor = measure(lines.stamps, t0, end);
    const Figures ref = measure(reference, t0, end);
    std::printf("pulse accuracy, P = %d ms, %d s\n", PulseMs, seconds);
    print("monitor", monitor, expected);
    print("reference", ref, expected);
    const double cpuPerMinute = cpu * 60.0 / seconds;
    std::printf("monitor CPU %.4f s per minute (pulse thread %.4f, window thread %.4f)\n",
                cpuPerMinute, pulseCpu * 60.0 / seconds, (cpu - pulseCpu) * 60.0 / seconds);

    // With too few flips the figures are NAN, which fails every comparison, so such a run counts
    // as not met.
    const bool ok = monitor.p50 <= 0.1 && monitor.p99 <= 2 * ref.p99 && monitor.flips == expected &&
                    cpuPerMinute <= 0.15;
    std::printf("targets (p50 <= 0.1 ms, p99 <= 2 x reference p99, %zu flips, <= 0.15 CPU s/min): "
                "%s\n",
                expected, ok ? "met" : "NOT met");
    return 0;
}
