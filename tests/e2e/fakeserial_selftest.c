// Checks libfakeserial from the outside, through the same calls the program makes.
// Run with LD_PRELOAD=libfakeserial.so; it sets up its own FAKESERIAL_* and a
// fresh folder, then re-runs itself so that the library reads them at load.

#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Drives the preloaded library through the ordinary file calls and compares both their results and
// the library's own logs with a running model. The parent makes a fresh folder, sets the
// environment and executes itself again as the child, so that the library loads with those
// settings. The child runs the checks in a fixed order. Wiring, DTR level and locks carry over
// from one check to the next, and many words that a log should gain are appended to an Expect as
// the calls are made. The logs are compared near the end, before the thread check, whose
// interleaving cannot be predicted.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

// Paths no real system has: without the library nothing is opened by mistake.
#define DEV0 "/dev/ttyFAKE0"
#define DEV1 "/dev/ttyFAKE1"
// Listed relative: it is only that name as seen from the working folder.
#define DEV2 "ttyFAKE2"
#define PORT_FLAGS (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)

// Atomic because contend() runs CHECK on several threads. A failed check is only counted, so the
// code after it still runs, possibly with a descriptor of -1.
static atomic_int failures;
// Set by child() before the first check; filePath() depends on it.
static const char* dir;

// Evaluates the condition once, so calls with side effects may stand inside it. The message prints
// whatever errno holds, which is one reason callers clear it before a call that should fail.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: CHECK(%s) failed (errno %d: %s)\n", __FILE__, __LINE__, #cond, \
                    errno, strerror(errno));                                                       \
            atomic_fetch_add(&failures, 1);                                                        \
        }                                                                                          \
    } while (0)

// ---- helpers ----------------------------------------------------------------

static long long nowNs(void) {
    // checkLog() compares these values with the log's stamps, so the library has to stamp from the
    // same monotonic clock, in nanoseconds.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The out buffer must hold PATH_MAX bytes. The suffix may be empty: "plain" with "" gives a bare
// file in the folder.
static void filePath(char* out, const char* name, const char* suffix) {
    snprintf(out, PATH_MAX, "%s/%s%s", dir, name, suffix);
}

// Written aside and renamed over, so the library never reads half a word.
static void setWiring(const char* name, const char* word) {
    char tmp[PATH_MAX], path[PATH_MAX];
    filePath(tmp, name, ".wiring.tmp");
    filePath(path, name, ".wiring");
    FILE* f = fopen(tmp, "w");
    CHECK(f != NULL);
    if (!f)
        return;
    fprintf(f, "%s\n", word);
    // Closing comes before the rename because the word may still sit in stdio's buffer; renamed
    // earlier, the file could be seen empty.
    CHECK(fclose(f) == 0);
    CHECK(rename(tmp, path) == 0);
}

static int openPort(const char* path) {
    return open(path, PORT_FLAGS);
}

static int getBits(int fd) {
    int bits = 0;
    CHECK(ioctl(fd, TIOCMGET, &bits) == 0);
    return bits;
}

// What the log of one device should hold, in order.
struct Expect {
    // Holds the pointers, not copies, so the words must outlive the run; callers pass string
    // literals.
    const char* words[256];
    int count;
    // The level the line should have now, from which setDtr() tells whether a call is a change
    // that gets logged.
    int dtr;
};

static struct Expect expect0, expect1, expect2;

static void expectWord(struct Expect* e, const char* word) {
    // A word beyond the 256th is dropped. If the library logged it, checkLog() then reports
    // differing counts.
    if (e->count < (int)(sizeof e->words / sizeof e->words[0]))
        e->words[e->count++] = word;
}

static int openExpect(struct Expect* e, const char* path) {
    // Does not touch the modelled DTR level: a caller with no other descriptor open on the device
    // must also call firstOpenResets().
    const int fd = openPort(path);
    CHECK(fd >= 0);
    if (fd >= 0)
        expectWord(e, "open");
    return fd;
}

static void closeExpect(struct Expect* e, int fd) {
    CHECK(close(fd) == 0);
    expectWord(e, "close");
}

// A first open starts the line low.
static void firstOpenResets(struct Expect* e) {
    // Changes the model without expecting a word. In reopenStartsLow() the port closes with DTR
    // high, and the log should read "1", "close", "open", with no "0" between.
    e->dtr = 0;
}

static void setDtr(struct Expect* e, int fd, int level) {
    int bits = TIOCM_DTR;
    // TIOCMBIS and TIOCMBIC touch just the bits given, here DTR. Starting low, levels 1, 1, 0
    // should log "1" and "0", since the repeated 1 changes nothing.
    CHECK(ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) == 0);
    if (e->dtr != level)
        expectWord(e, level ? "1" : "0");
    e->dtr = level;
}

