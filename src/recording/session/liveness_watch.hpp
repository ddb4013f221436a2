#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace recording::session {

// How reads find out that the service no longer answers. TCP alone does not tell: a service
// that hangs still has its kernel acknowledge, and on a dead path the frames only queue up.
// After `quiet_before_ping` without a byte from the service the client pings it; when
// nothing at all has come `answer_limit` after that ping, reads fail with a time-out.
struct LivenessCheck {
    std::chrono::milliseconds quiet_before_ping;
    std::chrono::milliseconds answer_limit;
};

// Judges from the count of bytes heard whether the service still answers. Any byte counts as
// an answer, so a busy service is never pinged. The caller passes the time, so a test can
// drive it without waiting.
class LivenessWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Answering, SendPing, Gone };

    LivenessWatch(LivenessCheck check, Clock::time_point now, std::uint64_t bytes_heard);

    // SendPing at most once per quiet spell: one question, asked once, waits for its answer.
    Verdict update(std::uint64_t bytes_heard, Clock::time_point now);

private:
    LivenessCheck m_check;
    Clock::time_point m_last_heard;
    std::uint64_t m_bytes_heard;
    std::optional<Clock::time_point> m_ping_sent_at;
};

}  // namespace recording::session
