// The CONNECT and SOCKS5 exchanges against scripted proxies on loopback: what the client sends,
// how it takes the proxy's answer, and that the tunnel afterwards carries the service's bytes
// from the first one on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "recording/transport/http_tunnel.hpp"
#include "recording/transport/socks5_tunnel.hpp"
#include "scripted_server.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using recording::transport::ProxyCredentials;
using recording::transport::SteadyClock;
using session_test::Peer;
using session_test::ScriptedServer;

constexpr const char* timed_out = "IO error: Connection timed out (os error 110)";
constexpr const char* closed_early = "代理服务器拒绝连接: 连接在应答前被关闭";

// A client stream connected to the scripted proxy.
struct Client {
    explicit Client(std::uint16_t port) {
        stream.socket().connect({net::ip::make_address("127.0.0.1"), port});
    }
    net::io_context io;
    recording::transport::TcpStream stream{io};
};

// What a tunnel must do once open: bytes pass both ways, none lost or left over.
void tunnel_carries_bytes(Client& client) {
    net::write(client.stream.socket(), net::buffer(std::string("hello")));
    std::string answer(5, '\0');
    net::read(client.stream.socket(), net::buffer(answer));
    EXPECT_EQ(answer, "world");
}

void echo_through_tunnel(Peer& peer) {
    EXPECT_EQ(peer.read_bytes(5), "hello");
    peer.write_raw("world");
}

recording::transport::SteadyClock::time_point soon(std::chrono::milliseconds limit = 5s) {
    return SteadyClock::now() + limit;
}

struct ConnectForm {
    std::string host;
    std::uint16_t port;
    std::optional<ProxyCredentials> credentials;
    std::string request;
};

TEST(HttpTunnel, SendsConnectAndCarriesTheServicesBytes) {
    const std::vector<ConnectForm> cases = {
        {"clinic.example", 443, std::nullopt,
         "CONNECT clinic.example:443 HTTP/1.1\r\nHost: clinic.example:443\r\n\r\n"},
        // Basic credentials: "user:p@ss:word" in base64.
        {"127.0.0.1", 18080, ProxyCredentials{"user", "p@ss:word"},
         "CONNECT 127.0.0.1:18080 HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n"
         "Proxy-Authorization: Basic dXNlcjpwQHNzOndvcmQ=\r\n\r\n"},
        {"::1", 8443, std::nullopt, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
    };
    for (const auto& form : cases) {
        std::string seen;
        ScriptedServer proxy([&](Peer& peer, int) {
            seen = peer.read_request();
            peer.write_raw("HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
            echo_through_tunnel(peer);
        });
        Client client(proxy.port());
        const auto status = recording::transport::open_http_tunnel(
            client.io, client.stream, form.host, form.port, form.credentials, soon());
        ASSERT_TRUE(status.ok()) << status.error_text();
        tunnel_carries_bytes(client);
        EXPECT_EQ(seen, form.request);
    }
}

struct Refusal {
    std::string answer;  // Written after the request; the connection is then closed.
    std::string text;    // The whole error text, or its start when it ends in "...".
};

TEST(HttpTunnel, RefusalsAndOddAnswersNameTheProxysAnswer) {
    const std::vector<Refusal> cases = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"proxy\"\r\nContent-Length: 5\r\n\r\nnope!",
         "代理服务器拒绝连接: 407 Proxy Authentication Required"},
        {"HTTP/1.1 403 Filtered\r\nContent-Length: 0\r\n\r\n", "代理服务器拒绝连接: 403 Forbidden"},
        {"HTTP/1.0 502 Bad Gateway\r\n\r\n", "代理服务器拒绝连接: 502 Bad Gateway"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "代理服务器拒绝连接: 101 Switching Protocols"},
        {"", closed_early},
        {"HTTP/1.1 200 Connection estab", closed_early},
        {"HTTP/1.1 200 OK\r\nX-Padding: " + std::string(70'000, 'a') + "\r\n\r\n",
         "代理服务器应答异常: 应答超过 65536 字节"},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "代理服务器应答异常: ..."},
        // The service never speaks first, so bytes after the answer are the proxy's own.
        {"HTTP/1.1 200 OK\r\n\r\nsurprise", "代理服务器应答异常: 隧道建立前收到了多余的数据"},
    };
    for (const auto& refusal : cases) {
        ScriptedServer proxy([&](Peer& peer, int) {
            peer.read_request();
            peer.write_raw(refusal.answer);
            peer.close();
        });
        Client client(proxy.port());
        const auto status = recording::transport::open_http_tunnel(
            client.io, client.stream, "clinic.example", 443, std::nullopt, soon());
        ASSERT_FALSE(status.ok()) << refusal.answer.substr(0, 40);
        if (refusal.text.ends_with("..."))
            EXPECT_TRUE(
                status.error_text().starts_with(refusal.text.substr(0, refusal.text.size() - 3)))
                << status.error_text();
        else
            EXPECT_EQ(status.error_text(), refusal.text) << refusal.answer.substr(0, 40);
    }
}

TEST(HttpTunnel, AProxyThatNeverAnswersRunsOutOfTime) {
    session_test::Signal done;
    ScriptedServer proxy([&](Peer& peer, int) {
        peer.read_request();
        done.wait();
    });
    Client client(proxy.port());
    const auto started = SteadyClock::now();
    const auto status = recording::transport::open_http_tunnel(
        client.io, client.stream, "clinic.example", 443, std::nullopt, soon(300ms));
    done.notify();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error_text(), timed_out);
    EXPECT_LT(SteadyClock::now() - started, 5s);
}

std::string bytes(std::initializer_list<int> values) {
    std::string result;
    for (const int value : values) result += static_cast<char>(value);
    return result;
}

