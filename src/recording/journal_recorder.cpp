/*
 * Runs one detached journal thread per recording; the thread shares only a Control with its
 * JournalRecorder. The thread receives chunks until the capture channel closes, appending each one
 * to the journal (or queueing it while the key is pending) and passing it to the live outlet, with
 * a flush at most every flush_interval. It then ends the live feed, waits for finish() or the
 * recorder's destruction, and deletes, keeps or flushes the journal before calling on_finished.
 */
#include "recording/journal_recorder.hpp"

#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "support/fatal.hpp"

namespace recording {

// All fields are guarded by mutex. finish() and the destructor notify changed; the thread also
// polls every finish_poll, because a key slot that becomes known does not notify.
struct JournalRecorder::Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint64_t> duration;
    struct Finish {
        bool confirmed = false;
        journal::EndInfo end;
    };
    std::optional<Finish> finish;
    bool dropped = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Audio held while the journal cannot take it yet (the key not known, the file not made):
// at most ten minutes, after which the oldest goes; the live upload has it all the same.
constexpr std::size_t pending_limit_bytes = 10 * 60 * journal::journal_bytes_per_second;
// How often the wait for the key or for the finish looks again.
constexpr std::chrono::milliseconds finish_poll{100};

class JournalThread {
public:
    JournalThread(JournalRecorderParams params, std::shared_ptr<JournalRecorder::Control> control)
        : m_params(std::move(params)), m_control(std::move(control)) {}

    void run() {
        record_until_closed();
        end_live_feed();
        const JournalLeft left = leave_journal();
        if (m_params.on_finished) m_params.on_finished(left);
    }

private:
    void record_until_closed() {
        auto next_flush = Clock::now() + m_params.flush_interval;
        for (;;) {
            auto received = m_params.audio_receiver.receive_until(next_flush);
            // Tried on every pass, whether a message arrived or the wait timed out, so queued
            // audio reaches the journal within one flush_interval of the key becoming known.
            open_when_possible();
            if (received.status == ReceiveStatus::Message) {
                write(*received.message);
                if (m_params.live) m_params.live->push(std::move(*received.message));
            }
            // This is checked after messages too, so a steady stream of chunks cannot push a flush
            // past its interval.
            if (Clock::now() >= next_flush) {
                flush();
                next_flush = Clock::now() + m_params.flush_interval;
            }
            if (received.status == ReceiveStatus::Closed) break;
        }
        flush();
    }

    void end_live_feed() {
        if (!m_params.live) return;
        std::optional<std::uint64_t> duration;
        {
            std::lock_guard lock(m_control->mutex);
            duration = m_control->duration;
        }
        // Without a stop (the recording was dropped) the live upload gets no end.
        if (duration) m_params.live->end(*duration);
        m_params.live.reset();
    }

    JournalLeft leave_journal() {
        std::optional<JournalRecorder::Control::Finish> finish;
        for (;;) {
            open_when_possible();
            std::unique_lock lock(m_control->mutex);
            // With a journal already open, or with no key slot at all, the key counts as known. A
            // pending key is waited out unless the finish is confirmed.
            const bool key_known = m_journal || !m_params.key ||
                                   m_params.key->look().status != kept::KeySlot::Status::Pending;
            if (m_control->finish && (key_known || m_control->finish->confirmed)) {
                finish = m_control->finish;
                break;
            }
            // A dropped recorder with no finish stops waiting once the key is known; the journal
            // is then flushed and kept without an End record.
            if (m_control->dropped && key_known) break;
            m_control->changed.wait_for(lock, finish_poll);
        }
        if (!m_journal) return JournalLeft::NotWritten;
        if (finish && finish->confirmed) {
            // If deletion fails, the file still exists, so the result is Kept.
            auto discarded = m_journal->discard();
            m_journal.reset();
            if (!discarded) report_failure(discarded.error_text());
            return discarded ? JournalLeft::Deleted : JournalLeft::Kept;
        }
        if (finish) {
            if (auto kept = m_journal->keep(finish->end); !kept) report_failure(kept.error_text());
        } else {
            (void)m_journal->flush_to_disk();
        }
        m_journal.reset();
        return JournalLeft::Kept;
    }

