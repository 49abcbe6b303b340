#include "DisplayCheck.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Qt's own options, single or double dash, with their value in the next argument.
const char* qtOption(int argc, const char* const* argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--"))
            arg.remove_prefix(1);
        if (arg.size() == name.size() + 1 && arg.front() == '-' && arg.substr(1) == name)
            return argv[i + 1];
    }
    return nullptr;
}

bool set(const char* value) {
    return value && *value;
}

// The connection when the server takes it; else null, and its reason if it gave one.
xcb_connection_t* xConnect(const char* display, std::string& refusal) {
    // libxcb writes a server's refusal straight to standard error; it goes into
    // the one line instead. A pipe holds it: the reason is at most 255 bytes.
    int reason[2] = {-1, -1};
    const int savedStderr = ::pipe2(reason, O_CLOEXEC | O_NONBLOCK) == 0
                                ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)
                                : -1;
    if (savedStderr >= 0)
        ::dup2(reason[1], STDERR_FILENO);
    xcb_connection_t* c = xcb_connect(display, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    if (!ok) {
        xcb_disconnect(c);
        c = nullptr;
    }
    std::string said;
    if (savedStderr >= 0) {
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        char text[512];
        const ssize_t n = ::read(reason[0], text, sizeof text);
        if (n > 0)
            said.assign(text, static_cast<std::size_t>(n));
    }
    for (const int fd : reason)
        if (fd >= 0)
            ::close(fd);
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back())))
        said.pop_back();
    std::replace(said.begin(), said.end(), '\n', ' ');
    refusal = said;
    return c;
}

// The compositor's socket, as libwayland finds it; empty when there is no
// folder to find it in.
std::string waylandSocket(const std::string& name, const char* runtimeDir) {
    if (name.starts_with('/'))
        return name;
    if (!set(runtimeDir))
        return {};
    return std::string(runtimeDir) + '/' + name;
}

// 0 when a compositor takes the connection, else the errno.
int waylandConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int error = 0;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::close(fd);
    return error;
}

} // namespace

DisplayCheck::DisplayCheck(int argc, const char* const* argv)
    : DisplayCheck(argc, argv, [](const char* name) { return std::getenv(name); }) {}

DisplayCheck::~DisplayCheck() {
    close();
}

void DisplayCheck::close() {
    if (m_x)
        xcb_disconnect(m_x);
    m_x = nullptr;
}

DisplayCheck::DisplayCheck(int argc, const char* const* argv,
                           const std::function<const char*(const char*)>& getenv) {
    // Which platforms Qt tries: the one asked for, else Wayland where a session
    // says so and X where DISPLAY is set.
    const char* platform = qtOption(argc, argv, "platform");
    if (!platform)
        platform = getenv("QT_QPA_PLATFORM");
    const char* xDisplay = qtOption(argc, argv, "display");
    if (!xDisplay)
        xDisplay = getenv("DISPLAY");
    const char* waylandDisplay = getenv("WAYLAND_DISPLAY");
    const char* sessionType = getenv("XDG_SESSION_TYPE");
    bool tryX = set(xDisplay);
    bool tryWayland =
        set(waylandDisplay) || (set(sessionType) && std::string_view(sessionType) == "wayland");
    if (set(platform)) {
        tryX = tryWayland = false;
        // A list to try in turn, each name with its options after a colon.
        for (std::string_view rest = platform;;) {
            const std::size_t semicolon = rest.find(';');
            const std::string_view entry = rest.substr(0, semicolon);
            const std::string_view name = entry.substr(0, entry.find(':'));
            if (name == "xcb")
                tryX = true;
            else if (name.starts_with("wayland"))
                tryWayland = true;
            else if (!name.empty())
                return; // one with no display server to ask
            if (semicolon == std::string_view::npos)
                break;
            rest.remove_prefix(semicolon + 1);
        }
    }

    std::vector<std::string> refusals;
    if (tryWayland) {
        // libwayland takes a connected socket in place of any name.
        if (set(getenv("WAYLAND_SOCKET")))
            return;
        const std::string name = set(waylandDisplay) ? waylandDisplay : "wayland-0";
        const std::string path = waylandSocket(name, getenv("XDG_RUNTIME_DIR"));
        if (path.empty()) {
            refusals.push_back("the Wayland display " + name + " (XDG_RUNTIME_DIR is not set)");
        } else if (const int error = waylandConnect(path)) {
            refusals.push_back("the Wayland display " + name + " (" + path + ": " +
                               std::strerror(error) + ")");
        } else {
            return;
        }
    }
    if (tryX) {
        std::string refusal;
        if (!set(xDisplay)) {
            refusals.push_back("an X display (DISPLAY is not set)");
        } else if ((m_x = xConnect(xDisplay, refusal))) {
            return;
        } else {
            refusals.push_back("the X display " + std::string(xDisplay) +
                               (refusal.empty() ? "" : " (" + refusal + ")"));
        }
    }

    std::string line = "tikovar: ";
    if (refusals.empty()) {
        line += "no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set";
    } else {
        line += "cannot open the window on " + refusals[0];
        for (std::size_t i = 1; i < refusals.size(); ++i)
            line += " nor on " + refusals[i];
    }
    m_problem = line + "; for monitoring without a desktop, run tikovar --service\n";
}
