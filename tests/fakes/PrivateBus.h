/*
 * Lets a test talk real D-Bus from within its own process. A private dbus-daemon is started first,
 * and its address is what the fake authority, the client and the front end under test each connect
 * to. The client's blocking calls run on a worker thread while the test's thread turns the Qt
 * event loop, and the authority answers from a thread of its own. A daemon that fails to start
 * shows as an empty address and a failed connection as null, so a test checks the address before
 * it uses the rest.
 */
#pragma once

#include "Waiting.h"
#include "monitor/BusInterface.h"
#include "service/BusFront.h"

#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

// A dbus-daemon of the test's own, with a system bus's kind of policy kept
// open: anyone may own and call. The real policy file has a test of its own.
class PrivateBus {
public:
    PrivateBus() {
        const QString config = m_dir.filePath("bus.conf");
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                               "Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                               "<busconfig><type>system</type>"
                               "<listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                               "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
                               "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
                               "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
                               "<allow receive_type=\"method_call\"/>"
                               "<allow receive_type=\"signal\"/>"
                               "<allow receive_type=\"method_return\"/>"
                               "<allow receive_type=\"error\"/>"
                               "</policy></busconfig>\n")
                    .arg(m_dir.filePath("socket"))
                    .toUtf8());
        f.close();
        m_daemon.setProgram("dbus-daemon");
        // --nofork keeps the daemon as the direct child, so that terminate() in the destructor
        // reaches it; --print-address puts its address on standard output, where the constructor
        // reads it.
        m_daemon.setArguments({"--nofork", "--print-address", "--config-file=" + config});
        m_daemon.start();
        // The printed line also tells that the daemon listens. If it does not start or print
        // within 60 seconds each, the address stays empty and the caller has to notice.
        if (m_daemon.waitForStarted(60000) && m_daemon.waitForReadyRead(60000))
            m_address = m_daemon.readLine().trimmed().toStdString();
    }
    ~PrivateBus() {
        m_daemon.terminate();
        m_daemon.waitForFinished(60000);
    }
    const std::string& address() const { return m_address; }

private:
    // Declared before the process, so destroyed after it: the socket and the configuration lie in
    // this folder.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    std::string m_address;
};

// A connection as the service opens its own, but never to the real system
// bus, which an empty address (a bus that did not start) would give.
inline sd_bus* connectTo(const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty() || openBus(address, &bus) < 0)
        return sd_bus_unref(bus);
    return bus;
}

// polkit's authority on the private bus, on a thread of its own: it answers
// CheckAuthorization as the test says and keeps what it was asked.
class FakePolkit {
public:
    struct Question {
        std::string subjectKind;
        std::string busName;
        std::string action;
        std::uint32_t flags = 0;
    };

    explicit FakePolkit(const std::string& address) : m_bus(connectTo(address)) {
        // Static because sd-bus keeps a pointer to the table for as long as the object is
        // registered.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", check,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                                 "org.freedesktop.PolicyKit1.Authority", vtable, this);
        // This call waits for the bus's answer. It comes before the thread starts, so that no two
        // threads use the connection at once.
        sd_bus_request_name(m_bus, "org.freedesktop.PolicyKit1", 0);
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (sd_bus_process(m_bus, nullptr) > 0)
                    continue;
                // Microseconds: about 20 ms pass at most before m_stop is looked at again.
                sd_bus_wait(m_bus, 20000);
            }
        });
    }
    ~FakePolkit() {
        // The loop has to be over before the connection is closed, as an sd-bus connection is not
        // made for use from two threads.
        m_stop = true;
        m_thread.join();
        sd_bus_flush_close_unref(m_bus);
    }

    // Atomic because the test changes it while the bus thread reads it for each question.
    std::atomic<bool> allow{true};
    std::vector<Question> questions() {
        std::lock_guard lock(m_mutex);
        return m_questions;
    }

