#include "Beep.h"

#include "XBacklog.h"

#include <QApplication>

#include <atomic>
#include <canberra.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;
// A sound system that is missing or failed is asked again this often; in
// between the X bell stands in.
constexpr auto RetryAfter = std::chrono::minutes(1);

struct Sound {
    std::mutex mutex;
    ca_context* context = nullptr; // under mutex
    std::atomic<bool> ready{false};
    std::atomic<bool> opening{false};
    // Set from libcanberra's own thread when a sound that was accepted could
    // not be played after all (no sound card, server gone).
    std::atomic<bool> playbackFailed{false};
    // The thread that beeps only.
    SteadyClock::time_point nextTry{};
};

// Never destroyed: a connection attempt may still run when the program ends.
Sound& sound() {
    static Sound* s = new Sound;
    return *s;
}

// Connecting to the sound server takes milliseconds, or much longer when it
// hangs; the beeping thread never waits for it.
void openInBackground() {
    Sound& s = sound();
    if (s.opening.exchange(true))
        return;
    std::thread([&s] {
        ca_context* c = nullptr;
        if (ca_context_create(&c) == CA_SUCCESS) {
            ca_context_change_props(c, CA_PROP_APPLICATION_NAME, "Tikovar", CA_PROP_APPLICATION_ID,
                                    "tikovar", nullptr);
            if (ca_context_open(c) != CA_SUCCESS) {
                ca_context_destroy(c);
                c = nullptr;
            }
        } else {
            c = nullptr;
        }
        if (c) {
            std::lock_guard lock(s.mutex);
            s.context = c;
            s.ready = true;
        }
        s.opening = false;
    }).detach();
}

void dropContext() {
    Sound& s = sound();
    ca_context* c = nullptr;
    {
        std::lock_guard lock(s.mutex);
        c = s.context;
        s.context = nullptr;
        s.ready = false;
    }
    if (c)
        std::thread([c] { ca_context_destroy(c); }).detach();
}

void playbackFinished(ca_context*, std::uint32_t, int error, void*) {
    if (error != CA_SUCCESS && error != CA_ERROR_CANCELED)
        sound().playbackFailed = true;
}

bool play() {
    Sound& s = sound();
    std::lock_guard lock(s.mutex);
    if (!s.context)
        return false;
    ca_proplist* props = nullptr;
    if (ca_proplist_create(&props) != CA_SUCCESS)
        return false;
    ca_proplist_sets(props, CA_PROP_EVENT_ID, "bell-window-system");
    ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "Alarm");
    const int result = ca_context_play_full(s.context, 0, props, playbackFinished, nullptr);
    ca_proplist_destroy(props);
    return result == CA_SUCCESS;
}

} // namespace

void prepareBeep() {
    sound().nextTry = SteadyClock::now() + RetryAfter;
    openInBackground();
}

bool systemBeep() {
    Sound& s = sound();
    const auto now = SteadyClock::now();
    if (s.playbackFailed.exchange(false)) {
        dropContext();
        s.nextTry = now + RetryAfter;
    }
    if (s.ready) {
        if (play())
            return true;
        dropContext();
        s.nextTry = now + RetryAfter;
    }
    if (!s.opening && now >= s.nextTry) {
        s.nextTry = now + RetryAfter;
        openInBackground();
    }
    // Wayland has no bell, and other platforms may have none either.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // Dropped while the server does not read: it could only sound late,
        // and would add to what this thread may have to wait behind.
        XBacklog* x = XBacklog::forDisplay();
        if (!x || x->clear())
            QApplication::beep();
        return true;
    }
    return false;
}
