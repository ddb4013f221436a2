#include "recording/recording_status.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "recording/recording_state.hpp"

namespace recording {

void answer_recording_status(shell::Invocation& invocation, const MonotonicClock& clock) {
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) return invocation.responder.reject(found_state.error_text());
    RecordingState& state = *found_state.value();

    nlohmann::json status{{"state", "idle"}};
    {
        auto lock = take_lock(state);
        if (state.starting_recording) {
            // A page loaded meanwhile waits for it to run and then takes it over.
            status["state"] = "starting";
        } else if (state.stopping_recording) {
            const RecordingHandle& handle = state.stopping_recording->handle;
            status["state"] = "stopping";
            if (handle.network_stalled) status["network_stalled"] = true;
            if (handle.live.failure) status["upload_failure"] = *handle.live.failure;
            if (handle.journal_failure) status["journal_failure"] = *handle.journal_failure;
        } else if (const auto& recording = state.current_recording) {
            const std::chrono::nanoseconds elapsed(clock() - recording->started_at);
            status["state"] = "recording";
            status["elapsed_seconds"] = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
            // Its end notice may have gone to a page that no longer exists, and so may the
            // notices that its microphone is not heard or that the service does not answer.
            if (recording->ended_by_itself) status["ended"] = true;
            if (recording->microphone_silent && *recording->microphone_silent) {
                status["microphone_silent"] = true;
            }
            if (recording->network_stalled) status["network_stalled"] = true;
            if (recording->live.failure) status["upload_failure"] = *recording->live.failure;
            if (recording->journal_failure) status["journal_failure"] = *recording->journal_failure;
        } else if (state.last_outcome) {
            status["state"] = "stopped";
            if (*state.last_outcome) {
                status["outcome"] = nlohmann::json::parse(to_json(state.last_outcome->value()));
            } else {
                status["error"] = state.last_outcome->error_text();
            }
            state.last_outcome.reset();
        }
    }
    invocation.responder.resolve_json(status.dump());
}

}  // namespace recording
