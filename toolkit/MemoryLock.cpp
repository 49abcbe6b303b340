#include "MemoryLock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <malloc.h>
#include <pthread.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tk {

namespace {

constexpr int CapIpcLock = 14;
// Enough for the threads of a small daemon; glibc gives each 8 MiB (RLIMIT_STACK).
constexpr std::size_t ThreadStackBytes = 512 * 1024;

// The libraries the pulse runs through on its way from the timer to the line
// and back, by file name; the window's pulse thread draws the LEDs through
// libxcb as well.
constexpr const char* PulseLibraries[] = {"ld-linux",    "libc.so",       "libstdc++.so", "libm.so",
                                          "libgcc_s.so", "libQt6Core.so", "libxcb.so"};

// Plain reads and string views, no streams: a stream's locale and facets
// would bring half a megabyte of the C++ runtime's code into memory, to be
// locked there with the rest.
std::string readFile(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return text;
}

// The text's lines, one at a time: false once there are none left.
bool nextLine(std::string_view& text, std::string_view& line) {
    if (text.empty())
        return false;
    const std::size_t end = text.find('\n');
    line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return true;
}

constexpr std::string_view Blanks = " \t\n\v\f\r";

// The next word of the text, the blanks before it skipped: empty at the end.
std::string_view nextWord(std::string_view& text, std::string_view separators = Blanks) {
    const std::size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(separators), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// A "Name:  value" line of /proc/self/status, the rest of the line.
std::string statusField(const std::string& status, const std::string& name) {
    std::string_view text = status, line;
    while (nextLine(text, line))
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':')
            return std::string(line.substr(name.size() + 1));
    return {};
}

std::uint64_t statusKib(const char* name) {
    return std::strtoull(statusField(readFile("/proc/self/status"), name).c_str(), nullptr, 10) *
           1024;
}

MemoryLockRoom systemRoom() {
    MemoryLockRoom room;
    rlimit limit{};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    const std::uint64_t caps =
        std::strtoull(statusField(readFile("/proc/self/status"), "CapEff").c_str(), nullptr, 16);
    room.unlimited = limit.rlim_cur == RLIM_INFINITY || (caps >> CapIpcLock & 1) != 0;
    room.limitBytes = limit.rlim_cur;
    room.mappedBytes = statusKib("VmSize");
    return room;
}

// The file this code was mapped from: the program, also when a loader
// started it (ld.so --library-path), where /proc/self/exe is the loader.
std::string systemExe() {
    const auto here = reinterpret_cast<std::uintptr_t>(&systemExe);
    for (const Mapping& m : parseMappings(readFile("/proc/self/maps")))
        if (m.start <= here && here < m.end)
            return m.path;
    return {};
}

const MemoryLockSystem System{
    systemRoom,
    [] { return readFile("/proc/self/maps"); },
    systemExe,
    [](int flags) { return ::mlockall(flags); },
    [](const void* start, std::size_t length, unsigned flags) {
        return ::mlock2(start, length, flags);
    },
    [] { return statusKib("VmLck"); },
};

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Preloaded libraries stand between the program and the system's calls, the
// pulse's among them.
std::vector<std::string> preloaded() {
    std::vector<std::string> names;
    const char* list = std::getenv("LD_PRELOAD");
    // Blanks and colons both part the names.
    constexpr std::string_view Separators = " \t\n\v\f\r:";
    std::string_view text = list ? list : "";
    for (std::string_view item = nextWord(text, Separators); !item.empty();
         item = nextWord(text, Separators))
        names.push_back(baseName(std::string(item)));
    return names;
}

// Locks the mappings in turn; those the limit refuses are left out. Returns
// the bytes locked.
std::uint64_t lockEach(const MemoryLockSystem& system, const std::vector<Mapping>& mappings,
                       unsigned flags) {
    std::uint64_t locked = 0;
    for (const Mapping& m : mappings)
        if (system.lockRange(reinterpret_cast<const void*>(m.start), m.end - m.start, flags) == 0)
            locked += m.end - m.start;
    return locked;
}

} // namespace

MemoryLockPlan chooseMemoryLock(const MemoryLockRoom& room) {
    if (room.unlimited)
        return MemoryLockPlan::Everything;
    // A finite limit, however high, could make a later mapping fail under
    // MCL_FUTURE: a settings file read again, a thread started.
    if (room.limitBytes >= room.mappedBytes)
        return MemoryLockPlan::Current;
    if (room.limitBytes >= static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)))
        return MemoryLockPlan::PulseCode;
    return MemoryLockPlan::Nothing;
}