struct LogLine {
    long long ns;
    // Just large enough for the longest expected words: "openfail=ENOENT" is 15 characters plus
    // the terminator. A longer word makes the parser return -1 before the copy.
    char word[16];
};

// Parses the whole log strictly; -1 when any line is malformed. The status
// reads ("dsr=0", "dsr=1") are left out unless asked for.
static int readLogLines(const char* name, struct LogLine* lines, int max, int withReads) {
    char path[PATH_MAX];
    filePath(path, name, ".log");
    // Static to keep 4 MiB off the stack, which also means that two threads must not parse logs at
    // once.
    static char buf[1 << 22];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    size_t n = 0;
    ssize_t got;
    while (n < sizeof buf - 1 && (got = read(fd, buf + n, sizeof buf - 1 - n)) > 0)
        n += (size_t)got;
    close(fd);
    // A full buffer may have cut the log short, so it counts as an error rather than as a shorter
    // log.
    if (n == sizeof buf - 1)
        return -1;
    buf[n] = '\0';
    int count = 0;
    char* p = buf;
    while (*p) {
        // The last line needs its newline too, so a half-written line is malformed. Reaching max
        // with text left also returns -1, even if that text is a status read.
        char* nl = strchr(p, '\n');
        if (!nl || count == max)
            return -1;
        *nl = '\0';
        char* sp = strchr(p, ' ');
        // Rejects a line with no space, no stamp, no word or too long a word: "12 open" passes
        // this test, " open" and "12 " do not.
        if (!sp || sp == p || strlen(sp + 1) == 0 || strlen(sp + 1) >= sizeof lines[0].word)
            return -1;
        for (char* d = p; d < sp; ++d)
            if (*d < '0' || *d > '9')
                return -1;
        if (withReads || strncmp(sp + 1, "dsr=", 4) != 0) {
            lines[count].ns = strtoll(p, NULL, 10);
            strcpy(lines[count].word, sp + 1);
            ++count;
        }
        p = nl + 1;
    }
    return count;
}

static int readLog(const char* name, struct LogLine* lines, int max) {
    return readLogLines(name, lines, max, 0);
}

static void checkLog(const char* name, const struct Expect* e, long long startNs) {
    static struct LogLine lines[512];
    // A malformed log gives -1, which fails the count check and skips the loop.
    const int n = readLog(name, lines, 512);
    CHECK(n == e->count);
    for (int i = 0; i < n && i < e->count; ++i) {
        if (strcmp(lines[i].word, e->words[i]) != 0) {
            fprintf(stderr, "%s.log line %d: \"%s\", expected \"%s\"\n", name, i + 1, lines[i].word,
                    e->words[i]);
            atomic_fetch_add(&failures, 1);
        }
        // Each stamp must fall within this run and not precede the line before it; equal stamps
        // are accepted.
        CHECK(lines[i].ns >= startNs && lines[i].ns <= nowNs());
        CHECK(i == 0 || lines[i].ns >= lines[i - 1].ns);
    }
}

// ---- checks -----------------------------------------------------------------

static void ordinaryFilesUntouched(void) {
    int fd = open("/dev/null", PORT_FLAGS);
    CHECK(fd >= 0);
    struct stat st;
    // Device 1,3 is the real null device, so this shows that the open was not diverted.
    CHECK(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
    int bits = 0;
    errno = 0;
    CHECK(ioctl(fd, TIOCMGET, &bits) == -1 && errno == ENOTTY);
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == 0);
    CHECK(close(fd) == 0);

    // The mode argument and ioctl's argument must reach the real calls.
    char path[PATH_MAX];
    filePath(path, "plain", "");
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    CHECK(fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0600);
    CHECK(write(fd, "hello", 5) == 5);
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    int ready = -1;
    // FIONREAD on a regular file counts the bytes from the current position to the end, hence the
    // seek back to 0 first.
    CHECK(ioctl(fd, FIONREAD, &ready) == 0 && ready == 5);
    // Real flock: a second open file description conflicts.
    const int other = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    CHECK(other >= 0);
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == 0);
    errno = 0;
    CHECK(flock(other, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK);
    CHECK(close(other) == 0);
    CHECK(close(fd) == 0);
    CHECK(unlink(path) == 0);

    errno = 0;
    // Shares its beginning with the listed paths, so a library that matched by prefix would open
    // it.
    CHECK(open("/dev/ttyFAKE-not-listed", PORT_FLAGS) == -1 && errno == ENOENT);
}

