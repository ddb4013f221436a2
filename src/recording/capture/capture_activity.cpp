/*
 * Reads the process's steady clock as a count of nanoseconds since the clock's own epoch, for use
 * as a MonotonicClock.
 */
#include "recording/capture/capture_activity.hpp"

#include <chrono>

namespace recording {

MonotonicNanoseconds steady_clock_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace recording
