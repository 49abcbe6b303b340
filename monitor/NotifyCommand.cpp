/*
 * Turns monitor events into runs of one external command and logs how each run went. The command
 * line is split by shell-like quoting rules and its program resolved once, at construction; a
 * failure there is logged. After that an event of a chosen kind either starts the command, with
 * the event's details in its environment, or waits in that kind's slot. The end of a run comes
 * back through a callback that frees the slot, logs the result and starts what waited. Processes
 * sit behind the runner interface, implemented at the end with QProcess, which reports ends from
 * its signals.
 */
#include "NotifyCommand.h"

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

ProcessRunner::~ProcessRunner() = default;

// Splits in one pass, with the quote state carried from character to character. Quotes join the
// text around them: a"b c"d gives the single word ab cd. Nothing is expanded, so $HOME and * stay
// as typed. A caller must look at error before it uses words.
CommandWords splitCommandLine(const std::string& line) {
    CommandWords out;
    std::string word;
    // Kept apart from word being empty, so that '' or "" still yields an argument, an empty one.
    bool inWord = false;
    enum { Plain, Single, Double } quote = Plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == Single) {
            if (c == '\'')
                quote = Plain;
            else
                word += c;
            continue;
        }
        if (quote == Double) {
            if (c == '"') {
                // Inside double quotes a backslash escapes only these five characters; before any
                // other it stays in the word, so "\d" gives \d. An escaped newline vanishes and
                // joins the two lines.
                quote = Plain;
            } else if (c == '\\' && i + 1 < line.size() && std::strchr("\"\\$`\n", line[i + 1])) {
                if (line[++i] != '\n')
                    word += line[i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                out.words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is emptied before the next word.
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            quote = Single;
            inWord = true;
        } else if (c == '"') {
            quote = Double;
            inWord = true;
        } else if (c == '\\') {
            if (i + 1 == line.size()) {
                out.error = "a backslash ends the command";
                return out;
            }
            if (line[++i] != '\n') {
                word += line[i];
                inWord = true;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != Plain) {
        out.error =
            quote == Single ? "a single quote is not closed" : "a double quote is not closed";
        out.words.clear();
        return out;
    }
    if (inWord)
        out.words.push_back(std::move(word));
    if (out.words.empty())
        out.error = "it names no program";
    return out;
}

// Returns the path to run, or an empty string with the reason in why. Judge by the returned string
// alone: why can still hold an earlier folder's failure when a later folder had the program.
std::string resolveProgram(const std::string& word, std::string& why) {
    const auto check = [&why](const std::string& path) -> bool {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
        // A folder usually passes the execute check below as well, so only regular files are let
        // through.
        if (!S_ISREG(st.st_mode)) {
            why = path + ": not a program file";
            return false;
        }
        if (::access(path.c_str(), X_OK) != 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };
    // As in a shell, a word with a slash is a path already and PATH is not searched.
    if (word.find('/') != std::string::npos)
        return check(word) ? word : std::string();
    const char* env = std::getenv("PATH");
    const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    // For "/a:/b", of size 5, the first round takes /a and sets from to 3; the second finds no
    // colon, takes /b up to the end and sets from to 6, which ends the loop.
    while (from <= path.size()) {
        const std::size_t to = std::min(path.find(':', from), path.size());
        const std::string dir = path.substr(from, to - from);
        from = to + 1;
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + word;
        if (check(candidate))
            return candidate;
    }
    // What a folder of PATH lacked is no news: the word is not in any of them.
    why = word + ": no such program in PATH";
    return {};
}

// A plain local time prints without its zone in this format; fixing the offset first adds it, for
// example +02:00 for 7200 seconds.
std::string isoTimeNow() {
    return QDateTime::currentDateTime()
        .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODate)
        .toStdString();
}

NotifyCommand::NotifyCommand(tk::Clock& clock, ProcessRunner& runner,
                             const std::string& commandLine, EventHub::Sink log,
                             std::function<std::string()> now)
    : m_clock(clock), m_runner(runner), m_log(std::move(log)), m_now(std::move(now)) {
    const CommandWords split = splitCommandLine(commandLine);
    if (!split.error.empty()) {
        say("notify command not used: " + split.error);
        return;
    }
    std::string why;
    m_program = resolveProgram(split.words.front(), why);
    if (m_program.empty()) {
        say("notify command not used: " + why);
        return;
    }
    m_args.assign(split.words.begin() + 1, split.words.end());
}

// A process may outlive this object. Its callback holds only a weak reference to this flag and
// checks it before it touches the object.
NotifyCommand::~NotifyCommand() {
    *m_alive = false;
}

// The event's kind is one that event() ignores, so a log line that came back here would start no
// command.
void NotifyCommand::say(std::string message) {
    if (!m_log)
        return;
    Event e;
    e.kind = EventKind::NotifyCommand;
    e.message = std::move(message);
    m_log(e);
}

void NotifyCommand::event(const Event& e) {
    switch (e.kind) {
    case EventKind::Alarm:
    case EventKind::Ok:
    case EventKind::PortLost:
    case EventKind::PortBack:
    case EventKind::Start:
    case EventKind::Stop:
    case EventKind::Error:
        break;
    default:
        return;
    }
    if (!usable())
        return;
    Slot& slot = m_slots[e.kind];
    // The time is taken on arrival, so an event that waits for its turn still reports when it
    // happened.
    Pending pending{e, m_now()};
    if (slot.handle >= 0) {
        // One at a time per kind; the latest waits in place of any before it.
        slot.waiting = std::move(pending);
        return;
    }
    run(slot, pending);
}

// Starts the command for one event and arms the slot's kill timer. The slot must have no run under
// way, since its handle and killed mark are overwritten.
void NotifyCommand::run(Slot& slot, const Pending& p) {
    const Event& e = p.event;
    const EventKind kind = e.kind;
    const ProcessRunner::Env env = {
        {"TIKOVAR_EVENT", eventInfo(kind).name},
        {"TIKOVAR_PORT", e.port},
        {"TIKOVAR_STATUS", e.status},
        {"TIKOVAR_TIME", p.time},
    };
    slot.killed = false;
    std::weak_ptr<bool> alive = m_alive;
    slot.handle = m_runner.start(m_program, m_args, env,
                                 [this, kind, alive](const ProcessRunner::Ended& how) {
                                     if (const auto a = alive.lock(); a && *a)
                                         ended(kind, how);
                                 });
    if (slot.handle < 0)
        return; // ended() has said why already
    // Made at the slot's first run and reused after. The timer only asks for the kill; the slot
    // stays taken until ended() hears that the process is gone.
    if (!slot.killer) {
        slot.killer = std::make_unique<tk::Timer>(m_clock, [this, kind] {
            Slot& s = m_slots[kind];
            // Stopped at its first tick, so that it fires once per run.
            s.killer->stop();
            if (s.handle >= 0) {
                s.killed = true;
                m_runner.kill(s.handle);
            }
        });
        slot.killer->setInterval(KillAfterMs);
    }
    slot.killer->start();
}

// Frees the slot before anything else can start in it, logs the run, then starts the waiting
// event. With alarms at 10:00, 10:01 and 10:02 during one long run, the 10:02 one follows and the
// 10:01 one is never run.
void NotifyCommand::ended(EventKind kind, const ProcessRunner::Ended& how) {
    Slot& slot = m_slots[kind];
    if (slot.killer)
        slot.killer->stop();
    slot.handle = -1;
    const std::string what = std::string("notify command for ") + eventInfo(kind).name;
    std::string line;
    // The order matters: a command killed by the timer also ends by a signal, so killed is asked
    // before crashed.
    if (!how.started)
        line = what + " did not start: " + how.error;
    else if (slot.killed)
        line = what + " was killed after " + std::to_string(KillAfterMs / 1000) + " s";
    else if (how.crashed)
        line = what + " ended by signal " + std::to_string(how.status);
    else
        line = what + " exited with status " + std::to_string(how.status);
    if (!how.output.empty())
        line += "; it said: " + how.output;
    say(line);
    if (slot.waiting) {
        // Copied out first, because the reset destroys the waiting event that run() still needs.
        const Pending next = *slot.waiting;
        slot.waiting.reset();
        run(slot, next);
    }
}

namespace {

// Owns the running processes by handle. An entry leaves the map when its process ends or fails to
// start, so an empty map means nothing is running.
class QProcessRunner final : public ProcessRunner {
public:
    ~QProcessRunner() override {
        for (auto& [handle, process] : m_processes) {
            process->disconnect();
            // Left to finish on their own; the program does not wait for them.
            process->setParent(nullptr);
            // Released rather than destroyed, because QProcess's destructor kills a process that
            // still runs. The disconnect above keeps its signals from calling into a runner that
            // is gone.
            static_cast<void>(process.release());
        }
    }

    int start(const std::string& program, const std::vector<std::string>& args, const Env& env,
              std::function<void(const Ended&)> ended) override {
        auto process = std::make_unique<QProcess>();
        QStringList arguments;
        for (const std::string& a : args)
            arguments << QString::fromLocal8Bit(a.c_str());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : env)
            environment.insert(QString::fromLatin1(name.c_str()), QString::fromUtf8(value.c_str()));
        process->setProcessEnvironment(environment);
        process->setProgram(QString::fromLocal8Bit(program.c_str()));
        process->setArguments(arguments);
        // A command that reads its input meets the end of file at once instead of waiting for it.
        process->setStandardInputFile(QProcess::nullDevice());
        process->setProcessChannelMode(QProcess::MergedChannels);
        // A session of its own: what it starts is killed with it, and a
        // terminal's signals do not reach it.
        process->setChildProcessModifier([] { ::setsid(); });
        // Handles count up from 1 and are not reused, so a late kill() cannot hit a newer process.
        const int handle = ++m_next;
        QProcess* p = process.get();
        auto output = std::make_shared<std::string>();
        QObject::connect(p, &QProcess::readyRead, p, [p, output] {
            // Read even when the limit is reached, so that a talkative command's surplus is
            // dropped and does not pile up in QProcess. The size test also keeps the unsigned
            // subtraction from wrapping.
            const QByteArray chunk = p->readAll();
            if (output->size() < NotifyCommand::OutputLimit)
                output->append(chunk.constData(),
                               std::min<std::size_t>(static_cast<std::size_t>(chunk.size()),
                                                     NotifyCommand::OutputLimit - output->size()));
        });
        const auto finish = [this, handle, ended, output](const Ended& how) {
            Ended result = how;
            result.output = *output;
            // Makes the output fit one log line: "a\nb\n" becomes "a b".
            while (!result.output.empty() &&
                   (result.output.back() == '\n' || result.output.back() == '\r'))
                result.output.pop_back();
            for (char& c : result.output)
                if (c == '\n' || c == '\r')
                    c = ' ';
            auto it = m_processes.find(handle);
            if (it != m_processes.end()) {
                // This runs inside a signal of the process itself, so its deletion waits for the
                // event loop. The entry goes before ended() is called, as that may start the next
                // process and add to the map.
                it->second.release()->deleteLater();
                m_processes.erase(it);
            }
            ended(result);
        };
        QObject::connect(p, &QProcess::finished, p,
                         [p, finish](int code, QProcess::ExitStatus status) {
                             Ended how;
                             how.status = code;
                             how.crashed = status == QProcess::CrashExit;
                             finish(how);
                         });
        QObject::connect(p, &QProcess::errorOccurred, p, [p, finish](QProcess::ProcessError error) {
            // The other errors are left to finished(), which reports a crash as well; only a
            // failed start has no finished() after it. So each process is reported once.
            if (error != QProcess::FailedToStart)
                return;
            Ended how;
            how.started = false;
            how.error = p->errorString().toStdString();
            finish(how);
        });
        // Stored before the start, so that a failure reported while starting already finds its
        // entry.
        m_processes.emplace(handle, std::move(process));
        p->start();
        return handle;
    }

    // One time budget for them all, not one each: of 3000 ms, a first command that takes 1200
    // leaves 1800 for the next. What still runs when it is used up is left running.
    void finishWithin(int ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // An end heard here may start the next one waiting; it gets what is left.
        while (!m_processes.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            QProcess* p = m_processes.begin()->second.get();
            // The wait delivers finished() from within, which erases the entry; that is how the
            // loop moves on to the next process.
            if (!p->waitForFinished(static_cast<int>(left.count())))
                return;
        }
    }

    void kill(int handle) override {
        const auto it = m_processes.find(handle);
        if (it == m_processes.end())
            return;
        const qint64 pid = it->second->processId();
        // After setsid() the child leads a process group numbered by its own pid, and the negative
        // number signals that whole group. The plain kill below covers the child itself if the
        // group does not exist yet.
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        it->second->kill();
    }

private:
    int m_next = 0;
    std::map<int, std::unique_ptr<QProcess>> m_processes;
};

} // namespace

std::unique_ptr<ProcessRunner> makeProcessRunner() {
    return std::make_unique<QProcessRunner>();
}
