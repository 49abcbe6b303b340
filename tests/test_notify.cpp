#include "fakes/ManualClock.h"
#include "monitor/Metrics.h"
#include "monitor/NotifyCommand.h"
#include "monitor/StatusTexts.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(NotifyCommandWords, SplitAsAShellSplitsWordsWithNothingExpanded) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        bool fails;
    };
    const Case cases[] = {
        {"/usr/bin/mail -s alarm root", {"/usr/bin/mail", "-s", "alarm", "root"}, false},
        {"  spaced\t out  ", {"spaced", "out"}, false},
        {"say 'two words' \"and $HOME\"", {"say", "two words", "and $HOME"}, false},
        {R"(a\ b "q\"q" 'x\y')", {"a b", "q\"q", "x\\y"}, false},
        {"x ''", {"x", ""}, false},
        {"; rm -rf / | cat", {";", "rm", "-rf", "/", "|", "cat"}, false},
        {"unbalanced 'quote", {}, true},
        {"unbalanced \"quote", {}, true},
        {"trailing\\", {}, true},
        {"   ", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandWords split = splitCommandLine(c.line);
        EXPECT_EQ(!split.error.empty(), c.fails) << split.error;
        if (!c.fails) {
            EXPECT_EQ(split.words, c.words);
        }
    }
}

TEST(NotifyCommandWords, ProgramsThatCannotRunAreRefusedWithTheirReason) {
    QTemporaryDir dir;
    const std::string plain = dir.filePath(QStringLiteral("plain")).toStdString();
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    std::string why;
    for (const std::string& word :
         {dir.path().toStdString(), plain, dir.path().toStdString() + "/none",
          std::string("tikovar-no-such-program")}) {
        why.clear();
        EXPECT_EQ(resolveProgram(word, why), "") << word;
        EXPECT_FALSE(why.empty()) << word;
    }
    EXPECT_EQ(resolveProgram("sh", why).rfind('/'), resolveProgram("sh", why).size() - 3);
}

// Processes that end when the test says so.
struct FakeRunner final : ProcessRunner {
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::function<void(const Ended&)> ended;
        bool killed = false;
        bool done = false;
    };
    std::vector<Run> runs;
    int start(const std::string& program, const std::vector<std::string>& args, const Env& env,
              std::function<void(const Ended&)> ended) override {
        Run r{program, args, {}, std::move(ended)};
        for (const auto& [k, v] : env)
            r.env[k] = v;
        runs.push_back(std::move(r));
        return static_cast<int>(runs.size()) - 1;
    }
    void kill(int handle) override {
        runs[static_cast<std::size_t>(handle)].killed = true;
        end(handle, 9, true);
    }
    void end(int handle, int status = 0, bool crashed = false, std::string output = {}) {
        Run& r = runs[static_cast<std::size_t>(handle)];
        if (r.done)
            return;
        r.done = true;
        Ended how;
        how.status = status;
        how.crashed = crashed;
        how.output = std::move(output);
        r.ended(how);
    }
};

struct NotifyCommandTest : ::testing::Test {
    ManualClock clock;
    FakeRunner runner;
    std::vector<std::string> logged;
    std::unique_ptr<NotifyCommand> command;

    void make(const std::string& line = "/bin/sh -c 'echo $TIKOVAR_EVENT'") {
        command = std::make_unique<NotifyCommand>(
            clock, runner, line,
            [this](const Event& e) {
                EXPECT_EQ(e.kind, EventKind::NotifyCommand);
                logged.push_back(e.message);
            },
            [this] { return "t" + std::to_string(clock.ms()); });
    }
    void send(EventKind kind, const std::string& status = "OK ...") {
        Event e;
        e.kind = kind;
        e.port = "/dev/ttyS0";
        e.status = status;
        command->event(e);
    }
};

