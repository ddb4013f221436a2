#include "recording/transport/proxy_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using recording::transport::ProxyKind;

struct Parsed {
    std::string text;
    ProxyKind kind;
    std::string host;
    std::uint16_t port;
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string shown;
};

TEST(ProxyAddress, ParsesWhatTheDesktopsSettingsAnswer) {
    const std::vector<Parsed> cases = {
        {"direct://", ProxyKind::Direct, "", 0, std::nullopt, ""},
        {"http://127.0.0.1:8888", ProxyKind::Http, "127.0.0.1", 8888, std::nullopt,
         "http://127.0.0.1:8888"},
        {"HTTP://proxy.clinic/", ProxyKind::Http, "proxy.clinic", 80, std::nullopt,
         "http://proxy.clinic:80"},
        // Credentials are percent-decoded and never shown.
        {"http://doctor%40ward:p%3Ass@proxy:3128", ProxyKind::Http, "proxy", 3128,
         std::pair<std::string, std::string>{"doctor@ward", "p:ss"}, "http://proxy:3128"},
        {"http://user@proxy:3128", ProxyKind::Http, "proxy", 3128,
         std::pair<std::string, std::string>{"user", ""}, "http://proxy:3128"},
        // A password whose "/", "?" or "#" was not encoded still ends at the last "@".
        {"http://nurse:1234/ab?c#d@proxy:3128", ProxyKind::Http, "proxy", 3128,
         std::pair<std::string, std::string>{"nurse", "1234/ab?c#d"}, "http://proxy:3128"},
        {"socks5://nurse:a/b@[::1]:1080/", ProxyKind::Socks5, "::1", 1080,
         std::pair<std::string, std::string>{"nurse", "a/b"}, "socks5://[::1]:1080"},
        {"socks://[::1]:1080", ProxyKind::Socks5, "::1", 1080, std::nullopt, "socks://[::1]:1080"},
        {"socks5://gate", ProxyKind::Socks5, "gate", 1080, std::nullopt, "socks5://gate:1080"},
    };
    for (const auto& expected : cases) {
        const auto parsed = recording::transport::parse_proxy_address(expected.text);
        ASSERT_TRUE(parsed.ok()) << expected.text << ": " << parsed.error_text();
        const auto& address = parsed.value();
        EXPECT_EQ(address.kind, expected.kind) << expected.text;
        EXPECT_EQ(address.host, expected.host) << expected.text;
        EXPECT_EQ(address.port, expected.port) << expected.text;
        EXPECT_EQ(address.shown, expected.shown) << expected.text;
        ASSERT_EQ(address.credentials.has_value(), expected.credentials.has_value())
            << expected.text;
        if (expected.credentials) {
            EXPECT_EQ(address.credentials->username, expected.credentials->first);
            EXPECT_EQ(address.credentials->password, expected.credentials->second);
        }
    }
}

TEST(ProxyAddress, UnusableAnswersAreErrorsThatShowNoPassword) {
    for (const char* text :
         {"socks4://proxy:1080", "https://user:hunter2@proxy:443", "http://user:hunter2@:3128",
          "http://user:hunter2@proxy:99999", "http://user:hunter2@proxy:x", "proxy:3128",
          "http://user:hunter2%zz@proxy:3128", "http://[::1:3128",
          "http://user:1234/hunter2@proxy:99999", "http://user:1234/hunter2@:3128"}) {
        const auto parsed = recording::transport::parse_proxy_address(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_TRUE(parsed.error_text().starts_with("代理服务器设置无法使用: "))
            << parsed.error_text();
        EXPECT_EQ(parsed.error_text().find("hunter2"), std::string::npos) << parsed.error_text();
        EXPECT_EQ(parsed.error_text().find("1234"), std::string::npos) << parsed.error_text();
    }
}

TEST(ProxyAddress, EveryUsableAnswerIsKeptInOrder) {
    using Answers = std::vector<std::string>;
    const auto none = recording::transport::usable_proxies(Answers{});
    ASSERT_TRUE(none.ok());
    ASSERT_EQ(none.value().size(), 1u);
    EXPECT_EQ(none.value()[0].kind, ProxyKind::Direct);
    const auto usable = recording::transport::usable_proxies(
        Answers{"socks4://old:1080", "http://proxy:3128", "direct://", "socks5://gate:1080"});
    ASSERT_TRUE(usable.ok()) << usable.error_text();
    std::vector<std::string> shown;
    for (const auto& proxy : usable.value())
        shown.push_back(proxy.kind == ProxyKind::Direct ? "direct" : proxy.shown);
    EXPECT_EQ(shown, (Answers{"http://proxy:3128", "direct", "socks5://gate:1080"}));
    const auto unusable =
        recording::transport::usable_proxies(Answers{"socks4://old:1080", "https://proxy:443"});
    ASSERT_FALSE(unusable.ok());
    EXPECT_EQ(unusable.error_text(), "代理服务器设置无法使用: 不支持 socks4 代理");
}

}  // namespace