struct SocksForm {
    std::string host;
    std::optional<ProxyCredentials> credentials;
    std::string greeting;
    int chosen_method;           // The proxy's choice among those offered.
    std::string authentication;  // Empty when the proxy chose no authentication.
    std::string request;
    std::string reply;  // Its bound address is read to reach the tunnel's first byte.
};

TEST(Socks5Tunnel, ConnectsByNameOrAddressWithOrWithoutAPassword) {
    const std::vector<SocksForm> cases = {
        {"clinic.example", std::nullopt, bytes({5, 1, 0}), 0, "",
         bytes({5, 1, 0, 3, 14}) + "clinic.example" + bytes({0x01, 0xbb}),
         bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39})},
        // With credentials both methods are offered (RFC 1928): no authentication first.
        {"127.0.0.1", ProxyCredentials{"user", "secret"}, bytes({5, 2, 0, 2}), 2,
         bytes({1, 4}) + "user" + bytes({6}) + "secret",
         bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb}),
         bytes({5, 0, 0, 3, 5}) + "proxy" + bytes({0x30, 0x39})},
        // A proxy that needs no password takes the connection without one.
        {"clinic.example", ProxyCredentials{"user", "secret"}, bytes({5, 2, 0, 2}), 0, "",
         bytes({5, 1, 0, 3, 14}) + "clinic.example" + bytes({0x01, 0xbb}),
         bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39})},
        {"::1", std::nullopt, bytes({5, 1, 0}), 0, "",
         bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}),
         bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x30, 0x39})},
    };
    for (const auto& form : cases) {
        std::string greeting, authentication, request;
        ScriptedServer proxy([&](Peer& peer, int) {
            greeting = peer.read_bytes(form.greeting.size());
            peer.write_raw(bytes({5, form.chosen_method}));
            if (form.chosen_method == 2) {
                authentication = peer.read_bytes(form.authentication.size());
                peer.write_raw(bytes({1, 0}));
            }
            request = peer.read_bytes(form.request.size());
            peer.write_raw(form.reply);
            echo_through_tunnel(peer);
        });
        Client client(proxy.port());
        const auto status = recording::transport::open_socks5_tunnel(
            client.io, client.stream, form.host, 443, form.credentials, soon());
        ASSERT_TRUE(status.ok()) << form.host << ": " << status.error_text();
        tunnel_carries_bytes(client);
        EXPECT_EQ(greeting, form.greeting) << form.host;
        EXPECT_EQ(authentication, form.authentication) << form.host;
        EXPECT_EQ(request, form.request) << form.host;
    }
}

struct SocksRefusal {
    std::string name;
    std::optional<ProxyCredentials> credentials;
    std::string method_answer;
    std::string authentication_answer;  // Only with credentials.
    std::string reply;                  // Empty: the proxy closes instead.
    std::string text;
};

TEST(Socks5Tunnel, RefusalsNameTheProxysAnswer) {
    const ProxyCredentials credentials{"user", "wrong"};
    const std::vector<SocksRefusal> cases = {
        {"no acceptable method", std::nullopt, bytes({5, 0xff}), "", "",
         "代理服务器拒绝连接: SOCKS5 不接受所提供的认证方式"},
        {"password refused", credentials, bytes({5, 2}), bytes({1, 1}), "",
         "代理服务器拒绝连接: SOCKS5 用户名或密码不被接受"},
        {"connection refused", std::nullopt, bytes({5, 0}), "", bytes({5, 5, 0, 1}),
         "代理服务器拒绝连接: SOCKS5 5 Connection refused"},
        {"not allowed", std::nullopt, bytes({5, 0}), "", bytes({5, 2, 0, 1}),
         "代理服务器拒绝连接: SOCKS5 2 connection not allowed by ruleset"},
        {"closed before the reply", std::nullopt, bytes({5, 0}), "", "", closed_early},
        {"not SOCKS5", std::nullopt, bytes({4, 0}), "", "", "代理服务器应答异常: 不是 SOCKS5 应答"},
        {"a method not offered", std::nullopt, bytes({5, 2}), "", "",
         "代理服务器应答异常: SOCKS5 选择了未提供的认证方式"},
        {"another method not offered", credentials, bytes({5, 1}), "", "",
         "代理服务器应答异常: SOCKS5 选择了未提供的认证方式"},
    };
    for (const auto& refusal : cases) {
        ScriptedServer proxy([&](Peer& peer, int) {
            peer.read_bytes(refusal.credentials ? 4 : 3);
            peer.write_raw(refusal.method_answer);
            if (refusal.credentials && refusal.method_answer == bytes({5, 2})) {
                peer.read_bytes(3 + refusal.credentials->username.size() +
                                refusal.credentials->password.size());
                peer.write_raw(refusal.authentication_answer);
            } else if (refusal.method_answer == bytes({5, 0})) {
                peer.read_bytes(5 + 14 + 2);
                peer.write_raw(refusal.reply);
            }
            peer.close();
        });
        Client client(proxy.port());
        const auto status = recording::transport::open_socks5_tunnel(
            client.io, client.stream, "clinic.example", 443, refusal.credentials, soon());
        ASSERT_FALSE(status.ok()) << refusal.name;
        EXPECT_EQ(status.error_text(), refusal.text) << refusal.name;
    }
}

TEST(Socks5Tunnel, AProxyThatNeverAnswersRunsOutOfTime) {
    session_test::Signal done;
    ScriptedServer proxy([&](Peer& peer, int) {
        peer.read_bytes(3);
        done.wait();
    });
    Client client(proxy.port());
    const auto status = recording::transport::open_socks5_tunnel(
        client.io, client.stream, "clinic.example", 443, std::nullopt, soon(300ms));
    done.notify();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error_text(), timed_out);
}

}  // namespace
