#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/page_files.hpp"
#include "config/page_permissions.hpp"
#include "config/semantic_version.hpp"
#include "config/window_config.hpp"
#include "config/window_icon.hpp"
#include "support/result.hpp"

namespace config {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

// No content-security policy is set, for the packaged page or a development build.
struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    bool freeze_prototype = false;
    std::map<std::string, std::string> headers;
};

// Settings of the build only; nothing reads them while the program runs.
struct BuildSettings {
    std::string dev_url;
    std::string frontend_dist;
};

// Settings of the packages built from the program. Only the web-view runtime folder is a
// run-time setting; it is absent, so the shell uses the system's web view.
struct BundleSettings {
    bool active = true;
    std::string targets;
    std::vector<std::string> icons;
    std::string macos_minimum_system_version;
    std::string ios_minimum_system_version;
    std::optional<std::string> webview_runtime_folder;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The application configuration built into the program. Read-only once built.
struct PackagedConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    SecuritySettings security;
    BuildSettings build;
    BundleSettings bundle;
    PackageInfo package;
    std::optional<RgbaImage> default_window_icon;
    PageFiles page_files;
    PagePermissions permissions;
};

// Reads the packaged data file (everything but the icon and the page files).
support::Result<PackagedConfig> read_packaged_config(std::string_view json_text);

// The data file compiled into the program.
std::string_view packaged_config_text();

// Builds the configuration from the built-in data file and icon images, taking over the page
// files. Reads nothing from outside the program. A data file that cannot be read is a broken
// build and ends the process. Called once, on the start-up thread.
PackagedConfig build_packaged_config(PageFiles page_files);

// The window with this label, or null.
const WindowConfig* find_window(const PackagedConfig& config, std::string_view label);

}  // namespace config
