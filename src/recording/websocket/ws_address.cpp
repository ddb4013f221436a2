/*
 * Splits a ws or wss address into the host, port, Host header and request target a WebSocket
 * connect needs, and builds the masked and proxy-facing forms of it. parse_ws_address rejects
 * characters outside the URI set and bad percent escapes. It then takes the scheme and the
 * authority, dropping userinfo up to the last '@', followed by host, port and target. It fails
 * with an "HTTP format error" or a "URL error" text. service_endpoint and proxy_question read only
 * the WsAddress it returns, and redact_access_token masks token values before the address text is
 * shown.
 */
#include "recording/websocket/ws_address.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <optional>

namespace recording::websocket {

namespace {

support::Error format_error(std::string_view detail) {
    return support::make_error("HTTP format error: " + std::string(detail));
}

support::Error url_error(std::string_view detail) {
    return support::make_error("URL error: " + std::string(detail));
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Only the characters RFC 3986 allows in a URI; anything else (blanks, controls, non-ASCII)
// could also smuggle bytes into the request line.
bool is_uri_char(char c) {
    // When char is signed, bytes with the high bit are negative and fail the first test; when it
    // is unsigned they fail the second, as do space, controls and DEL.
    if (c <= ' ' || c >= 0x7f) return false;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        default:
            return true;
    }
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

support::Result<WsAddress> parse_ws_address(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_uri_char(text[i])) return format_error("invalid character in the address");
        // A '%' needs two hex digits after it: "a%4" has '%' at 1, and 1 + 2 = 3 reaches the size
        // 3, so it is rejected.
        if (text[i] == '%' &&
            (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])))
            return format_error("invalid percent-encoding in the address");
    }

    // The first ':' ends the scheme, which must start with a letter and hold only letters, digits,
    // '+', '-' or '.'. Case is folded below, so "WSS" matches later.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                     is_scheme_char))
        return format_error("the address has no scheme");
    const std::string scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // Only the form with "//" is accepted; "ws:host" fails here as a URL error, not a format
    // error.
    if (!rest.starts_with("//")) return url_error("No host name in the URL");
    rest.remove_prefix(2);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view after =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    WsAddress address;
    address.text = std::string(text);
    std::string_view host_written;
    std::string_view port_text;
    bool has_port = false;
    // A bracketed host must parse as IPv6. host drops the brackets for resolution, while
    // host_written keeps them for the Host header. Anything after ']' must be ':' and a port.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return format_error("unterminated IPv6 address");
        host_written = authority.substr(0, close + 1);
        address.host = std::string(authority.substr(1, close - 1));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(address.host, ec);
        if (ec) return format_error("invalid IPv6 address");
        address.host_is_ip_literal = true;
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return format_error("invalid authority");
            has_port = true;
            port_text = tail.substr(1);
        }
    } else {
        // Otherwise the first ':' splits host from port. A host that parses as IPv4 is marked as
        // an IP literal, and any other text counts as a name.
        const std::size_t port_colon = authority.find(':');
        host_written = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(port_colon + 1);
        }
        address.host = std::string(host_written);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(address.host, ec);
        address.host_is_ip_literal = !ec;
    }
    if (address.host.empty()) return url_error("URL contains empty host name");

    std::optional<std::uint16_t> port;
    // A trailing ':' with no digits counts as no port, so the default applies and the Host header
    // stays bare. from_chars into uint16_t fails on "70000", and leftover characters such as "80x"
    // fail the end check.
    if (has_port && !port_text.empty()) {
        std::uint16_t value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size())
            return format_error("invalid port");
        port = value;
    }

    if (scheme == "ws") {
        address.transport = Transport::Plain;
    } else if (scheme == "wss") {
        address.transport = Transport::Tls;
    } else {
        return url_error("URL scheme not supported");
    }
    // With no port given, ws gets 80 and wss gets 443.
    address.port = port.value_or(address.transport == Transport::Tls ? 443 : 80);
    address.host_header = std::string(host_written);
    if (port) address.host_header += ":" + std::to_string(*port);

    // The fragment never goes on the wire.
    after = after.substr(0, after.find('#'));
    // A target that does not start with '/' gets one: an empty rest gives "/", and "?a=1" gives
    // "/?a=1".
    address.target =
        after.empty() || after[0] != '/' ? "/" + std::string(after) : std::string(after);
    return address;
}

transport::ServiceEndpoint service_endpoint(const WsAddress& address) {
    return {address.host, address.port, address.host_is_ip_literal,
            redact_access_token(address.text)};
}

std::string proxy_question(const WsAddress& address) {
    const bool bracketed = address.host.find(':') != std::string::npos;
    return std::string(address.transport == Transport::Tls ? "wss" : "ws") + "://" +
           (bracketed ? "[" + address.host + "]" : address.host) + ":" +
           std::to_string(address.port);
}

std::string redact_access_token(std::string_view text) {
    static constexpr std::string_view key = "access_token=";
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t found = text.find(key, position);
        if (found == std::string_view::npos) break;
        // Only a key right after '?' or '&' begins a parameter. In "my_access_token=" the key is
        // copied through unchanged, and the scan goes on after it.
        const bool starts_parameter =
            found > 0 && (text[found - 1] == '?' || text[found - 1] == '&');
        const std::size_t value_start = found + key.size();
        result.append(text.substr(position, value_start - position));
        position = value_start;
        if (!starts_parameter) continue;
        std::size_t value_end = value_start;
        // The value ends at '&', '#', whitespace or the end: "?access_token=abc&x=1" becomes
        // "?access_token=***&x=1".
        while (value_end < text.size() && text[value_end] != '&' && text[value_end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[value_end])))
            ++value_end;
        result += "***";
        position = value_end;
    }
    // Copies what follows the last match, or the whole text when there is none.
    result.append(text.substr(std::min(position, text.size())));
    return result;
}

}  // namespace recording::websocket
