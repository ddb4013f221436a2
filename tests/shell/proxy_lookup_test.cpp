// The desktop's proxy settings as the session sees them, with the environment's variables
// standing in for a desktop that sets none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/proxy_lookup.hpp"

namespace {

TEST(DesktopProxyLookup, WebSocketAddressesTakeTheProxiesOfTheirWebAddresses) {
    ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
    ::setenv("https_proxy", "http://nurse:secret@127.0.0.1:3129", 1);
    ::setenv("no_proxy", "intranet.clinic", 1);
    ::unsetenv("all_proxy");
    const auto lookup = shell::make_desktop_proxy_lookup();

    struct Case {
        const char* url;
        std::vector<std::string> proxies;
    };
    for (const Case& test_case : {
             Case{"ws://127.0.0.1:18080/emr/realtime/1?access_token=t", {"http://127.0.0.1:3128"}},
             // The page's https requests take https_proxy; so must its wss session.
             Case{"wss://service.clinic/emr/realtime/1", {"http://nurse:secret@127.0.0.1:3129"}},
             Case{"https://service.clinic/api/v1", {"http://nurse:secret@127.0.0.1:3129"}},
             Case{"wss://intranet.clinic/emr/realtime/1", {"direct://"}},
         }) {
        const auto proxies = lookup->proxies_for(test_case.url);
        ASSERT_TRUE(proxies.ok()) << test_case.url << ": " << proxies.error_text();
        EXPECT_EQ(proxies.value(), test_case.proxies) << test_case.url;
    }
}

}  // namespace
