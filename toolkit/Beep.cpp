#include "Beep.h"

#include <QApplication>

#include <atomic>
#include <canberra.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tk {

namespace {

// Opened once; when no sound server answers, the X bell stands in for good
// rather than retrying the connection at every beep.
ca_context* soundContext() {
    static ca_context* context = [] {
        ca_context* c = nullptr;
        if (ca_context_create(&c) != CA_SUCCESS)
            return static_cast<ca_context*>(nullptr);
        ca_context_change_props(c, CA_PROP_APPLICATION_NAME, "Tikovar", CA_PROP_APPLICATION_ID,
                                "tikovar", nullptr);
        if (ca_context_open(c) != CA_SUCCESS) {
            ca_context_destroy(c);
            return static_cast<ca_context*>(nullptr);
        }
        return c;
    }();
    return context;
}

// Set from libcanberra's own thread when a sound that was accepted could not
// be played after all (no sound card, no server).
std::atomic<bool> g_playbackFailed{false};

void playbackFinished(ca_context*, std::uint32_t, int error, void*) {
    if (error != CA_SUCCESS && error != CA_ERROR_CANCELED)
        g_playbackFailed = true;
}

} // namespace

void systemBeep() {
    // A sound system that failed is left alone for a minute, and the X bell
    // sounds instead, rather than asking it (and staying silent) every 500 ms.
    using Clock = std::chrono::steady_clock;
    static Clock::time_point quietUntil;
    if (g_playbackFailed.exchange(false))
        quietUntil = Clock::now() + std::chrono::minutes(1);
    ca_context* c = soundContext();
    if (c && Clock::now() >= quietUntil) {
        ca_proplist* props = nullptr;
        if (ca_proplist_create(&props) == CA_SUCCESS) {
            ca_proplist_sets(props, CA_PROP_EVENT_ID, "bell-window-system");
            ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "Alarm");
            const int result = ca_context_play_full(c, 0, props, playbackFinished, nullptr);
            ca_proplist_destroy(props);
            if (result == CA_SUCCESS)
                return;
        }
        quietUntil = Clock::now() + std::chrono::minutes(1);
    }
    QApplication::beep();
}

void blockingSleep(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace tk
