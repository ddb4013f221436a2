#include "recording/session/server_message.hpp"

#include <nlohmann/json.hpp>

namespace recording::session {

std::optional<ServerMessage> parse_server_message(std::string_view text) {
    // Strict parse: no comments, nothing but blanks after the value.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();

    if (name == "ready") return ReadyMessage{};
    if (name == "error") {
        const auto error = value.find("error");
        if (error != value.end() && error->is_string())
            return ErrorMessage{error->get<std::string>()};
        return ErrorMessage{"error"};
    }
    if (name == "end") {
        EndMessage end;
        const auto saved = value.find("recording_saved");
        end.recording_saved = saved != value.end() && saved->is_boolean() && saved->get<bool>();
        // Only a non-negative integer that fits 64 bits is an id; the parser stores those as
        // unsigned and everything else (negative, fractional, too large) differently.
        const auto id = value.find("recording_id");
        if (id != value.end() && id->is_number_unsigned())
            end.recording_id = id->get<std::uint64_t>();
        return end;
    }
    return std::nullopt;
}

std::string make_end_message(std::uint64_t duration_seconds) {
    return R"({"duration_seconds":)" + std::to_string(duration_seconds) +
           R"(,"file_name":"realtime-consultation.pcm","mime_type":"audio/pcm","type":"end"})";
}

}  // namespace recording::session
