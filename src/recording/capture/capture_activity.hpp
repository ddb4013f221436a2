#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace recording {

// Monotonic nanoseconds; injectable so that tests can move time by hand.
using MonotonicNanoseconds = std::int64_t;
using MonotonicClock = MonotonicNanoseconds (*)();

// The process's steady clock.
MonotonicNanoseconds steady_clock_now();

inline constexpr MonotonicNanoseconds never = std::numeric_limits<MonotonicNanoseconds>::min();

// Peak levels, as linear fractions of full scale: -60 dBFS and -50 dBFS. A buffer whose peak
// stays at or below the first counts as silence; one above the second is sound again. The
// gap between them keeps a level near the edge from flipping the judgement back and forth.
inline constexpr float audible_peak = 0.001f;
inline constexpr float sound_peak = 0.0031622777f;

// What the capture thread publishes about the microphone of one recording, for the event loop
// to judge. Written without locks or allocation; the times come from `clock`.
struct CaptureActivity {
    explicit CaptureActivity(MonotonicClock monotonic_clock = &steady_clock_now)
        : clock(monotonic_clock) {}

    // Capture thread: one buffer arrived whose samples peaked at `peak`. A buffer that gave
    // no sample (`has_samples` false) still shows that the stream delivers.
    void record_buffer(float peak, bool has_samples) {
        const MonotonicNanoseconds now = clock();
        if (has_samples && peak > audible_peak) {
            last_audible.store(now, std::memory_order_relaxed);
            if (peak > sound_peak) last_sound.store(now, std::memory_order_relaxed);
        }
        // Stored last with release, so a reader that sees this time sees the levels with it.
        last_buffer.store(now, std::memory_order_release);
    }

    // Capture thread: the stream reported an error; no buffer follows it.
    void record_stream_error() { stream_failed.store(true, std::memory_order_release); }

    const MonotonicClock clock;
    std::atomic<MonotonicNanoseconds> last_buffer{never};
    std::atomic<MonotonicNanoseconds> last_audible{never};
    std::atomic<MonotonicNanoseconds> last_sound{never};
    std::atomic<bool> stream_failed{false};
};

}  // namespace recording
