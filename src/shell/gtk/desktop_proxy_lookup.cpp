#include <gio/gio.h>

#include <memory>

#include "shell/proxy_lookup.hpp"

namespace shell {

namespace {

struct StrvDeleter {
    void operator()(char** strings) const { g_strfreev(strings); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

// GLib's resolvers know the schemes of the web: asked for "wss" the environment resolver
// answers http_proxy where the web view, asking for "https", takes https_proxy. The WebSocket
// addresses are asked as the http and https addresses they upgrade from, so the session
// takes the same road as the page.
std::string as_web_address(std::string_view url) {
    if (url.starts_with("wss:")) return "https:" + std::string(url.substr(4));
    if (url.starts_with("ws:")) return "http:" + std::string(url.substr(3));
    return std::string(url);
}

class DesktopProxyLookup final : public ProxyLookup {
public:
    // GLib's process-wide resolver, fetched when a session first asks rather than at start-up:
    // the lookup reads the desktop's settings through dconf, which creates its directory under
    // XDG_RUNTIME_DIR, and the tray must still find that directory missing when it starts.
    support::Result<std::vector<std::string>> proxies_for(std::string_view url) const override {
        const std::string address = as_web_address(url);
        GError* raw_error = nullptr;
        const std::unique_ptr<char*, StrvDeleter> answers(g_proxy_resolver_lookup(
            g_proxy_resolver_get_default(), address.c_str(), nullptr, &raw_error));
        const std::unique_ptr<GError, ErrorDeleter> error(raw_error);
        if (error)
            return support::make_error(std::string("代理服务器设置无法读取: ") + error->message);
        std::vector<std::string> proxies;
        for (char** answer = answers.get(); answer && *answer; ++answer)
            proxies.emplace_back(*answer);
        return proxies;
    }
};

}  // namespace

std::unique_ptr<ProxyLookup> make_desktop_proxy_lookup() {
    return std::make_unique<DesktopProxyLookup>();
}

}  // namespace shell
