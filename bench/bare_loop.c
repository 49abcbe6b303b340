/* The least a program can do for the pulse: the same line work per tick as
 * tikovar (flip DTR, wait 1 ms for the echo, read DSR) on absolute
 * clock_nanosleep deadlines, and nothing else. The whole-program benchmark
 * runs it beside the real program as the floor to compare with.
 *
 *   bare_loop [--lock] DEVICE [PULSE_MS]   (100 by default; runs until SIGTERM)
 *
 * --lock: all its pages locked (mlockall), as a real-time loop keeps them;
 * the memory-pressure pass runs it so, at SCHED_FIFO, as the floor. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop;

static void onSignal(int sig) {
    (void)sig;
    g_stop = 1;
}

static void sleepUntil(const struct timespec* deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, NULL) == EINTR && !g_stop) {
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--lock") == 0) {
        if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
            perror("mlockall");
            return 1;
        }
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--lock] DEVICE [PULSE_MS]\n", argv[0]);
        return 2;
    }
    const long pulseMs = argc > 2 ? atol(argv[2]) : 100;
    if (pulseMs <= 1) {
        fprintf(stderr, "pulse length must be more than 1 ms\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct sigaction sa = {0};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    int level = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!g_stop) {
        next.tv_nsec += pulseMs * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        sleepUntil(&next);
        if (g_stop)
            break;
        level = !level;
        int bits = TIOCM_DTR;
        ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits);
        const struct timespec settle = {0, 1000000L};
        nanosleep(&settle, NULL);
        ioctl(fd, TIOCMGET, &bits);
    }
    close(fd);
    return 0;
}
