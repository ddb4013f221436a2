/*
 * Keeps a web view on the packaged page and sends other addresses to the desktop's default
 * handler. on_decide_policy lets through only navigations to the page itself and refuses all other
 * navigations and new windows. With OpenOutside::Yes it hands the refused address to
 * open_url_outside, which checks the opener scope and launches without the rendering variables
 * this process set.
 */
#include "shell/gtk/link_opener.hpp"

#include <string>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/rendering.hpp"

namespace shell::gtk {
namespace {

struct GuardSettings {
    const config::PagePermissions* permissions;
    OpenOutside open_outside;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer user_data) {
    // Response decisions get FALSE, leaving them to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view target = uri ? uri : "";

    // New-window requests are refused even for page addresses; only in-view navigation is used.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_url(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const auto* settings = static_cast<const GuardSettings*>(user_data);
    if (settings->open_outside == OpenOutside::Yes) {
        (void)open_url_outside(*settings->permissions, target);
    }
    return TRUE;
}

}  // namespace

support::Status open_url_outside(const config::PagePermissions& permissions, std::string_view url) {
    // The scope check runs before any launch, so an address outside the opener's scope is never
    // opened.
    if (auto allowed = config::check_open_url(permissions, url); !allowed) return allowed;
    GError* raw_error = nullptr;
    const std::string owned(url);
    // The launched program does not inherit the rendering variables prepare_rendering set here.
    const auto launch_context = launch_context_for_others();
    if (!g_app_info_launch_default_for_uri(owned.c_str(), launch_context.get(), &raw_error)) {
        GErrorPtr error(raw_error);
        return support::make_error(error ? error->message : "failed to open " + owned);
    }
    return {};
}

void guard_navigation(WebKitWebView* web_view, const config::PagePermissions& permissions,
                      OpenOutside open_outside) {
    // Freed by the closure's destroy notify when the handler is disconnected or the view
    // finalized.
    auto* settings = new GuardSettings{&permissions, open_outside};
    g_signal_connect_data(
        web_view, "decide-policy", G_CALLBACK(on_decide_policy), settings,
        [](gpointer data, GClosure*) { delete static_cast<GuardSettings*>(data); },
        GConnectFlags{});
}

}  // namespace shell::gtk