static void openLikeTheProgram(int fd) {
    // Leaves the lock and the exclusive mode in place: lockHeldWithinProcess() relies on the lock,
    // and child() ends the exclusive mode before closing.
    CHECK(fd >= 0);
    CHECK((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == 0);
    CHECK(ioctl(fd, TIOCEXCL) == 0);
}

static void loopedByDefault(int fd) {
    // Has to run before the first setWiring() for this device, as it checks what holds when no
    // wiring file exists.
    CHECK(getBits(fd) == 0);
    setDtr(&expect0, fd, 1);
    CHECK(getBits(fd) == (TIOCM_DTR | TIOCM_DSR));
    setDtr(&expect0, fd, 1); // no change, no log line
    CHECK(getBits(fd) == (TIOCM_DTR | TIOCM_DSR));
    setDtr(&expect0, fd, 0);
    CHECK(getBits(fd) == 0);

    int rts = TIOCM_RTS;
    // Setting RTS must succeed, yet it neither shows in the bits read back nor adds a log line.
    CHECK(ioctl(fd, TIOCMBIS, &rts) == 0);
    CHECK(getBits(fd) == 0);

    // All lines at once, as QEMU's serial chardev sets them: DTR follows its bit.
    int all = TIOCM_DTR | TIOCM_RTS;
    CHECK(ioctl(fd, TIOCMSET, &all) == 0);
    // Added by hand because TIOCMSET bypasses setDtr(). The modelled level can stay 0, as the line
    // is low again by the end.
    expectWord(&expect0, "1");
    CHECK(getBits(fd) == (TIOCM_DTR | TIOCM_DSR));
    all = TIOCM_RTS;
    CHECK(ioctl(fd, TIOCMSET, &all) == 0);
    expectWord(&expect0, "0");
    CHECK(getBits(fd) == 0);

    struct termios tio;
    errno = 0;
    CHECK(ioctl(fd, TCGETS, &tio) == -1 && errno == ENOTTY);
}

static void everyWiring(int fd) {
    // "looped" stands last on purpose: the loop ends with DTR high and DSR following it, the state
    // that lockHeldWithinProcess() and gone() expect.
    static const struct {
        const char* word;
        int dsrLow;  // DSR while DTR is low
        int dsrHigh; // DSR while DTR is high
    } cases[] = {{"low", 0, 0}, {"high", 1, 1}, {"inverted", 1, 0}, {"looped", 0, 1}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        setWiring("ttyFAKE0", cases[i].word);
        for (int level = 0; level <= 1; ++level) {
            setDtr(&expect0, fd, level);
            const int bits = getBits(fd);
            const int dsr = level ? cases[i].dsrHigh : cases[i].dsrLow;
            // The whole value is compared, so a stray bit fails too. For "inverted", DTR low must
            // give TIOCM_DSR alone and DTR high TIOCM_DTR alone.
            if (bits != ((level ? TIOCM_DTR : 0) | (dsr ? TIOCM_DSR : 0))) {
                fprintf(stderr, "wiring %s, DTR %d: bits %#x\n", cases[i].word, level, bits);
                atomic_fetch_add(&failures, 1);
            }
            // Each status read is logged with what it found.
            static struct LogLine lines[512];
            // getBits() was the latest call on the device, so its read must be the last line of
            // the log.
            const int n = readLogLines("ttyFAKE0", lines, 512, 1);
            CHECK(n > 0 && strcmp(lines[n - 1].word, dsr ? "dsr=1" : "dsr=0") == 0);
        }
    }
}

static void lockHeldWithinProcess(int fd) {
    // This open must succeed although the first descriptor has set TIOCEXCL; only the lock keeps
    // the second one out.
    int second = openExpect(&expect0, DEV0);
    errno = 0;
    CHECK(flock(second, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK);
    // A second open leaves the line of the first alone.
    CHECK(getBits(second) == (TIOCM_DTR | TIOCM_DSR));
    closeExpect(&expect0, second);

    CHECK(flock(fd, LOCK_UN) == 0);
    second = openExpect(&expect0, DEV0);
    CHECK(flock(second, LOCK_EX | LOCK_NB) == 0);
    errno = 0;
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK);
    closeExpect(&expect0, second);
    // Closing the holder released the lock.
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == 0);
}