std::vector<Mapping> parseMappings(const std::string& maps) {
    std::vector<Mapping> out;
    std::string_view text = maps, line;
    while (nextLine(text, line)) {
        const std::string range(nextWord(line));
        const std::string_view perms = nextWord(line);
        nextWord(line);             // the offset
        nextWord(line);             // the device
        if (nextWord(line).empty()) // the inode: the last field that is always there
            continue;
        // The path is the rest of the line, blanks inside it and all.
        const std::size_t pathStart = line.find_first_not_of(Blanks);
        const std::string_view path =
            pathStart == std::string_view::npos ? std::string_view() : line.substr(pathStart);
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos)
            continue;
        Mapping m;
        m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
        m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
        m.readable = perms[0] == 'r';
        if (!path.empty() && path[0] == '/')
            m.path = std::string(path);
        if (m.end > m.start)
            out.push_back(std::move(m));
    }
    return out;
}

std::vector<Mapping> pulseCodeMappings(const std::vector<Mapping>& all, const std::string& exe) {
    std::vector<std::string> names = preloaded();
    names.insert(names.end(), std::begin(PulseLibraries), std::end(PulseLibraries));
    // The program's own first, then in the order above.
    auto rank = [&](const Mapping& m) -> std::size_t {
        if (!exe.empty() && m.path == exe)
            return 0;
        const std::string name = baseName(m.path);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (startsWith(name, names[i]))
                return i + 1;
        return std::string::npos;
    };
    std::vector<Mapping> out;
    for (const Mapping& m : all)
        if (m.readable && !m.path.empty() && rank(m) != std::string::npos)
            out.push_back(m);
    std::stable_sort(out.begin(), out.end(),
                     [&](const Mapping& a, const Mapping& b) { return rank(a) < rank(b); });
    return out;
}

const MemoryLockSystem& systemMemoryLock() {
    return System;
}

MemoryLockResult lockMemory(const MemoryLockSystem& system) {
    const MemoryLockRoom room = system.room();
    MemoryLockResult result;
    result.plan = chooseMemoryLock(room);
    const std::string limit =
        room.unlimited ? std::string("no limit") : "RLIMIT_MEMLOCK " + mib(room.limitBytes);
    int refused = 0;
    if (result.plan == MemoryLockPlan::Everything) {
        if (system.lockAll(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0)
            result.locked = true;
        else
            refused = errno;
    }
    // Whatever is mapped may have grown past the limit since it was read.
    if (!result.locked && result.plan <= MemoryLockPlan::Current) {
        if (system.lockAll(MCL_CURRENT | MCL_ONFAULT) == 0) {
            result.plan = MemoryLockPlan::Current;
            result.locked = true;
        } else {
            refused = errno;
            result.plan = MemoryLockPlan::PulseCode;
        }
    }

    const std::string exe = system.exe();
    const std::vector<Mapping> code = pulseCodeMappings(parseMappings(system.maps()), exe);
    std::vector<Mapping> own, libraries;
    for (const Mapping& m : code)
        (m.path == exe ? own : libraries).push_back(m);
    // The program's own code is small and has paths, the alarm's among them,
    // that no start-up has run: all of it is read in now.
    const std::uint64_t ownLocked = lockEach(system, own, 0);
    if (result.plan == MemoryLockPlan::PulseCode) {
        const std::uint64_t locked = ownLocked + lockEach(system, libraries, MLOCK_ONFAULT);
        result.locked = ownLocked > 0;
        if (result.locked) {
            result.message = "memory partly locked: the pulse's code, " + mib(locked) + " of " +
                             mib(room.mappedBytes) + " mapped (" + limit + "; " +
                             mib(room.mappedBytes) + " would lock all of it)";
            return result;
        }
        if (!refused)
            refused = errno ? errno : ENOMEM;
    }
    switch (result.plan) {
    case MemoryLockPlan::Everything:
        result.message = "memory locked: all " + mib(room.mappedBytes) +
                         " mapped and all mapped later, each page once used (" + limit + ")";
        break;
    case MemoryLockPlan::Current:
        result.message = "memory locked: all " + mib(room.mappedBytes) +
                         " mapped, each page once used; later mappings are not locked (" + limit +
                         ")";
        break;
    default:
        result.locked = false;
        result.message = std::string("memory not locked (") +
                         std::strerror(refused ? refused : ENOMEM) + "; " + limit +
                         "): under memory pressure the pulse may wait for its code to be read back";
        break;
    }
    return result;
}

void prepareMemoryLock() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_setstacksize(&attr, ThreadStackBytes);
        ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
    ::mallopt(M_ARENA_MAX, 1);
}

bool lockStackTop(std::size_t bytes) {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return false;
    void* base = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attr, &base, &size) == 0;
    ::pthread_attr_destroy(&attr);
    if (!known)
        return false;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t top = low + size;
    // Below the frame of this call, which is in use already.
    std::uintptr_t start = top > bytes ? (top - bytes) & ~(page - 1) : low;
    start = std::max(start, low);
    // Without MLOCK_ONFAULT: the pages are touched now, not at the first tick.
    return ::mlock2(reinterpret_cast<const void*>(start), top - start, 0) == 0;
}

} // namespace tk
