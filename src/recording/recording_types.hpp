#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "recording/channel.hpp"
#include "support/result.hpp"

namespace recording {

// Mono signed 16-bit little-endian PCM, one per capture buffer; may be empty.
using AudioChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t audio_channel_capacity = 256;
inline constexpr std::size_t stop_channel_capacity = 1;

// The recording's duration in whole seconds, sent once by stop_recording.
struct StopRequest {
    std::uint64_t duration_seconds = 0;
};

struct RecordingOutcome {
    bool recording_saved = false;
    std::optional<std::uint64_t> recording_id;
    std::optional<std::string> error;
    // The recording's journal stays on this machine, to be uploaded later.
    bool kept_locally = false;

    bool operator==(const RecordingOutcome&) const = default;
};

// Compact JSON with the keys in the order recording_saved, recording_id, error, kept_locally.
std::string to_json(const RecordingOutcome& outcome);

// Whether the service answers the session, as the clinician is told.
enum class NetworkState { Answering, Stalled };

// What start_recording hands to the recording thread. The session owns all of it.
struct SessionParams {
    Receiver<AudioChunk> audio_receiver;
    Receiver<StopRequest> stop_receiver;
    std::string ws_url;
    // Requested when the recording is abandoned without a StopRequest (its handle was
    // released): the session then ends quietly instead of streaming on by itself.
    std::stop_token cancel;
    // Called on the recording thread when the network state changes; may be empty.
    std::function<void(NetworkState)> on_network_change;
};

// A RecordingOutcome, or the error text of a failed connect or send.
using SessionResult = support::Result<RecordingOutcome>;

}  // namespace recording
