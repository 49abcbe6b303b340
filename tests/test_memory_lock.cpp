#include "toolkit/MemoryLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

const char* const Maps =
    "55d0c0000000-55d0c0010000 r--p 00000000 fe:01 100 /usr/bin/tikovar\n"
    "55d0c0010000-55d0c0040000 r-xp 00010000 fe:01 100 /usr/bin/tikovar\n"
    "55d0c1000000-55d0c1200000 rw-p 00000000 00:00 0   [heap]\n"
    "7f0000000000-7f0004000000 ---p 00000000 00:00 0 \n"
    "7f1000000000-7f1001e00000 r--p 00000000 fe:01 200 "
    "/usr/lib/x86_64-linux-gnu/libicudata.so.72.1\n"
    "7f2000000000-7f2000100000 r--p 00000000 fe:01 300 "
    "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6.4.2\n"
    "7f2000100000-7f2000400000 r-xp 00100000 fe:01 300 "
    "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6.4.2\n"
    "7f3000000000-7f3000030000 r--p 00000000 fe:01 400 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f3000030000-7f3000170000 r-xp 00030000 fe:01 400 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f3000170000-7f3000171000 ---p 00170000 fe:01 400 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7f4000000000-7f4000020000 r-xp 00000000 fe:01 500 "
    "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0   [stack]\n";

// The stand-in system: what it was asked, and what it refuses.
struct Fake {
    tk::MemoryLockRoom room;
    // The errno every lock-all call fails with; 0 lets them succeed.
    int lockAllError = 0;
    // Bytes that range locks may still take. The default is too large to run out, so a test sets
    // it only to make a range fail.
    std::uint64_t rangeRoom = ~0ULL;
    std::vector<int> lockAllCalls;
    // Start and flags of each range granted, in call order; refused ranges are not recorded.
    std::vector<std::pair<std::uintptr_t, unsigned>> ranges;
};
Fake fake;

// Entries are given by position, so their order must match the members of the struct. The lambdas
// read the global at call time, which lets one constant serve all the tests.
const tk::MemoryLockSystem FakeSystem{
    [] { return fake.room; },
    [] { return std::string(Maps); },
    [] { return std::string("/usr/bin/tikovar"); },
    [](int flags) {
        // Recorded before the outcome is decided, so refused calls show up in the expected lists
        // too.
        fake.lockAllCalls.push_back(flags);
        errno = fake.lockAllError;
        return fake.lockAllError ? -1 : 0;
    },
    [](const void* start, std::size_t length, unsigned flags) {
        // A range is granted whole or not at all, and a refusal uses up no room, so a smaller
        // range could still fit afterwards.
        if (length > fake.rangeRoom) {
            errno = ENOMEM;
            return -1;
        }
        fake.rangeRoom -= length;
        fake.ranges.emplace_back(reinterpret_cast<std::uintptr_t>(start), flags);
        return 0;
    },
    [] { return std::uint64_t{0}; },
};

class MemoryLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops the room, errors and calls left by the previous test. An LD_PRELOAD inherited from
        // the shell is removed as well, since its libraries would count as pulse code.
        fake = Fake{};
        ::unsetenv("LD_PRELOAD");
    }
};

// The rows sit on the boundaries: a limit equal to what is mapped still locks all of it, one page
// (4096 bytes) less falls back to the pulse's code, and only a limit of zero gives up altogether.
TEST_F(MemoryLockTest, PlanFollowsTheLimit) {
    struct Case {
        bool unlimited;
        std::uint64_t limit, mapped;
        tk::MemoryLockPlan plan;
    } const cases[] = {
        {true, 0, 500 * MiB, tk::MemoryLockPlan::Everything},
        // A finite limit never gets MCL_FUTURE, however high.
        {false, 1024 * MiB, 55 * MiB, tk::MemoryLockPlan::Current},
        {false, 55 * MiB, 55 * MiB, tk::MemoryLockPlan::Current},
        {false, 55 * MiB - 4096, 55 * MiB, tk::MemoryLockPlan::PulseCode},
        {false, 8 * MiB, 600 * MiB, tk::MemoryLockPlan::PulseCode},
        {false, 4096, 600 * MiB, tk::MemoryLockPlan::PulseCode},
        {false, 0, 600 * MiB, tk::MemoryLockPlan::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " of " << c.mapped);
        EXPECT_EQ(tk::chooseMemoryLock({c.unlimited, c.limit, c.mapped}), c.plan);
    }
}

