/*
 * Checks that parse_ws_address splits a ws or wss address into transport, host, port, Host header
 * value and request target, and that it refuses unusable text with a set error message. Scheme and
 * host problems carry exact "URL error: " texts. Malformed syntax is only checked for its "HTTP
 * format error: " prefix. redact_access_token is checked to mask a token's value inside any text.
 */
#include <gtest/gtest.h>

#include "recording/websocket/ws_address.hpp"

namespace {

using recording::websocket::parse_ws_address;
using recording::websocket::Transport;

struct AddressCase {
    const char* text;
    Transport transport;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
};

TEST(WsAddress, SplitsUsableAddresses) {
    // The scheme is matched without regard to case and sets the default port, 80 or 443. The Host
    // header carries the port only when the text names one. User info and the fragment are
    // dropped. IPv6 brackets leave the host but stay in the header. Percent escapes are kept as
    // written, and an empty path becomes "/" with any query kept after it.
    const AddressCase cases[] = {
        {"ws://clinic.example/api/v1/emr/realtime/9?access_token=a%2Bb", Transport::Plain,
         "clinic.example", 80, "clinic.example", "/api/v1/emr/realtime/9?access_token=a%2Bb"},
        {"wss://clinic.example/x", Transport::Tls, "clinic.example", 443, "clinic.example", "/x"},
        {"WSS://clinic.example:8443", Transport::Tls, "clinic.example", 8443, "clinic.example:8443",
         "/"},
        {"ws://user:pw@10.0.0.2:9000/p?q=1#frag", Transport::Plain, "10.0.0.2", 9000,
         "10.0.0.2:9000", "/p?q=1"},
        {"ws://[::1]:8080/p", Transport::Plain, "::1", 8080, "[::1]:8080", "/p"},
        {"wss://[fe80::1]?x", Transport::Tls, "fe80::1", 443, "[fe80::1]", "/?x"},
    };
    for (const auto& expected : cases) {
        const auto parsed = parse_ws_address(expected.text);
        // ASSERT ends the test at the first failing text, before value() is read from a failed
        // result.
        ASSERT_TRUE(parsed.ok()) << expected.text << ": " << parsed.error_text();
        const auto& address = parsed.value();
        EXPECT_EQ(address.transport, expected.transport) << expected.text;
        EXPECT_EQ(address.host, expected.host) << expected.text;
        EXPECT_EQ(address.port, expected.port) << expected.text;
        EXPECT_EQ(address.host_header, expected.host_header) << expected.text;
        EXPECT_EQ(address.target, expected.target) << expected.text;
    }
}

TEST(WsAddress, RejectsUnusableAddressesWithTheirTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://clinic.example/x", "URL error: URL scheme not supported"},
        {"ws:/no/authority", "URL error: No host name in the URL"},
        {"mailto:someone", "URL error: No host name in the URL"},
        {"ws://user@:80/x", "URL error: URL contains empty host name"},
        {"ws:///x", "URL error: URL contains empty host name"},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = parse_ws_address(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error_text(), error) << text;
    }
    // Each of these must fail: a space, a CR LF, a port over 65535, an unclosed bracket, a bad
    // percent escape and a relative address.
    for (const char* text : {"no scheme", "ws://host/a b", "ws://host/\r\nX: y", "ws://host:99999/",
                             "ws://[::1/", "ws://host/%zz", "/relative"}) {
        const auto parsed = parse_ws_address(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_TRUE(parsed.error_text().starts_with("HTTP format error: ")) << parsed.error_text();
    }
}

// Only the value of a parameter named exactly access_token is masked, even inside a longer
// message. The other parameters and the fragment stay as they are.
TEST(WsAddress, RedactsTheLoginToken) {
    using recording::websocket::redact_access_token;
    EXPECT_EQ(redact_access_token("URL error: Unable to connect to ws://h/p?access_token=abc%2B1"),
              "URL error: Unable to connect to ws://h/p?access_token=***");
    EXPECT_EQ(redact_access_token("ws://h/p?x=1&access_token=abc&y=2#f"),
              "ws://h/p?x=1&access_token=***&y=2#f");
    EXPECT_EQ(redact_access_token("ws://h/p?my_access_token=keep"),
              "ws://h/p?my_access_token=keep");
    EXPECT_EQ(redact_access_token("no address here"), "no address here");
}

}  // namespace
