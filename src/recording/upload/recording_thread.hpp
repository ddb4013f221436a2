#pragma once

#include "recording/recording_types.hpp"
#include "recording/upload/session_settings.hpp"

namespace recording {

// The body of the recording thread: the live upload session with the production settings
// and the given proxies, fed from the capture side's channel. Until the journal thread hands
// the audio to the live feed, a forwarding thread of the session's moves the channel's chunks
// and the StopRequest into it. Never throws.
SessionResult recording_thread_main(SessionParams params, const upload::ProxyFinder& proxies = {});

}  // namespace recording