private:
    // Reads the arguments in the order of the signature (sa{sv})sa{ss}us: the subject's kind and
    // details, the action, a map that is skipped, and the flags. The last string is left unread.
    static int check(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* polkit = static_cast<FakePolkit*>(self);
        Question q;
        const char* kind = nullptr;
        sd_bus_message_enter_container(m, 'r', "sa{sv}");
        sd_bus_message_read(m, "s", &kind);
        q.subjectKind = kind;
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (std::string(key) == "name") {
                const char* name = nullptr;
                sd_bus_message_read(m, "v", "s", &name);
                q.busName = name;
            } else {
                // An entry has to be read to its end before sd_bus_message_exit_container will
                // leave it.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        const char* action = nullptr;
        sd_bus_message_read(m, "s", &action);
        q.action = action;
        sd_bus_message_skip(m, "a{ss}");
        sd_bus_message_read(m, "u", &q.flags);
        {
            // Kept before the reply goes out, so a test whose call has returned finds the question
            // in the list.
            std::lock_guard lock(polkit->m_mutex);
            polkit->m_questions.push_back(q);
        }
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        // Variadic booleans are read as int, hence the cast. The values are authorized or not, no
        // further challenge, and a map of zero entries.
        sd_bus_message_append(reply, "(bba{ss})", static_cast<int>(polkit->allow.load()), 0, 0);
        const int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    sd_bus* m_bus;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Question> m_questions;
};

// A client of the service on its own connection. Its calls block, so they run
// on a thread while the test's loop serves the front end.
class BusClient {
public:
    // Waits until the bus has taken the match, so a change signal sent after construction is not
    // missed. It stays queued until signalsSoFar() processes it.
    explicit BusClient(const std::string& address) : m_bus(connectTo(address)) {
        sd_bus_match_signal(m_bus, nullptr, bus::ServiceName, bus::ObjectPath,
                            "org.freedesktop.DBus.Properties", "PropertiesChanged", changed, this);
    }
    ~BusClient() { close(); }
    void close() {
        if (m_bus)
            m_bus = sd_bus_flush_close_unref(m_bus);
    }

    // f may capture by reference, because run() does not return before f has ended. A wait past
    // the hang guard is recorded as a failure, but get() still blocks until f is done.
    template <typename F> auto run(F f) {
        auto result = std::async(std::launch::async, f);
        EXPECT_TRUE(eventually(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }

    // The error name, empty on success; the reply's text in *text.
    std::string call(const char* method, int port, unsigned pulseMs, std::string* text = nullptr) {
        return run([&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            const int r =
                sd_bus_call_method(m_bus, bus::ServiceName, bus::ObjectPath, bus::Interface, method,
                                   &error, &reply, "iu", port, pulseMs);
            std::string name;
            if (r < 0) {
                // A failure without a name becomes "?", as an empty string would read as success.
                name = error.name ? error.name : "?";
                if (text)
                    *text = error.message ? error.message : "";
            } else if (text) {
                // Points into the reply, so it is copied before the reply is released.
                const char* s = nullptr;
                sd_bus_message_read(reply, "s", &s);
                *text = s;
            }
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            return name;
        });
    }

    std::string callWrongType() {
        return run([&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_call_method(m_bus, bus::ServiceName, bus::ObjectPath, bus::Interface, "Apply",
                               &error, nullptr, "ss", "2", "500");
            std::string name = error.name ? error.name : "";
            sd_bus_error_free(&error);
            return name;
        });
    }

    void watchLines(bool watch) {
        run([&] {
            return sd_bus_call_method(m_bus, bus::ServiceName, bus::ObjectPath, bus::Interface,
                                      "WatchLines", nullptr, nullptr, "b", static_cast<int>(watch));
        });
    }

    std::string text(const char* name) {
        return run([&] {
            char* value = nullptr;
            sd_bus_get_property_string(m_bus, bus::ServiceName, bus::ObjectPath, bus::Interface,
                                       name, nullptr, &value);
            // A failed read gives the same empty string as an empty property. The value is a
            // malloc'ed copy that is the caller's to free.
            std::string s = value ? value : "";
            free(value);
            return s;
        });
    }
    // i, u or t.
    std::uint64_t number(const char* name, char type) {
        return run([&] {
            sd_bus_message* reply = nullptr;
            const char signature[] = {type, '\0'};
            std::uint64_t value = 0;
            if (sd_bus_get_property(m_bus, bus::ServiceName, bus::ObjectPath, bus::Interface, name,
                                    nullptr, &reply, signature) >= 0) {
                if (type == 't') {
                    sd_bus_message_read(reply, "t", &value);
                } else {
                    // sd-bus writes four bytes for i and u, so the target has to be 32 bits wide.
                    // A negative i comes back unsigned: -1 as 4294967295.
                    std::uint32_t v = 0;
                    sd_bus_message_read(reply, signature, &v);
                    value = v;
                }
            }
            sd_bus_message_unref(reply);
            return value;
        });
    }

    // Empty while nobody owns the service's name, which lets a test poll until the service is
    // there.
    std::string stateProperty() {
        return run([&] {
            char* value = nullptr;
            sd_bus_get_property_string(m_bus, bus::ServiceName, bus::ObjectPath, bus::Interface,
                                       "State", nullptr, &value);
            std::string s = value ? value : "";
            free(value);
            return s;
        });
    }

    // Every change signal sent before now: the service's answer to a call
    // comes after the seen it sent before it.
    std::vector<std::set<std::string>> signalsSoFar() {
        run([&] {
            // While the call waits, sd-bus queues the signals that arrive; the loop below then
            // hands them to changed().
            sd_bus_call_method(m_bus, bus::ServiceName, bus::ObjectPath,
                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
            while (sd_bus_process(m_bus, nullptr) > 0) {
            }
            return 0;
        });
        // All since construction, not since the last call, so tests compare growing sizes.
        return m_signals;
    }

    std::string uniqueName() {
        const char* name = nullptr;
        sd_bus_get_unique_name(m_bus, &name);
        return name;
    }

private:
    static int changed(sd_bus_message* m, void* self, sd_bus_error*) {
        std::set<std::string> names;
        sd_bus_message_skip(m, "s");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            sd_bus_message_read(m, "s", &name);
            names.insert(name);
            sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        static_cast<BusClient*>(self)->m_signals.push_back(names);
        return 0;
    }

    sd_bus* m_bus;
    // Filled on run()'s worker thread and read after get(), which orders the two, so no lock is
    // needed.
    std::vector<std::set<std::string>> m_signals;
};
