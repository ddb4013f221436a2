#include "recording/upload/server_message.hpp"

#include <nlohmann/json.hpp>

namespace recording::upload {

namespace {

using Json = nlohmann::json;

// The service's messages are flat objects. Anything nested deeper is not one of them, and
// stopping there keeps the reader's memory independent of what the service sends.
constexpr std::size_t max_nesting = 64;

enum class Member { Other, Type, Error, RecordingSaved, RecordingId };

Member member_named(const std::string& name) {
    if (name == "type") return Member::Type;
    if (name == "error") return Member::Error;
    if (name == "recording_saved") return Member::RecordingSaved;
    if (name == "recording_id") return Member::RecordingId;
    return Member::Other;
}

// Reads one message as a stream of parse events and keeps only the top-level members the
// session acts on, each as its last occurrence left it, as a parsed object would hold them.
// It stops the parse at the first sign that the text is no known message.
class MessageReader {
public:
    std::optional<std::string> type;
    std::optional<std::string> error;
    bool recording_saved = false;
    std::optional<std::uint64_t> recording_id;

    bool null() {
        return value([] {});
    }
    bool boolean(bool saved) {
        return value([&] {
            if (m_member == Member::RecordingSaved) recording_saved = saved;
        });
    }
    // Only non-negative integers that fit 64 bits arrive here; negative, fractional and
    // larger numbers come as the other kinds.
    bool number_unsigned(Json::number_unsigned_t id) {
        return value([&] {
            if (m_member == Member::RecordingId) recording_id = id;
        });
    }
    bool number_integer(Json::number_integer_t) {
        return value([] {});
    }
    bool number_float(Json::number_float_t, const Json::string_t&) {
        return value([] {});
    }
    bool string(Json::string_t& text) {
        return value([&] {
            if (m_member == Member::Type) type = std::move(text);
            if (m_member == Member::Error) error = std::move(text);
        });
    }
    bool binary(Json::binary_t&) {
        return value([] {});
    }

    bool start_object(std::size_t) { return enter(); }
    bool end_object() { return leave(); }
    // A message is an object: a text that starts as an array is none.
    bool start_array(std::size_t) { return m_depth > 0 && enter(); }
    bool end_array() { return leave(); }
    bool key(Json::string_t& name) {
        if (m_depth == 1) m_member = member_named(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    // A scalar: at the top level it is no message; as a member's value it replaces what an
    // earlier occurrence of the member left; deeper down it is not read.
    template <typename Apply>
    bool value(Apply apply) {
        if (m_depth == 0) return false;
        if (m_depth == 1) {
            forget_member();
            apply();
        }
        return true;
    }

    bool enter() {
        if (m_depth == 1) forget_member();
        ++m_depth;
        return m_depth <= max_nesting;
    }

    bool leave() {
        --m_depth;
        return true;
    }

    void forget_member() {
        switch (m_member) {
            case Member::Type:
                type.reset();
                break;
            case Member::Error:
                error.reset();
                break;
            case Member::RecordingSaved:
                recording_saved = false;
                break;
            case Member::RecordingId:
                recording_id.reset();
                break;
            case Member::Other:
                break;
        }
    }

    std::size_t m_depth = 0;
    Member m_member = Member::Other;
};

}  // namespace

std::optional<ServerMessage> parse_server_message(std::string_view text) {
    MessageReader reader;
    // Strict: no comments, nothing but blanks after the value.
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                         true, false))
        return std::nullopt;
    if (!reader.type) return std::nullopt;
    const std::string& name = *reader.type;

    if (name == "ready") return ReadyMessage{};
    if (name == "error") return ErrorMessage{reader.error.value_or("error")};
    if (name == "end") return EndMessage{reader.recording_saved, reader.recording_id};
    return std::nullopt;
}

std::string make_end_message(std::uint64_t duration_seconds) {
    return R"({"duration_seconds":)" + std::to_string(duration_seconds) +
           R"(,"file_name":"realtime-consultation.pcm","mime_type":"audio/pcm","type":"end"})";
}

}  // namespace recording::upload
