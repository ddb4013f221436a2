#include "recording/upload/upload_session.hpp"

#include <algorithm>
#include <deque>
#include <stop_token>
#include <utility>
#include <variant>

#include "recording/upload/server_message.hpp"
#include "recording/websocket/websocket_client.hpp"
#include "recording/websocket/ws_address.hpp"

namespace recording::upload {

namespace {

using Clock = std::chrono::steady_clock;

// 16 kHz mono 16-bit PCM.
constexpr double audio_bytes_per_second = 32'000;
// Audio read before the service is ready waits in the session for the ready; beyond two
// minutes of it the rest waits in the feed.
constexpr std::uint64_t before_ready_limit = 2 * 60 * 32'000;
// The longest the progress goes unreported while audio goes out.
constexpr auto progress_interval = std::chrono::milliseconds(200);
// Far beyond any limit of the session, and safe to add to the clock's readings.
constexpr std::chrono::milliseconds never = std::chrono::hours(24 * 365);

const char* const recording_timed_out = "录音超时";
const char* const confirmation_timed_out = "等待结束确认超时";
const char* const recording_cancelled = "录音已取消";

RecordingOutcome failed_outcome(std::string error) {
    return RecordingOutcome{false, std::nullopt, std::move(error)};
}

// Error texts of the connection may hold the address; the login token never leaves.
support::Error connection_error(const support::Error& error) {
    return support::make_error(websocket::redact_access_token(error.message));
}

// Every ending with an outcome closes the connection; its own failure does not matter.
SessionResult finish(websocket::WebSocketConnection& connection, RecordingOutcome outcome) {
    connection.close();
    return outcome;
}

// What one wait brings: nothing to act on (the wait ended without a message, or with one the
// session ignores), a message of the service, or the failed connection.
using ServiceTurn = std::variant<std::monostate, ServerMessage, support::Error>;

ServiceTurn wait_for_service(websocket::WebSocketConnection& connection,
                             Clock::time_point deadline) {
    websocket::ReadResult read = connection.wait_for_message(deadline);
    if (std::holds_alternative<websocket::NoMessage>(read)) return std::monostate{};
    if (auto* failure = std::get_if<support::Error>(&read)) return *failure;
    const auto& message = std::get<websocket::IncomingMessage>(read);
    if (message.kind != websocket::MessageKind::Text) return std::monostate{};
    auto parsed = parse_server_message(message.payload);
    if (!parsed) return std::monostate{};
    return *parsed;
}

// The proxies the desktop's settings name for the address, to be tried in turn; direct when
// no finder is set. The settings learn the service's scheme, host and port, nothing more.
support::Result<std::vector<transport::ProxyAddress>> find_proxies(const SessionSettings& settings,
                                                                   const std::string& url) {
    if (!settings.proxies) return std::vector<transport::ProxyAddress>{};
    auto address = websocket::parse_ws_address(url);
    if (!address) return address.error();
    auto answers = settings.proxies(websocket::proxy_question(address.value()));
    if (!answers) return answers.error();
    return transport::usable_proxies(answers.value());
}

// Tells the recording's owner of changes of the network state only, and remembers since when
// the service has not answered.
class NetworkReport {
public:
    explicit NetworkReport(const std::function<void(NetworkState)>& notify) : m_notify(notify) {}

    void update(bool stalled, Clock::time_point now) {
        const NetworkState state = stalled ? NetworkState::Stalled : NetworkState::Answering;
        if (state == m_state) return;
        m_state = state;
        m_stalled_since = stalled ? std::optional(now) : std::nullopt;
        if (m_notify) m_notify(state);
    }

    std::optional<Clock::time_point> stalled_since() const { return m_stalled_since; }

private:
    const std::function<void(NetworkState)>& m_notify;
    NetworkState m_state = NetworkState::Answering;
    std::optional<Clock::time_point> m_stalled_since;
};

// Holds the audio to `pace` times real time, counted from its first frame: the next chunk
// may go once the bytes before it are due.
class Pacer {
public:
    explicit Pacer(double pace) : m_pace(pace) {}

    // When the next chunk may go; no later than now means at once.
    Clock::time_point next_send() const {
        if (m_pace <= 0 || !m_first_frame) return Clock::time_point::min();
        const std::chrono::duration<double> due(static_cast<double>(m_bytes_sent) /
                                                (m_pace * audio_bytes_per_second));
        return *m_first_frame + std::chrono::duration_cast<Clock::duration>(due);
    }

    void sent(std::size_t bytes, Clock::time_point now) {
        if (!m_first_frame) m_first_frame = now;
        m_bytes_sent += bytes;
    }

    std::uint64_t bytes_sent() const { return m_bytes_sent; }

private:
    double m_pace;
    std::optional<Clock::time_point> m_first_frame;
    std::uint64_t m_bytes_sent = 0;
};

// Reports the audio gone out a few times a second at most, and whenever asked to at once.
class ProgressReport {
public:
    ProgressReport(const std::function<void(const UploadProgress&)>& notify,
                   std::optional<std::uint64_t> total_bytes)
        : m_notify(notify), m_total_bytes(total_bytes) {}

