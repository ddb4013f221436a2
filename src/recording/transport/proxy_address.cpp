/*
 * Turns the texts of the desktop's proxy settings into ProxyAddress values. parse_proxy_address
 * splits off the scheme, then optional percent-encoded user info, then a host that may be a
 * bracketed IPv6 literal, then an optional port. It fills in the scheme's default port and builds
 * a shown text without credentials. usable_proxies runs it over each answer, keeps those that
 * parse and reports the first failure only when none parses.
 */
#include "recording/transport/proxy_address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace recording::transport {

namespace {

std::string lower(std::string_view text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Returns -1 for a non-hex character so that percent_decode can reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each %XX escape and copies every other character; a truncated escape or one with a
// non-hex digit gives nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // Two characters must follow the '%': "%4" fails here, while "%41" decodes to 'A'.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return result;
}

// The settings' own text may carry a password: it is never repeated in an error.
support::Error unusable(std::string_view detail) {
    return support::make_error("代理服务器设置无法使用: " + std::string(detail));
}

}  // namespace

support::Result<ProxyAddress> parse_proxy_address(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return unusable("不是代理服务器地址");
    const std::string scheme = lower(text.substr(0, scheme_end));
    ProxyAddress address;
    std::uint16_t default_port = 0;
    if (scheme == "direct") return address;
    if (scheme == "http") {
        address.kind = ProxyKind::Http;
        default_port = 80;
    } else if (scheme == "socks" || scheme == "socks5") {
        address.kind = ProxyKind::Socks5;
        default_port = 1080;
    } else {
        return unusable("不支持 " + scheme + " 代理");
    }

    std::string_view rest = text.substr(scheme_end + 3);
    // A password may hold a "/", "?" or "#" that its writer did not encode: the host starts
    // after the last "@", and only there may a path end the authority.
    const std::size_t host_start = rest.rfind('@') == std::string_view::npos ? 0 : rest.rfind('@');
    rest = rest.substr(0, rest.find_first_of("/?#", host_start));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view user_info = rest.substr(0, at);
        // Only the first colon separates user from password, so a password may contain colons;
        // with no colon the password is empty.
        const std::size_t colon = user_info.find(':');
        auto username = percent_decode(user_info.substr(0, colon));
        auto password = percent_decode(
            colon == std::string_view::npos ? std::string_view() : user_info.substr(colon + 1));
        if (!username || !password) return unusable("用户名或密码的编码有误");
        address.credentials = ProxyCredentials{std::move(*username), std::move(*password)};
        // Drops the user info and its '@', leaving host and port.
        rest.remove_prefix(at + 1);
    }

    std::string_view port_text;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return unusable("主机名有误");
        // For "[::1]:3128" close is 4, giving the host "::1"; "[]" leaves an empty host, which is
        // rejected below.
        address.host = std::string(rest.substr(1, close - 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return unusable("主机名有误");
        if (!after.empty()) port_text = after.substr(1);
    } else {
        // Without brackets the first colon starts the port, so an unbracketed IPv6 literal such as
        // "::1" leaves an empty host.
        const std::size_t colon = rest.find(':');
        address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    }
    if (address.host.empty()) return unusable("没有主机名");
    address.port = default_port;
    // An empty port, as in "host:", keeps the default port. "80x", 0 and values above 65535 are
    // rejected.
    if (!port_text.empty()) {
        unsigned port = 0;
        const auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
            port > 65535)
            return unusable("端口有误");
        address.port = static_cast<std::uint16_t>(port);
    }
    const bool bracketed = address.host.find(':') != std::string::npos;
    address.shown = scheme + "://" + (bracketed ? "[" + address.host + "]" : address.host) + ":" +
                    std::to_string(address.port);
    return address;
}

support::Result<std::vector<ProxyAddress>> usable_proxies(const std::vector<std::string>& answers) {
    // No answers means one direct route.
    if (answers.empty()) return std::vector<ProxyAddress>{ProxyAddress{}};
    std::vector<ProxyAddress> usable;
    std::optional<support::Error> first_error;
    for (const std::string& answer : answers) {
        auto address = parse_proxy_address(answer);
        if (address) {
            usable.push_back(std::move(address).value());
        } else if (!first_error) {
            first_error = address.error();
        }
    }
    // When every answer failed, first_error is always set here because answers is not empty.
    if (usable.empty()) return *first_error;
    return usable;
}

}  // namespace recording::transport
