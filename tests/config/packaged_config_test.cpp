/*
 * Checks the configuration built into the program. build_packaged_config must yield the identity,
 * package, window, security, bundle, icon and permission values of the shipped data file.
 * read_packaged_config must reject broken data with a message naming the faulty path, and
 * parse_semantic_version must accept or refuse each version string. Each broken-data case starts
 * from packaged_config_text and changes a single field, so it differs from the shipped file by one
 * edit. Page files are passed in separately, either empty or with one entry, so the page assets
 * can be checked apart from the data.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/packaged_config.hpp"

namespace {

TEST(PackagedConfig, IdentityAndPackageInformation) {
    const config::PackagedConfig config = config::build_packaged_config(config::PageFiles());
    EXPECT_EQ(config.identity.product_name, "澄听接诊录音");
    // size() counts UTF-8 bytes, not characters: six characters of three bytes each make 18.
    EXPECT_EQ(config.identity.product_name.size(), 18u);
    EXPECT_EQ(config.identity.version, "0.1.1");
    EXPECT_EQ(config.identity.identifier, "com.tessam.recorder");
    EXPECT_EQ(config.package.name, config.identity.product_name);
    // A plain "0.1.1" parses to empty pre-release and build parts.
    EXPECT_EQ(config.package.version, (config::SemanticVersion{0, 1, 1, "", ""}));
    EXPECT_EQ(config.package.authors, "tessam");
    EXPECT_EQ(config.package.description, "澄听接诊录音桌面端：置顶小窗控制麦克风/工牌录音");
    // The ASCII slash takes one byte and every other character three, so 23 three-byte characters
    // plus one make 70.
    EXPECT_EQ(config.package.description.size(), 70u);
    EXPECT_EQ(config.package.package_name, "tessam-recorder");
}

TEST(PackagedConfig, MainWindowDefinition) {
    const config::PackagedConfig config = config::build_packaged_config(config::PageFiles());
    ASSERT_EQ(config.windows.size(), 1u);
    // Labels match case-sensitively, so "Main" finds nothing.
    const config::WindowConfig* main = config::find_window(config, "main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(config::find_window(config, "Main"), nullptr);

    EXPECT_TRUE(main->create);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, config.identity.product_name);
    EXPECT_TRUE(main->center);
    // Centred, so no x position is set; y is not checked here.
    EXPECT_FALSE(main->x.has_value());
    EXPECT_EQ(main->width, 360);
    EXPECT_EQ(main->height, 430);
    EXPECT_EQ(main->min_width, 180);
    EXPECT_EQ(main->min_height, 90);
    EXPECT_FALSE(main->max_width.has_value());
    // A minimum size is set even though the window is not resizable.
    EXPECT_FALSE(main->resizable);
    EXPECT_FALSE(main->maximizable);
    EXPECT_TRUE(main->minimizable);
    EXPECT_TRUE(main->closable);
    EXPECT_TRUE(main->focus);
    EXPECT_TRUE(main->transparent);
    EXPECT_FALSE(main->decorations);
    EXPECT_TRUE(main->always_on_top);
    EXPECT_TRUE(main->visible_on_all_workspaces);
    EXPECT_FALSE(main->skip_taskbar);
    EXPECT_TRUE(main->shadow);
    EXPECT_TRUE(main->drag_drop_enabled);
    EXPECT_FALSE(main->devtools.has_value());
    EXPECT_FALSE(main->zoom_hotkeys_enabled);
    EXPECT_TRUE(main->allow_link_preview);
    EXPECT_TRUE(main->general_autofill_enabled);
}

TEST(PackagedConfig, SecurityBundleIconPageFilesAndPermissions) {
    const std::uint8_t stream[] = {0x3b};  // Brotli's empty stream.
    // One page entry, keyed "/index.html", which page_files must report as its single entry.
    const config::AssetEntry entries[] = {{"/index.html", stream}};
    const config::PackagedConfig config =
        config::build_packaged_config(config::PageFiles(config::AssetTable{entries, {}, {}}));

    EXPECT_FALSE(config.security.content_security_policy.has_value());
    EXPECT_FALSE(config.security.dev_content_security_policy.has_value());
    EXPECT_FALSE(config.security.freeze_prototype);
    EXPECT_TRUE(config.security.headers.empty());
    EXPECT_FALSE(config.bundle.webview_runtime_folder.has_value());
    // The bundle lists five icons, while the default window icon is a single 32×32 image.
    EXPECT_EQ(config.bundle.icons.size(), 5u);

    ASSERT_TRUE(config.default_window_icon.has_value());
    EXPECT_EQ(config.default_window_icon->width, 32u);
    EXPECT_EQ(config.default_window_icon->height, 32u);
    EXPECT_EQ(config.page_files.entries().size(), 1u);

    const config::PagePermissions& permissions = config.permissions;
    // Every one of the 97 allowed commands starts with "plugin:" and has exactly one local entry,
    // limited to the window "main" and with no web-view patterns.
    EXPECT_EQ(permissions.allowed.size(), 97u);
    for (const auto& [command, entries_of_command] : permissions.allowed) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(command.starts_with("plugin:"));
        ASSERT_EQ(entries_of_command.size(), 1u);
        EXPECT_EQ(entries_of_command.front().origin, config::EntryOrigin::Local);
        EXPECT_EQ(entries_of_command.front().window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(entries_of_command.front().webview_patterns.empty());
    }
    EXPECT_TRUE(permissions.denied.empty());
    EXPECT_FALSE(permissions.checks_own_commands);
    ASSERT_EQ(permissions.plugin_scopes.size(), 1u);
    // at() throws if "opener" is missing, which fails the test; the size check above guarantees it
    // is the only scope.
    const config::PluginScope& opener = permissions.plugin_scopes.at("opener");
    // Compared as JSON values, so the spacing of the raw text does not matter, but the order of
    // the four URL patterns does.
    EXPECT_EQ(nlohmann::json(opener.allow),
              nlohmann::json::parse(R"([{"url": "mailto:*"}, {"url": "tel:*"},
                                        {"url": "http://*"}, {"url": "https://*"}])"));
    EXPECT_TRUE(opener.deny.empty());
}

// The data file with one change applied, as JSON text.
std::string altered_data(const std::function<void(nlohmann::json&)>& change) {
    // Parses the shipped text, applies the change and dumps the result, so the change is the only
    // difference from the shipped file.
    nlohmann::json data = nlohmann::json::parse(config::packaged_config_text());
    change(data);
    return data.dump();
}

TEST(PackagedConfig, BrokenDataFilesAreReported) {
    struct Case {
        std::string name;
        std::string text;
        std::string error_part;
    };
    // Each error_part is looked for as a substring; the paths take the form
    // config.windows[0].widht, with the key spelt as it was given.
    const Case cases[] = {
        {"not JSON", "{", "not valid JSON"},
        {"misspelt window key",
         altered_data([](nlohmann::json& data) { data["windows"][0]["widht"] = 1; }),
         "config.windows[0].widht is not a known key"},
        {"wrong type",
         altered_data([](nlohmann::json& data) { data["windows"][0]["width"] = "360"; }),
         "config.windows[0].width must be a number"},
        {"unknown choice",
         altered_data([](nlohmann::json& data) { data["windows"][0]["theme"] = "Blue"; }),
         "config.windows[0].theme has an unknown value"},
        {"missing identity", altered_data([](nlohmann::json& data) { data.erase("productName"); }),
         "config.productName is missing"},
        {"bad version", altered_data([](nlohmann::json& data) { data["version"] = "0.1"; }),
         "invalid semantic version \"0.1\""},
        {"bad dev URL",
         altered_data([](nlohmann::json& data) { data["build"]["devUrl"] = "localhost"; }),
         "config.build.devUrl is not a URL"},
        {"bad permission entry",
         altered_data([](nlohmann::json& data) { data["permissions"]["entry"]["origin"] = "any"; }),
         "config.permissions.entry.origin has an unknown value"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        support::Result<config::PackagedConfig> read = config::read_packaged_config(test_case.text);
        ASSERT_FALSE(read.ok());
        // On failure, the full error text is printed so the mismatch can be seen.
        EXPECT_NE(read.error_text().find(test_case.error_part), std::string::npos)
            << read.error_text();
    }
}

// Follows the Semantic Versioning 2.0.0 rules.
TEST(SemanticVersion, ParsesVersionTwoPointZeroZero) {
    EXPECT_EQ(config::parse_semantic_version("0.1.1").value(),
              (config::SemanticVersion{0, 1, 1, "", ""}));
    // The pre-release part follows the first '-' and the build part follows '+'.
    EXPECT_EQ(config::parse_semantic_version("10.20.30-alpha.1+build.007").value(),
              (config::SemanticVersion{10, 20, 30, "alpha.1", "build.007"}));
    // Hyphens are allowed inside a pre-release identifier, because only the first '-' splits the
    // string.
    EXPECT_EQ(config::parse_semantic_version("1.0.0-x-y.0").value().pre_release, "x-y.0");
    // Refused: fewer or more than three numbers, leading zeros in numeric parts, an empty
    // pre-release, build or identifier, '_' in build, a "v" prefix, a trailing blank, a major
    // number too large for 64 bits, and a sign.
    for (std::string_view invalid :
         {"", "0.1", "0.1.1.0", "01.1.1", "0.01.1", "0.1.1-", "0.1.1-01", "0.1.1-a..b", "0.1.1+",
          "0.1.1+a_b", "v0.1.1", "0.1.1 ", "18446744073709551616.0.0", "-1.0.0"}) {
        SCOPED_TRACE(std::string(invalid));
        EXPECT_FALSE(config::parse_semantic_version(invalid).ok());
    }
}

}  // namespace