static void gone(int fd) {
    // Unlike "unplugged", this state ends with the wiring word: the same descriptor works again
    // once the device is looped. The failed calls add no words to the expected log.
    setWiring("ttyFAKE0", "gone");
    int bits = 0;
    errno = 0;
    CHECK(ioctl(fd, TIOCMGET, &bits) == -1 && errno == EIO);
    bits = TIOCM_DTR;
    errno = 0;
    CHECK(ioctl(fd, TIOCMBIC, &bits) == -1 && errno == EIO);
    errno = 0;
    CHECK(ioctl(fd, TIOCEXCL) == -1 && errno == EIO);
    errno = 0;
    CHECK(ioctl(fd, TIOCNXCL) == -1 && errno == EIO);
    // The failed TIOCMBIC changed nothing.
    setWiring("ttyFAKE0", "looped");
    CHECK(getBits(fd) == (TIOCM_DTR | TIOCM_DSR));
}

static void reopenStartsLow(void) {
    int fd = openExpect(&expect0, DEV0);
    firstOpenResets(&expect0);
    setDtr(&expect0, fd, 1);
    closeExpect(&expect0, fd);
    fd = openExpect(&expect0, DEV0);
    firstOpenResets(&expect0);
    CHECK(getBits(fd) == 0);
    closeExpect(&expect0, fd);
}

static void absentAndBusy(void) {
    setWiring("ttyFAKE0", "absent");
    errno = 0;
    // A refused open still leaves a log line, which names the error.
    CHECK(openPort(DEV0) == -1 && errno == ENOENT);
    expectWord(&expect0, "openfail=ENOENT");

    setWiring("ttyFAKE0", "busy");
    const int fd = openExpect(&expect0, DEV0);
    firstOpenResets(&expect0);
    errno = 0;
    // Nothing in this process holds the lock here; "busy" makes the port act as if another program
    // did. The open itself succeeds.
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK);
    closeExpect(&expect0, fd);
    setWiring("ttyFAKE0", "looped");
}

// A pulled USB adapter: what was open stays hung up after the replug; only a
// new open works, and only once the device is back.
static void unpluggedAndDenied(void) {
    const int before = openExpect(&expect0, DEV0);
    firstOpenResets(&expect0);
    setDtr(&expect0, before, 1);
    setWiring("ttyFAKE0", "unplugged");
    int bits = 0;
    errno = 0;
    CHECK(ioctl(before, TIOCMGET, &bits) == -1 && errno == EIO);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        CHECK(openPort(DEV0) == -1 && errno == ENOENT);
        expectWord(&expect0, "openfail=ENOENT");
    }

    setWiring("ttyFAKE0", "looped");
    errno = 0;
    CHECK(ioctl(before, TIOCMGET, &bits) == -1 && errno == EIO);
    bits = TIOCM_DTR;
    errno = 0;
    CHECK(ioctl(before, TIOCMBIC, &bits) == -1 && errno == EIO);
    // No firstOpenResets() here, because the dead descriptor is still open. The line is expected
    // to have stayed high, so setting 0 and then 1 must log both words.
    const int after = openExpect(&expect0, DEV0);
    setDtr(&expect0, after, 0);
    setDtr(&expect0, after, 1);
    CHECK(getBits(after) == (TIOCM_DTR | TIOCM_DSR));
    // The new descriptor lives on; the old one is still dead.
    errno = 0;
    CHECK(ioctl(before, TIOCMGET, &bits) == -1 && errno == EIO);
    // Closing a hung-up descriptor must still succeed and be logged.
    closeExpect(&expect0, before);
    closeExpect(&expect0, after);

    setWiring("ttyFAKE0", "denied");
    errno = 0;
    CHECK(openPort(DEV0) == -1 && errno == EACCES);
    expectWord(&expect0, "openfail=EACCES");
    setWiring("ttyFAKE0", "looped");
}

