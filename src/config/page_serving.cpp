/*
 * Turns a request path from the page into a lookup key, serves the first matching packaged file
 * and picks the MIME type it is sent with. serve_page_request normalises the path with
 * page_key_for_request and tries a fixed series of candidate keys against PageFiles::get. The
 * first body found goes to page_mime_type, which sniffs for an HTML opening and otherwise uses the
 * key's extension. Extensions are compared without regard to ASCII case.
 */
#include "config/page_serving.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace config {

namespace {

constexpr std::string_view start_document_key = "/index.html";

// Returns the value of one hex digit of either case, or -1 so the caller can leave an invalid
// escape as it stands.
int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // An escape needs two characters after "%", so a "%" in the last two positions is copied
        // as is. "a%2Fb" decodes to "a/b", which the key builder then splits at the new slash.
        if (text[index] == '%' && index + 2 < text.size()) {
            int high = hex_value(text[index + 1]);
            int low = hex_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                index += 2;
                continue;
            }
        }
        decoded.push_back(text[index]);
    }
    return decoded;
}

char lower_ascii(char character) {
    // The cast to unsigned char keeps bytes above 127 valid arguments to std::tolower.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t index = 0; index < suffix.size(); ++index) {
        if (lower_ascii(tail[index]) != lower_ascii(suffix[index])) return false;
    }
    return true;
}

bool is_white_space(std::uint8_t byte) {
    return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

// The openings by which a browser recognises an HTML document: each must be followed by a
// space or ">" so that, say, "<bodyless" does not count.
bool looks_like_html(std::span<const std::uint8_t> body) {
    static constexpr std::array<std::string_view, 17> openings = {"<!doctype html",
                                                                  "<html",
                                                                  "<head",
                                                                  "<script",
                                                                  "<iframe",
                                                                  "<h1",
                                                                  "<div",
                                                                  "<font",
                                                                  "<table",
                                                                  "<a",
                                                                  "<style",
                                                                  "<title",
                                                                  "<b",
                                                                  "<body",
                                                                  "<br",
                                                                  "<p",
                                                                  "<!--"};
    std::size_t start = 0;
    while (start < body.size() && is_white_space(body[start])) ++start;
    for (std::string_view opening : openings) {
        // Requiring more bytes than the opening leaves room for the terminator read below, so a
        // body that is exactly "<html" is not taken as HTML.
        if (body.size() - start <= opening.size()) continue;
        bool matches = true;
        for (std::size_t index = 0; index < opening.size(); ++index) {
            // Only the body is lowered, so "<HTML>" matches; every opening in the table is written
            // in lower case.
            if (lower_ascii(static_cast<char>(body[start + index])) != opening[index]) {
                matches = false;
                break;
            }
        }
        std::uint8_t terminator = body[start + opening.size()];
        if (matches && (terminator == ' ' || terminator == '>')) return true;
    }
    return false;
}

std::string_view mime_type_for_extension(std::string_view key) {
    struct Mapping {
        std::string_view extension;
        std::string_view mime_type;
    };
    static constexpr std::array<Mapping, 20> mappings = {{
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".map", "application/json"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},
    }};
    for (const Mapping& mapping : mappings) {
        // The first listed extension the key ends with wins, in any case, so "/LOGO.PNG" gets
        // "image/png". Keys with no listed extension are sent as binary.
        if (ends_with_ignoring_case(key, mapping.extension)) return mapping.mime_type;
    }
    return "application/octet-stream";
}

}  // namespace

std::string page_key_for_request(std::string_view request_path) {
    // Example: "/docs//guide/?tab=1" loses its query and last slash to become "/docs//guide". The
    // loop below then yields "/docs/guide".
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);

    std::string key;
    std::size_t start = 0;
    // The bound is inclusive so the last part and an empty decoded path are still visited; start
    // then passes the size, which ends the loop.
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        // Empty parts (the leading "/", doubled slashes) add nothing to the key.
        if (end > start) {
            key.push_back('/');
            key.append(decoded, start, end - start);
        }
        start = end + 1;
    }
    // A path of "/" or "" leaves no parts, so it maps to the start document.
    return key.empty() ? std::string(start_document_key) : key;
}

std::string page_mime_type(std::string_view key, std::span<const std::uint8_t> body) {
    // SVG keys skip the sniff, so an SVG body opening with "<!--" keeps "image/svg+xml". "/app.js"
    // holding "<!doctype html>" is sent as "text/html".
    if (!ends_with_ignoring_case(key, ".svg") && looks_like_html(body)) return "text/html";
    return std::string(mime_type_for_extension(key));
}

std::optional<PageResponse> serve_page_request(const PageFiles& files,
                                               std::string_view request_path) {
    std::string key = page_key_for_request(request_path);
    // For the key "/about" the candidates are "/about", "/about.html", "/about/index.html" and
    // "/index.html". An entry that fails to decompress is skipped like a missing one.
    const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                   std::string(start_document_key)};
    for (const std::string& candidate : candidates) {
        std::optional<std::vector<std::uint8_t>> body = files.get(candidate);
        if (!body) continue;
        // The type follows the file actually served, so a fallback to the start document is
        // always sent as HTML, whatever extension the request path had.
        std::string mime_type = page_mime_type(candidate, *body);
        return PageResponse{std::move(*body), std::move(mime_type)};
    }
    return std::nullopt;
}

}  // namespace config
