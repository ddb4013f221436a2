/*
 * Negotiates a CONNECT through a SOCKS5 proxy over a stream that is already connected, in up to
 * three round trips: a method offer and the proxy's choice, an optional user name and password
 * exchange, then the connect request and its reply. Every read and write goes through one
 * Exchange, so the whole negotiation shares a single deadline rather than one per step. Each
 * answer is checked byte by byte, and a closed connection, a refusal code or an answer outside the
 * protocol each ends it with its own error text. On success the reply's bound address has been
 * read, so the stream's next byte belongs to the tunnel.
 */
#include "recording/transport/socks5_tunnel.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "recording/transport/http_tunnel.hpp"
#include "recording/transport/transport_errors.hpp"

namespace recording::transport {

namespace {

namespace net = boost::asio;

// Protocol bytes: the version opens every request and answer, the method codes go in the offer,
// and the address types tag the address in the request and in the reply.
constexpr std::uint8_t version = 5;
constexpr std::uint8_t no_authentication = 0;
constexpr std::uint8_t password_authentication = 2;
constexpr std::uint8_t no_acceptable_method = 0xff;
constexpr std::uint8_t connect_command = 1;
constexpr std::uint8_t ipv4_address = 1;
constexpr std::uint8_t domain_name = 3;
constexpr std::uint8_t ipv6_address = 4;

// Text for a nonzero reply code of the connect answer; any code above 8 falls through to
// "unassigned".
const char* reply_text(std::uint8_t reply) {
    switch (reply) {
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "Network unreachable";
        case 4:
            return "Host unreachable";
        case 5:
            return "Connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "Command not supported";
        case 8:
            return "Address type not supported";
        default:
            return "unassigned";
    }
}

support::Error odd_answer(std::string_view detail) {
    return support::make_error("代理服务器应答异常: " + std::string(detail));
}

// Reads and writes of the exchange, each bounded by the one deadline.
class Exchange {
public:
    Exchange(net::io_context& io, TcpStream& stream, SteadyClock::time_point deadline)
        : m_io(io), m_stream(stream), m_deadline(deadline) {}

    // async_write completes only once every byte is written or an error occurs.
    support::Status write(const std::string& bytes) {
        return check(run_stream_step(m_io, m_stream, m_deadline, [&](auto handler) {
            net::async_write(m_stream, net::buffer(bytes), handler);
        }));
    }

    support::Result<std::string> read(std::size_t count) {
        // The buffer is sized up front so async_read must fill exactly count bytes; a short answer
        // ends in an error such as eof, never in a partial string.
        std::string bytes(count, '\0');
        auto status = check(run_stream_step(m_io, m_stream, m_deadline, [&](auto handler) {
            net::async_read(m_stream, net::buffer(bytes), handler);
        }));
        if (!status) return status.error();
        return bytes;
    }

private:
    // An eof or a reset here means the proxy closed the connection before answering, so it is
    // reported as a refusal rather than as a transport fault.
    static support::Status check(const boost::system::error_code& error) {
        if (!error) return {};
        if (error == net::error::eof || error == net::error::connection_reset)
            return support::make_error(proxy_refused_text("连接在应答前被关闭"));
        return support::make_error(describe_transport_failure(error));
    }

