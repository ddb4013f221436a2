#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace recording::transport {

enum class ProxyKind { Direct, Http, Socks5 };

struct ProxyCredentials {
    std::string username;
    std::string password;
};

// One proxy as the desktop's settings name it.
struct ProxyAddress {
    ProxyKind kind = ProxyKind::Direct;
    std::string host;  // No brackets around an IPv6 literal.
    std::uint16_t port = 0;
    std::optional<ProxyCredentials> credentials;
    // "scheme://host:port" for texts: the credentials never appear in it.
    std::string shown;
};

// Parses one answer of the desktop's proxy settings: "direct://", "http://[user:password@]host
// [:port]", "socks://..." or "socks5://...". Other kinds (an "https" proxy, SOCKS4) cannot
// be used and give an error, as does text that is no such address.
support::Result<ProxyAddress> parse_proxy_address(std::string_view text);

// The usable proxies of the settings' answer, in its order (best first), for the connect to
// try in turn; an empty answer means direct. When none can be used the error names the first.
support::Result<std::vector<ProxyAddress>> usable_proxies(const std::vector<std::string>& answers);

}  // namespace recording::transport
