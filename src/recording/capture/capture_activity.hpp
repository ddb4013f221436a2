#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

namespace recording {

// Monotonic nanoseconds; injectable so that tests can move time by hand.
using MonotonicNanoseconds = std::int64_t;
using MonotonicClock = std::function<MonotonicNanoseconds()>;

// The process's steady clock.
MonotonicNanoseconds steady_clock_now();

inline constexpr MonotonicNanoseconds never = std::numeric_limits<MonotonicNanoseconds>::min();

// Peak levels, as linear fractions of full scale: -60 dBFS and -50 dBFS. A buffer whose peak
// stays at or below the first counts as silence; one above the second is sound again. The
// gap between them keeps a level near the edge from flipping the judgement back and forth.
inline constexpr float audible_peak = 0.001f;
inline constexpr float sound_peak = 0.0031622777f;

// What the capture thread publishes about the microphone of one recording, for the event loop
// to judge: buffers are numbered from 1, and the numbers of the latest loud enough ones kept.
// The capture thread reads no clock and takes no lock; whoever looks turns changed numbers
// into times. One capture thread writes at a time.
struct CaptureActivity {
    // Capture thread: one buffer arrived whose samples peaked at `peak`. A buffer that gave
    // no sample (`has_samples` false) still shows that the stream delivers.
    void record_buffer(float peak, bool has_samples) {
        const std::uint64_t number = buffers.load(std::memory_order_relaxed) + 1;
        if (has_samples && peak > audible_peak) {
            last_audible_buffer.store(number, std::memory_order_relaxed);
            if (peak > sound_peak) last_sound_buffer.store(number, std::memory_order_relaxed);
        }
        // Stored last with release, so a reader that sees this number sees the levels with it.
        buffers.store(number, std::memory_order_release);
    }

    // Capture thread: the stream reported an error; no buffer follows it.
    void record_stream_error() { stream_failed.store(true, std::memory_order_release); }

    std::atomic<std::uint64_t> buffers{0};
    std::atomic<std::uint64_t> last_audible_buffer{0};
    std::atomic<std::uint64_t> last_sound_buffer{0};
    std::atomic<bool> stream_failed{false};
};

}  // namespace recording
