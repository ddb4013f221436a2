#include "recording/capture/silence_tracker.hpp"

#include <algorithm>

namespace recording {
namespace {

bool at_least(MonotonicNanoseconds since, MonotonicNanoseconds now,
              std::chrono::nanoseconds limit) {
    return now - since >= limit.count();
}

}  // namespace

ActivitySnapshot read_activity(const CaptureActivity& activity) {
    ActivitySnapshot snapshot;
    // Acquire on the buffer time pairs with the capture thread's release: the levels read
    // after it are at least as new as that buffer.
    snapshot.last_buffer = activity.last_buffer.load(std::memory_order_acquire);
    snapshot.last_audible = activity.last_audible.load(std::memory_order_relaxed);
    snapshot.last_sound = activity.last_sound.load(std::memory_order_relaxed);
    snapshot.stream_failed = activity.stream_failed.load(std::memory_order_acquire);
    return snapshot;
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
