#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "config/page_files.hpp"
#include "config/page_serving.hpp"

namespace shell::gtk {

// The packaged page is served under this scheme and host.
inline constexpr const char* page_scheme = "app";
inline constexpr std::string_view page_origin = "app://localhost";

// The address of a packaged page file, e.g. "index.html" -> "app://localhost/index.html".
std::string page_url(std::string_view file);

// True when `uri` is an address of the packaged page.
bool is_page_url(std::string_view uri);

// Serves the page files on `context` under the page scheme, as a secure origin.
// `files` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const config::PageFiles& files);

}  // namespace shell::gtk
