/*
 * Builds and runs the client side of the WebSocket opening handshake over an already connected
 * stream. make_websocket_key and make_upgrade_request produce the request. opening_handshake
 * writes it and reads only the answer's header under one deadline. It then passes the header to
 * check_answer, which turns it into a redirect, an error or an opened connection.
 * websocket_accept_for is also used by the handover stream, which must compute the same accept
 * value for Beast's own request.
 */
#include "recording/websocket/opening_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <stdexcept>

#include "recording/transport/limits.hpp"
#include "recording/transport/transport_errors.hpp"
#include "recording/websocket/client_errors.hpp"

namespace recording::websocket {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The buffer holds 4 characters per started group of 3 input bytes, plus the terminating NUL that
// EVP_EncodeBlock writes; the result is then cut to the returned length. Example: 16 bytes need 24
// characters and a 20-byte digest needs 28.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                        static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Converts Beast's string view to the standard one for the comparisons below.
std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

bool same_letter_ignoring_case(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      same_letter_ignoring_case);
}

// Walks a comma-separated header value, trims spaces and tabs around each item and compares each
// one without regard to case. Example: "keep-alive, Upgrade" contains "upgrade"; an empty list
// contains nothing.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equals_ignoring_case(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Example: 302 gives "302 Found"; a code Beast does not list gives only its number.
std::string status_text(unsigned status) {
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return std::to_string(status);
    return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

support::Error timed_out() {
    return support::make_error(describe_connection_failure(transport::TransportError::timed_out));
}

// The checks run from specific to general: deadline, oversized header, early close, any other HTTP
// parse error, then the generic connection description.
support::Error read_failure(const beast::error_code& error) {
    if (error == beast::error::timeout) return timed_out();
    if (error == http::error::header_limit) return support::make_error("Attack attempt detected");
    if (error == http::error::end_of_stream || error == net::error::eof)
        return support::make_error(
            "WebSocket protocol error: Connection closed before the handshake was answered");
    // Comparing categories matches every error in Beast's HTTP category, not only bad_version.
    if (error.category() == http::make_error_code(http::error::bad_version).category())
        return support::make_error("HTTP format error: " + error.message());
    return support::make_error(describe_connection_failure(error));
}

// What the service's answer means: a redirect to follow, a refusal, or the switch.
HandshakeOutcome check_answer(const http::response<http::empty_body>& answer,
                              const std::string& key) {
    const unsigned status = answer.result_int();
    // A 3xx status is a redirect only when it has a Location header; without one it falls through
    // and fails as an HTTP error below.
    if (status >= 300 && status <= 399) {
        const auto location = answer.find(http::field::location);
        if (location != answer.end())
            return Redirect{std::string(location->value()), status_text(status)};
    }
    if (status != 101) return support::make_error("HTTP error: " + status_text(status));
    if (!equals_ignoring_case(view(answer[http::field::upgrade]), "websocket"))
        return support::make_error(
            "WebSocket protocol error: No \"Upgrade: websocket\" in the service's answer");
    if (!has_token(view(answer[http::field::connection]), "upgrade"))
        return support::make_error(
            "WebSocket protocol error: No \"Connection: upgrade\" in the service's answer");
    // The accept value must match exactly, case included, unlike the Upgrade and Connection
    // values.
    if (view(answer[http::field::sec_websocket_accept]) != websocket_accept_for(key))
        return support::make_error(
            "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header");
    // The request offers neither a subprotocol nor an extension, so any answer that names one is
    // refused.
    if (answer.find(http::field::sec_websocket_protocol) != answer.end())
        return support::make_error(
            "WebSocket protocol error: The service chose a subprotocol although none was "
            "offered");
    if (answer.find(http::field::sec_websocket_extensions) != answer.end())
        return support::make_error(
            "WebSocket protocol error: The service chose an extension although none was "
            "offered");
    return Opened{};
}

}  // namespace

// 16 random bytes encode to a 24-character key; if the random source fails, the function throws.
std::string make_websocket_key() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the WebSocket key");
    return base64(bytes.data(), bytes.size());
}

UpgradeRequest make_upgrade_request(const WsAddress& address, const std::string& key) {
    UpgradeRequest request;
    request.method(http::verb::get);
    request.target(address.target);
    request.version(11);
    request.insert(http::field::host, address.host_header);
    request.insert(http::field::connection, "Upgrade");
    request.insert(http::field::upgrade, "websocket");
    request.insert(http::field::sec_websocket_version, "13");
    request.insert(http::field::sec_websocket_key, key);
    return request;
}

template <class Stream>
HandshakeOutcome opening_handshake(net::io_context& io, Stream& transport,
                                   const UpgradeRequest& request, const std::string& key,
                                   std::chrono::milliseconds limit) {
    // One limit for the request and the answer together.
    transport::tcp_of(transport).expires_after(limit);
    bool written = false;
    beast::error_code error;
    http::async_write(transport, request, [&](beast::error_code ec, std::size_t) {
        written = true;
        error = ec;
    });
    transport::run_until_done(io, [&] { return written; });
    // If the write handler has not run by the time run_until_done returns, the attempt is reported
    // as timed out.
    if (!written || error == beast::error::timeout) return timed_out();
    if (error) return support::make_error(describe_connection_failure(error));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // The header size cap makes an oversized answer fail with header_limit, which read_failure
    // reports on its own.
    parser.header_limit(transport::max_handshake_answer_bytes);
    bool answered = false;
    http::async_read_header(transport, buffer, parser, [&](beast::error_code ec, std::size_t) {
        answered = true;
        error = ec;
    });
    transport::run_until_done(io, [&] { return answered; });
    // The deadline is cleared so it does not go on to cut the connection after the handshake.
    transport::tcp_of(transport).expires_never();
    if (!answered) return timed_out();
    if (error) return read_failure(error);

    HandshakeOutcome outcome = check_answer(parser.get(), key);
    // async_read_header can read past the header. Bytes left in the buffer belong to the first
    // frames and are passed on only when the connection opened.
    if (auto* opened = std::get_if<Opened>(&outcome))
        opened->leftover_frames = beast::buffers_to_string(buffer.data());
    return outcome;
}

// Explicit instantiations for the two stream types that the header declares extern.
template HandshakeOutcome opening_handshake<transport::TcpStream>(net::io_context&,
                                                                  transport::TcpStream&,
                                                                  const UpgradeRequest&,
                                                                  const std::string&,
                                                                  std::chrono::milliseconds);
template HandshakeOutcome opening_handshake<transport::TlsStream>(net::io_context&,
                                                                  transport::TlsStream&,
                                                                  const UpgradeRequest&,
                                                                  const std::string&,
                                                                  std::chrono::milliseconds);

// Appends the protocol's fixed GUID to the key, hashes the result with SHA-1 and base64-encodes
// the 20-byte digest into a 28-character value.
std::string websocket_accept_for(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += guid;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return base64(digest.data(), digest.size());
}

}  // namespace recording::websocket
