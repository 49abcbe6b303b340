// LD_PRELOAD stand-in for serial devices: the real binary runs against
// emulated DTR/DSR lines, steered and recorded through files (see README.md).

// Fortified headers turn open() into an inline wrapper we could not define.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

// Declared by glibc only under _FORTIFY_SOURCE.
EXPORT int __open_2(const char* path, int flags);
EXPORT int __open64_2(const char* path, int flags);
EXPORT int __openat_2(int dirfd, const char* path, int flags);
EXPORT int __openat64_2(int dirfd, const char* path, int flags);
EXPORT ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t bufSize);

enum { MaxDevices = 16, MaxFds = 64 };

enum Wiring { Looped, Low, High, Inverted, Gone, Absent, Busy, Unplugged, Denied };

struct Device {
    char path[PATH_MAX];
    char wiringFile[PATH_MAX];
    char faultsFile[PATH_MAX];
    char logFile[PATH_MAX];
    int openCount;
    int dtr;
    int warned;
};

struct Slot {
    int used;
    int fd;
    int dev;
    int lock;   // 0, LOCK_SH or LOCK_EX
    int hungUp; // the device went away under it: dead for good, as a real tty
};

static struct Device devices[MaxDevices];
static int deviceCount;
static int haveDir;
static pthread_once_t configOnce = PTHREAD_ONCE_INIT;

static struct Slot slots[MaxFds];
// Lets close/ioctl of ordinary descriptors skip the mutex while no device is open.
static atomic_int liveFds;
static pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;

// ---- real functions ---------------------------------------------------------

// dlsym may itself open files; while it runs on this thread, raw syscalls stand in.
static _Thread_local int resolving;

static void* resolve(_Atomic(void*)* cache, const char* name) {
    void* p = atomic_load_explicit(cache, memory_order_acquire);
    if (p || resolving)
        return p;
    resolving = 1;
    p = dlsym(RTLD_NEXT, name);
    resolving = 0;
    atomic_store_explicit(cache, p, memory_order_release);
    return p;
}

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*Open2Fn)(const char*, int);
typedef int (*OpenAt2Fn)(int, const char*, int);
typedef int (*CloseFn)(int);
typedef int (*FlockFn)(int, int);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*StatFn)(const char*, struct stat*);
typedef ssize_t (*ReadlinkFn)(const char*, char*, size_t);

static _Atomic(void*) realOpen;
static _Atomic(void*) realOpen64;
static _Atomic(void*) realOpenAt;
static _Atomic(void*) realOpenAt64;
static _Atomic(void*) realOpen2;
static _Atomic(void*) realOpen64_2;
static _Atomic(void*) realOpenAt2;
static _Atomic(void*) realOpenAt64_2;
static _Atomic(void*) realClose;
static _Atomic(void*) realFlock;
static _Atomic(void*) realIoctl;
static _Atomic(void*) realStat;
static _Atomic(void*) realStat64;
static _Atomic(void*) realReadlink;

static int callOpen(_Atomic(void*)* cache, const char* name, const char* path, int flags,
                    mode_t mode) {
    void* p = resolve(cache, name);
    if (!p)
        return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
    OpenFn f;
    memcpy(&f, &p, sizeof f);
    return f(path, flags, mode);
}

static int callOpenAt(_Atomic(void*)* cache, const char* name, int dirfd, const char* path,
                      int flags, mode_t mode) {
    void* p = resolve(cache, name);
    if (!p)
        return (int)syscall(SYS_openat, dirfd, path, flags, mode);
    OpenAtFn f;
    memcpy(&f, &p, sizeof f);
    return f(dirfd, path, flags, mode);
}

static int callOpen2(_Atomic(void*)* cache, const char* name, const char* path, int flags) {
    void* p = resolve(cache, name);
    if (!p)
        return (int)syscall(SYS_openat, AT_FDCWD, path, flags, 0);
    Open2Fn f;
    memcpy(&f, &p, sizeof f);
    return f(path, flags);
}