TEST_F(MemoryLockTest, CallsAndLineFollowThePlan) {
    struct Case {
        tk::MemoryLockRoom room;
        // With EPERM and no limit, both lock-all calls are tried and refused before the pulse's
        // code is locked. With ENOMEM under a finite limit there is one such call, as MCL_FUTURE
        // was never an option.
        int lockAllError;
        std::vector<int> lockAllCalls;
        // The plan that was carried out in the end, not the one first chosen: 95 MiB under a 96
        // MiB limit starts as Current and ends as PulseCode once the call fails.
        tk::MemoryLockPlan plan;
        bool locked;
        const char* line;
    } const cases[] = {
        {{true, 0, 55 * MiB},
         0,
         {MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT},
         tk::MemoryLockPlan::Everything,
         true,
         "memory locked: all 55.0 MiB mapped and all mapped later, each page once used (no "
         "limit)"},
        {{false, 96 * MiB, 55 * MiB},
         0,
         {MCL_CURRENT | MCL_ONFAULT},
         tk::MemoryLockPlan::Current,
         true,
         "memory locked: all 55.0 MiB mapped, each page once used; later mappings are not "
         "locked (RLIMIT_MEMLOCK 96.0 MiB)"},
        // What is mapped grew past the limit after it was read: the code at least.
        {{false, 96 * MiB, 95 * MiB},
         ENOMEM,
         {MCL_CURRENT | MCL_ONFAULT},
         tk::MemoryLockPlan::PulseCode,
         true,
         "memory partly locked: the pulse's code, 5.8 MiB of 95.0 MiB mapped (RLIMIT_MEMLOCK "
         "96.0 MiB; 95.0 MiB would lock all of it)"},
        {{false, 8 * MiB, 600 * MiB},
         0,
         {},
         tk::MemoryLockPlan::PulseCode,
         true,
         "memory partly locked: the pulse's code, 5.8 MiB of 600.0 MiB mapped (RLIMIT_MEMLOCK "
         "8.0 MiB; 600.0 MiB would lock all of it)"},
        // A system call filter that refuses it.
        {{true, 0, 55 * MiB},
         EPERM,
         {MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT, MCL_CURRENT | MCL_ONFAULT},
         tk::MemoryLockPlan::PulseCode,
         true,
         "memory partly locked: the pulse's code, 5.8 MiB of 55.0 MiB mapped (no limit; 55.0 MiB "
         "would lock all of it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fake = Fake{};
        fake.room = c.room;
        fake.lockAllError = c.lockAllError;
        const tk::MemoryLockResult r = tk::lockMemory(FakeSystem);
        EXPECT_EQ(fake.lockAllCalls, c.lockAllCalls);
        EXPECT_EQ(r.plan, c.plan);
        EXPECT_EQ(r.locked, c.locked);
        EXPECT_EQ(r.message, c.line);
        // The program's own code is read in whatever the plan.
        ASSERT_GE(fake.ranges.size(), 2u);
        // Flags of 0 make the kernel read the pages in at once, whereas MCL_ONFAULT leaves a page
        // out until it is first touched. That is why these two ranges are expected even when
        // everything is locked.
        EXPECT_EQ(fake.ranges[0], std::make_pair(std::uintptr_t{0x55d0c0000000}, 0u));
        EXPECT_EQ(fake.ranges[1], std::make_pair(std::uintptr_t{0x55d0c0010000}, 0u));
    }
}

TEST_F(MemoryLockTest, PulseCodeLocksTheProgramFirstThenTheRuntimeAsFarAsTheLimitGoes) {
    // The 4 MiB limit only steers the choice of plan here; the refusal itself comes from
    // rangeRoom.
    fake.room = {false, 4 * MiB, 600 * MiB};
    // Room for the program, ld.so and libc's two mappings, not for Qt Core's code.
    fake.rangeRoom = 0x40000 + 0x20000 + 0x170000 + 0x100000;
    const tk::MemoryLockResult r = tk::lockMemory(FakeSystem);
    // Order of importance, not of address: program, ld.so, libc, Qt Core. The six ranges use up
    // the room exactly, so Qt Core's last mapping, 0x300000 bytes at 0x7f2000100000, is refused
    // and missing from the list.
    const std::vector<std::pair<std::uintptr_t, unsigned>> expected = {
        {0x55d0c0000000, 0},
        {0x55d0c0010000, 0},
        {0x7f4000000000, MLOCK_ONFAULT},
        {0x7f3000000000, MLOCK_ONFAULT},
        {0x7f3000030000, MLOCK_ONFAULT},
        {0x7f2000000000, MLOCK_ONFAULT},
    };
    EXPECT_EQ(fake.ranges, expected);
    EXPECT_TRUE(fake.lockAllCalls.empty());
    // Searching backwards from position 0 makes this a test of the prefix. The amount is what was
    // granted: 0x2d0000 bytes, or 2.8 MiB.
    EXPECT_EQ(r.message.rfind("memory partly locked: the pulse's code, 2.8 MiB of 600.0", 0), 0u)
        << r.message;
}

TEST_F(MemoryLockTest, NothingLockedSaysWhy) {
    fake.room = {false, 0, 600 * MiB};
    // Not even the program's first mapping fits, so every range attempt fails with ENOMEM, whose
    // system text is the reason expected in the message.
    fake.rangeRoom = 0;
    const tk::MemoryLockResult r = tk::lockMemory(FakeSystem);
    EXPECT_FALSE(r.locked);
    EXPECT_TRUE(fake.lockAllCalls.empty());
    EXPECT_EQ(r.message, "memory not locked (Cannot allocate memory; RLIMIT_MEMLOCK 0.0 MiB): "
                         "under memory pressure the pulse may wait for its code to be read back");
}

TEST_F(MemoryLockTest, PreloadedLibrariesCountAsThePulsesPath) {
    ::setenv("LD_PRELOAD", "/opt/x/libwrap.so: /opt/y/libother.so", 1);
    // One library is both preloaded and mapped, one (libother.so) is preloaded but not mapped, and
    // one (libnot.so) is mapped but not preloaded. Only the first may be added.
    const std::string maps = std::string(Maps) +
                             "7f5000000000-7f5000010000 r-xp 00000000 fe:01 600 /opt/x/libwrap.so\n"
                             "7f6000000000-7f6000010000 r-xp 00000000 fe:01 700 /opt/z/libnot.so\n";
    const std::vector<tk::Mapping> code =
        tk::pulseCodeMappings(tk::parseMappings(maps), "/usr/bin/tikovar");
    std::vector<std::string> names;
    for (const tk::Mapping& m : code)
        names.push_back(m.path.substr(m.path.rfind('/') + 1));
    // The preloaded library comes right after the program and ahead of ld.so, although its address
    // is higher than theirs.
    const std::vector<std::string> expected = {
        "tikovar",   "tikovar",   "libwrap.so",          "ld-linux-x86-64.so.2",
        "libc.so.6", "libc.so.6", "libQt6Core.so.6.4.2", "libQt6Core.so.6.4.2"};
    EXPECT_EQ(names, expected);
    ::unsetenv("LD_PRELOAD");
}

TEST_F(MemoryLockTest, ParsesMappingsWithAndWithoutFiles) {
    const std::vector<tk::Mapping> all = tk::parseMappings(Maps);
    ASSERT_EQ(all.size(), 12u);
    // The heap line ends in a bracketed label, not a file, and so gets an empty path just like an
    // anonymous mapping.
    EXPECT_EQ(all[2].path, "");
    EXPECT_TRUE(all[2].readable);
    EXPECT_EQ(all[3].path, "");
    EXPECT_FALSE(all[3].readable);
    EXPECT_EQ(all[4].start, 0x7f1000000000u);
    EXPECT_EQ(all[4].end, 0x7f1001e00000u);
    EXPECT_EQ(all[4].path, "/usr/lib/x86_64-linux-gnu/libicudata.so.72.1");
}

void* nothing(void*) {
    return nullptr;
}

// Without CAP_IPC_LOCK, which passes any limit.
bool dropIpcLock() {
    // Version 3 of this interface fills two 32-bit sets, so the array needs both elements. Pid 0
    // means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // The sets are read first and one bit is cleared, which keeps the other capabilities.
    // Permitted has to lose the bit too, or the process could raise it again.
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// In a child: the limit given, the lock, then what the program does later:
// allocate, map, start threads. Exit status 0 when all of it worked.
int lockUnderLimitThenAllocate(rlim_t limit) {
    // A lowered hard limit and a dropped capability would otherwise stay with the test process and
    // affect later tests.
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit small{limit, limit};
        if (::setrlimit(RLIMIT_MEMLOCK, &small) != 0 || !dropIpcLock())
            ::_exit(10);
        const tk::MemoryLockResult r = tk::lockMemory();
        // Under a finite limit, locking future mappings would make later allocations fail once the
        // limit was reached. The child's exit codes from 10 to 14 tell which step went wrong.
        if (r.plan == tk::MemoryLockPlan::Everything)
            ::_exit(11);
        // Sixteen times the largest limit tried, so these allocations could not succeed if they
        // had to be locked.
        const std::size_t big = 64 * MiB;
        auto* block = static_cast<char*>(std::malloc(big));
        if (!block)
            ::_exit(12);
        std::memset(block, 1, big);
        std::free(block);
        void* map =
            ::mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            ::_exit(13);
        ::munmap(map, big);
        for (int i = 0; i < 4; ++i) {
            pthread_t thread;
            if (::pthread_create(&thread, nullptr, nothing, nullptr) != 0)
                ::_exit(14);
            ::pthread_join(thread, nullptr);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 128 plus its number, for example 139 for SIGSEGV (11), so a
    // crash cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MemoryLockSystemTest, ALockTheLimitBoundsLeavesLaterAllocationsWorking) {
    // A lock refused outright, one that gets part of the code, one that gets
    // more of it: the program allocates, maps and starts threads as before.
    for (rlim_t limit : {rlim_t{0}, rlim_t{64 * 1024}, rlim_t{4 * MiB}}) {
        SCOPED_TRACE(limit);
        rlimit now{};
        ::getrlimit(RLIMIT_MEMLOCK, &now);
        // Raising a hard limit takes privilege, so a limit above the current one is skipped rather
        // than reported as a failure.
        if (now.rlim_max != RLIM_INFINITY && now.rlim_max < limit)
            continue;
        EXPECT_EQ(lockUnderLimitThenAllocate(limit), 0);
    }
}

TEST(MemoryLockSystemTest, StackTopIsLockedWithinTheLimit) {
    struct Outcome {
        bool locked = false;
    } outcome;
    pthread_t thread;
    // The lock is taken on a new thread's own stack; joining it before the result is read makes
    // the plain bool enough.
    ASSERT_EQ(::pthread_create(
                  &thread, nullptr,
                  [](void* out) -> void* {
                      static_cast<Outcome*>(out)->locked = tk::lockStackTop(64 * 1024);
                      return nullptr;
                  },
                  &outcome),
              0);
    ::pthread_join(thread, nullptr);
    rlimit now{};
    ::getrlimit(RLIMIT_MEMLOCK, &now);
    // The result is checked only where the limit is at least four times the 64 KiB requested,
    // leaving room for memory already locked.
    if (now.rlim_cur >= 256 * 1024) {
        EXPECT_TRUE(outcome.locked);
    }
}

// The system's room as read from /proc/self/status agrees with the kernel's
// other accounts of this process: its mappings, its capabilities, its limit.
TEST(MemoryLockSystemTest, TheRoomIsThisProcesssOwn) {
    const tk::MemoryLockSystem& system = tk::systemMemoryLock();
    std::uint64_t mapped = 0;
    bool found = false;
    const std::string exe = system.exe();
    for (const tk::Mapping& m : tk::parseMappings(system.maps())) {
        // The vsyscall page is not the process's own and VmSize leaves it out.
        if (m.start < 0xffff800000000000u)
            mapped += m.end - m.start;
        found = found || m.path == exe;
    }
    EXPECT_TRUE(found) << "the test program's own mapping, " << exe;
    const tk::MemoryLockRoom room = system.room();
    // Nothing else maps much meanwhile: the two readings are within a few pages.
    EXPECT_NEAR(static_cast<double>(room.mappedBytes), static_cast<double>(mapped), 1.0 * MiB);
    rlimit limit{};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // Picks the capability's bit out of the effective set, the one the kernel consults when it
    // checks a lock.
    const bool ipcLock = (data[CAP_IPC_LOCK / 32].effective >> (CAP_IPC_LOCK % 32) & 1) != 0;
    EXPECT_EQ(room.unlimited, limit.rlim_cur == RLIM_INFINITY || ipcLock);
    // The limit is reported as it stands even when the capability makes it irrelevant.
    EXPECT_EQ(room.limitBytes, limit.rlim_cur);
}

} // namespace
