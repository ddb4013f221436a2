/*
 * Turns growing byte counters and caller-supplied times into a verdict on whether the service
 * still answers. update records when bytes were last heard and written, then compares the quiet
 * time against the three limits. next_check uses the same timestamps to tell the caller when
 * another update could change the result.
 */
#include "recording/websocket/liveness_watch.hpp"

#include <algorithm>

namespace recording::websocket {

LivenessWatch::LivenessWatch(LivenessCheck check, Clock::time_point now,
                             ConnectionProgress progress)
    : m_check(check), m_progress(progress), m_last_heard(now), m_last_written(now) {}

LivenessWatch::Verdict LivenessWatch::update(ConnectionProgress progress, Clock::time_point now) {
    if (progress.bytes_heard != m_progress.bytes_heard) {
        m_last_heard = now;
        m_ping_sent = false;
    }
    // Time without written bytes counts only while something waits to be written.
    if (progress.bytes_written != m_progress.bytes_written || !m_progress.writes_pending)
        m_last_written = now;
    m_progress = progress;

    const auto quiet = now - m_last_heard;
    m_stalled = quiet >= m_check.stall_after ||
                (progress.writes_pending && now - m_last_written >= m_check.stall_after);
    if (quiet >= m_check.silence_limit) return Verdict::Gone;
    // Example with the defaults: heard at 0 ms, an update at 1,200 ms gives SendPing. A second
    // update at 1,500 ms gives Answering, because the ping flag stays set until new bytes are
    // heard.
    if (!m_ping_sent && quiet >= m_check.quiet_before_ping) {
        m_ping_sent = true;
        return Verdict::SendPing;
    }
    return Verdict::Answering;
}

LivenessWatch::Clock::time_point LivenessWatch::next_check() const {
    Clock::time_point next = m_last_heard + m_check.silence_limit;
    // Example: heard at 0, no ping sent yet and not stalled; the minimum of 180 s, 1 s and 5 s is
    // 1 s after the last byte heard.
    if (!m_ping_sent) next = std::min(next, m_last_heard + m_check.quiet_before_ping);
    if (!m_stalled) {
        next = std::min(next, m_last_heard + m_check.stall_after);
        if (m_progress.writes_pending) next = std::min(next, m_last_written + m_check.stall_after);
    }
    return next;
}

}  // namespace recording::websocket
