#include "recording/recording_state.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "support/fatal.hpp"

namespace recording {

// A lock that cannot be taken is a broken invariant, not a failure to report.
std::unique_lock<std::mutex> take_lock(RecordingState& state) {
    try {
        return std::unique_lock<std::mutex>(state.lock);
    } catch (const std::system_error& error) {
        support::fatal(std::string("recording state lock failed: ") + error.what());
    }
}

RecordingHandle::~RecordingHandle() {
    limit_timer.reset();
    microphone.reset();
    journal.reset();
    live.waiting.reset();
    // Nobody will collect this session's result: let it end now instead of streaming on. The
    // thread is let go first, so no end notice comes for a recording that is gone.
    if (live.join_handle.joinable()) {
        live.join_handle = JoinHandle();
        live.cancel.request_stop();
    }
}

support::Result<RecordingState*> get_recording_state(const shell::Invocation& invocation,
                                                     std::string_view parameter) {
    if (auto* state = invocation.state.try_get<RecordingState>()) return state;
    return support::make_error(shell::state_not_managed_text(parameter, invocation.command));
}

}  // namespace recording
