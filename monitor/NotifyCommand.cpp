#include "NotifyCommand.h"

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ProcessRunner::~ProcessRunner() = default;

CommandWords splitCommandLine(const std::string& line) {
    CommandWords out;
    std::string word;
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

std::string resolveProgram(const std::string& word, std::string& why) {
    const auto check = [&why](const std::string& path) -> bool {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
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
    if (word.find('/') != std::string::npos)
        return check(word) ? word : std::string();
    const char* env = std::getenv("PATH");
    const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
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

std::string isoTimeNow() {
    return QDateTime::currentDateTime()
        .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODate)
        .toStdString();
}

const char* const ServiceOnlyVariables[6] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                                             "LISTEN_FDS",    "LISTEN_PID",    "LISTEN_FDNAMES"};

std::string escapedOutput(const std::string& output) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t end = output.size();
    while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r'))
        --end;
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(output[i]);
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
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

NotifyCommand::~NotifyCommand() {
    *m_alive = false;
}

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
    Pending pending{e, m_now()};
    if (slot.handle >= 0) {
        // One at a time per kind; the latest waits in place of any before it.
        slot.waiting = std::move(pending);
        return;
    }
    run(slot, pending);
}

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
    slot.endedAtExit = false;
    std::weak_ptr<bool> alive = m_alive;
    slot.handle = m_runner.start(m_program, m_args, env,
                                 [this, kind, alive](const ProcessRunner::Ended& how) {
                                     if (const auto a = alive.lock(); a && *a)
                                         ended(kind, how);
                                 });
    if (slot.handle < 0)
        return; // ended() has said why already
    if (!slot.killer) {
        slot.killer = std::make_unique<tk::Timer>(m_clock, [this, kind] {
            Slot& s = m_slots[kind];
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

void NotifyCommand::ended(EventKind kind, const ProcessRunner::Ended& how) {
    Slot& slot = m_slots[kind];
    if (slot.killer)
        slot.killer->stop();
    slot.handle = -1;
    const std::string what = std::string("notify command for ") + eventInfo(kind).name;
    std::string line;
    const bool success =
        how.started && !slot.endedAtExit && !slot.killed && !how.crashed && how.status == 0;
    if (!how.started)
        line = what + " did not start: " + how.error;
    else if (slot.endedAtExit)
        line = what + " was still running when the program ended, and was killed";
    else if (slot.killed)
        line = what + " was killed after " + std::to_string(KillAfterMs / 1000) + " s";
    else if (how.crashed)
        line = what + " ended by signal " + std::to_string(how.status);
    else
        line = what + " exited with status " + std::to_string(how.status);
    if (!how.output.empty())
        line += "; it said: " + escapedOutput(how.output);
    if (how.cut)
        line += " [more than " + std::to_string(OutputLimit) + " bytes: the rest unread]";
    if (success && !m_succeeding)
        line += " (later successes are not logged)";
    // Success is news once; a failure always is.
    if (!success || !m_succeeding)
        say(line);
    m_succeeding = success;
    if (slot.waiting) {
        const Pending next = *slot.waiting;
        slot.waiting.reset();
        run(slot, next);
    }
}

void NotifyCommand::finishWithin(int ms) {
    std::int64_t left = 0;
    const tk::Nanos now = m_clock.now();
    for (const auto& [kind, slot] : m_slots)
        if (slot.handle >= 0 && slot.killer)
            left = std::max<std::int64_t>(
                left,
                std::chrono::duration_cast<std::chrono::milliseconds>(slot.killer->deadline() - now)
                    .count());
    m_runner.finishWithin(static_cast<int>(std::min<std::int64_t>(ms, left)));
    for (auto& [kind, slot] : m_slots) {
        slot.waiting.reset();
        if (slot.handle < 0)
            continue;
        slot.endedAtExit = true;
        m_runner.kill(slot.handle);
    }
    // Their ends, heard and logged.
    m_runner.finishWithin(1000);
}

namespace {

// The read end of a command's output, and what was kept of it.
struct Output {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    std::string text;
    bool cut = false;

    // The notifier is its process's child, and goes with it.
    ~Output() {
        if (fd >= 0)
            ::close(fd);
    }
    void read() {
        while (fd >= 0) {
            char buffer[NotifyCommand::OutputLimit + 1];
            const std::size_t room = NotifyCommand::OutputLimit - text.size();
            const ssize_t n = ::read(fd, buffer, room + 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0) {
                close();
                return;
            }
            text.append(buffer, std::min(static_cast<std::size_t>(n), room));
            if (static_cast<std::size_t>(n) > room) {
                cut = true;
                close();
            }
        }
    }
    void close() {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

class QProcessRunner final : public ProcessRunner {
public:
    ~QProcessRunner() override {
        for (auto& [handle, process] : m_processes) {
            process->disconnect();
            // Left to finish on their own; the program does not wait for them.
            process->setParent(nullptr);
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
        for (const char* name : ServiceOnlyVariables)
            environment.remove(QString::fromLatin1(name));
        for (const auto& [name, value] : env)
            environment.insert(QString::fromLatin1(name.c_str()), QString::fromUtf8(value.c_str()));
        process->setProcessEnvironment(environment);
        process->setProgram(QString::fromLocal8Bit(program.c_str()));
        process->setArguments(arguments);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        // Its output through a pipe of our own, which QProcess would read on
        // without end: past what is kept, it is closed, and a command that
        // floods it costs nothing more.
        auto output = std::make_shared<Output>();
        int pipe[2] = {-1, -1};
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            output->fd = pipe[0];
            ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
        }
        const int writeEnd = pipe[1];
        // A session of its own: what it starts is killed with it, and a
        // terminal's signals do not reach it.
        process->setChildProcessModifier([writeEnd] {
            ::setsid();
            if (writeEnd >= 0) {
                ::dup2(writeEnd, STDOUT_FILENO);
                ::dup2(writeEnd, STDERR_FILENO);
            }
        });
        const int handle = ++m_next;
        QProcess* p = process.get();
        if (output->fd >= 0) {
            output->notifier = new QSocketNotifier(output->fd, QSocketNotifier::Read, p);
            QObject::connect(output->notifier, &QSocketNotifier::activated, p,
                             [output] { output->read(); });
        }
        const auto finish = [this, handle, ended, output](const Ended& how) {
            Ended result = how;
            // What it left in the pipe, then the pipe is done with.
            output->read();
            output->close();
            result.output = output->text;
            result.cut = output->cut;
            auto it = m_processes.find(handle);
            if (it != m_processes.end()) {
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
            if (error != QProcess::FailedToStart)
                return;
            Ended how;
            how.started = false;
            how.error = p->errorString().toStdString();
            finish(how);
        });
        m_processes.emplace(handle, std::move(process));
        p->start();
        if (writeEnd >= 0)
            ::close(writeEnd);
        return handle;
    }

    void finishWithin(int ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // An end heard here may start the next one waiting; it gets what is left.
        while (!m_processes.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            QProcess* p = m_processes.begin()->second.get();
            if (!p->waitForFinished(static_cast<int>(left.count())))
                return;
        }
    }

    void kill(int handle) override {
        const auto it = m_processes.find(handle);
        if (it == m_processes.end())
            return;
        const qint64 pid = it->second->processId();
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
