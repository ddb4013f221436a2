#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording_types.hpp"
#include "recording/upload/session_settings.hpp"

namespace recording::upload {

// The whole upload session: connect, start, stream the audio once the service is ready, end
// on the StopRequest after all queued audio and wait for the confirmation. Blocks its thread for
// the session's life; returns once the connection is closed and both receivers are released.
SessionResult run_realtime_session(SessionParams params, const SessionSettings& settings);

}  // namespace recording::upload

namespace recording {

// The body of the recording thread: the session with the production settings and the given
// proxies. Never throws.
SessionResult recording_thread_main(SessionParams params,
                                    const recording::upload::ProxyFinder& proxies = {});

}  // namespace recording
