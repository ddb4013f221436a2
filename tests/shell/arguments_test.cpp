/*
 * Checks read_f64, read_u64 and read_string, which pull one named argument out of an Invocation's
 * payload and either yield the value or fail with a fixed text. Each Invocation is built from a
 * command name, a JSON or bytes payload, a window, managed state, an event loop and a responder.
 * Every rejection names the key and the command first, then gives a reason whose wording the cases
 * spell out in full.
 */
#include "shell/arguments.hpp"

#include <gtest/gtest.h>

#include "queued_event_loop.hpp"
#include "recorded_window.hpp"

namespace shell {
namespace {

enum class Reader { F64, U64, Text };

struct ArgumentCase {
    const char* name;
    const char* command;
    const char* arguments_json;  // nullptr: a bytes payload
    const char* key;
    Reader reader;
    const char* rejection;  // nullptr: read successfully
};

class ArgumentReader : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentReader, AnswersTheValueOrTheRejectionText) {
    const ArgumentCase& c = GetParam();
    RecordedWindow window;
    ManagedState state;
    QueuedEventLoop event_loop;
    // The bytes are arbitrary. Only the bytes_payload case has no JSON, and it expects a rejection
    // whatever the bytes hold.
    Payload payload = c.arguments_json ? Payload(nlohmann::json::parse(c.arguments_json))
                                       : Payload(std::vector<std::uint8_t>{1, 2, 3});
    Invocation invocation{c.command, std::move(payload), window, state, event_loop, Responder()};

    // Success maps to an empty string, so one comparison checks both outcomes: an empty expected
    // text means the read must succeed.
    auto error_of = [](const auto& result) { return result ? std::string() : result.error_text(); };
    std::string error;
    switch (c.reader) {
        case Reader::F64:
            error = error_of(read_f64(invocation, c.key));
            break;
        case Reader::U64:
            error = error_of(read_u64(invocation, c.key));
            break;
        case Reader::Text:
            error = error_of(read_string(invocation, c.key));
            break;
    }
    // A nullptr rejection becomes the same empty string that error_of gives on success.
    EXPECT_EQ(error, c.rejection ? c.rejection : "");
}

// A payload that is not an object is reported as a missing key. 5e0 is refused as floating point
// though its value is whole, so the JSON number's form decides, not its value.
// 18446744073709551616 is past u64 and is read as floating point, while 18446744073709551615 is
// accepted. Strings and null are never turned into numbers. An integer is taken for f64, and a
// negative f64 and a zero u64 both pass.
INSTANTIATE_TEST_SUITE_P(
    Rejections, ArgumentReader,
    testing::Values(
        ArgumentCase{"missing_key", "stop_recording", "{}", "durationSeconds", Reader::U64,
                     "invalid args `durationSeconds` for command `stop_recording`: command "
                     "stop_recording missing required key durationSeconds"},
        ArgumentCase{"not_an_object", "start_recording", "[1]", "wsUrl", Reader::Text,
                     "invalid args `wsUrl` for command `start_recording`: command start_recording "
                     "missing required key wsUrl"},
        ArgumentCase{"bytes_payload", "resize_window", nullptr, "width", Reader::F64,
                     "invalid args `width` for command `resize_window`: command resize_window "
                     "expected a value for key width but the IPC call used a bytes payload"},
        ArgumentCase{"negative_duration", "stop_recording", R"({"durationSeconds":-1})",
                     "durationSeconds", Reader::U64,
                     "invalid args `durationSeconds` for command `stop_recording`: invalid value: "
                     "integer `-1`, expected u64"},
        ArgumentCase{"fractional_duration", "stop_recording", R"({"durationSeconds":2.5})",
                     "durationSeconds", Reader::U64,
                     "invalid args `durationSeconds` for command `stop_recording`: invalid type: "
                     "floating point `2.5`, expected u64"},
        ArgumentCase{"exponent_duration", "stop_recording", R"({"durationSeconds":5e0})",
                     "durationSeconds", Reader::U64,
                     "invalid args `durationSeconds` for command `stop_recording`: invalid type: "
                     "floating point `5.0`, expected u64"},
        ArgumentCase{"beyond_u64", "stop_recording", R"({"durationSeconds":18446744073709551616})",
                     "durationSeconds", Reader::U64,
                     "invalid args `durationSeconds` for command `stop_recording`: invalid type: "
                     "floating point `1.8446744073709552e+19`, expected u64"},
        ArgumentCase{"string_duration", "stop_recording", R"({"durationSeconds":"5"})",
                     "durationSeconds", Reader::U64,
                     "invalid args `durationSeconds` for command `stop_recording`: invalid type: "
                     "string \"5\", expected u64"},
        ArgumentCase{"string_width", "resize_window", R"({"width":"180","height":290})", "width",
                     Reader::F64,
                     "invalid args `width` for command `resize_window`: invalid type: string "
                     "\"180\", expected f64"},
        ArgumentCase{"null_height", "resize_window", R"({"width":1,"height":null})", "height",
                     Reader::F64,
                     "invalid args `height` for command `resize_window`: invalid type: null, "
                     "expected f64"},
        ArgumentCase{"number_url", "start_recording", R"({"wsUrl":5})", "wsUrl", Reader::Text,
                     "invalid args `wsUrl` for command `start_recording`: invalid type: integer "
                     "`5`, expected a string"},
        ArgumentCase{"max_duration", "stop_recording",
                     R"({"durationSeconds":18446744073709551615})", "durationSeconds", Reader::U64,
                     nullptr},
        ArgumentCase{"zero_duration", "stop_recording", R"({"durationSeconds":0})",
                     "durationSeconds", Reader::U64, nullptr},
        ArgumentCase{"negative_width", "resize_window", R"({"width":-180.5})", "width", Reader::F64,
                     nullptr},
        ArgumentCase{"integer_width", "resize_window", R"({"width":180})", "width", Reader::F64,
                     nullptr}),
    [](const testing::TestParamInfo<ArgumentCase>& param_info) {
        // Test names come from the name field, which holds only letters and underscores.
        return std::string(param_info.param.name);
    });

TEST(ArgumentReader, ReadsValuesUnchanged) {
    RecordedWindow window;
    ManagedState state;
    QueuedEventLoop event_loop;
    Invocation invocation{
        "x",
        nlohmann::json::parse(R"({"width":180.5,"d":18446744073709551615,"wsUrl":"ws://a/?b=c"})"),
        window,
        state,
        event_loop,
        Responder()};
    EXPECT_EQ(read_f64(invocation, "width").value(), 180.5);
    // A double cannot hold 18446744073709551615 exactly, so this equality shows the u64 reader
    // keeps the integer whole. The wsUrl string also comes back with its query unaltered.
    EXPECT_EQ(read_u64(invocation, "d").value(), 18446744073709551615ull);
    EXPECT_EQ(read_string(invocation, "wsUrl").value(), "ws://a/?b=c");
}

}  // namespace
}  // namespace shell
