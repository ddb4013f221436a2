#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "recording/journal/journal_key.hpp"
#include "recording/recording_types.hpp"
#include "recording/upload/session_settings.hpp"

namespace recording::kept {

// One later upload: a kept journal streamed to a new session of the service.
struct LaterUpload {
    std::filesystem::path journal;
    // Every key within reach: the journal may be sealed with an older one.
    std::shared_ptr<const journal::JournalKeys> keys;
    std::string ws_url;
    // Requested when the upload is called off (a recording starts, the app ends).
    std::stop_token cancel;
    // 0-100 as the audio goes out; called on the upload's thread.
    std::function<void(int percent)> on_progress;
};

// Runs a later upload on its own thread and gives the session's result.
using LaterUploadBody = std::function<SessionResult(LaterUpload)>;

// At most this many times faster than real time, so a later upload looks to the service like
// a recording it can take in.
inline constexpr int later_upload_pace = 8;

// Streams a kept journal into the new session at `later.ws_url` with the upload session the
// live upload uses: its whole audio, paced, then the end with the recording's duration, and
// the wait for the confirmation. Gives the session's result.
SessionResult run_later_upload(LaterUpload later, const upload::SessionSettings& settings);

}  // namespace recording::kept
