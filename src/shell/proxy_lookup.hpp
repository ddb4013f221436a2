#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace shell {

// The proxies the desktop's settings name for an address, the source the web view takes its
// own from. Thread-safe: the recording thread asks while the event loop runs.
class ProxyLookup {
public:
    virtual ~ProxyLookup() = default;

    // The proxies to try for `url` ("ws", "wss", "http" or "https"), best first, as
    // addresses: "direct://", "http://[user:password@]host:port", "socks5://host:port" and
    // so on. The desktop's ignore list is already applied.
    virtual support::Result<std::vector<std::string>> proxies_for(std::string_view url) const = 0;
};

// The desktop's own settings, or the environment's http_proxy, https_proxy and no_proxy
// where the desktop sets none.
std::unique_ptr<ProxyLookup> make_desktop_proxy_lookup();

}  // namespace shell