static int callOpenAt2(_Atomic(void*)* cache, const char* name, int dirfd, const char* path,
                       int flags) {
    void* p = resolve(cache, name);
    if (!p)
        return (int)syscall(SYS_openat, dirfd, path, flags, 0);
    OpenAt2Fn f;
    memcpy(&f, &p, sizeof f);
    return f(dirfd, path, flags);
}

static int callClose(int fd) {
    void* p = resolve(&realClose, "close");
    if (!p)
        return (int)syscall(SYS_close, fd);
    CloseFn f;
    memcpy(&f, &p, sizeof f);
    return f(fd);
}

static int callFlock(int fd, int op) {
    void* p = resolve(&realFlock, "flock");
    if (!p)
        return (int)syscall(SYS_flock, fd, op);
    FlockFn f;
    memcpy(&f, &p, sizeof f);
    return f(fd, op);
}

static int callIoctl(int fd, unsigned long request, void* arg) {
    void* p = resolve(&realIoctl, "ioctl");
    if (!p)
        return (int)syscall(SYS_ioctl, fd, request, arg);
    IoctlFn f;
    memcpy(&f, &p, sizeof f);
    return f(fd, request, arg);
}

static int callStat(_Atomic(void*)* cache, const char* name, const char* path, struct stat* st) {
    void* p = resolve(cache, name);
    if (!p)
        return (int)syscall(SYS_newfstatat, AT_FDCWD, path, st, 0);
    StatFn f;
    memcpy(&f, &p, sizeof f);
    return f(path, st);
}

static ssize_t callReadlink(const char* path, char* buf, size_t size) {
    void* p = resolve(&realReadlink, "readlink");
    if (!p)
        return (ssize_t)syscall(SYS_readlinkat, AT_FDCWD, path, buf, size);
    ReadlinkFn f;
    memcpy(&f, &p, sizeof f);
    return f(path, buf, size);
}

// ---- configuration ----------------------------------------------------------

