/*
 * Turns a TCP stream already connected to an HTTP proxy into a tunnel to the service by sending a
 * CONNECT request and checking the proxy's answer. open_http_tunnel writes the text built by
 * http_tunnel_request, then reads only the answer's header with Beast's parser. Both steps share
 * one deadline through run_stream_step. A closed connection and a non-2xx status become refusals
 * built by proxy_refused_text, malformed or oversized answers go through odd_answer, and any other
 * error goes to describe_transport_failure.
 */
#include "recording/transport/http_tunnel.hpp"

#include <openssl/evp.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "recording/transport/limits.hpp"
#include "recording/transport/transport_errors.hpp"

namespace recording::transport {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string base64(std::string_view data) {
    // Base64 of n bytes takes 4 * ceil(n / 3) characters, plus one for the NUL that
    // EVP_EncodeBlock appends; for 5 bytes that is 8 + 1.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    // The returned count excludes the NUL, so this drops it.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string status_text(unsigned status) {
    const http::status known = http::int_to_status(status);
    // A status Beast does not know, such as 599, is shown as the bare number.
    if (known == http::status::unknown) return std::to_string(status);
    return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

support::Error odd_answer(std::string_view detail) {
    return support::make_error("代理服务器应答异常: " + std::string(detail));
}

}  // namespace

std::string proxy_refused_text(std::string_view answer) {
    return "代理服务器拒绝连接: " + std::string(answer);
}

std::string http_tunnel_request(const std::string& host, std::uint16_t port,
                                const std::optional<ProxyCredentials>& credentials) {
    // A colon in the host marks an IPv6 literal, which the authority form needs in brackets: "::1"
    // with port 443 gives "[::1]:443".
    const bool bracketed = host.find(':') != std::string::npos;
    const std::string authority =
        (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // Basic authentication sends "username:password" base64-encoded.
    if (credentials)
        request += "Proxy-Authorization: Basic " +
                   base64(credentials->username + ":" + credentials->password) + "\r\n";
    // The empty line ends the request header.
    return request + "\r\n";
}

support::Status open_http_tunnel(net::io_context& io, TcpStream& stream, const std::string& host,
                                 std::uint16_t port,
                                 const std::optional<ProxyCredentials>& credentials,
                                 SteadyClock::time_point deadline) {
    const std::string request = http_tunnel_request(host, port, credentials);
    auto error = run_stream_step(io, stream, deadline, [&](auto handler) {
        net::async_write(stream, net::buffer(request), handler);
    });
    if (error) return support::make_error(describe_transport_failure(error));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // The header is capped so that a proxy cannot make the client buffer an endless answer.
    parser.header_limit(max_handshake_answer_bytes);
    error = run_stream_step(io, stream, deadline, [&](auto handler) {
        http::async_read_header(stream, buffer, parser, handler);
    });
    // The proxy closing before a complete header arrives is reported as a refusal, not as a
    // transport fault.
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == net::error::eof || error == net::error::connection_reset)
        return support::make_error(proxy_refused_text("连接在应答前被关闭"));
    if (error == http::error::header_limit)
        return odd_answer("应答超过 " + std::to_string(max_handshake_answer_bytes) + " 字节");
    // Any other error in Beast's HTTP category, matched through the category of bad_version, means
    // the answer is not valid HTTP.
    if (error && error.category() == http::make_error_code(http::error::bad_version).category())
        return odd_answer(error.message());
    if (error) return support::make_error(describe_transport_failure(error));

    const unsigned status = parser.get().result_int();
    // Only a 2xx status opens the tunnel; 407, for example, gives "407 Proxy Authentication
    // Required" in the refusal.
    if (status < 200 || status > 299)
        return support::make_error(proxy_refused_text(status_text(status)));
    // The service speaks only after the client, so nothing may follow the proxy's answer yet.
    if (buffer.size() != 0) return odd_answer("隧道建立前收到了多余的数据");
    return {};
}

}  // namespace recording::transport