    net::io_context& m_io;
    TcpStream& m_stream;
    SteadyClock::time_point m_deadline;
};

// Reads the byte unsigned: as a plain char, which is signed on common platforms, 0xff would be
// negative and would never equal no_acceptable_method.
std::uint8_t byte(const std::string& bytes, std::size_t index) {
    return static_cast<std::uint8_t>(bytes[index]);
}

support::Status authenticate(Exchange& exchange, const ProxyCredentials& credentials) {
    // User name and password subnegotiation: version 1, then each field after its one-byte length,
    // so user "ab" and password "xyz" give 01 02 'a' 'b' 03 'x' 'y' 'z'.
    std::string request{1};
    request += static_cast<char>(credentials.username.size());
    request += credentials.username;
    request += static_cast<char>(credentials.password.size());
    request += credentials.password;
    if (auto status = exchange.write(request); !status) return status;
    auto answer = exchange.read(2);
    if (!answer) return answer.error();
    // The answer is a version byte and a status; any status other than 0 means the credentials
    // were rejected.
    if (byte(answer.value(), 1) != 0)
        return support::make_error(proxy_refused_text("SOCKS5 用户名或密码不被接受"));
    return {};
}

// Builds the CONNECT request: version, command, a reserved zero, the address, then the port.
std::string connect_request(const std::string& host, std::uint16_t port) {
    std::string request{static_cast<char>(version), static_cast<char>(connect_command), 0};
    boost::system::error_code not_literal;
    const auto literal = net::ip::make_address(host, not_literal);
    // make_address fails for anything that is not an address literal, so a name such as
    // "example.com" goes as type 3, length 11 and the name itself, for the proxy to resolve.
    if (not_literal) {
        request += static_cast<char>(domain_name);
        request += static_cast<char>(host.size());
        request += host;
    } else if (literal.is_v4()) {
        request += static_cast<char>(ipv4_address);
        for (const auto part : literal.to_v4().to_bytes()) request += static_cast<char>(part);
    } else {
        request += static_cast<char>(ipv6_address);
        for (const auto part : literal.to_v6().to_bytes()) request += static_cast<char>(part);
    }
    // The port goes high byte first: 443 is 0x01BB, giving 01 then BB.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

}  // namespace

support::Status open_socks5_tunnel(net::io_context& io, TcpStream& stream, const std::string& host,
                                   std::uint16_t port,
                                   const std::optional<ProxyCredentials>& credentials,
                                   SteadyClock::time_point deadline) {
    // The protocol gives each of these one length byte.
    if (host.size() > 255)
        return support::make_error("URL error: 主机名过长，无法经代理服务器连接");
    if (credentials && (credentials->username.size() > 255 || credentials->password.size() > 255))
        return support::make_error("代理服务器设置无法使用: 用户名或密码过长");

    Exchange exchange(io, stream, deadline);
    // With credentials both methods are offered: a proxy that needs none may choose none.
    std::string offer{static_cast<char>(version), 1, static_cast<char>(no_authentication)};
    // With credentials the offer grows from 05 01 00 to 05 02 00 02: the count byte becomes 2 and
    // method 2 is appended.
    if (credentials) {
        offer[1] = 2;
        offer += static_cast<char>(password_authentication);
    }
    if (auto status = exchange.write(offer); !status) return status;
    auto choice = exchange.read(2);
    if (!choice) return choice.error();
    if (byte(choice.value(), 0) != version) return odd_answer("不是 SOCKS5 应答");
    const std::uint8_t method = byte(choice.value(), 1);
    if (method == no_acceptable_method)
        return support::make_error(proxy_refused_text("SOCKS5 不接受所提供的认证方式"));
    // The offered methods start at index 2, so this rejects a choice that was never offered, such
    // as method 2 when the offer was 05 01 00.
    if (offer.find(static_cast<char>(method), 2) == std::string::npos)
        return odd_answer("SOCKS5 选择了未提供的认证方式");
    // Method 2 passes the check above only when credentials were given, so dereferencing them here
    // has a value behind it.
    if (method == password_authentication) {
        if (auto status = authenticate(exchange, *credentials); !status) return status;
    }

    if (auto status = exchange.write(connect_request(host, port)); !status) return status;
    // The reply starts with version, reply code, a reserved byte and the address type; the address
    // and the port follow.
    auto reply = exchange.read(4);
    if (!reply) return reply.error();
    if (byte(reply.value(), 0) != version) return odd_answer("不是 SOCKS5 应答");
    // A code of 5, for example, becomes "SOCKS5 5 Connection refused".
    if (const std::uint8_t code = byte(reply.value(), 1); code != 0)
        return support::make_error(
            proxy_refused_text("SOCKS5 " + std::to_string(code) + " " + reply_text(code)));
    // The address the proxy bound follows; it is read to reach the tunnel's first byte.
    std::size_t address_bytes = 0;
    switch (byte(reply.value(), 3)) {
        case ipv4_address:
            address_bytes = 4;
            break;
        case ipv6_address:
            address_bytes = 16;
            break;
        // A name's length comes first in its own byte, so it is read separately: a length of 11
        // leads to reading 13 more bytes, the name and the port.
        case domain_name: {
            auto length = exchange.read(1);
            if (!length) return length.error();
            address_bytes = byte(length.value(), 0);
            break;
        }
        default:
            return odd_answer("SOCKS5 应答的地址类型未知");
    }
    // The extra 2 bytes are the bound port; the bytes read here are discarded.
    auto bound = exchange.read(address_bytes + 2);
    if (!bound) return bound.error();
    return {};
}

}  // namespace recording::transport
