#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tk {

// Under memory pressure the kernel drops a program's code and reads it back on
// its next touch: a pulse that faults on its own code is late by a disk read.
// Locked pages stay. What RLIMIT_MEMLOCK counts is the address space locked,
// page by page as it is used or not; and once mlockall(MCL_FUTURE) is in force
// every later mapping counts too, so that a limit reached makes malloc and
// pthread_create fail. What to lock therefore follows the limit.

// What the system allows, and what the program maps.
struct MemoryLockRoom {
    // RLIMIT_MEMLOCK is infinite, or CAP_IPC_LOCK passes it: nothing is ever refused.
    bool unlimited = false;
    // The soft RLIMIT_MEMLOCK.
    std::uint64_t limitBytes = 0;
    // All the address space mapped now (VmSize): what mlockall(MCL_CURRENT) counts.
    std::uint64_t mappedBytes = 0;
};

enum class MemoryLockPlan {
    // mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT): only where no limit can
    // refuse a later mapping.
    Everything,
    // mlockall(MCL_CURRENT | MCL_ONFAULT) once: later mappings stay unlocked,
    // so no later allocation meets the limit.
    Current,
    // The limit is below what is mapped: mlock2(MLOCK_ONFAULT) the mappings the
    // pulse runs through (the program, the C and C++ runtimes, Qt Core), the
    // most needed first, as far as the limit goes.
    PulseCode,
    // A limit of less than a page.
    Nothing,
};

MemoryLockPlan chooseMemoryLock(const MemoryLockRoom& room);

// One line of /proc/self/maps.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool readable = false;
    // The file mapped, empty for anonymous memory.
    std::string path;
};
std::vector<Mapping> parseMappings(const std::string& maps);

// The mappings PulseCode locks, in the order to lock them: the program's own,
// then the libraries on the pulse's path.
std::vector<Mapping> pulseCodeMappings(const std::vector<Mapping>& all, const std::string& exe);

// The system's calls, or stand-ins that refuse as the system may.
struct MemoryLockSystem {
    MemoryLockRoom (*room)();
    std::string (*maps)();
    std::string (*exe)();
    // mlockall(2) and mlock2(2): 0, or -1 with errno set.
    int (*lockAll)(int flags);
    int (*lockRange)(const void* start, std::size_t length, unsigned flags);
    // VmLck, for the log.
    std::uint64_t (*lockedBytes)();
};
const MemoryLockSystem& systemMemoryLock();

struct MemoryLockResult {
    MemoryLockPlan plan = MemoryLockPlan::Nothing;
    // The plan's lock held (for PulseCode: the program's own code at least).
    bool locked = false;
    // One line for the log.
    std::string message;
};

// Locks what the room allows, once, after start-up: then what start-up mapped
// (the pulse's thread, its heap, every library) is counted and locked. Never
// leaves a lock in force that could make a later allocation fail.
MemoryLockResult lockMemory(const MemoryLockSystem& system = systemMemoryLock());

// Before any thread starts: threads get small stacks and share one malloc
// arena, so that a lock of all that is mapped counts what they use, not 8 MiB
// of stack and a 64 MiB arena reservation each.
void prepareMemoryLock();

// Locks and touches the top of the calling thread's stack, where its work
// runs; false where the limit refuses it.
bool lockStackTop(std::size_t bytes);

} // namespace tk
