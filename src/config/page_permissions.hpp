#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace config {

// Which pages an entry admits: the packaged page, or any page from elsewhere.
enum class EntryOrigin { Local, Remote };

// Where a call from a page comes from: Local only when the calling page was loaded from the
// packaged page files.
enum class CallOrigin { Local, Remote };

// One allowance of a command. Label patterns are globs ("*", "?") over the whole label,
// case-sensitive.
struct PermissionEntry {
    EntryOrigin origin = EntryOrigin::Local;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

// Command text ("plugin:window|start_dragging") to its entries.
using CommandPermissions = std::map<std::string, std::vector<PermissionEntry>, std::less<>>;

// A plug-in's scope: values it allows and denies, each a JSON value.
struct PluginScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// The shell operations the page may call, fully resolved. Read-only after start-up.
struct PagePermissions {
    CommandPermissions allowed;
    CommandPermissions denied;
    std::map<std::string, PluginScope, std::less<>> plugin_scopes;
    bool checks_own_commands = false;
};

// Whether a glob pattern ("*" any run, "?" one character) matches the whole text.
bool label_pattern_matches(std::string_view pattern, std::string_view text);

// The admission rule for a call from a page. Plug-in operations ("plugin:" prefix) need a
// matching allowed entry; the program's own commands pass unchecked from the packaged page.
// A refusal reads "Command {command} not allowed by ACL".
support::Status admit_page_call(const PagePermissions& permissions, std::string_view command,
                                std::string_view window_label, std::string_view webview_label,
                                CallOrigin origin);

// The link-opener's scope check: the URL must match an allowed "url" pattern of the "opener"
// scope and no denied one. A refusal reads "Not allowed to open url {url}".
support::Status check_open_url(const PagePermissions& permissions, std::string_view url);

}  // namespace config