TEST_F(NotifyCommandTest, RunsOnEveryEventWithTheEventInItsEnvironment) {
    command =
        std::make_unique<NotifyCommand>(clock, runner, "/bin/sh -c 'echo $TIKOVAR_EVENT'",
                                        [this](const Event& e) { logged.push_back(e.message); });
    send(EventKind::Start);
    send(EventKind::Alarm, "Chybí sledovací HW!");
    send(EventKind::PortOpened); // not one of the command's events
    ASSERT_EQ(runner.runs.size(), 2u);
    const auto& alarm = runner.runs[1];
    EXPECT_EQ(alarm.program, "/bin/sh");
    EXPECT_EQ(alarm.args, (std::vector<std::string>{"-c", "echo $TIKOVAR_EVENT"}));
    EXPECT_EQ(alarm.env.at("TIKOVAR_EVENT"), "alarm");
    EXPECT_EQ(alarm.env.at("TIKOVAR_PORT"), "/dev/ttyS0");
    EXPECT_EQ(alarm.env.at("TIKOVAR_STATUS"), "Chybí sledovací HW!");
    // ISO 8601, to the second, with the local offset (Z in UTC).
    EXPECT_TRUE(std::regex_match(alarm.env.at("TIKOVAR_TIME"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << alarm.env.at("TIKOVAR_TIME");
    runner.end(1, 0, false, "alarm\n");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "notify command for alarm exited with status 0; it said: alarm\n");
}

// A command still busy with one event: events of that kind meanwhile wait,
// the latest only; other kinds run beside it.
TEST_F(NotifyCommandTest, EventsForABusyCommandAreCoalescedIntoTheLatest) {
    make();
    send(EventKind::Alarm, "first");
    clock.advanceTo(100);
    send(EventKind::Alarm, "second");
    clock.advanceTo(200);
    send(EventKind::Alarm, "third");
    send(EventKind::Ok);
    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_EQ(runner.runs[1].env.at("TIKOVAR_EVENT"), "ok");
    clock.advanceTo(5000);
    runner.end(0);
    ASSERT_EQ(runner.runs.size(), 3u);
    EXPECT_EQ(runner.runs[2].env.at("TIKOVAR_STATUS"), "third");
    // The time of the event, not of the run it waited for.
    EXPECT_EQ(runner.runs[2].env.at("TIKOVAR_TIME"), "t200");
    runner.end(2);
    EXPECT_EQ(runner.runs.size(), 3u);
}

TEST_F(NotifyCommandTest, ACommandRunningPast30sIsKilledAndTheNextStillRuns) {
    make();
    send(EventKind::Alarm);
    clock.advanceTo(NotifyCommand::KillAfterMs - 1);
    send(EventKind::Alarm, "later");
    EXPECT_FALSE(runner.runs[0].killed);
    clock.advanceTo(NotifyCommand::KillAfterMs);
    EXPECT_TRUE(runner.runs[0].killed);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "notify command for alarm was killed after 30 s");
    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_EQ(runner.runs[1].env.at("TIKOVAR_STATUS"), "later");
    // Its own 30 s count from its own start.
    clock.advanceTo(2 * NotifyCommand::KillAfterMs - 1);
    EXPECT_FALSE(runner.runs[1].killed);
    runner.end(1, 3);
    EXPECT_EQ(logged.back(), "notify command for alarm exited with status 3");
}

TEST_F(NotifyCommandTest, ACommandThatCannotBeUsedIsSaidOnceAndNeverRun) {
    for (const char* line : {"'open", "/nonexistent/tikovar-command", "/tmp", ""}) {
        SCOPED_TRACE(line);
        logged.clear();
        runner.runs.clear();
        make(line);
        send(EventKind::Alarm);
        send(EventKind::Ok);
        EXPECT_TRUE(runner.runs.empty());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind("notify command not used: ", 0), 0u) << logged[0];
    }
}

TEST(Metrics, TextForAStateIsExact) {
    MetricsState s;
    s.port = "/dev/ttyS0";
    s.alarm = true;
    s.monitoring = true;
    s.alarms = 2;
    s.pulses = 1234;
    s.echoFailures = 17;
    s.reopens = 1;
    s.pulseSeconds = 0.3;
    s.lastChange = 1797000000.5;
    EXPECT_EQ(renderMetrics(s),
              "# HELP tikovar_up 1 while Tikovar runs, 0 after a clean exit.\n"
              "# TYPE tikovar_up gauge\n"
              "tikovar_up{port=\"/dev/ttyS0\"} 1\n"
              "# HELP tikovar_alarm 1 while the alarm is raised: the monitoring device is "
              "missing.\n"
              "# TYPE tikovar_alarm gauge\n"
              "tikovar_alarm{port=\"/dev/ttyS0\"} 1\n"
              "# HELP tikovar_monitoring 1 while the pulse runs on the port.\n"
              "# TYPE tikovar_monitoring gauge\n"
              "tikovar_monitoring{port=\"/dev/ttyS0\"} 1\n"
              "# HELP tikovar_alarms_total Alarms raised.\n"
              "# TYPE tikovar_alarms_total counter\n"
              "tikovar_alarms_total{port=\"/dev/ttyS0\"} 2\n"
              "# HELP tikovar_pulses_total DTR flips driven.\n"
              "# TYPE tikovar_pulses_total counter\n"
              "tikovar_pulses_total{port=\"/dev/ttyS0\"} 1234\n"
              "# HELP tikovar_echo_failures_total Flips whose echo on DSR was wrong.\n"
              "# TYPE tikovar_echo_failures_total counter\n"
              "tikovar_echo_failures_total{port=\"/dev/ttyS0\"} 17\n"
              "# HELP tikovar_port_reopens_total Times the port's device came back and was "
              "opened again.\n"
              "# TYPE tikovar_port_reopens_total counter\n"
              "tikovar_port_reopens_total{port=\"/dev/ttyS0\"} 1\n"
              "# HELP tikovar_pulse_length_seconds The pulse length P: half the period.\n"
              "# TYPE tikovar_pulse_length_seconds gauge\n"
              "tikovar_pulse_length_seconds{port=\"/dev/ttyS0\"} 0.3\n"
              "# HELP tikovar_last_change_timestamp_seconds When the state last changed, in "
              "seconds since the epoch.\n"
              "# TYPE tikovar_last_change_timestamp_seconds gauge\n"
              "tikovar_last_change_timestamp_seconds{port=\"/dev/ttyS0\"} 1797000000.5\n");
    s.port = "a\"b\\c\nd";
    EXPECT_NE(renderMetrics(s).find("{port=\"a\\\"b\\\\c\\nd\"}"), std::string::npos);
}

