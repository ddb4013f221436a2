/*
 * Tests how page calls and URL opening are checked against page permissions. packaged_permissions
 * reads the program's packaged config once and keeps its permissions for every test.
 * admit_page_call is driven with a command, a window label, a webview label and a call origin, and
 * any refusal must carry the fixed ACL error text. label_pattern_matches is tested on its own as a
 * whole-label, case-sensitive glob. check_open_url is tested against the opener scope. The tests
 * that build their own PagePermissions show that denied entries override allowed ones, that
 * webview patterns work, and what the checks_own_commands flag does.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/packaged_config.hpp"
#include "config/page_permissions.hpp"

namespace {

using config::CallOrigin;

// A function-local static, so the config is parsed on first use only and shared afterwards. Tests
// that need changes work on a copy, as in DenyWinsAndNoScopeAllowsNothing.
const config::PagePermissions& packaged_permissions() {
    static const config::PagePermissions permissions =
        config::read_packaged_config(config::packaged_config_text()).value().permissions;
    return permissions;
}

// A command, the window label it comes from, its origin, and whether the test expects it to be
// admitted.
struct AdmissionCase {
    std::string_view command;
    std::string_view window_label;
    CallOrigin origin;
    bool admitted;
};

// "plugin:" commands pass only from the window labelled exactly "main", only from a Local origin,
// and only when the name matches in full and in case. Commands without that prefix are the
// program's own. Under the packaged config they pass from any Local window, even
// "no_such_command", and fail from Remote.
TEST(Admission, PackagedPermissions) {
    const AdmissionCase cases[] = {
        {"plugin:window|start_dragging", "main", CallOrigin::Local, true},
        {"plugin:window|set_size", "main", CallOrigin::Local, true},
        {"plugin:window|set_focus", "main", CallOrigin::Local, true},
        {"plugin:opener|open_url", "main", CallOrigin::Local, true},
        {"plugin:app|shell_version", "main", CallOrigin::Local, true},
        // Only the window labelled exactly "main".
        {"plugin:window|start_dragging", "Main", CallOrigin::Local, false},
        {"plugin:window|start_dragging", "main ", CallOrigin::Local, false},
        {"plugin:window|start_dragging", "other", CallOrigin::Local, false},
        {"plugin:window|start_dragging", "", CallOrigin::Local, false},
        // Only the packaged page.
        {"plugin:window|start_dragging", "main", CallOrigin::Remote, false},
        // Operations outside the list, and near misses of listed ones.
        {"plugin:window|set_position", "main", CallOrigin::Local, false},
        {"plugin:opener|open_path", "main", CallOrigin::Local, false},
        {"plugin:window|start_dragging|x", "main", CallOrigin::Local, false},
        {"plugin:window|Start_dragging", "main", CallOrigin::Local, false},
        {"plugin:window", "main", CallOrigin::Local, false},
        // The program's own commands pass from the packaged page, whatever the window.
        {"resize_window", "main", CallOrigin::Local, true},
        {"start_recording", "main", CallOrigin::Local, true},
        {"stop_recording", "other", CallOrigin::Local, true},
        {"recording_status", "main", CallOrigin::Local, true},
        {"no_such_command", "main", CallOrigin::Local, true},
        {"resize_window", "main", CallOrigin::Remote, false},
        {"stop_recording", "main", CallOrigin::Remote, false},
        {"recording_status", "main", CallOrigin::Remote, false},
    };
    for (const AdmissionCase& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.command) + " from \"" +
                     std::string(test_case.window_label) + "\"");
        // The window label is passed as both the window and the webview, so these cases vary only
        // the window. The next test pulls the two apart.
        support::Status status = config::admit_page_call(packaged_permissions(), test_case.command,
                                                         test_case.window_label,
                                                         test_case.window_label, test_case.origin);
        EXPECT_EQ(status.ok(), test_case.admitted);
        if (!test_case.admitted) {
            // Every refusal carries the same text, naming the refused command.
            EXPECT_EQ(status.error_text(),
                      "Command " + std::string(test_case.command) + " not allowed by ACL");
        }
    }
}

// Only the window label decides. Webview "main" inside window "other" is refused, and webview
// "anything" inside window "main" is admitted.
TEST(Admission, LooksAtTheCallingWindowNotTheWebview) {
    // No entry names a webview, so a webview labelled "main" in another window gains nothing.
    EXPECT_FALSE(config::admit_page_call(packaged_permissions(), "plugin:window|start_dragging",
                                         "other", "main", CallOrigin::Local)
                     .ok());
    EXPECT_TRUE(config::admit_page_call(packaged_permissions(), "plugin:window|start_dragging",
                                        "main", "anything", CallOrigin::Local)
                    .ok());
}

// start_dragging is both allowed and denied for the same entry, and the call is refused, so a
// denial wins. close names no window, only the webview pattern "view-*", so it admits webview
// "view-1" and refuses webview "main". resize_window's Remote entry admits a Remote call.
TEST(Admission, DeniedEntriesWebviewPatternsAndCheckedOwnCommands) {
    config::PagePermissions permissions;
    // Built from an origin, a list of window labels and a list of webview patterns, in that order.
    config::PermissionEntry local_main{config::EntryOrigin::Local, {"main"}, {}};
    permissions.allowed["plugin:window|start_dragging"] = {local_main};
    permissions.allowed["plugin:window|close"] = {
        config::PermissionEntry{config::EntryOrigin::Local, {}, {"view-*"}}};
    permissions.allowed["resize_window"] = {
        config::PermissionEntry{config::EntryOrigin::Remote, {"main"}, {}}};
    permissions.denied["plugin:window|start_dragging"] = {local_main};

    auto admitted = [&](std::string_view command, std::string_view window, std::string_view webview,
                        CallOrigin origin) {
        return config::admit_page_call(permissions, command, window, webview, origin).ok();
    };
    EXPECT_FALSE(admitted("plugin:window|start_dragging", "main", "main", CallOrigin::Local));
    EXPECT_TRUE(admitted("plugin:window|close", "main", "view-1", CallOrigin::Local));
    EXPECT_FALSE(admitted("plugin:window|close", "main", "main", CallOrigin::Local));
    EXPECT_TRUE(admitted("resize_window", "main", "main", CallOrigin::Remote));
    // start_recording has no entry, yet it passes while checks_own_commands is false.
    EXPECT_TRUE(admitted("start_recording", "main", "main", CallOrigin::Local));

    // Once the flag is set, the program's own commands need an entry too. start_recording has
    // none, and resize_window's only entry is Remote, so both Local calls are refused.
    permissions.checks_own_commands = true;
    EXPECT_FALSE(admitted("start_recording", "main", "main", CallOrigin::Local));
    EXPECT_FALSE(admitted("resize_window", "main", "main", CallOrigin::Local));
}

// "*" takes any run of characters, including none, and "?" takes exactly one. The whole label must
// be used up. "*ab" against "aab" only matches if "*" takes the first "a", so the matcher must
// backtrack. "a**b" matches "ab" because both stars may be empty.
TEST(LabelPattern, MatchesTheWholeLabelCaseSensitively) {
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},     {"main", "Main", false},
        {"main", "mai", false},     {"main", "mainx", false},
        {"main", "xmain", false},   {"", "", true},
        {"", "a", false},           {"*", "", true},
        {"*", "any label", true},   {"m*", "main", true},
        {"*n", "main", true},       {"*n", "mainx", false},
        {"m?in", "main", true},     {"m?in", "min", false},
        {"??", "a", false},         {"a*b*c", "axbxc", true},
        {"a*b*c", "axbxcx", false}, {"a**b", "ab", true},
        {"*a*", "bbb", false},      {"*ab", "aab", true},
        {"main-*", "main-2", true},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.pattern) + " ~ " + std::string(test_case.label));
        EXPECT_EQ(config::label_pattern_matches(test_case.pattern, test_case.label),
                  test_case.matches);
    }
}

TEST(OpenerScope, AllowsOnlyThePackagedUrlPatterns) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"mailto:doctor@example.com", true},
        {"tel:+86-10-1234-5678", true},
        {"http://example.com", true},
        {"https://example.com/a/b?c=d#e", true},
        {"https://", true},
        {"ftp://example.com/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"javascript:https://example.com", false},
        {"https:example.com", false},
        {"https:/example.com", false},
        {"HTTPS://example.com", false},
        {"Mailto:doctor@example.com", false},
        {" https://example.com", false},
        {"mailto", false},
        {"", false},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.url));
        support::Status status = config::check_open_url(packaged_permissions(), test_case.url);
        EXPECT_EQ(status.ok(), test_case.allowed);
        if (!test_case.allowed) {
            // Every refused URL gives this message with the URL appended as given.
            EXPECT_EQ(status.error_text(), "Not allowed to open url " + std::string(test_case.url));
        }
    }
}

TEST(OpenerScope, DenyWinsAndNoScopeAllowsNothing) {
    // A copy, so that editing the scope leaves the cached packaged permissions untouched for the
    // other tests.
    config::PagePermissions permissions = packaged_permissions();
    // A deny entry is a set of key and value pairs. Here its url pattern blocks one host while the
    // packaged allows still let others through.
    permissions.plugin_scopes["opener"].deny.push_back({{"url", "https://blocked.example/*"}});
    EXPECT_FALSE(config::check_open_url(permissions, "https://blocked.example/page").ok());
    EXPECT_TRUE(config::check_open_url(permissions, "https://open.example/page").ok());

    // With no plugin scopes at all, no URL is allowed.
    permissions.plugin_scopes.clear();
    EXPECT_EQ(config::check_open_url(permissions, "https://open.example/").error_text(),
              "Not allowed to open url https://open.example/");
}

}  // namespace
