#include "recording/capture/silence_tracker.hpp"

#include <algorithm>

namespace recording {
namespace {

bool at_least(MonotonicNanoseconds since, MonotonicNanoseconds now,
              std::chrono::nanoseconds limit) {
    return now - since >= limit.count();
}

}  // namespace

ActivitySnapshot ActivityTimes::observe(const CaptureActivity& activity, MonotonicNanoseconds now) {
    // Acquire on the buffer count pairs with the capture thread's release: the level numbers
    // read after it are at least as new as that buffer.
    const std::uint64_t buffers = activity.buffers.load(std::memory_order_acquire);
    const std::uint64_t audible = activity.last_audible_buffer.load(std::memory_order_relaxed);
    const std::uint64_t sound = activity.last_sound_buffer.load(std::memory_order_relaxed);
    if (buffers != m_buffers) m_times.last_buffer = now;
    if (audible != m_audible_buffer) m_times.last_audible = now;
    if (sound != m_sound_buffer) m_times.last_sound = now;
    m_buffers = buffers;
    m_audible_buffer = audible;
    m_sound_buffer = sound;
    m_times.stream_failed = activity.stream_failed.load(std::memory_order_acquire);
    return m_times;
}

bool stream_stalled(const ActivitySnapshot& snapshot, MonotonicNanoseconds now) {
    if (snapshot.stream_failed || snapshot.stream_started == never) return true;
    return at_least(std::max(snapshot.last_buffer, snapshot.stream_started), now, stall_limit);
}

std::optional<Hearing> SilenceTracker::update(const ActivitySnapshot& snapshot,
                                              MonotonicNanoseconds now) {
    const bool stalled = stream_stalled(snapshot, now);
    if (m_hearing == Hearing::Sound) {
        const bool quiet = at_least(std::max(snapshot.last_audible, m_started), now, quiet_limit);
        if (!quiet && !stalled) return std::nullopt;
        m_hearing = Hearing::Silent;
        m_silent_since = now;
        return m_hearing;
    }
    // Only a buffer above -50 dBFS that came after the silence was noticed brings it back,
    // and only from a stream that still delivers.
    if (stalled || snapshot.last_sound <= m_silent_since) return std::nullopt;
    m_hearing = Hearing::Sound;
    m_silent_since = never;
    return m_hearing;
}

}  // namespace recording