    void update(std::uint64_t bytes_sent, Clock::time_point now, bool at_once = false) {
        if (!m_notify || bytes_sent == m_reported) return;
        if (!at_once && m_last_report && now - *m_last_report < progress_interval) return;
        m_reported = bytes_sent;
        m_last_report = now;
        m_notify(UploadProgress{bytes_sent, m_total_bytes});
    }

private:
    const std::function<void(const UploadProgress&)>& m_notify;
    std::optional<std::uint64_t> m_total_bytes;
    std::optional<Clock::time_point> m_last_report;
    std::optional<std::uint64_t> m_reported;
};

// The session on its open connection. It sleeps in one place, the connection's wait, and is
// woken there by the service, by the feed's waker, or by the nearest of its time limits.
class UploadSession {
public:
    UploadSession(UploadParams& params, const SessionSettings& settings,
                  websocket::WebSocketConnection& connection)
        : m_params(params),
          m_settings(settings),
          m_connection(connection),
          m_network(params.on_network_change),
          m_pacer(params.pace),
          m_progress(params.on_progress, params.feed->total_bytes()) {}

    SessionResult run();

private:
    // What taking audio from the feed came to.
    enum class FeedState { Waiting, Failed };

    FeedState take_audio(Clock::time_point now);
    void send(AudioChunk chunk, Clock::time_point now);
    std::optional<SessionResult> check_limits(Clock::time_point now);
    Clock::time_point next_deadline(Clock::time_point now) const;
    bool paced_out(Clock::time_point now) const {
        return m_server_ready && m_pacer.next_send() > now;
    }

    UploadParams& m_params;
    const SessionSettings& m_settings;
    websocket::WebSocketConnection& m_connection;
    NetworkReport m_network;
    Pacer m_pacer;
    ProgressReport m_progress;

