#pragma once

#include <webkit2/webkit2.h>

#include "config/page_permissions.hpp"
#include "shell/gtk/link_opener.hpp"
#include "shell/gtk/web_view_window.hpp"
#include "shell/invocation.hpp"
#include "shell/managed_state.hpp"

namespace shell::gtk {

// The name of the page's message handler: the page calls
// window.webkit.messageHandlers.recorder.postMessage({command, payload}).
inline constexpr const char* bridge_handler_name = "recorder";

struct BridgeContext {
    WebViewWindow& window;
    const config::PagePermissions& permissions;
    ManagedState& state;
    EventLoop& event_loop;
    const CommandHandler& command_handler;
    OpenOutside link_opener;
};

// Carries the page's calls on `content_manager` to the shell's own operations and to the
// command handler, after the admission check, and their answers back. Also tells the page
// its window label. `context` must outlive the content manager.
void install_command_bridge(WebKitUserContentManager* content_manager, BridgeContext* context);

}  // namespace shell::gtk
