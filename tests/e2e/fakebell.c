/* LD_PRELOAD library that stands in for the sound card: every beep the program
 * asks for, through libcanberra or the X bell, is logged instead of sounded.
 * FAKEBELL_LOG names the log file; each beep appends "<CLOCK_MONOTONIC ns>\n".
 * With FAKEBELL_STDERR=1 each beep also writes a line to standard error, as a
 * sound library does when it has no sound server. */
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static void logBeep(void) {
    const char* chatty = getenv("FAKEBELL_STDERR");
    if (chatty && chatty[0] == '1') {
        static const char complaint[] = "fakebell: no sound server\n";
        if (write(STDERR_FILENO, complaint, sizeof complaint - 1) < 0) {
            /* a dead standard error: exactly what the test wants to survive */
        }
    }
    const char* path = getenv("FAKEBELL_LOG");
    if (!path)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[32];
    const int n =
        snprintf(line, sizeof line, "%" PRId64 "\n", (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the test will miss the beep and say so */
    }
    close(fd);
}

/* libcanberra: opening always works and every event "plays". */
EXPORT int ca_context_open(void* context) {
    (void)context;
    return 0;
}

EXPORT int ca_context_play(void* context, uint32_t id, ...) {
    (void)context;
    (void)id;
    logBeep();
    return 0;
}

EXPORT int ca_context_play_full(void* context, uint32_t id, void* props, void* callback,
                                void* userdata) {
    (void)context;
    (void)id;
    (void)props;
    (void)callback;
    (void)userdata;
    logBeep();
    return 0;
}

/* The X bell, as Qt's xcb platform rings it. */
typedef struct {
    unsigned int sequence;
} xcb_void_cookie_t;

EXPORT xcb_void_cookie_t xcb_bell(void* connection, int8_t percent) {
    (void)connection;
    (void)percent;
    logBeep();
    xcb_void_cookie_t cookie = {0};
    return cookie;
}
