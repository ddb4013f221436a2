/*
 * Decides whether a page may call a shell command or open a URL, from the resolved tables in
 * PagePermissions. admit_page_call lets the program's own commands from the packaged page through
 * unless checks_own_commands is set; otherwise it asks has_permission, which tries denied entries
 * before allowed ones. Window, webview and URL patterns all go through label_pattern_matches, a
 * glob over the whole text. check_open_url reads only the "opener" plug-in scope and also tries
 * its deny list before its allow list.
 */
#include "config/page_permissions.hpp"

#include <algorithm>

namespace config {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

// Origins must agree: a Local entry admits only Local calls, and a Remote entry admits only Remote
// calls.
bool origin_admits(EntryOrigin entry_origin, CallOrigin call_origin) {
    return entry_origin == EntryOrigin::Local ? call_origin == CallOrigin::Local
                                              : call_origin == CallOrigin::Remote;
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return label_pattern_matches(pattern, label);
    });
}

bool has_permission(const PagePermissions& permissions, std::string_view command,
                    std::string_view window_label, std::string_view webview_label,
                    CallOrigin origin) {
    // A denied entry whose origin admits the call refuses it whatever the labels are; an allowed
    // entry needs a matching origin and a webview or window pattern that matches its label.
    auto denied = permissions.denied.find(command);
    if (denied != permissions.denied.end()) {
        for (const PermissionEntry& entry : denied->second) {
            if (origin_admits(entry.origin, origin)) return false;
        }
    }
    auto allowed = permissions.allowed.find(command);
    // A command with no allowed entries is refused.
    if (allowed == permissions.allowed.end()) return false;
    return std::any_of(allowed->second.begin(), allowed->second.end(),
                       [&](const PermissionEntry& entry) {
                           return origin_admits(entry.origin, origin) &&
                                  (any_pattern_matches(entry.webview_patterns, webview_label) ||
                                   any_pattern_matches(entry.window_patterns, window_label));
                       });
}

// Whether a scope value is a map whose "url" pattern matches the URL.
bool url_value_matches(const nlohmann::json& value, std::string_view url) {
    if (!value.is_object()) return false;
    auto pattern = value.find("url");
    if (pattern == value.end() || !pattern->is_string()) return false;
    return label_pattern_matches(pattern->get_ref<const std::string&>(), url);
}

}  // namespace

// Example: pattern "a*c" against "abbc": "a" matches, then "*" is recorded at text position 1. "c"
// fails against each "b", and each failure retries from one character further on. Finally "c"
// meets "c" and both ends are reached.
bool label_pattern_matches(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: the last "*" seen and where it resumed.
    std::size_t pattern_index = 0;
    std::size_t text_index = 0;
    std::size_t star_index = std::string_view::npos;
    std::size_t star_text_index = 0;
    while (text_index < text.size()) {
        if (pattern_index < pattern.size() &&
            (pattern[pattern_index] == '?' || pattern[pattern_index] == text[text_index])) {
            ++pattern_index;
            ++text_index;
        } else if (pattern_index < pattern.size() && pattern[pattern_index] == '*') {
            star_index = pattern_index++;
            star_text_index = text_index;
        } else if (star_index != std::string_view::npos) {
            pattern_index = star_index + 1;
            text_index = ++star_text_index;
        } else {
            return false;
        }
    }
    while (pattern_index < pattern.size() && pattern[pattern_index] == '*') ++pattern_index;
    return pattern_index == pattern.size();
}

support::Status admit_page_call(const PagePermissions& permissions, std::string_view command,
                                std::string_view window_label, std::string_view webview_label,
                                CallOrigin origin) {
    bool is_plugin_operation = command.starts_with(plugin_prefix);
    // A Remote call to one of the program's own commands still needs an allowed entry, as every
    // plug-in operation does.
    if (!is_plugin_operation && origin == CallOrigin::Local && !permissions.checks_own_commands) {
        return support::Status::success();
    }
    if (has_permission(permissions, command, window_label, webview_label, origin)) {
        return support::Status::success();
    }
    return support::make_error("Command " + std::string(command) + " not allowed by ACL");
}

support::Status check_open_url(const PagePermissions& permissions, std::string_view url) {
    auto refusal = [&] {
        return support::make_error("Not allowed to open url " + std::string(url));
    };
    auto scope = permissions.plugin_scopes.find("opener");
    if (scope == permissions.plugin_scopes.end()) return refusal();
    auto matches = [&](const nlohmann::json& value) { return url_value_matches(value, url); };
    const PluginScope& opener = scope->second;
    // A URL matched by both lists is refused because deny is tried first; values that are not maps
    // with a string "url" never match.
    if (std::any_of(opener.deny.begin(), opener.deny.end(), matches)) return refusal();
    if (std::any_of(opener.allow.begin(), opener.allow.end(), matches)) {
        return support::Status::success();
    }
    return refusal();
}

}  // namespace config
