/*
 * Waits out the full time by resuming nanosleep with what a signal left over.
 */
#include "Sleep.h"

#include <cerrno>
#include <ctime>

namespace tk {

void blockingSleep(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace tk