static void everyOpenVariant(void) {
    // The names ending in _2 are the glibc entry points that fortified builds call for an open
    // without a mode, so a program may reach the library through them. The order of the calls does
    // not matter, as each adds the same word.
    const int fds[] = {
        open64(DEV0, PORT_FLAGS),
        openat(AT_FDCWD, DEV0, PORT_FLAGS),
        openat64(AT_FDCWD, DEV0, PORT_FLAGS),
        __open_2(DEV0, PORT_FLAGS),
        __open64_2(DEV0, PORT_FLAGS),
        __openat_2(AT_FDCWD, DEV0, PORT_FLAGS),
        __openat64_2(AT_FDCWD, DEV0, PORT_FLAGS),
    };
    // The seven descriptors overlap, so just the first open resets the line.
    firstOpenResets(&expect0);
    for (size_t i = 0; i < sizeof fds / sizeof fds[0]; ++i) {
        CHECK(fds[i] >= 0);
        expectWord(&expect0, "open");
    }
    for (size_t i = 0; i < sizeof fds / sizeof fds[0]; ++i) {
        CHECK(getBits(fds[i]) == 0);
        closeExpect(&expect0, fds[i]);
    }

    int fd = openExpect(&expect2, DEV2);
    closeExpect(&expect2, fd);
    fd = openat(AT_FDCWD, DEV2, PORT_FLAGS);
    CHECK(fd >= 0);
    expectWord(&expect2, "open");
    closeExpect(&expect2, fd);
    // The same name relative to another folder is some other file.
    const int devDir = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    CHECK(devDir >= 0);
    errno = 0;
    CHECK(openat(devDir, DEV2, PORT_FLAGS) == -1 && errno == ENOENT);
    CHECK(close(devDir) == 0);
}

static void devicesApart(void) {
    setWiring("ttyFAKE1", "low");
    const int a = openExpect(&expect0, DEV0);
    firstOpenResets(&expect0);
    const int b = openExpect(&expect1, DEV1);
    firstOpenResets(&expect1);
    CHECK(flock(a, LOCK_EX | LOCK_NB) == 0);
    CHECK(flock(b, LOCK_EX | LOCK_NB) == 0);
    setDtr(&expect0, a, 1);
    setDtr(&expect1, b, 1);
    CHECK(getBits(a) == (TIOCM_DTR | TIOCM_DSR));
    // Wired "low", the second device shows DTR without DSR while the first, looped, shows both;
    // neither wiring nor level may leak across.
    CHECK(getBits(b) == TIOCM_DTR);
    setDtr(&expect1, b, 0);
    CHECK(getBits(a) == (TIOCM_DTR | TIOCM_DSR));
    closeExpect(&expect1, b);
    closeExpect(&expect0, a);
    setWiring("ttyFAKE1", "looped");
}

// A descriptor closed behind the library's back must not stay a device.
static void staleDescriptorForgotten(void) {
    const int fd = openExpect(&expect0, DEV0);
    // The raw system call goes around the library's close(), so no "close" word is expected. For
    // that reason this is the last check on this device.
    CHECK(syscall(SYS_close, fd) == 0);
    const int again = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The kernel hands out the lowest free number, so the null device gets the number the port
    // just had.
    CHECK(again == fd);
    int bits = 0;
    errno = 0;
    CHECK(ioctl(again, TIOCMGET, &bits) == -1 && errno == ENOTTY);
    CHECK(close(again) == 0);
}

// Counts the threads that believe they hold the lock; it may not exceed one.
static atomic_int holders;

static void* contend(void* unused) {
    (void)unused;
    for (int i = 0; i < 2000; ++i) {
        const int fd = openPort(DEV1);
        CHECK(fd >= 0);
        // Mixes ordinary descriptors in, so that numbers pass between ports and plain files across
        // threads.
        const int plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
        CHECK(plain >= 0);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The old value is returned, so anything but 0 means that another thread held the lock
            // at the same time.
            CHECK(atomic_fetch_add(&holders, 1) == 0);
            int bits = TIOCM_DTR;
            CHECK(ioctl(fd, (i & 1) ? TIOCMBIS : TIOCMBIC, &bits) == 0);
            // Must come before the close that frees the lock, or the next holder could still find
            // the count at 1.
            atomic_fetch_sub(&holders, 1);
        }
        CHECK(close(plain) == 0);
        if (fd >= 0)
            CHECK(close(fd) == 0);
    }
    return NULL;
}

