#include "Beep.h"

#include <QApplication>

#include <canberra.h>
#include <cerrno>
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

} // namespace

void systemBeep() {
    ca_context* c = soundContext();
    if (c && ca_context_play(c, 0, CA_PROP_EVENT_ID, "bell-window-system",
                             CA_PROP_EVENT_DESCRIPTION, "Alarm", nullptr) == CA_SUCCESS)
        return;
    QApplication::beep();
}

void blockingSleep(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace tk
