/*
 * Tests the commands run on monitor events and the metrics file that mirrors the monitor's state.
 * The command tests run NotifyCommand against a hand-driven clock and a fake process runner: a
 * test sends events, moves the clock or ends a run, then checks what was started, killed and
 * logged. The metrics tests check the rendered text on its own, then let MetricsFile write real
 * files in a temporary folder from its writer thread, so they flush before reading. One test
 * starts real processes to check the inherited environment and the output limit.
 */
#include "fakes/ManualClock.h"
#include "fakes/SaveGate.h"
#include "fakes/Waiting.h"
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
#include <unistd.h>
#include <vector>

namespace {

// Quotes and backslashes group characters as in a shell, but $HOME, the semicolon and the pipe
// stay plain text, because no shell reads the line. A line without words is an error, just like an
// unclosed quote or a trailing backslash.
TEST(NotifyCommandWords, SplitAsAShellSplitsWordsWithNothingExpanded) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        bool fails;
    };
    // The fourth row holds the three backslash rules: outside quotes it joins "a b" into one word,
    // in double quotes it escapes the quote, and in single quotes it is an ordinary character. The
    // row after it shows that an empty pair of quotes still makes a word.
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
        // The words are compared for good lines only; what they hold after an error is not part of
        // what is tested.
        if (!c.fails) {
            EXPECT_EQ(split.words, c.words);
        }
    }
}

TEST(NotifyCommandWords, ProgramsThatCannotRunAreRefusedWithTheirReason) {
    QTemporaryDir dir;
    const std::string plain = dir.filePath(QStringLiteral("plain")).toStdString();
    // The temporary stream is closed at the end of this statement, so the file exists when chmod
    // takes its execute bits away. That leaves a readable script that cannot be run.
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    std::string why;
    for (const std::string& word :
         {dir.path().toStdString(), plain, dir.path().toStdString() + "/none",
          std::string("tikovar-no-such-program")}) {
        // Cleared for each word, or the reason left by the previous one would pass for this one's.
        why.clear();
        EXPECT_EQ(resolveProgram(word, why), "") << word;
        EXPECT_FALSE(why.empty()) << word;
    }
    // The result must be a path whose last slash stands right before "sh": "/usr/bin/sh" has 11
    // characters and its last slash at 8, which is 11 - 3. An empty result fails too, since rfind
    // then gives npos and 0 - 3 wraps round to npos - 2.
    EXPECT_EQ(resolveProgram("sh", why).rfind('/'), resolveProgram("sh", why).size() - 3);
}

// Processes that end when the test says so.
struct FakeRunner final : ProcessRunner {
    // One started process as the test sees it. The ended callback is kept here so that the test
    // decides when the process reports its end.
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::function<void(const Ended&)> ended;
        bool killed = false;
        bool done = false;
    };
    // A handle is an index into this vector, so the fake never removes an entry. A test that
    // clears it starts again at handle 0 and must not use older handles.
    std::vector<Run> runs;
    // Records the call and returns at once; nothing is executed. The run counts as busy until
    // end() or kill() is called with its handle.
    int start(const std::string& program, const std::vector<std::string>& args, const Env& env,
              std::function<void(const Ended&)> ended) override {
        Run r{program, args, {}, std::move(ended)};
        for (const auto& [k, v] : env)
            r.env[k] = v;
        runs.push_back(std::move(r));
        return static_cast<int>(runs.size()) - 1;
    }
    // The end is reported from inside this call, as signal 9, so whatever the command does on an
    // end has happened before kill() returns.
    void kill(int handle) override {
        runs[static_cast<std::size_t>(handle)].killed = true;
        end(handle, 9, true);
    }
    // The waits asked for, in order. Nothing ends during them, so runs still busy before a wait
    // are busy after it.
    std::vector<int> waits;
    void finishWithin(int ms) override { waits.push_back(ms); }
    // Plays the end of a process. The done flag is set before the callback runs, so a run reports
    // its end once however often it is ended or killed; a later kill() still marks it as killed.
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

