// What the desktop's proxy resolver is asked: the address the session gives, with only its
// scheme turned into the web's, and nothing added. A resolver that records its questions
// stands in for the desktop's, as a resolver module would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/proxy_lookup.hpp"

namespace {

std::vector<std::string>& questions() {
    static std::vector<std::string> asked;
    return asked;
}

struct RecordingResolver {
    GObject parent;
};
struct RecordingResolverClass {
    GObjectClass parent_class;
};

gchar** recording_lookup(GProxyResolver*, const gchar* uri, GCancellable*, GError**) {
    questions().emplace_back(uri);
    gchar* answer[] = {const_cast<gchar*>("http://127.0.0.1:3128"), nullptr};
    return g_strdupv(answer);
}

gboolean recording_is_supported(GProxyResolver*) {
    return TRUE;
}

void recording_resolver_interface_init(GProxyResolverInterface* interface) {
    interface->lookup = recording_lookup;
    interface->is_supported = recording_is_supported;
}

// GLib's type macros cast in C style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE_WITH_CODE(RecordingResolver, recording_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER,
                                              recording_resolver_interface_init))
#pragma GCC diagnostic pop

void recording_resolver_init(RecordingResolver*) {}
void recording_resolver_class_init(RecordingResolverClass*) {}

TEST(DesktopProxyLookup, AsksTheResolverWithTheAddressItIsGiven) {
    // Ahead of every resolver module GLib would load; the default is chosen on first use.
    g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME,
                                   recording_resolver_get_type(), "recording", 10000);
    const auto lookup = shell::make_desktop_proxy_lookup();
    for (const char* question :
         {"ws://clinic.invalid:18080", "wss://clinic.invalid:443", "wss://[::1]:8443"}) {
        const auto proxies = lookup->proxies_for(question);
        ASSERT_TRUE(proxies.ok()) << proxies.error_text();
        EXPECT_EQ(proxies.value(), std::vector<std::string>{"http://127.0.0.1:3128"});
    }
    EXPECT_EQ(questions(),
              (std::vector<std::string>{"http://clinic.invalid:18080", "https://clinic.invalid:443",
                                        "https://[::1]:8443"}));
}

}  // namespace
