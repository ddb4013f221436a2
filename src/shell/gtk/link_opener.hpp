#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "config/page_permissions.hpp"
#include "support/result.hpp"

namespace shell::gtk {

enum class OpenOutside { No, Yes };

// Opens `url` with the desktop's default handler when the opener's scope allows it.
support::Status open_url_outside(const config::PagePermissions& permissions, std::string_view url);

// Keeps the web view on the packaged page: navigations and new windows to any other address
// are refused, and with OpenOutside::Yes those within the opener's scope open in the
// user's browser instead. `permissions` must outlive the web view.
void guard_navigation(WebKitWebView* web_view, const config::PagePermissions& permissions,
                      OpenOutside open_outside);

}  // namespace shell::gtk