struct MetricsFileTest : ::testing::Test {
    QTemporaryDir dir;
    ManualClock clock;
    std::uint64_t pulses = 0;
    std::vector<std::string> logged;
    std::string path = dir.filePath(QStringLiteral("tikovar.prom")).toStdString();
    std::unique_ptr<MetricsFile> metrics;

    void make() {
        metrics = std::make_unique<MetricsFile>(
            clock, path,
            [this] {
                return MetricsFile::Counters{pulses, pulses / 2};
            },
            [this] { return 1797000000.0 + static_cast<double>(clock.ms()) / 1000; },
            [this](const Event& e) { logged.push_back(e.message); });
    }
    void send(EventKind kind, PulseMonitor::State state) {
        Event e;
        e.kind = kind;
        e.port = "/dev/ttyS0";
        e.pulseMs = 100;
        e.state = state;
        metrics->event(e);
    }
    std::string read() const {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool says(const std::string& line) const {
        return read().find(line + "\n") != std::string::npos;
    }
};

// A cable that flaps at every tick at P = 100 ms for a minute: the file is
// rewritten at most ten times a second, and no alarm goes uncounted.
TEST_F(MetricsFileTest, AFlappingCableRewritesAtMostTenTimesASecondAndCountsEverything) {
    make();
    using S = PulseMonitor::State;
    send(EventKind::Start, S::Running);
    for (int tick = 0; tick < 600; ++tick) {
        clock.advance(50);
        send(tick % 2 ? EventKind::Ok : EventKind::Alarm, tick % 2 ? S::Running : S::Alarm);
        pulses += 1;
    }
    clock.advance(1000);
    EXPECT_LE(metrics->writes(), 30 * 10 + 2 + 2);
    EXPECT_TRUE(says("tikovar_alarms_total{port=\"/dev/ttyS0\"} 300"));
    EXPECT_TRUE(says("tikovar_alarm{port=\"/dev/ttyS0\"} 0"));
    EXPECT_TRUE(says("tikovar_pulses_total{port=\"/dev/ttyS0\"} 600"));
    EXPECT_TRUE(says("tikovar_pulse_length_seconds{port=\"/dev/ttyS0\"} 0.1"));
}

TEST_F(MetricsFileTest, WrittenOnChangeEvery15sAndDownAtTheEnd) {
    make();
    send(EventKind::Start, PulseMonitor::State::Running);
    EXPECT_TRUE(says("tikovar_up{port=\"/dev/ttyS0\"} 1"));
    EXPECT_TRUE(says("tikovar_monitoring{port=\"/dev/ttyS0\"} 1"));
    const int before = metrics->writes();
    clock.advanceTo(45000);
    EXPECT_EQ(metrics->writes() - before, 3);
    metrics->finish();
    EXPECT_TRUE(says("tikovar_up{port=\"/dev/ttyS0\"} 0"));
    EXPECT_TRUE(logged.empty());
}

TEST_F(MetricsFileTest, AFolderThatCannotBeWrittenIsSaidOnceAndTheOldFileStays) {
    path = dir.filePath(QStringLiteral("missing/tikovar.prom")).toStdString();
    make();
    send(EventKind::Start, PulseMonitor::State::Running);
    clock.advance(200);
    send(EventKind::Alarm, PulseMonitor::State::Alarm);
    clock.advanceTo(60000);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("No such file or directory"), std::string::npos) << logged[0];
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("missing"))).exists());
}

} // namespace
