/*
 * Makes LivenessWatch's one decision: new bytes end the quiet spell, a long silence yields a
 * single SendPing, and a ping left unanswered turns into Gone.
 */
#include "recording/session/liveness_watch.hpp"

namespace recording::session {

LivenessWatch::LivenessWatch(LivenessCheck check, Clock::time_point now, std::uint64_t bytes_heard)
    : m_check(check), m_last_heard(now), m_bytes_heard(bytes_heard) {}

LivenessWatch::Verdict LivenessWatch::update(std::uint64_t bytes_heard, Clock::time_point now) {
    if (bytes_heard != m_bytes_heard) {
        m_bytes_heard = bytes_heard;
        m_last_heard = now;
        m_ping_sent_at.reset();
        return Verdict::Answering;
    }
    // Example: with quiet_before_ping 5 s and answer_limit 10 s, silence from t=0 brings a ping at
    // t=5 s and Gone from t=15 s.
    if (m_ping_sent_at)
        return now - *m_ping_sent_at < m_check.answer_limit ? Verdict::Answering : Verdict::Gone;
    if (now - m_last_heard < m_check.quiet_before_ping) return Verdict::Answering;
    m_ping_sent_at = now;
    return Verdict::SendPing;
}

}  // namespace recording::session
