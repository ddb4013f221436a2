/*
 * Parses a version string under the Semantic Versioning rules into a SemanticVersion, or returns
 * an error quoting the whole input. Build metadata after the first "+" is split off first. Then
 * the pre-release after the first "-" of what remains is split off. The rest must be exactly three
 * dot-separated numbers.
 */
#include "config/semantic_version.hpp"

#include <charconv>

namespace config {

namespace {

bool is_digit(char character) {
    return character >= '0' && character <= '9';
}

bool is_identifier_character(char character) {
    return is_digit(character) || (character >= 'a' && character <= 'z') ||
           (character >= 'A' && character <= 'Z') || character == '-';
}

// A numeric part: digits only, no leading zero unless it is "0".
bool parse_number(std::string_view text, std::uint64_t& number) {
    // "0" passes but "01" and "" do not; from_chars then refuses values that overflow 64 bits.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    for (char character : text) {
        if (!is_digit(character)) return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        std::string_view identifier = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty identifier, as in "1.0.0-rc..1" or after a trailing dot, makes the whole part
        // invalid.
        if (identifier.empty()) return false;
        bool all_digits = true;
        for (char character : identifier) {
            if (!is_identifier_character(character)) return false;
            all_digits = all_digits && is_digit(character);
        }
        if (numeric_without_leading_zero && all_digits && identifier.size() > 1 &&
            identifier[0] == '0') {
            return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

support::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto invalid = [&] {
        return support::make_error("invalid semantic version \"" + std::string(text) + "\"");
    };
    SemanticVersion version;
    std::string_view rest = text;

    // Splitting at "+" first keeps a hyphen inside build metadata out of the pre-release:
    // "1.2.3-rc.1+build-5" gives pre-release "rc.1" and metadata "build-5".
    std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        version.build_metadata = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build_metadata, false)) return invalid();
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen splits, so "1.0.0-x-y" has pre-release "x-y".
    std::size_t hyphen = rest.find('-');
    if (hyphen != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(hyphen + 1));
        if (!valid_identifiers(version.pre_release, true)) return invalid();
        rest = rest.substr(0, hyphen);
    }

    std::uint64_t* parts[3] = {&version.major, &version.minor, &version.patch};
    for (int index = 0; index < 3; ++index) {
        std::size_t dot = rest.find('.');
        bool last = index == 2;
        if (last != (dot == std::string_view::npos)) return invalid();
        if (!parse_number(rest.substr(0, dot), *parts[index])) return invalid();
        rest = last ? std::string_view() : rest.substr(dot + 1);
    }
    return version;
}

}  // namespace config
