#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "recording/upload/live_feed.hpp"
#include "recording/upload/upload_session.hpp"

namespace session_test {

// What a session reported of the network, written on its thread and read by the test's.
class NetworkLog {
public:
    void add(recording::NetworkState state) {
        std::lock_guard lock(m_mutex);
        m_states.push_back(state);
    }
    std::vector<recording::NetworkState> states() {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

private:
    std::mutex m_mutex;
    std::vector<recording::NetworkState> m_states;
};

// A session running on its own thread, with the test holding the live feed's writing end.
struct RunningSession {
    recording::upload::LiveFeed feed;
    std::stop_source cancel;
    std::future<recording::SessionResult> result;
    // The network states the session reported, in order.
    std::shared_ptr<NetworkLog> network = std::make_shared<NetworkLog>();

    void offer(std::string_view bytes) {
        feed.push(recording::AudioChunk(bytes.begin(), bytes.end()));
    }
    void stop(std::uint64_t duration_seconds) { feed.end(duration_seconds); }

    // The session's result; a session that does not end fails the test instead of hanging it.
    std::optional<recording::SessionResult> finish(
        std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (result.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            cancel.request_stop();
            stop(0);
            result.wait();
            return std::nullopt;
        }
        return result.get();
    }
};

// Settings for loopback tests: production read timing, short bounds where a test waits.
inline recording::upload::SessionSettings test_settings() {
    recording::upload::SessionSettings settings;
    settings.client.connect = std::chrono::seconds(5);
    settings.client.tls_handshake = std::chrono::seconds(5);
    settings.client.opening_handshake = std::chrono::seconds(5);
    settings.client.close = std::chrono::seconds(5);
    settings.confirm_limit = std::chrono::seconds(20);
    // Scripted services read frames in a fixed order; the cases about pings shorten this.
    settings.liveness = {std::chrono::seconds(60), std::chrono::seconds(60),
                         std::chrono::seconds(60)};
    return settings;
}

// Chunks and an end given before the session starts are in the feed when it first reads.
// `adjust` may change the upload's own parameters (pace, stop wait, progress, another feed).
inline RunningSession start_session(
    std::string url, recording::upload::SessionSettings settings,
    std::vector<std::string> early_chunks = {},
    std::optional<std::uint64_t> early_stop = std::nullopt,
    const std::function<void(recording::upload::UploadParams&)>& adjust = {}) {
    RunningSession session;
    for (const auto& chunk : early_chunks) session.offer(chunk);
    if (early_stop) session.stop(*early_stop);
    recording::upload::UploadParams params;
    params.feed = session.feed.take_reader();
    params.ws_url = std::move(url);
    params.cancel = session.cancel.get_token();
    params.on_network_change = [log = session.network](recording::NetworkState state) {
        log->add(state);
    };
    if (adjust) adjust(params);
    session.result = std::async(
        std::launch::async, [params = std::move(params), settings = std::move(settings)]() mutable {
            return recording::upload::run_upload_session(std::move(params), settings);
        });
    return session;
}

inline std::string describe(const recording::SessionResult& result) {
    if (!result) return "error text \"" + result.error_text() + "\"";
    return "outcome " + recording::to_json(result.value());
}

}  // namespace session_test
