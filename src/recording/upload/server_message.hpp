#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace recording::upload {

struct ReadyMessage {};

struct ErrorMessage {
    std::string error;
};

struct EndMessage {
    bool recording_saved = false;
    std::optional<std::uint64_t> recording_id;
};

// A text message of the service that the session acts on.
using ServerMessage = std::variant<ReadyMessage, ErrorMessage, EndMessage>;

// Parses a text message of the service. Anything that is not a JSON object with one of the
// three known string types (compared exactly) gives nothing: the session ignores it.
std::optional<ServerMessage> parse_server_message(std::string_view text);

inline constexpr std::string_view start_message = R"({"type":"start"})";

// The end message, compact, with its members in the order the service expects.
std::string make_end_message(std::uint64_t duration_seconds);

}  // namespace recording::upload
