/*
 * Supplies the Sleeper that blocks the calling thread for the whole duration.
 */
#include "net/sleeper.h"

#include <thread>

namespace velquist {

Sleeper RealSleeper() {
    return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

}  // namespace velquist