    Clock::time_point m_session_deadline;
    bool m_server_ready = false;
    // Audio read before the service was ready, for right after the ready.
    std::deque<AudioChunk> m_before_ready;
    std::uint64_t m_before_ready_bytes = 0;
    std::optional<FeedEnded> m_ended;
    Clock::time_point m_ended_at;
    std::optional<std::string> m_feed_failure;
    bool m_end_queued = false;
    std::optional<Clock::time_point> m_confirm_deadline;
};

void UploadSession::send(AudioChunk chunk, Clock::time_point now) {
    const std::size_t size = chunk.size();
    m_connection.queue_binary(std::move(chunk));
    m_pacer.sent(size, now);
    m_progress.update(m_pacer.bytes_sent(), now);
}

// Moves the feed's audio on: into the connection's queue once the service is ready (what
// came before the ready first), else into the session's own hold.
UploadSession::FeedState UploadSession::take_audio(Clock::time_point now) {
    while (m_server_ready && !m_before_ready.empty()) {
        if (paced_out(now)) return FeedState::Waiting;
        AudioChunk chunk = std::move(m_before_ready.front());
        m_before_ready.pop_front();
        m_before_ready_bytes -= chunk.size();
        send(std::move(chunk), now);
    }
    while (!m_ended) {
        if (paced_out(now)) return FeedState::Waiting;
        if (!m_server_ready && m_before_ready_bytes >= before_ready_limit)
            return FeedState::Waiting;
        FeedRead read = m_params.feed->read();
        if (auto* chunk = std::get_if<AudioChunk>(&read)) {
            if (m_server_ready) {
                send(std::move(*chunk), now);
            } else {
                m_before_ready_bytes += chunk->size();
                m_before_ready.push_back(std::move(*chunk));
            }
        } else if (auto* ended = std::get_if<FeedEnded>(&read)) {
            m_ended = *ended;
            m_ended_at = now;
            // From now on the stop's wait decides how long a silent service is waited for.
            m_connection.watch_liveness(websocket::LivenessCheck{
                m_settings.liveness.quiet_before_ping, m_settings.liveness.stall_after, never});
        } else if (auto* failed = std::get_if<FeedFailed>(&read)) {
            m_feed_failure = failed->text;
            return FeedState::Failed;
        } else {
            return FeedState::Waiting;
        }
    }
    return FeedState::Waiting;
}

std::optional<SessionResult> UploadSession::check_limits(Clock::time_point now) {
    if (m_params.cancel.stop_requested() && !m_end_queued)
        return finish(m_connection, failed_outcome(recording_cancelled));
    if (!m_ended && now > m_session_deadline)
        return finish(m_connection, failed_outcome(recording_timed_out));
    // A service that has not said ready by the stop has as long for it as for a confirmation.
    if (m_ended && !m_server_ready && now > m_ended_at + m_settings.confirm_limit)
        return finish(m_connection, failed_outcome(confirmation_timed_out));
    if (m_confirm_deadline && now > *m_confirm_deadline)
        return finish(m_connection, failed_outcome(confirmation_timed_out));
    if (m_ended && m_network.stalled_since() &&
        now - std::max(*m_network.stalled_since(), m_ended_at) >= m_params.stop_wait)
        // A close frame would only queue behind what the path does not carry.
        return failed_outcome(network_lost_text);
    return std::nullopt;
}

Clock::time_point UploadSession::next_deadline(Clock::time_point now) const {
    Clock::time_point deadline = m_session_deadline;
    if (m_ended)
        deadline =
            m_server_ready ? Clock::time_point::max() : m_ended_at + m_settings.confirm_limit;
    if (m_confirm_deadline) deadline = std::min(deadline, *m_confirm_deadline);
    if (m_ended && m_network.stalled_since())
        deadline = std::min(deadline,
                            std::max(*m_network.stalled_since(), m_ended_at) + m_params.stop_wait);
    // Audio held back by the pace goes when it is due.
    if (paced_out(now) && (!m_before_ready.empty() || !m_ended))
        deadline = std::min(deadline, m_pacer.next_send());
    return deadline;
}

SessionResult UploadSession::run() {
    m_connection.queue_text(std::string(start_message));
    m_connection.watch_liveness(m_settings.liveness);
    m_session_deadline = Clock::now() + m_settings.recording_limit;

    for (;;) {
        Clock::time_point now = Clock::now();
        if (auto ending = check_limits(now)) return std::move(*ending);
        if (!m_end_queued && take_audio(now) == FeedState::Failed)
            return finish(m_connection, failed_outcome(*m_feed_failure));
        if (m_ended && m_server_ready && m_before_ready.empty() && !m_end_queued) {
            m_connection.queue_text(make_end_message(m_ended->duration_seconds));
            m_end_queued = true;
            m_progress.update(m_pacer.bytes_sent(), now, true);
        }
        if (auto failure = m_connection.write_failure()) return connection_error(*failure);

        ServiceTurn turn = wait_for_service(m_connection, next_deadline(now));
        now = Clock::now();
        m_network.update(m_connection.stalled(), now);
        // A failed write ends the session with its own text, whatever the wait saw after it.
        if (auto failure = m_connection.write_failure()) return connection_error(*failure);
        if (auto* failure = std::get_if<support::Error>(&turn))
            return finish(m_connection, failed_outcome(connection_error(*failure).message));
        // The confirmation's limit counts from the end message written; the confirmation
        // counts whenever it comes from then on, even in the very wait that wrote it.
        if (m_end_queued && !m_confirm_deadline && m_connection.all_written())
            m_confirm_deadline = now + m_settings.confirm_limit;
        auto* message = std::get_if<ServerMessage>(&turn);
        if (!message) continue;
        if (std::holds_alternative<ReadyMessage>(*message)) m_server_ready = true;
        // After the end message only the confirmation counts.
        if (auto* error = std::get_if<ErrorMessage>(message); error && !m_end_queued)
            return finish(m_connection, failed_outcome(error->error));
        if (auto* end = std::get_if<EndMessage>(message); end && m_confirm_deadline)
            return finish(m_connection,
                          RecordingOutcome{end->recording_saved, end->recording_id, std::nullopt});
    }
}

// The feed wakes the connection's wait while the session runs; unbound before the connection
// goes, since the feed may call its waker from another thread until then.
class FeedWaking {
public:
    FeedWaking(AudioFeed& feed, websocket::WebSocketConnection& connection) : m_feed(feed) {
        m_feed.set_waker([&connection] { connection.wake(); });
    }
    ~FeedWaking() { m_feed.set_waker({}); }
    FeedWaking(const FeedWaking&) = delete;
    FeedWaking& operator=(const FeedWaking&) = delete;

private:
    AudioFeed& m_feed;
};

SessionResult connect_and_run(UploadParams& params, const SessionSettings& settings) {
    if (params.cancel.stop_requested()) return failed_outcome(recording_cancelled);
    auto proxies = find_proxies(settings, params.ws_url);
    if (!proxies) return connection_error(proxies.error());
    auto connected = websocket::connect_websocket(params.ws_url, settings.trust_roots,
                                                  settings.client, proxies.value());
    if (!connected) return connection_error(connected.error());
    websocket::WebSocketConnection& connection = *connected.value();
    const FeedWaking waking(*params.feed, connection);
    // An abandoned upload ends at once, not at its next time limit.
    const std::stop_callback on_cancel(params.cancel, [&connection] { connection.wake(); });
    return UploadSession(params, settings, connection).run();
}

}  // namespace

SessionSettings default_session_settings() {
    SessionSettings settings;
    settings.trust_roots = transport::builtin_and_system_trust_roots();
    return settings;
}

SessionResult run_upload_session(UploadParams params, const SessionSettings& settings) {
    SessionResult result = connect_and_run(params, settings);
    // Released here: from now on the feed's writer drops what it is given.
    params.feed.reset();
    return result;
}

bool service_confirmed(const SessionResult& result) {
    return result.ok() && result.value().recording_saved && result.value().recording_id;
}

}  // namespace recording::upload
