/*
 * Checks which environments and command lines let the window open and which give a one-line
 * refusal. The test binds real Unix sockets in a temporary folder, one listening and one not, and
 * picks an X display number that has no socket file. A table of cases then runs against them, each
 * giving DisplayCheck its own arguments and a variable lookup backed by a map. The sockets and the
 * folder must outlive that loop.
 */
#include "window/DisplayCheck.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A Unix socket at path: one that takes connections as a compositor's does,
// or one that is bound with nobody listening, as a dead compositor leaves it.
struct Socket {
    int fd = -1;
    Socket(const std::string& path, bool listening) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // string::copy adds no terminator: the zeroed struct supplies it, and the last byte is
        // left out so that one remains. A longer path would be cut short, and the socket bound
        // under another name.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            // Nobody accepts here. A connection completes by waiting in this queue, so its length
            // limits how many cases can connect to the live socket.
            EXPECT_EQ(::listen(fd, 4), 0);
        }
    }
    // Closing leaves the socket's file in place; the temporary folder removes it later.
    ~Socket() { ::close(fd); }
};

// An X display with no server.
std::string deadXDisplay() {
    // Counts down from the top, so ":9999" is the usual answer, and a number is skipped only while
    // its socket file exists.
    for (int n = 9999;; --n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            return ":" + std::to_string(n);
    }
}

TEST(DisplayCheck, NoDisplayIsOneLineThatNamesItAndPointsToTheService) {
    // Declared before the sockets, so it is destroyed after them and takes their files with it.
    QTemporaryDir runtime;
    const std::string dir = runtime.path().toStdString();
    const Socket compositor(dir + "/wayland-live", true);
    const Socket dead(dir + "/wayland-dead", false);
    const std::string deadX = deadXDisplay();

    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        // Arguments after the program name, which the loop puts in front.
        std::vector<std::string> argv;
        // Empty: the window may open. Else what the line must name.
        std::vector<std::string> names;
    };
    const Env live = {{"WAYLAND_DISPLAY", "wayland-live"}, {"XDG_RUNTIME_DIR", dir}};
    // When both displays are set and no platform is asked for, one that works is enough: a dead X
    // beside a live compositor expects no message, while two dead ones must both be named. Naming
    // xcb takes the compositor out of account, so the same pair then fails on X alone.
    const Case cases[] = {
        {"nothing set", {}, {}, {"DISPLAY", "WAYLAND_DISPLAY"}},
        {"empty values", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}, {"DISPLAY", "WAYLAND_"}},
        {"a dead X display", {{"DISPLAY", deadX}}, {}, {"X display " + deadX}},
        {"a compositor", live, {}, {}},
        {"a compositor by its full path", {{"WAYLAND_DISPLAY", dir + "/wayland-live"}}, {}, {}},
        {"no compositor on the socket",
         {{"WAYLAND_DISPLAY", "wayland-dead"}, {"XDG_RUNTIME_DIR", dir}},
         {},
         {"Wayland display wayland-dead", dir + "/wayland-dead"}},
        {"no socket",
         {{"WAYLAND_DISPLAY", "wayland-none"}, {"XDG_RUNTIME_DIR", dir}},
         {},
         {"Wayland display wayland-none", dir + "/wayland-none"}},
        {"no runtime folder", {{"WAYLAND_DISPLAY", "wayland-live"}}, {}, {"XDG_RUNTIME_DIR"}},
        {"a Wayland session with no name",
         {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", dir}},
         {},
         {"wayland-0"}},
        {"Qt falls back to a dead X",
         {{"DISPLAY", deadX}, {"WAYLAND_DISPLAY", "wayland-live"}, {"XDG_RUNTIME_DIR", dir}},
         {},
         {}},
        {"both dead",
         {{"DISPLAY", deadX}, {"WAYLAND_DISPLAY", "wayland-dead"}, {"XDG_RUNTIME_DIR", dir}},
         {},
         {"Wayland display wayland-dead", "X display " + deadX}},
        {"X asked for, a compositor beside",
         {{"QT_QPA_PLATFORM", "xcb"},
          {"DISPLAY", deadX},
          {"WAYLAND_DISPLAY", "wayland-live"},
          {"XDG_RUNTIME_DIR", dir}},
         {},
         {"X display " + deadX}},
        {"X asked for with no DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}}, {}, {"DISPLAY is not set"}},
        {"Wayland asked for, with options",
         {{"QT_QPA_PLATFORM", "wayland-egl:foo"},
          {"DISPLAY", deadX},
          {"WAYLAND_DISPLAY", "wayland-live"},
          {"XDG_RUNTIME_DIR", dir}},
         {},
         {}},
        {"a list of both",
         {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", deadX}},
         {},
         {"wayland-0", deadX}},
        {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, {}},
        {"a list with offscreen", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, {}, {}},
        {"offscreen on the command line",
         {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", deadX}},
         {"-platform", "offscreen"},
         {}},
        {"a display on the command line",
         {{"QT_QPA_PLATFORM", "xcb"}},
         {"--display", deadX},
         {deadX}},
        {"a socket handed over", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_SOCKET", "5"}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv = {"tikovar"};
        // The pointers refer to strings held by the case, so they stay valid while the check uses
        // them.
        for (const std::string& a : c.argv)
            argv.push_back(a.c_str());
        const DisplayCheck check(static_cast<int>(argv.size()), argv.data(),
                                 [&](const char* name) -> const char* {
                                     // A variable missing from the map gives null and an empty one
                                     // gives "", as getenv does, which keeps the first two cases
                                     // distinct.
                                     const auto it = c.env.find(name);
                                     return it == c.env.end() ? nullptr : it->second.c_str();
                                 });
        const auto& problem = check.problem();
        if (c.names.empty()) {
            // The message is evaluated only on failure, which is when problem holds a value to
            // dereference.
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        // Ends the whole test on failure, not just this case, since the lines below dereference
        // problem.
        ASSERT_TRUE(problem);
        const std::string& line = *problem;
        EXPECT_TRUE(line.starts_with("tikovar: ")) << line;
        // The first newline must also be the last character: in "tikovar: x\n", 11 characters
        // long, it is found at 10.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_NE(line.find("tikovar --service"), std::string::npos) << line;
        for (const std::string& name : c.names)
            EXPECT_NE(line.find(name), std::string::npos) << name << " in " << line;
    }
}

} // namespace
