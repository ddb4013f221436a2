#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "recording/recording_types.hpp"
#include "recording/upload/audio_feed.hpp"
#include "recording/upload/session_settings.hpp"

namespace recording::upload {

// How far an upload has come: the audio handed to the connection, of how much in all where
// the feed knows it.
struct UploadProgress {
    std::uint64_t bytes_sent = 0;
    std::optional<std::uint64_t> total_bytes;
};

// One upload of one recording's audio: the live one while it is made, or a later one of a
// kept recording. The session owns all of it.
struct UploadParams {
    std::unique_ptr<AudioFeed> feed;
    std::string ws_url;
    // Requested when the upload is abandoned: the session then ends quietly, without the end
    // message, and the recording is not confirmed.
    std::stop_token cancel;
    // Called on the session's thread when the network state changes; may be empty.
    std::function<void(NetworkState)> on_network_change;
    // Called on the session's thread as audio goes out, a few times a second at most, and
    // once all of it is out; may be empty.
    std::function<void(const UploadProgress&)> on_progress;
    // The most the audio sent may run ahead of real time, counted from the first audio frame:
    // 8 lets a kept recording go at eight times its own length. Zero: no limit (a live
    // recording comes at real time by itself).
    double pace = 0;
    // Once the feed has ended, how long a network that does not answer is waited for before
    // the session ends without the service's confirmation (the caller keeps the recording).
    std::chrono::milliseconds stop_wait{10'000};
};

// The error of an outcome that ended unconfirmed because the network did not come back in
// the stop's wait.
inline constexpr const char* network_lost_text = "网络中断";

// The whole upload session: connect, start, wait for the service's ready, send the feed's
// audio from its first chunk (what came before the ready goes right after it, in order), end
// with the feed's duration once all of it is out, and wait for the confirmation. Blocks its
// thread for the session's life, sleeping until the feed, the connection or a time limit
// wakes it; returns once the connection is closed and the feed's reader released.
SessionResult run_upload_session(UploadParams params, const SessionSettings& settings);

// Whether the service confirmed the recording: saved, with its id. Only then may the caller
// let go of its copy.
bool service_confirmed(const SessionResult& result);

}  // namespace recording::upload