    void open_when_possible() {
        if (m_journal || m_open_failed_for_good || !m_params.key) return;
        const kept::KeySlot::Look look = m_params.key->look();
        if (look.status == kept::KeySlot::Status::Pending) return;
        if (look.status == kept::KeySlot::Status::Absent) {
            m_open_failed_for_good = true;
            // Once the key is known to be absent, queued audio has nowhere to go, and write()
            // stops queueing.
            m_pending.clear();
            return report_failure(look.failure);
        }
        if (Clock::now() < m_next_open_try) return;
        auto opened = m_params.open_journal(*look.key);
        if (!opened) {
            // A failed open is retried no sooner than one flush_interval later; the same failure
            // text is reported only once.
            m_next_open_try = Clock::now() + m_params.flush_interval;
            return report_failure(opened.error_text());
        }
        m_journal = std::move(opened.value());
        report_success();
        // Queued chunks are written in arrival order before any new chunk, because write() appends
        // directly only once m_journal is set.
        while (!m_pending.empty()) {
            append(m_pending.front());
            m_pending.pop_front();
        }
    }

    void write(const AudioChunk& chunk) {
        if (m_journal) return append(chunk);
        if (m_open_failed_for_good || !m_params.key) return;
        m_pending.push_back(chunk);
        m_pending_bytes += chunk.size();
        // The oldest chunks are dropped until the total is within pending_limit_bytes; the live
        // outlet has already received them.
        while (m_pending_bytes > pending_limit_bytes && !m_pending.empty()) {
            m_pending_bytes -= m_pending.front().size();
            m_pending.pop_front();
        }
    }

    void append(const AudioChunk& chunk) {
        if (auto appended = m_journal->append_audio(chunk); !appended) {
            return report_failure(appended.error_text());
        }
        // m_unflushed lets flush() skip the disk sync when nothing has been appended since the
        // last one.
        m_unflushed = true;
        report_success();
    }

    void flush() {
        if (!m_journal || !m_unflushed) return;
        if (auto flushed = m_journal->flush_to_disk(); !flushed) {
            return report_failure(flushed.error_text());
        }
        m_unflushed = false;
    }

    void report_failure(const std::string& text) {
        // Repeats of the same failure are reported once, and report_success notifies only after a
        // reported failure.
        if (m_failure == text) return;
        m_failure = text;
        if (m_params.on_journal_state) m_params.on_journal_state(text);
    }

    void report_success() {
        if (!m_failure) return;
        m_failure.reset();
        if (m_params.on_journal_state) m_params.on_journal_state(std::nullopt);
    }

    JournalRecorderParams m_params;
    std::shared_ptr<JournalRecorder::Control> m_control;
    std::unique_ptr<RecordingJournal> m_journal;
    std::deque<AudioChunk> m_pending;
    std::size_t m_pending_bytes = 0;
    bool m_open_failed_for_good = false;
    Clock::time_point m_next_open_try{};
    bool m_unflushed = false;
    std::optional<std::string> m_failure;
};

}  // namespace

JournalRecorder::JournalRecorder(JournalRecorderParams params)
    : m_control(std::make_shared<Control>()) {
    try {
        // The thread owns the params and its own reference to Control, so it can outlive the
        // recorder, whose destructor never joins it.
        std::thread([params = std::move(params), control = m_control]() mutable {
            // Nothing may unwind out of the thread: a failure ends its journal where it is.
            try {
                JournalThread(std::move(params), control).run();
            } catch (const std::exception&) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to spawn the journal thread: ") + error.what());
    }
}

JournalRecorder::~JournalRecorder() {
    {
        std::lock_guard lock(m_control->mutex);
        m_control->dropped = true;
    }
    m_control->changed.notify_all();
}

void JournalRecorder::set_duration(std::uint64_t duration_seconds) {
    std::lock_guard lock(m_control->mutex);
    // Read by end_live_feed after the channel closes; if it is never set, the live feed gets no
    // end().
    m_control->duration = duration_seconds;
}

void JournalRecorder::finish(bool confirmed, journal::EndInfo end) {
    {
        std::lock_guard lock(m_control->mutex);
        // A later call replaces an earlier one that the thread has not yet read.
        m_control->finish = Control::Finish{confirmed, std::move(end)};
    }
    m_control->changed.notify_all();
}

}  // namespace recording