static void warn(const char* a, const char* b) {
    const int saved = errno;
    char line[PATH_MAX + 128];
    const int n = snprintf(line, sizeof line, "fakeserial: %s%s\n", a, b);
    if (n > 0)
        (void)!write(STDERR_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    errno = saved;
}

static int joinPath(char* out, const char* dir, const char* name, const char* suffix) {
    const int n = snprintf(out, PATH_MAX, "%s/%s%s", dir, name, suffix);
    return n > 0 && n < PATH_MAX;
}

static void loadConfig(void) {
    const char* list = getenv("FAKESERIAL_DEVICES");
    const char* dir = getenv("FAKESERIAL_DIR");
    if (!list || !*list)
        return;
    haveDir = dir && *dir;
    if (!haveDir)
        warn("FAKESERIAL_DIR is not set: every device is looped and nothing is logged", "");
    const char* p = list;
    while (*p) {
        const char* end = strchr(p, ':');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            struct Device* d = &devices[deviceCount];
            if (deviceCount == MaxDevices) {
                warn("too many devices, ignoring from ", p);
                return;
            }
            if (len >= sizeof d->path) {
                warn("device path too long: ", p);
            } else {
                memcpy(d->path, p, len);
                d->path[len] = '\0';
                const char* slash = strrchr(d->path, '/');
                const char* name = slash ? slash + 1 : d->path;
                if (haveDir && (!joinPath(d->wiringFile, dir, name, ".wiring") ||
                                !joinPath(d->logFile, dir, name, ".log") ||
                                !joinPath(d->faultsFile, dir, name, ".faults")))
                    warn("FAKESERIAL_DIR too long: ", dir);
                else
                    ++deviceCount;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
}

static void config(void) {
    pthread_once(&configOnce, loadConfig);
}

__attribute__((constructor)) static void initAtLoad(void) {
    config();
}

static int findDevice(const char* path) {
    config();
    if (!path)
        return -1;
    for (int i = 0; i < deviceCount; ++i)
        if (strcmp(devices[i].path, path) == 0)
            return i;
    // A link to a device by its absolute path, as /dev/serial/by-id has them.
    if (deviceCount > 0) {
        char target[PATH_MAX];
        const int saved = errno;
        const ssize_t n = callReadlink(path, target, sizeof target - 1);
        errno = saved;
        if (n > 0 && target[0] == '/') {
            target[n] = '\0';
            for (int i = 0; i < deviceCount; ++i)
                if (strcmp(devices[i].path, target) == 0)
                    return i;
        }
    }
    return -1;
}

// ---- control and log files (callers hold tableMutex where state is shared) --

// A small control file of the test's, read whole and NUL-terminated, with the
// caller's errno left as it was: what the program sees of errno is its own.
static ssize_t readControlFile(const char* path, char* buf, size_t size) {
    const int saved = errno;
    ssize_t n = -1;
    const int fd = callOpen(&realOpen, "open", path, O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        n = read(fd, buf, size - 1);
        callClose(fd);
    }
    errno = saved;
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

static enum Wiring readWiring(int dev) {
    struct Device* d = &devices[dev];
    if (!haveDir)
        return Looped;
    char buf[64];
    if (readControlFile(d->wiringFile, buf, sizeof buf) <= 0)
        return Looped;
    char* word = buf;
    while (*word == ' ' || *word == '\t' || *word == '\n' || *word == '\r')
        ++word;
    char* end = word + strlen(word);
    while (end > word && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r'))
        *--end = '\0';
    static const struct {
        const char* word;
        enum Wiring wiring;
    } words[] = {{"looped", Looped}, {"low", Low},       {"high", High}, {"inverted", Inverted},
                 {"gone", Gone},     {"absent", Absent}, {"busy", Busy}, {"unplugged", Unplugged},
                 {"denied", Denied}};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        if (strcmp(word, words[i].word) == 0)
            return words[i].wiring;
    // A typo must not pass silently as a working loop, yet warn only once.
    if (!d->warned) {
        d->warned = 1;
        warn("unknown wiring, taken as looped, in ", d->wiringFile);
    }
    return Looped;
}

// What N.faults asks of the modem ioctls: EINTR and EAGAIN at these rates
// (per cent), and a hang of every one until a moment on CLOCK_MONOTONIC.
struct Faults {
    int eintr;
    int eagain;
    long long hangUntilNs;
};

static struct Faults readFaults(int dev) {
    struct Faults f = {0, 0, 0};
    if (!haveDir)
        return f;
    char buf[256];
    if (readControlFile(devices[dev].faultsFile, buf, sizeof buf) <= 0)
        return f;
    char* rest = NULL;
    for (char* word = strtok_r(buf, " \t\r\n", &rest); word;
         word = strtok_r(NULL, " \t\r\n", &rest)) {
        if (sscanf(word, "eintr=%d", &f.eintr) == 1 || sscanf(word, "eagain=%d", &f.eagain) == 1 ||
            sscanf(word, "hang_until=%lld", &f.hangUntilNs) == 1)
            continue;
        if (!devices[dev].warned) {
            devices[dev].warned = 1;
            warn("unknown fault, ignored, in ", devices[dev].faultsFile);
        }
    }
    return f;
}

static long long monotonicNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A number from 0 to 99, from a generator of this thread's own.
static int percentile(void) {
    static _Thread_local unsigned long long state;
    if (!state)
        state = (unsigned long long)monotonicNs() ^ ((unsigned long long)pthread_self() << 1) ^ 1;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (int)((state >> 33) % 100);
}

static void logLine(int dev, const char* what) {
    if (!haveDir)
        return;
    const int saved = errno;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    const int n = snprintf(line, sizeof line, "%lld %s\n",
                           (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, what);
    const int fd = callOpen(&realOpen, "open", devices[dev].logFile,
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write on O_APPEND: readers never see half a line.
        if (n > 0)
            (void)!write(fd, line, (size_t)n);
        callClose(fd);
    }
    errno = saved;
}

// ---- descriptor table (callers hold tableMutex) -----------------------------

// The wiring as the device's users meet it: a pull hangs up every descriptor
// open at that moment, and they stay hung up after the device is back.
static enum Wiring currentWiring(int dev) {
    const enum Wiring w = readWiring(dev);
    if (w == Unplugged)
        for (int i = 0; i < MaxFds; ++i)
            if (slots[i].used && slots[i].dev == dev)
                slots[i].hungUp = 1;
    return w;
}

static struct Slot* findSlot(int fd) {
    for (int i = 0; i < MaxFds; ++i)
        if (slots[i].used && slots[i].fd == fd)
            return &slots[i];
    return NULL;
}

static void dropSlot(struct Slot* s) {
    devices[s->dev].openCount--;
    s->used = 0;
    atomic_fetch_sub(&liveFds, 1);
}

// A descriptor number the kernel hands out again was closed behind our back
// (dup2, close_range): forget it so it is not taken for a device.
static int forgetStale(int fd) {
    if (fd >= 0 && atomic_load(&liveFds) > 0) {
        pthread_mutex_lock(&tableMutex);
        struct Slot* s = findSlot(fd);
        if (s)
            dropSlot(s);
        pthread_mutex_unlock(&tableMutex);
    }
    return fd;
}

static int openDevice(int dev, int flags) {
    pthread_mutex_lock(&tableMutex);
    const enum Wiring w = currentWiring(dev);
    if (w == Absent || w == Unplugged || w == Denied) {
        // Failed attempts are logged too, so that a test can count retries.
        const int err = w == Denied ? EACCES : ENOENT;
        logLine(dev, err == EACCES ? "openfail=EACCES" : "openfail=ENOENT");
        pthread_mutex_unlock(&tableMutex);
        errno = err;
        return -1;
    }
    const int fd =
        callOpen(&realOpen, "open", "/dev/null", O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)), 0);
    if (fd < 0) {
        pthread_mutex_unlock(&tableMutex);
        return -1;
    }
    struct Slot* s = findSlot(fd);
    if (s)
        dropSlot(s);
    for (int i = 0; i < MaxFds && !s; ++i)
        if (!slots[i].used)
            s = &slots[i];
    if (!s) {
        pthread_mutex_unlock(&tableMutex);
        callClose(fd);
        errno = EMFILE;
        return -1;
    }
    *s = (struct Slot){.used = 1, .fd = fd, .dev = dev, .lock = 0, .hungUp = 0};
    // Only a first open resets the line, as a second one must not disturb the holder.
    if (devices[dev].openCount++ == 0)
        devices[dev].dtr = 0;
    atomic_fetch_add(&liveFds, 1);
    logLine(dev, "open");
    pthread_mutex_unlock(&tableMutex);
    return fd;
}

// ---- interposed functions ---------------------------------------------------

static int needsMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define TAKE_MODE(flags, mode)                                                                     \
    do {                                                                                           \
        if (needsMode(flags)) {                                                                    \
            va_list ap;                                                                            \
            va_start(ap, flags);                                                                   \
            mode = va_arg(ap, mode_t);                                                             \
            va_end(ap);                                                                            \
        }                                                                                          \
    } while (0)

// Relative names only match when they are resolved from the working folder.
static int findDeviceAt(int dirfd, const char* path) {
    return path && (path[0] == '/' || dirfd == AT_FDCWD) ? findDevice(path) : -1;
}

EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    const int dev = findDevice(path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpen(&realOpen, "open", path, flags, mode));
}

EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    const int dev = findDevice(path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpen(&realOpen64, "open64", path, flags, mode));
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    const int dev = findDeviceAt(dirfd, path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpenAt(&realOpenAt, "openat", dirfd, path, flags, mode));
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    const int dev = findDeviceAt(dirfd, path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpenAt(&realOpenAt64, "openat64", dirfd, path, flags, mode));
}

EXPORT int __open_2(const char* path, int flags) {
    const int dev = findDevice(path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpen2(&realOpen2, "__open_2", path, flags));
}

EXPORT int __open64_2(const char* path, int flags) {
    const int dev = findDevice(path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpen2(&realOpen64_2, "__open64_2", path, flags));
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    const int dev = findDeviceAt(dirfd, path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpenAt2(&realOpenAt2, "__openat_2", dirfd, path, flags));
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    const int dev = findDeviceAt(dirfd, path);
    if (dev >= 0)
        return openDevice(dev, flags);
    return forgetStale(callOpenAt2(&realOpenAt64_2, "__openat64_2", dirfd, path, flags));
}

EXPORT int close(int fd) {
    if (atomic_load(&liveFds) > 0) {
        pthread_mutex_lock(&tableMutex);
        struct Slot* s = findSlot(fd);
        if (s) {
            const int dev = s->dev;
            dropSlot(s);
            logLine(dev, "close");
        }
        pthread_mutex_unlock(&tableMutex);
    }
    return callClose(fd);
}

EXPORT int flock(int fd, int op) {
    if (atomic_load(&liveFds) > 0) {
        pthread_mutex_lock(&tableMutex);
        struct Slot* s = findSlot(fd);
        if (s) {
            const int kind = op & ~LOCK_NB;
            int err = 0;
            if (kind == LOCK_UN) {
                s->lock = 0;
            } else if (kind != LOCK_SH && kind != LOCK_EX) {
                err = EINVAL;
            } else if (currentWiring(s->dev) == Busy) {
                err = EWOULDBLOCK;
            } else {
                for (int i = 0; i < MaxFds && !err; ++i) {
                    const struct Slot* o = &slots[i];
                    // Contention fails even without LOCK_NB: waiting on ourselves would hang.
                    if (o->used && o != s && o->dev == s->dev && o->lock &&
                        (o->lock == LOCK_EX || kind == LOCK_EX))
                        err = EWOULDBLOCK;
                }
                if (!err)
                    s->lock = kind;
            }
            pthread_mutex_unlock(&tableMutex);
            if (err) {
                errno = err;
                return -1;
            }
            return 0;
        }
        pthread_mutex_unlock(&tableMutex);
    }
    return callFlock(fd, op);
}

static void setDtr(int dev, int level) {
    if (devices[dev].dtr != level) {
        devices[dev].dtr = level;
        logLine(dev, level ? "1" : "0");
    }
}

// -1 with errno, or 0; the caller holds tableMutex.
static int deviceIoctl(const struct Slot* s, unsigned long request, void* arg) {
    const enum Wiring w = currentWiring(s->dev);
    struct Device* d = &devices[s->dev];
    int err = 0;
    if (w == Gone || w == Absent || w == Unplugged || s->hungUp) {
        err = EIO;
    } else if (request == TIOCEXCL || request == TIOCNXCL) {
    } else if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET ||
               request == TIOCMSET) {
        int* bits = arg;
        if (!bits) {
            err = EFAULT;
        } else if (request == TIOCMGET) {
            int dsr = d->dtr;
            if (w == Low)
                dsr = 0;
            else if (w == High)
                dsr = 1;
            else if (w == Inverted)
                dsr = !d->dtr;
            *bits = (d->dtr ? TIOCM_DTR : 0) | (dsr ? TIOCM_DSR : 0);
            // When the program saw what: the echo is judged here, not at the change.
            logLine(s->dev, dsr ? "dsr=1" : "dsr=0");
        } else if (request == TIOCMSET) {
            // QEMU's serial chardev sets all its lines at once.
            setDtr(s->dev, (*bits & TIOCM_DTR) != 0);
        } else if (*bits & TIOCM_DTR) {
            setDtr(s->dev, request == TIOCMBIS);
        }
    } else {
        err = ENOTTY;
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

// The faults of N.faults, outside the table's lock: a hung ioctl holds up only
// its own thread. Nonzero, with errno set, when the call fails here.
static int modemFault(int dev, unsigned long request) {
    const struct Faults f = readFaults(dev);
    const long long waitNs = f.hangUntilNs - monotonicNs();
    if (waitNs > 0) {
        logLine(dev, request == TIOCMGET ? "hang=TIOCMGET" : "hang=TIOCMBIS");
        struct timespec ts = {(time_t)(waitNs / 1000000000LL), (long)(waitNs % 1000000000LL)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        logLine(dev, "hang=end");
    }
    const int roll = percentile();
    if (roll < f.eintr) {
        logLine(dev, "fault=EINTR");
        errno = EINTR;
        return 1;
    }
    if (roll < f.eintr + f.eagain) {
        logLine(dev, "fault=EAGAIN");
        errno = EAGAIN;
        return 1;
    }
    return 0;
}

// Stat of a device: what its descriptor is, so that a check of the path before
// the open and of the descriptor after it agree; a device that is not there
// is missing here too.
static int statDevice(int dev, struct stat* st) {
    pthread_mutex_lock(&tableMutex);
    const enum Wiring w = currentWiring(dev);
    if (w == Absent || w == Unplugged) {
        // The program looks before it opens: this is its failed attempt.
        logLine(dev, "statfail=ENOENT");
        pthread_mutex_unlock(&tableMutex);
        errno = ENOENT;
        return -1;
    }
    pthread_mutex_unlock(&tableMutex);
    return callStat(&realStat, "stat", "/dev/null", st);
}

EXPORT int stat(const char* path, struct stat* st) {
    const int dev = findDevice(path);
    if (dev >= 0)
        return statDevice(dev, st);
    return callStat(&realStat, "stat", path, st);
}

EXPORT int stat64(const char* path, struct stat64* st) {
    const int dev = findDevice(path);
    if (dev >= 0)
        return statDevice(dev, (struct stat*)st);
    return callStat(&realStat64, "stat64", path, (struct stat*)st);
}

// The program asks sysfs whether a device is a tty. The devices stand on
// /dev/null, so while there are any, /dev/null's entry answers as a tty's does.
static int isNullsClass(const char* path) {
    struct stat null;
    if (deviceCount == 0 || !path || callStat(&realStat, "stat", "/dev/null", &null) != 0)
        return 0;
    char entry[64];
    snprintf(entry, sizeof entry, "/sys/dev/char/%u:%u/subsystem", major(null.st_rdev),
             minor(null.st_rdev));
    return strcmp(path, entry) == 0;
}

static ssize_t ttyClass(char* buf, size_t size) {
    static const char tty[] = "../../../../class/tty";
    const size_t n = size < sizeof tty - 1 ? size : sizeof tty - 1;
    memcpy(buf, tty, n);
    return (ssize_t)n;
}

EXPORT ssize_t readlink(const char* path, char* buf, size_t size) {
    config();
    if (isNullsClass(path))
        return ttyClass(buf, size);
    return callReadlink(path, buf, size);
}

EXPORT ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t bufSize) {
    (void)bufSize;
    return readlink(path, buf, size);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (atomic_load(&liveFds) > 0) {
        pthread_mutex_lock(&tableMutex);
        const struct Slot* s = findSlot(fd);
        const int dev = s ? s->dev : -1;
        pthread_mutex_unlock(&tableMutex);
        // A descriptor that is no device cannot become one while its caller
        // holds it: one look is enough, and X's and the journal's sockets
        // are not charged a second one at every call.
        if (dev < 0)
            return callIoctl(fd, request, arg);
        if ((request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET ||
             request == TIOCMSET) &&
            modemFault(dev, request))
            return -1;
        pthread_mutex_lock(&tableMutex);
        s = findSlot(fd);
        if (s) {
            const int r = deviceIoctl(s, request, arg);
            const int saved = errno;
            pthread_mutex_unlock(&tableMutex);
            errno = saved;
            return r;
        }
        pthread_mutex_unlock(&tableMutex);
    }
    return callIoctl(fd, request, arg);
}
