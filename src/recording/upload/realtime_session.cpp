#include "recording/upload/realtime_session.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "recording/upload/server_message.hpp"
#include "recording/websocket/websocket_client.hpp"
#include "recording/websocket/ws_address.hpp"

namespace recording::upload {

namespace {

using Clock = std::chrono::steady_clock;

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

const char* const recording_timed_out = "录音超时";
const char* const confirmation_timed_out = "等待结束确认超时";
const char* const recording_cancelled = "录音已取消";

// What one wait for the service brings: nothing to act on (no message within the read
// time-out, or one the session ignores), a message of the service, or the failed read.
using ServiceTurn = std::variant<std::monostate, ServerMessage, support::Error>;

ServiceTurn wait_for_service(websocket::WebSocketConnection& connection,
                             const SessionSettings& settings) {
    websocket::ReadResult read = connection.read();
    if (std::holds_alternative<websocket::NoMessage>(read)) {
        std::this_thread::sleep_for(settings.pause);
        return std::monostate{};
    }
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

// The check while the confirmation is awaited: a quiet spell is still pinged, which keeps
// proxies and the path's middle boxes from dropping the connection, but no silence ends it.
websocket::LivenessCheck pings_only(const websocket::LivenessCheck& check) {
    // Far beyond any confirmation limit, and safe to compare with the clock's durations.
    constexpr std::chrono::milliseconds never = std::chrono::hours(24 * 365);
    return websocket::LivenessCheck{check.quiet_before_ping, never, never};
}

// Tells the recording's owner of changes of the network state only.
class NetworkReport {
public:
    explicit NetworkReport(const std::function<void(NetworkState)>& notify) : m_notify(notify) {}

    void update(bool stalled) {
        const NetworkState state = stalled ? NetworkState::Stalled : NetworkState::Answering;
        if (state == m_state) return;
        m_state = state;
        if (m_notify) m_notify(state);
    }

private:
    const std::function<void(NetworkState)>& m_notify;
    NetworkState m_state = NetworkState::Answering;
};

// Moves every chunk the capture side has made into the connection's queue; before the
// service is ready there is nowhere for audio to go.
void queue_audio(SessionParams& params, websocket::WebSocketConnection& connection,
                 bool server_ready) {
    for (;;) {
        auto received = params.audio_receiver.try_receive();
        if (received.status != ReceiveStatus::Message) return;
        if (server_ready) connection.queue_binary(std::move(*received.message));
    }
}

SessionResult run_session(SessionParams& params, const SessionSettings& settings) {
    if (params.cancel.stop_requested()) return failed_outcome(recording_cancelled);

    auto proxies = find_proxies(settings, params.ws_url);
    if (!proxies) return connection_error(proxies.error());
    auto connected = websocket::connect_websocket(params.ws_url, settings.trust_roots,
                                                  settings.client, proxies.value());
    if (!connected) return connection_error(connected.error());
    websocket::WebSocketConnection& connection = *connected.value();
    NetworkReport network(params.on_network_change);

    connection.queue_text(std::string(start_message));
    connection.set_read_timeout(settings.read_timeout);
    connection.watch_liveness(settings.liveness);
    const auto session_deadline = Clock::now() + settings.recording_limit;
    bool server_ready = false;
    std::optional<StopRequest> stop;

    while (!stop) {
        if (Clock::now() > session_deadline)
            return finish(connection, failed_outcome(recording_timed_out));

        queue_audio(params, connection, server_ready);
        if (auto failure = connection.write_failure()) return connection_error(*failure);

        if (params.cancel.stop_requested())
            return finish(connection, failed_outcome(recording_cancelled));
        if (auto request = params.stop_receiver.try_receive();
            request.status == ReceiveStatus::Message) {
            stop = *request.message;
            break;
        }

        ServiceTurn turn = wait_for_service(connection, settings);
        network.update(connection.stalled());
        // A failed write ends the session with its own text, whatever the read saw after it.
        if (auto failure = connection.write_failure()) return connection_error(*failure);
        if (auto* failure = std::get_if<support::Error>(&turn))
            return finish(connection, failed_outcome(connection_error(*failure).message));
        if (auto* message = std::get_if<ServerMessage>(&turn)) {
            if (std::holds_alternative<ReadyMessage>(*message)) server_ready = true;
            if (auto* error = std::get_if<ErrorMessage>(message))
                return finish(connection, failed_outcome(error->error));
        }
    }

    // Capture stopped before the StopRequest was sent: what it made until then is the end of
    // the recording and goes before the end message.
    queue_audio(params, connection, server_ready);
    connection.queue_text(make_end_message(stop->duration_seconds));
    // Until the end message is written, the network may hold it up as it held up the audio,
    // and the rules of streaming hold. Then the confirmation has its own limit and counts
    // whenever it comes; a service busy saving need not answer pings, so silence no longer
    // counts, though a quiet spell is still pinged. Only the confirmation ends this phase.
    std::optional<Clock::time_point> confirm_deadline;
    for (;;) {
        if (!confirm_deadline) {
            if (auto failure = connection.write_failure()) return connection_error(*failure);
            if (params.cancel.stop_requested())
                return finish(connection, failed_outcome(recording_cancelled));
        } else if (Clock::now() > *confirm_deadline) {
            return finish(connection, failed_outcome(confirmation_timed_out));
        }
        ServiceTurn turn = wait_for_service(connection, settings);
        if (!confirm_deadline) network.update(connection.stalled());
        if (auto failure = connection.write_failure()) return connection_error(*failure);
        if (auto* failure = std::get_if<support::Error>(&turn))
            return finish(connection, failed_outcome(connection_error(*failure).message));
        // The confirmation may come in the very turn that wrote the end message.
        if (!confirm_deadline && connection.all_written()) {
            connection.watch_liveness(pings_only(settings.liveness));
            confirm_deadline = Clock::now() + settings.confirm_limit;
        }
        auto* message = std::get_if<ServerMessage>(&turn);
        if (!message || !confirm_deadline) continue;
        if (auto* end = std::get_if<EndMessage>(message))
            return finish(connection,
                          RecordingOutcome{end->recording_saved, end->recording_id, std::nullopt});
    }
}

}  // namespace

SessionSettings default_session_settings() {
    SessionSettings settings;
    settings.trust_roots = transport::builtin_and_system_trust_roots();
    return settings;
}

SessionResult run_realtime_session(SessionParams params, const SessionSettings& settings) {
    SessionResult result = run_session(params, settings);
    params.audio_receiver.release();
    params.stop_receiver.release();
    return result;
}

}  // namespace recording::upload

namespace recording {

SessionResult recording_thread_main(SessionParams params,
                                    const recording::upload::ProxyFinder& proxies) {
    try {
        auto settings = recording::upload::default_session_settings();
        settings.proxies = proxies;
        return recording::upload::run_realtime_session(std::move(params), settings);
    } catch (...) {
        // No failure may end the thread without a result for stop_recording.
        return support::make_error("录音线程异常");
    }
}

}  // namespace recording
