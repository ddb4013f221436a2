/*
 * Reads one typed value from a command call's JSON arguments and turns every failure into the
 * rejection text the page gets. find_value resolves the key first, rejecting a bytes payload, a
 * non-object or a missing key. Each reader then checks the JSON type, and for u64 the sign, naming
 * the found value through describe.
 */
#include "shell/arguments.hpp"

#include <optional>

namespace shell {
namespace {

// Key "x" and command "save" give "invalid args `x` for command `save`: " followed by the reason.
std::string invalid_args(const Invocation& invocation, std::string_view key,
                         std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(invocation.command).append("`: ");
    text.append(reason);
    return text;
}

// How a found value is named in a type or value mismatch.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            // The string is quoted and escaped as JSON; invalid UTF-8 is replaced rather than
            // making dump throw.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "unknown value";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The value under `key`, or the rejection for a bytes payload, a non-object or a missing key.
support::Result<const nlohmann::json*> find_value(const Invocation& invocation,
                                                  std::string_view key) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(invocation.payload)) {
        return support::make_error(
            invalid_args(invocation, key,
                         "command " + invocation.command + " expected a value for key " +
                             std::string(key) + " but the IPC call used a bytes payload"));
    }
    const auto& arguments = std::get<nlohmann::json>(invocation.payload);
    // An array, null or other non-object payload is reported as a missing key, the same as an
    // absent one.
    if (arguments.is_object()) {
        auto it = arguments.find(key);
        // The pointer points into the invocation's payload and is valid only while the invocation
        // lives.
        if (it != arguments.end()) return &*it;
    }
    return support::make_error(invalid_args(
        invocation, key,
        "command " + invocation.command + " missing required key " + std::string(key)));
}

}  // namespace

support::Result<double> read_f64(const Invocation& invocation, std::string_view key) {
    auto found = find_value(invocation, key);
    if (!found) return found.error();
    const nlohmann::json& value = *found.value();
    // Any JSON number passes, integers included, and is converted to double.
    if (!value.is_number()) {
        return support::make_error(invalid_args(invocation, key, invalid_type(value, "f64")));
    }
    return value.get<double>();
}

support::Result<std::uint64_t> read_u64(const Invocation& invocation, std::string_view key) {
    auto found = find_value(invocation, key);
    if (!found) return found.error();
    const nlohmann::json& value = *found.value();
    // A signed integer passes when it is not negative. -1 gives "invalid value: integer `-1`,
    // expected u64", while a float such as 1.0 or a string gets an "invalid type" text.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return support::make_error(
            invalid_args(invocation, key, "invalid value: " + describe(value) + ", expected u64"));
    }
    return support::make_error(invalid_args(invocation, key, invalid_type(value, "u64")));
}

support::Result<std::string> read_string(const Invocation& invocation, std::string_view key) {
    auto found = find_value(invocation, key);
    if (!found) return found.error();
    const nlohmann::json& value = *found.value();
    // The number 5 gives "invalid type: integer `5`, expected a string".
    if (!value.is_string()) {
        return support::make_error(invalid_args(invocation, key, invalid_type(value, "a string")));
    }
    return value.get<std::string>();
}

}  // namespace shell
