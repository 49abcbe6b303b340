/* LD_PRELOAD hook that blocks the program's main (user-interface) thread on
 * demand, to show that the pulse does not wait for it. SIGUSR2 to the process
 * asks for it; the main thread then sleeps STALLHOOK_MS milliseconds (2000 by
 * default) the next time its event loop waits in poll(), where it holds no
 * lock of anyone else's, as a thread stuck on a display server would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static pid_t main_tid;
static long stall_ms = 2000;
static atomic_int pending;

static void on_signal(int sig) {
    (void)sig;
    atomic_store(&pending, 1);
}

static void stall_if_asked(void) {
    if ((pid_t)syscall(SYS_gettid) != main_tid || !atomic_exchange(&pending, 0))
        return;
    struct timespec left = {stall_ms / 1000, (stall_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* A data pointer copied into a function pointer, as ISO C has no cast between them. */
static void resolve(void* fn, size_t size, const char* name) {
    void* p = dlsym(RTLD_NEXT, name);
    memcpy(fn, &p, size);
}

EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static int (*real)(struct pollfd*, nfds_t, int);
    if (!real)
        resolve(&real, sizeof real, "poll");
    stall_if_asked();
    return real(fds, n, timeout);
}

EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* t, const sigset_t* mask) {
    static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    if (!real)
        resolve(&real, sizeof real, "ppoll");
    stall_if_asked();
    return real(fds, n, t, mask);
}

__attribute__((constructor)) static void install(void) {
    main_tid = (pid_t)syscall(SYS_gettid);
    const char* ms = getenv("STALLHOOK_MS");
    if (ms && atol(ms) > 0)
        stall_ms = atol(ms);
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, NULL);
}
