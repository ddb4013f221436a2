#include "recording/session/proxy_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using recording::session::ProxyKind;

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
        {"socks://[::1]:1080", ProxyKind::Socks5, "::1", 1080, std::nullopt, "socks://[::1]:1080"},
        {"socks5://gate", ProxyKind::Socks5, "gate", 1080, std::nullopt, "socks5://gate:1080"},
    };
    for (const auto& expected : cases) {
        const auto parsed = recording::session::parse_proxy_address(expected.text);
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
          "http://user:hunter2%zz@proxy:3128", "http://[::1:3128"}) {
        const auto parsed = recording::session::parse_proxy_address(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_TRUE(parsed.error_text().starts_with("代理服务器设置无法使用: "))
            << parsed.error_text();
        EXPECT_EQ(parsed.error_text().find("hunter2"), std::string::npos) << parsed.error_text();
    }
}

TEST(ProxyAddress, TheFirstUsableAnswerIsChosen) {
    using Answers = std::vector<std::string>;
    EXPECT_EQ(recording::session::choose_proxy(Answers{}).value().kind, ProxyKind::Direct);
    const auto second = recording::session::choose_proxy(
        Answers{"socks4://old:1080", "http://proxy:3128", "direct://"});
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_EQ(second.value().shown, "http://proxy:3128");
    const auto none = recording::session::choose_proxy(Answers{"socks4://old:1080"});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error_text(), "代理服务器设置无法使用: 不支持 socks4 代理");
}

}  // namespace
