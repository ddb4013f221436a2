// How a text message of the service is read: the three known shapes, by their top-level
// members only, and nothing from texts that are no such object or nest too deep.
#include "recording/upload/server_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace recording::upload {
namespace {

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string describe(const std::optional<ServerMessage>& message) {
    if (!message) return "ignored";
    if (std::holds_alternative<ReadyMessage>(*message)) return "ready";
    if (auto* error = std::get_if<ErrorMessage>(&*message)) return "error " + error->error;
    const auto& end = std::get<EndMessage>(*message);
    return std::string("end ") + (end.recording_saved ? "saved " : "unsaved ") +
           (end.recording_id ? std::to_string(*end.recording_id) : "none");
}

struct MessageCase {
    std::string text;
    std::string expected;
};

TEST(ServerMessage, ReadsOnlyTheTopLevelMembersOfAKnownShape) {
    const MessageCase cases[] = {
        {R"({"type":"ready"})", "ready"},
        {R"( {"other":[1,{"a":null}],"type":"ready"} )", "ready"},
        {R"({"type":"error","error":"存储失败"})", "error 存储失败"},
        {R"({"type":"error","error":["x"]})", "error error"},
        {" {\"type\" : \"ready\", \"extra\": [1]}\n", "ready"},
        {R"({"type":"end","recording_saved":true,"recording_id":42})", "end saved 42"},
        {R"({"type":"end","recording_id":1e2})", "end unsaved none"},
        {R"({"type":"Ready"})", "ignored"},
        {R"({"type":null})", "ignored"},
        {R"({"typ":"ready"})", "ignored"},
        // A member of the same name inside another member is not the message's own.
        {R"({"x":{"type":"ready"}})", "ignored"},
        {R"({"type":"end","x":{"recording_saved":true,"recording_id":1},"recording_id":2})",
         "end unsaved 2"},
        {R"({"type":"error","x":[{"error":"inner"}]})", "error error"},
        // A repeated member counts with its last value, whatever kind the earlier one had.
        {R"({"type":"ready","type":5})", "ignored"},
        {R"({"type":5,"type":"ready"})", "ready"},
        {R"({"type":"end","recording_saved":true,"recording_saved":"yes","recording_id":1,"recording_id":{}})",
         "end unsaved none"},
        {R"({"type":"error","error":"first","error":null})", "error error"},
        // Texts that are no object, or carry more than one value.
        {"", "ignored"},
        {"ready", "ignored"},
        {R"("ready")", "ignored"},
        {R"([{"type":"ready"}])", "ignored"},
        {R"({"type":"ready"} x)", "ignored"},
        {R"({"type":"ready"}{"type":"ready"})", "ignored"},
        {R"(/**/{"type":"ready"})", "ignored"},
        {R"({"type":"ready"} // c)", "ignored"},
        {R"({"type":"ready")", "ignored"},
        // Nesting: up to 64 levels counting the message itself, and no deeper.
        {R"({"type":"ready","x":)" + nested(63) + "}", "ready"},
        {R"({"type":"ready","x":)" + nested(64) + "}", "ignored"},
        {R"({"type":"error","error":"deep","x":)" + nested(100000) + "}", "ignored"},
        {std::string(1 << 20, '['), "ignored"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(describe(parse_server_message(text)), expected) << text.substr(0, 120);
    }
}

TEST(ServerMessage, EndMessageIsCompactAndOrdered) {
    EXPECT_EQ(
        make_end_message(0),
        R"({"duration_seconds":0,"file_name":"realtime-consultation.pcm","mime_type":"audio/pcm","type":"end"})");
    EXPECT_EQ(make_end_message(18446744073709551615ULL).substr(0, 41),
              R"({"duration_seconds":18446744073709551615,)");
    EXPECT_EQ(start_message, R"({"type":"start"})");
}

}  // namespace
}  // namespace recording::upload