// The command is declared last and so destroyed first, while the clock, the runner and the log it
// was given still exist.
struct NotifyCommandTest : ::testing::Test {
    ManualClock clock;
    FakeRunner runner;
    std::vector<std::string> logged;
    std::unique_ptr<NotifyCommand> command;

    // Builds the command with a time text taken from the manual clock, such as "t200" at 200 ms,
    // so that a test can tell which moment an event was stamped with. Log lines must arrive as
    // events of kind NotifyCommand.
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
    // Built without a time function, unlike in make(), so that the default time text is the one
    // checked below.
    command =
        std::make_unique<NotifyCommand>(clock, runner, "/bin/sh -c 'echo $TIKOVAR_EVENT'",
                                        [this](const Event& e) { logged.push_back(e.message); });
    send(EventKind::Start);
    send(EventKind::Alarm, "Chybí sledovací HW!");
    send(EventKind::PortOpened); // not one of the command's events
    // Neither run has ended yet, so the start and the alarm are running side by side: handle 0 is
    // the start, handle 1 the alarm.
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
    // The newline that ends the output must not reach the log line.
    runner.end(1, 0, false, "alarm\n");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "notify command for alarm exited with status 0; it said: alarm"
                         " (later successes are not logged)");
}

// A command still busy with one event: events of that kind meanwhile wait,
// the latest only; other kinds run beside it.
TEST_F(NotifyCommandTest, EventsForABusyCommandAreCoalescedIntoTheLatest) {
    make();
    // The first alarm starts as run 0. The second waits at 100 ms and is replaced by the third at
    // 200 ms, while the ok event starts at once as run 1.
    send(EventKind::Alarm, "first");
    clock.advanceTo(100);
    send(EventKind::Alarm, "second");
    clock.advanceTo(200);
    send(EventKind::Alarm, "third");
    send(EventKind::Ok);
    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_EQ(runner.runs[1].env.at("TIKOVAR_EVENT"), "ok");
    // Moved well past 200 ms, so that a time taken when the waiting run starts would read t5000.
    clock.advanceTo(5000);
    runner.end(0);
    ASSERT_EQ(runner.runs.size(), 3u);
    EXPECT_EQ(runner.runs[2].env.at("TIKOVAR_STATUS"), "third");
    // The time of the event, not of the run it waited for.
    EXPECT_EQ(runner.runs[2].env.at("TIKOVAR_TIME"), "t200");
    // Nothing is left waiting after the third alarm: the second was dropped, not queued behind it.
    runner.end(2);
    EXPECT_EQ(runner.runs.size(), 3u);
}

TEST_F(NotifyCommandTest, ACommandRunningPast30sIsKilledAndTheNextStillRuns) {
    make();
    send(EventKind::Alarm);
    // One millisecond short of the limit the run must still be alive; the alarm sent now has to
    // wait for it.
    clock.advanceTo(NotifyCommand::KillAfterMs - 1);
    send(EventKind::Alarm, "later");
    EXPECT_FALSE(runner.runs[0].killed);
    clock.advanceTo(NotifyCommand::KillAfterMs);
    EXPECT_TRUE(runner.runs[0].killed);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "notify command for alarm was killed after 30 s");
    // The kill reports the end of run 0, and that end starts the waiting alarm within the same
    // step of the clock.
    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_EQ(runner.runs[1].env.at("TIKOVAR_STATUS"), "later");
    // Its own 30 s count from its own start.
    clock.advanceTo(2 * NotifyCommand::KillAfterMs - 1);
    // Run 1 started at KillAfterMs, so here it is one millisecond short of its own limit. A limit
    // counted from the moment its event was sent would have killed it already.
    EXPECT_FALSE(runner.runs[1].killed);
    runner.end(1, 3);
    EXPECT_EQ(logged.back(), "notify command for alarm exited with status 3");
}

