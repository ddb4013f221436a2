#pragma once

#include <chrono>
#include <cstdint>

namespace recording::websocket {

// How the session finds out that the service no longer answers. TCP alone does not tell: a
// service that hangs still has its kernel acknowledge, and on a dead path the frames only
// queue up. After `quiet_before_ping` without a byte from the service the client pings it.
// Nothing heard for `stall_after`, or queued frames not going out for as long, is a stall:
// the clinician is told while the audio waits. Nothing heard for `silence_limit` ends the
// connection. Beast's own idle time-out does not serve here: its timer runs in fixed steps
// of half the limit, so it ends a connection after anything between half and all of it.
struct LivenessCheck {
    std::chrono::milliseconds quiet_before_ping{1'000};
    std::chrono::milliseconds stall_after{5'000};
    std::chrono::milliseconds silence_limit{180'000};
};

// What the connection has done so far, as counters that only grow.
struct ConnectionProgress {
    std::uint64_t bytes_heard = 0;
    std::uint64_t bytes_written = 0;
    bool writes_pending = false;

    bool operator==(const ConnectionProgress&) const = default;
};

// Judges from the connection's progress whether the service still answers. Any byte counts
// as an answer, so a busy service is never pinged. The caller passes the time, so a test can
// drive it without waiting.
class LivenessWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Answering, SendPing, Gone };

    LivenessWatch(LivenessCheck check, Clock::time_point now, ConnectionProgress progress);

    // SendPing once per quiet spell: one question, asked once, waits for its answer.
    Verdict update(ConnectionProgress progress, Clock::time_point now);

    // New limits from now on; what was heard and written when stays counted.
    void change_check(LivenessCheck check) { m_check = check; }

    // Whether the last update found the connection stalled.
    bool stalled() const { return m_stalled; }

    // The earliest time at which, with no progress meanwhile, the next update could give
    // another verdict: the time to look again.
    Clock::time_point next_check() const;

private:
    LivenessCheck m_check;
    ConnectionProgress m_progress;
    Clock::time_point m_last_heard;
    Clock::time_point m_last_written;
    bool m_ping_sent = false;
    bool m_stalled = false;
};

}  // namespace recording::websocket
