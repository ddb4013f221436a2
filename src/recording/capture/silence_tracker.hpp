#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "recording/capture/capture_activity.hpp"

namespace recording {

// How long the microphone may stay at or below -60 dBFS, and how long a stream may deliver no
// buffer, before the user is told that nothing is heard.
inline constexpr std::chrono::nanoseconds quiet_limit = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds stall_limit = std::chrono::seconds(3);

enum class Hearing { Sound, Silent };

// What the tracker looks at: the capture thread's published times and the stream's state.
struct ActivitySnapshot {
    MonotonicNanoseconds last_buffer = never;
    MonotonicNanoseconds last_audible = never;
    MonotonicNanoseconds last_sound = never;
    // When the current stream was started; `never` while there is no stream.
    MonotonicNanoseconds stream_started = never;
    bool stream_failed = false;
};

// Turns what the capture thread published into times: a number that changed since the last
// look changed at `now`. Looked at often enough (the watch does every half second), the times
// are as good as the look's interval.
class ActivityTimes {
public:
    // `stream_started` is left for the owner of the stream to fill in.
    ActivitySnapshot observe(const CaptureActivity& activity, MonotonicNanoseconds now);

private:
    std::uint64_t m_buffers = 0;
    std::uint64_t m_audible_buffer = 0;
    std::uint64_t m_sound_buffer = 0;
    ActivitySnapshot m_times;
};

// The stream has failed, is missing, or has delivered no buffer for `stall_limit`.
bool stream_stalled(const ActivitySnapshot& snapshot, MonotonicNanoseconds now);

// Judges, from snapshots taken over time, whether the microphone is heard. It starts as
// Sound at `started`: a recording is not reported silent before it has had the chance to
// hear something. Pure: time comes in with each call.
class SilenceTracker {
public:
    explicit SilenceTracker(MonotonicNanoseconds started) : m_started(started) {}

    // Gives the new judgement when it changed with this snapshot.
    std::optional<Hearing> update(const ActivitySnapshot& snapshot, MonotonicNanoseconds now);
    Hearing hearing() const { return m_hearing; }

private:
    MonotonicNanoseconds m_started;
    Hearing m_hearing = Hearing::Sound;
    MonotonicNanoseconds m_silent_since = never;
};

}  // namespace recording