// A command that works is news once, and again after one that failed; every
// failure is a line of its own.
TEST_F(NotifyCommandTest, SuccessIsLoggedOnceAndEveryFailure) {
    make();
    const std::string what = "notify command for alarm ";
    const std::string quiet = " (later successes are not logged)";
    struct Case {
        int status;
        bool crashed;
        const char* output;
        std::string line; // empty: nothing logged
    };
    // The rows share one command and depend on their order: each is logged or not according to the
    // rows before it. The first success is logged and the next two are not; after three failures a
    // success is news again, and the one after it is quiet.
    const Case cases[] = {
        {0, false, "sent\n", what + "exited with status 0; it said: sent" + quiet},
        {0, false, "sent\n", ""},
        {0, false, "", ""},
        {2, false, "no route\n", what + "exited with status 2; it said: no route"},
        {2, false, "", what + "exited with status 2"},
        {15, true, "", what + "ended by signal 15"},
        {0, false, "", what + "exited with status 0" + quiet},
        {0, false, "", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        logged.clear();
        send(EventKind::Alarm);
        // Each row adds one run, so the newest is the last in the vector. Ending it here leaves
        // the command free for the next row's alarm.
        runner.end(static_cast<int>(runner.runs.size()) - 1, c.status, c.crashed, c.output);
        EXPECT_EQ(logged,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(NotifyCommandOutput, ControlCharactersAreEscapedForTheLog) {
    // The length is given because the NUL would otherwise end the string after "a\tb"; the 19
    // bytes include both final newlines. Inside the text the carriage return and the newline
    // become a space each, which gives the two spaces before "next", and the newlines at the end
    // are dropped.
    EXPECT_EQ(escapedOutput(std::string("a\tb\0c\x1B[31m\r\nnext\x7F\n\n", 19)),
              "a\\x09b\\x00c\\x1B[31m  next\\x7F");
    // Bytes of UTF-8 letters are not taken for control characters.
    EXPECT_EQ(escapedOutput("čeština\n"), "čeština");
}

// At the end, a command still running gets what is left of its 30 s, at most
// 3 s, and is then ended with what it started; that is logged.
TEST_F(NotifyCommandTest, AtTheEndACommandGetsItsTimeLeftThenIsKilled) {
    make();
    send(EventKind::Alarm);
    // The alarm has 1200 ms left here, while the stop sent next has its full time. The longer need
    // counts, cut to the 3000 ms allowed, so the first wait is 3000.
    clock.advanceTo(NotifyCommand::KillAfterMs - 1200);
    send(EventKind::Stop);
    send(EventKind::Stop); // waits for the first stop's
    command->finishWithin(3000);
    EXPECT_EQ(runner.waits, (std::vector<int>{3000, 1000}));
    runner.waits.clear();
    ASSERT_EQ(runner.runs.size(), 2u); // the stop that waited never starts
    EXPECT_TRUE(runner.runs[0].killed);
    EXPECT_TRUE(runner.runs[1].killed);
    EXPECT_EQ(logged,
              (std::vector<std::string>{
                  "notify command for stop was still running when the program ended, and was "
                  "killed",
                  "notify command for alarm was still running when the program ended, and was "
                  "killed"}));

    // The alarm's alone: 1200 ms were left of its time.
    runner.runs.clear();
    logged.clear();
    make();
    // The run starts at 100000 ms, so the 1200 ms left must be worked out from its own start and
    // not from the clock's zero. Being below 3000, they are the whole first wait.
    clock.advanceTo(100000);
    send(EventKind::Alarm);
    clock.advance(NotifyCommand::KillAfterMs - 1200);
    command->finishWithin(3000);
    EXPECT_EQ(runner.waits, (std::vector<int>{1200, 1000}));
}

// The real runner: the command inherits the program's environment but what
// systemd gave the program alone, and a flood of output is cut, not read on.
TEST(ProcessRunnerTest, NothingOfSystemdsIsInheritedAndAFloodIsCut) {
    for (const char* name : ServiceOnlyVariables)
        ::setenv(name, "1", 1);
    ::setenv("TIKOVAR_TEST_KEPT", "kept", 1);
    // The variables are set before the processes start, so each one printed as unset was taken out
    // by the runner. The kept variable shows that the rest of the environment still gets through.
    const auto runner = makeProcessRunner();
    std::map<int, ProcessRunner::Ended> ends;
    const auto on = [&ends](int which) {
        return [&ends, which](const ProcessRunner::Ended& e) { ends[which] = e; };
    };
    // The shell puts the name in first and eval then expands ${NAME-unset}. That form prints
    // "unset" only for a variable that does not exist, so one passed on with an empty value would
    // show.
    runner->start("/bin/sh",
                  {"-c", "for v in NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID LISTEN_FDS "
                         "LISTEN_PID LISTEN_FDNAMES; do eval \"echo $v=\\${$v-unset}\"; done; "
                         "echo $TIKOVAR_TEST_KEPT $TIKOVAR_EVENT"},
                  {{"TIKOVAR_EVENT", "alarm"}}, on(0));
    // This program writes without end, so the test can finish only if the runner ends the run
    // itself.
    runner->start("/usr/bin/yes", {}, {}, on(1));
    const bool ended = eventually([&] { return ends.size() == 2; });
    // Removed before the assertion, which leaves the test when it fails and would leave the
    // variables set for the tests after it.
    for (const char* name : ServiceOnlyVariables)
        ::unsetenv(name);
    ::unsetenv("TIKOVAR_TEST_KEPT");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ends[0].output, "NOTIFY_SOCKET=unset\nWATCHDOG_USEC=unset\nWATCHDOG_PID=unset\n"
                              "LISTEN_FDS=unset\nLISTEN_PID=unset\nLISTEN_FDNAMES=unset\n"
                              "kept alarm\n");
    EXPECT_FALSE(ends[0].cut);
    EXPECT_EQ(ends[1].output.size(), NotifyCommand::OutputLimit);
    EXPECT_TRUE(ends[1].cut);
}

TEST_F(NotifyCommandTest, ACommandThatCannotBeUsedIsSaidOnceAndNeverRun) {
    // An unclosed quote, a path that does not exist, a folder and an empty line: splitting or
    // resolving fails, and two events still give one log line between them.
    for (const char* line : {"'open", "/nonexistent/tikovar-command", "/tmp", ""}) {
        SCOPED_TRACE(line);
        logged.clear();
        runner.runs.clear();
        make(line);
        send(EventKind::Alarm);
        send(EventKind::Ok);
        EXPECT_TRUE(runner.runs.empty());
        ASSERT_EQ(logged.size(), 1u);
        // An rfind that may match at position 0 only is a test for the prefix; the reason after it
        // varies from line to line.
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
    // 0.3 has no exact binary form and must still be written as 0.3, not as 0.29999999999999999.
    // Likewise the time below must keep its half second and not turn into an exponent.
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
    // In a label value a quote, a backslash and a newline are each written as a backslash escape,
    // so the label stays on one line.
    s.port = "a\"b\\c\nd";
    EXPECT_NE(renderMetrics(s).find("{port=\"a\\\"b\\\\c\\nd\"}"), std::string::npos);
}

// Whatever the bytes of a port's path, the file parses: what is not UTF-8
// (and a NUL) reads back as \xNN; UTF-8 stays as it is.
TEST(Metrics, LabelValuesAreAlwaysValid) {
    struct Case {
        std::string port;
        std::string label;
    };
    // A bad byte is written with two backslashes because the format escapes the backslash itself:
    // byte FF stands in the file as \\xFF and reads back as \xFF. Tabs and valid UTF-8, four-byte
    // characters included, pass unchanged.
    const Case cases[] = {
        {"/dev/ttyS0", "/dev/ttyS0"},
        {"/dev/sériový-\xF0\x9F\x98\x80", "/dev/sériový-\xF0\x9F\x98\x80"},
        {"a\"b\\c\nd\te", "a\\\"b\\\\c\\nd\te"},
        {"/dev/\xFF\xFE", "/dev/\\\\xFF\\\\xFE"},
        {std::string("/a\0b", 4), "/a\\\\x00b"},
        {"\xC3", "\\\\xC3"},                                  // cut short
        {"\xC3(", "\\\\xC3("},                                // not a continuation
        {"\xC0\xAF", "\\\\xC0\\\\xAF"},                       // overlong
        {"\xED\xA0\x80", "\\\\xED\\\\xA0\\\\x80"},            // a surrogate
        {"\xF4\x90\x80\x80", "\\\\xF4\\\\x90\\\\x80\\\\x80"}, // past U+10FFFF
        {"\xE2\x82", "\\\\xE2\\\\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MetricsState s;
        s.port = c.port;
        const std::string text = renderMetrics(s);
        // The search takes in the closing quote, the value and the newline, so nothing may be
        // added to or missing from the label.
        EXPECT_NE(text.find("tikovar_up{port=\"" + c.label + "\"} 1\n"), std::string::npos)
            << text.substr(0, 200);
    }
}

// The order of the members matters: the path is made from dir, and metrics, declared last, is
// destroyed before the clock, counters and log that its callbacks use.
struct MetricsFileTest : ::testing::Test {
    QTemporaryDir dir;
    ManualClock clock;
    std::uint64_t pulses = 0;
    std::vector<std::string> logged;
    std::string path = dir.filePath(QStringLiteral("tikovar.prom")).toStdString();
    std::unique_ptr<MetricsFile> metrics;

    // Takes the path as it is at this moment, so a test that wants another one changes it first.
    // The counters are read through a callback, which lets a test raise pulses without sending an
    // event.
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
    // Waits for the writer to finish before opening the file, since writes happen on another
    // thread and the file could still be the old one.
    std::string read() const {
        EXPECT_TRUE(metrics->flush(HangGuardMs));
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The newline belongs to the search, so that a value of 1 does not match a line ending in
    // 1234.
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
    // 600 ticks of 50 ms make 30 s. Even ticks raise the alarm, which gives 300 alarms, and the
    // last tick, 599, is an ok, so the alarm must read 0 at the end.
    for (int tick = 0; tick < 600; ++tick) {
        clock.advance(50);
        send(tick % 2 ? EventKind::Ok : EventKind::Alarm, tick % 2 ? S::Running : S::Alarm);
        pulses += 1;
    }
    // Lets a write that was held back go out. The last pulse is counted after the last event, so
    // 600 can show only if the counters are read again for a later write.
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
    // From 0 to 45000 ms without an event, the writes fall due at 15, 30 and 45 s.
    EXPECT_EQ(metrics->writes() - before, 3);
    metrics->finish();
    EXPECT_TRUE(says("tikovar_up{port=\"/dev/ttyS0\"} 0"));
    EXPECT_TRUE(logged.empty());
}

TEST_F(MetricsFileTest, AFolderThatCannotBeWrittenIsSaidOnceAndTheOldFileStays) {
    // Changed before make(), which hands the path over.
    path = dir.filePath(QStringLiteral("missing/tikovar.prom")).toStdString();
    make();
    send(EventKind::Start, PulseMonitor::State::Running);
    clock.advance(200);
    send(EventKind::Alarm, PulseMonitor::State::Alarm);
    // Further writes fail during this minute, after the one at the start and the one for the
    // alarm, and the log must still hold a single line.
    clock.advanceTo(60000);
    EXPECT_TRUE(metrics->flush(HangGuardMs));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("No such file or directory"), std::string::npos) << logged[0];
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("missing"))).exists());
}

// Whoever may write the folder cannot make a write wait: a FIFO at the file's
// name and at every temporary name the next writes would use is passed over
// or replaced, and the file is 0644 even under the unit's umask.
TEST_F(MetricsFileTest, PlantedFifosHoldNothingAndTheFileIsReadableByAll) {
    // Read before anything is written, so the names planted below are the ones the next 20 writes
    // would choose.
    const unsigned next = nextMetricsSerial();
    std::vector<std::string> planted = {path, dir.filePath(".tikovar.prom.tmp").toStdString()};
    for (unsigned k = next; k < next + 20; ++k)
        planted.push_back(metricsTemporaryName(path, k));
    // Opening a FIFO for writing normally blocks until someone reads from it, so a writer that
    // opened one of these would hang and the flush in says() would fail.
    for (const std::string& name : planted)
        ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0) << name;
    // Under this mask a new file would normally end up as 0600. The old mask is put back only
    // after says() has waited for the write, because the mask belongs to the whole process, the
    // writer's thread included.
    const mode_t umask = ::umask(077);
    make();
    send(EventKind::Start, PulseMonitor::State::Running);
    EXPECT_TRUE(says("tikovar_up{port=\"/dev/ttyS0\"} 1"));
    ::umask(umask);
    // lstat looks at the name itself, so a link left there would not pass for a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(logged.empty());
}

// A folder that hangs holds the writer's thread only: the events go on, what
// they ask for waits as one write of the latest state, and the outcomes come
// back through the event loop.
TEST_F(MetricsFileTest, AWriteThatHangsHoldsOnlyLaterOnesWhichCoalesce) {
    SaveGate gate;
    // The save function below runs on the writer's thread, so its list of texts is shared with the
    // test and needs the lock.
    std::mutex mutex;
    std::vector<std::string> texts;
    metrics = std::make_unique<MetricsFile>(
        clock, path,
        [this] {
            return MetricsFile::Counters{pulses, 0};
        },
        [this] { return static_cast<double>(clock.ms()); },
        [this](const Event& e) { logged.push_back(e.message); },
        [&](const std::string&, const std::string& text) {
            bool first = false;
            {
                std::lock_guard lock(mutex);
                texts.push_back(text);
                first = texts.size() == 1;
            }
            if (!first)
                return 0;
            gate.hold();
            return EIO;
        });
    send(EventKind::Start, PulseMonitor::State::Running);
    // The events below must find the first write already under way; otherwise they could merge
    // with it instead of waiting behind it.
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_FALSE(gate.savedOnTheTestsThread());
    for (int i = 0; i < 10; ++i) {
        clock.advance(500);
        pulses += 5;
        send(i % 2 ? EventKind::Ok : EventKind::Alarm,
             i % 2 ? PulseMonitor::State::Running : PulseMonitor::State::Alarm);
    }
    clock.advanceTo(60000);
    // writes() goes on counting while the first write is held, although the save function will
    // have been called only twice by the end.
    EXPECT_GT(metrics->writes(), 10);
    gate.release();
    // Two lines must arrive: the failure of the held write, then the success of the single write
    // that waited behind it.
    ASSERT_TRUE(eventually([&] { return logged.size() == 2; }));
    metrics->flush(HangGuardMs);
    EXPECT_EQ(logged, (std::vector<std::string>{path + ": metrics not written: Input/output error",
                                                path + ": metrics written again"}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(texts.size(), 2u);
    // The second text must match the state as it is now, not as it was when the waiting write was
    // first asked for. Of the ten events the even ones were alarms, hence the 5 below.
    EXPECT_EQ(texts[1], renderMetrics(metrics->state()));
    EXPECT_NE(texts[1].find("tikovar_alarms_total{port=\"/dev/ttyS0\"} 5\n"), std::string::npos);
    // Its writer goes before what the writes used.
    metrics.reset();
}

} // namespace
