#include "recording/recording_types.hpp"

#include <nlohmann/json.hpp>

namespace recording {

std::string to_json(const RecordingOutcome& outcome) {
    nlohmann::ordered_json object;
    object["recording_saved"] = outcome.recording_saved;
    object["recording_id"] = outcome.recording_id ? nlohmann::ordered_json(*outcome.recording_id)
                                                  : nlohmann::ordered_json(nullptr);
    object["error"] =
        outcome.error ? nlohmann::ordered_json(*outcome.error) : nlohmann::ordered_json(nullptr);
    object["kept_locally"] = outcome.kept_locally;
    // Texts from the service are valid UTF-8 already; replace rather than throw if one is not.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace recording