static void threadsShareTheTable(long long startNs) {
    pthread_t threads[4];
    for (size_t i = 0; i < sizeof threads / sizeof threads[0]; ++i)
        CHECK(pthread_create(&threads[i], NULL, contend, NULL) == 0);
    for (size_t i = 0; i < sizeof threads / sizeof threads[0]; ++i)
        pthread_join(threads[i], NULL);

    // Room for the worst case: 4 threads times 2000 rounds times 3 lines (open, one level change,
    // close) is 24000, plus the few from devicesApart(), below 32768.
    static struct LogLine lines[1 << 15];
    const int n = readLog("ttyFAKE1", lines, 1 << 15);
    CHECK(n >= expect1.count);
    int opens = 0, closes = 0, depth = 0;
    for (int i = 0; i < n; ++i) {
        // The log still begins with the words of the earlier checks; what follows is judged by its
        // structure alone.
        if (i < expect1.count)
            CHECK(strcmp(lines[i].word, expect1.words[i]) == 0);
        CHECK(lines[i].ns >= startNs && (i == 0 || lines[i].ns >= lines[i - 1].ns));
        if (strcmp(lines[i].word, "open") == 0)
            ++opens, ++depth;
        else if (strcmp(lines[i].word, "close") == 0)
            ++closes, --depth;
        else
            CHECK(depth > 0); // a line only moves while the device is open
    }
    CHECK(opens == closes);

    // Nothing leaked: the lock is free again.
    const int fd = openPort(DEV1);
    CHECK(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0);
    CHECK(close(fd) == 0);
}

static int child(void) {
    dir = getenv("FAKESERIAL_DIR");
    if (!dir)
        return 2;
    const long long startNs = nowNs();

    ordinaryFilesUntouched();

    // Stays open through the next checks, which pass its lock and DTR level on to one another.
    const int fd = openExpect(&expect0, DEV0);
    openLikeTheProgram(fd);
    loopedByDefault(fd);
    everyWiring(fd);
    lockHeldWithinProcess(fd);
    gone(fd);
    CHECK(ioctl(fd, TIOCNXCL) == 0);
    closeExpect(&expect0, fd);

    reopenStartsLow();
    absentAndBusy();
    unpluggedAndDenied();
    everyOpenVariant();
    devicesApart();
    staleDescriptorForgotten();

    checkLog("ttyFAKE0", &expect0, startNs);
    checkLog("ttyFAKE1", &expect1, startNs);
    checkLog("ttyFAKE2", &expect2, startNs);
    threadsShareTheTable(startNs);

    // Nothing but the listed devices' files appeared.
    char path[PATH_MAX];
    // The null device was opened several times above, so a log for it would mean that unlisted
    // files are recorded.
    filePath(path, "null", ".log");
    CHECK(access(path, F_OK) != 0);

    const int n = atomic_load(&failures);
    if (n)
        fprintf(stderr, "fakeserial selftest: %d failed check(s)\n", n);
    return n ? 1 : 0;
}

static void removeTree(const char* path) {
    DIR* d = opendir(path);
    if (!d)
        return;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char file[PATH_MAX];
        snprintf(file, sizeof file, "%s/%s", path, e->d_name);
        // Goes one level deep, enough for the flat files made here. A subfolder would survive this
        // and make the rmdir fail.
        unlink(file);
    }
    closedir(d);
    rmdir(path);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--child") == 0)
        return child();

    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "fakeserial")) {
        fprintf(stderr, "run with LD_PRELOAD=.../libfakeserial.so\n");
        return 1;
    }
    const char* tmp = getenv("TMPDIR");
    char folder[PATH_MAX];
    // An empty TMPDIR is treated like an unset one.
    snprintf(folder, sizeof folder, "%s/fakeserial-selftest.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 1;
    }
    setenv("FAKESERIAL_DIR", folder, 1);
    // Adjacent literals join into one colon-separated list: /dev/ttyFAKE0:/dev/ttyFAKE1:ttyFAKE2.
    setenv("FAKESERIAL_DEVICES", DEV0 ":" DEV1 ":" DEV2, 1);

    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        removeTree(folder);
        return 1;
    }
    if (pid == 0) {
        char* args[] = {argv[0], "--child", NULL};
        // Finds the running binary whatever argv[0] says, and keeps the environment, including
        // LD_PRELOAD and the two settings above.
        execv("/proc/self/exe", args);
        perror("execv");
        // Reached only if execv failed. Leaving by _exit skips the exit handlers and stdio buffers
        // copied from the parent, and the nonzero status marks the run as failed.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as failed, whatever it had checked before.
    const int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A failed run keeps its files for a look.
    if (ok)
        removeTree(folder);
    else
        fprintf(stderr, "fakeserial selftest failed; files kept in %s\n", folder);
    return ok ? 0 : 1;
}
