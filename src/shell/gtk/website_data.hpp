#pragma once

#include <string>

#include "support/result.hpp"

namespace shell::gtk {

struct WebsiteDataDirectories {
    std::string data;
    std::string cache;
};

// The web view's per-user data and cache directories, named after the application
// identifier and readable by the user alone: local storage holds the login token.
support::Result<WebsiteDataDirectories> prepare_website_data_directories(
    const std::string& identifier);

}  // namespace shell::gtk
