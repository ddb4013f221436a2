/*
 * Turns the JSON data file compiled into the program into a PackagedConfig, then adds the caller's
 * page files and the default window icon. Each section is read through an ObjectReader. All
 * readers of one document share a single error string, so the first problem found, in reading
 * order, is the one reported, with a dotted path such as config.windows[0].theme. Reading goes on
 * past errors using defaults, and a configuration is returned only when that string is still
 * empty, with the version text parsed last. find_window then looks windows up by label in the
 * finished configuration.
 */
#include "config/packaged_config.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "support/fatal.hpp"

namespace config {

namespace {

using nlohmann::json;

// Reads the keys of one object of the data file. The first error is kept and every later
// read answers a default, so a reader can go through all fields and report once. Keys that no
// read asked for are errors too: a misspelt key must not fall back to a default silently.
class ObjectReader {
public:
    // Keeps references to the JSON value and the shared error string, so both must outlive the
    // reader. A value that is not an object is reported under the reader's own path, as in
    // config.security must be an object. This includes the null that raw gives for an absent key,
    // so any section read this way is required.
    ObjectReader(const json& object, std::string path, std::string& error)
        : m_object(object), m_path(std::move(path)), m_error(error) {
        if (!m_object.is_object()) fail("", "must be an object");
    }

    // Absent and null both give the fallback. Any other non-boolean, such as the text "true",
    // records an error and also gives the fallback.
    bool boolean(const std::string& key, bool fallback) {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return fallback;
        if (!value->is_boolean()) return fail(key, "must be true or false"), fallback;
        return value->get<bool>();
    }

    // Integers are accepted too and come back as double, so 800 reads as 800.0.
    double number(const std::string& key, double fallback) {
        return optional_number(key).value_or(fallback);
    }

    std::optional<double> optional_number(const std::string& key) {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (!value->is_number()) return fail(key, "must be a number"), std::nullopt;
        return value->get<double>();
    }

    std::string text(const std::string& key, std::string fallback = {}) {
        return optional_text(key).value_or(std::move(fallback));
    }

    // A missing or null key records "is missing" and gives an empty text, so later checks still
    // run on it, while only the first error survives.
    std::string required_text(const std::string& key) {
        std::optional<std::string> value = optional_text(key);
        if (!value) fail(key, "is missing");
        return value.value_or(std::string());
    }

    std::optional<std::string> optional_text(const std::string& key) {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (!value->is_string()) return fail(key, "must be a text"), std::nullopt;
        return value->get<std::string>();
    }

    // One non-text item rejects the whole list. The error then makes read_packaged_config refuse
    // the whole configuration, so the partial list is never returned to a caller.
    std::vector<std::string> texts(const std::string& key) {
        std::vector<std::string> result;
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return result;
        if (!value->is_array()) return fail(key, "must be a list of texts"), result;
        for (const json& item : *value) {
            if (!item.is_string()) return fail(key, "must be a list of texts"), result;
            result.push_back(item.get<std::string>());
        }
        return result;
    }

    // One of the named choices, in the order of the enum's values.
    template <typename Enum, std::size_t count>
    std::optional<Enum> choice(const std::string& key,
                               const std::array<std::string_view, count>& names) {
        // Matching is exact and case-sensitive. With the theme names {Light, Dark}, "Dark" sits at
        // index 1 and becomes the enum's second value, while "dark" is reported as unknown. An
        // absent or null key gives no value, which leaves the caller's default.
        std::optional<std::string> name = optional_text(key);
        if (!name) return std::nullopt;
        auto found = std::find(names.begin(), names.end(), *name);
        if (found == names.end()) return fail(key, "has an unknown value"), std::nullopt;
        return static_cast<Enum>(found - names.begin());
    }

    // The raw value of a key whose shape the caller checks; null when absent.
    const json& raw(const std::string& key) {
        // The null is a function-local static, so the reference returned for an absent key stays
        // valid after the call.
        static const json null_value;
        const json* value = find(key);
        return value == nullptr ? null_value : *value;
    }

    // Builds dotted paths: config.windows[0] with the key theme gives config.windows[0].theme.
    std::string path_of(const std::string& key) const { return m_path + "." + key; }

    void fail(const std::string& key, const std::string& reason) {
        // Only the first failure is kept, across every reader that shares this string. An empty
        // key reports the reader's own path.
        if (m_error.empty()) m_error = (key.empty() ? m_path : path_of(key)) + " " + reason;
    }

    // Reports the first key that no read asked for.
    void finish() {
        // A non-object was already reported by the constructor.
        if (!m_object.is_object()) return;
        // Keys are visited in the object's order, which is sorted by name for nlohmann's default
        // json. Reporting stops at the first unread key, since a second error would be dropped
        // anyway.
        for (const auto& [key, value] : m_object.items()) {
            if (!m_seen.contains(key)) {
                fail(key, "is not a known key");
                return;
            }
        }
    }

private:
    const json* find(const std::string& key) {
        // The key counts as read even when it is absent, or when the value is not an object. So
        // every key a reader asks for, present or not, is exempt from finish.
        m_seen.insert(key);
        if (!m_object.is_object()) return nullptr;
        auto found = m_object.find(key);
        return found == m_object.end() ? nullptr : &*found;
    }

    const json& m_object;
    std::string m_path;
    std::string& m_error;
    std::set<std::string> m_seen;
};

// [10, 20, 30] gives 10, 20, 30 with alpha 255, and [10, 20, 30, 128] keeps the 128. Negative
// numbers and fractions such as 1.5 fail is_number_unsigned, and 256 fails the bound. An array has
// no reader, so the error is written directly under the same first-error rule.
std::optional<Color> read_color(const json& value, const std::string& path, std::string& error) {
    if (value.is_null()) return std::nullopt;
    bool valid = value.is_array() && (value.size() == 3 || value.size() == 4);
    for (std::size_t index = 0; valid && index < value.size(); ++index) {
        valid = value[index].is_number_unsigned() && value[index].get<unsigned>() <= 255;
    }
    if (!valid) {
        if (error.empty()) error = path + " must be a list of three or four numbers up to 255";
        return std::nullopt;
    }
    auto channel = [&](std::size_t index) {
        return static_cast<std::uint8_t>(value[index].get<unsigned>());
    };
    return Color{channel(0), channel(1), channel(2),
                 value.size() == 4 ? channel(3) : std::uint8_t{255}};
}

// false or absent gives no value, and true gives a zero margin. An object gives its width and
// height, each 0 when missing. Any other value, such as a number, is reported by the nested reader
// as not an object.
std::optional<LogicalSize> read_prevent_overflow(ObjectReader& reader, std::string& error) {
    const json& value = reader.raw("preventOverflow");
    if (value.is_null() || value == false) return std::nullopt;
    if (value == true) return LogicalSize{};
    ObjectReader margin(value, reader.path_of("preventOverflow"), error);
    LogicalSize size{margin.number("width", 0), margin.number("height", 0)};
    margin.finish();
    return size;
}

std::optional<LogicalPosition> read_position(ObjectReader& reader, const std::string& key,
                                             std::string& error) {
    const json& value = reader.raw(key);
    if (value.is_null()) return std::nullopt;
    // The nested reader is built only for a present value, so an absent position stays optional. x
    // and y default to 0, and any other key is an error.
    ObjectReader position(value, reader.path_of(key), error);
    LogicalPosition result{position.number("x", 0), position.number("y", 0)};
    position.finish();
    return result;
}

std::optional<WindowEffects> read_window_effects(ObjectReader& reader, std::string& error) {
    const json& value = reader.raw("windowEffects");
    if (value.is_null()) return std::nullopt;
    // The effect list, state, radius and color are each optional inside the object; an unknown key
    // inside it is an error.
    ObjectReader effects(value, reader.path_of("windowEffects"), error);
    WindowEffects result;
    result.effects = effects.texts("effects");
    result.state = effects.optional_text("state");
    result.radius = effects.optional_number("radius");
    result.color = read_color(effects.raw("color"), effects.path_of("color"), error);
    effects.finish();
    return result;
}

// Needs exactly 16 unsigned numbers up to 255. The loop stops at the first bad element, and the
// partly filled array is dropped together with the error.
std::optional<std::array<std::uint8_t, 16>> read_data_store_identifier(ObjectReader& reader) {
    const json& value = reader.raw("dataStoreIdentifier");
    if (value.is_null()) return std::nullopt;
    std::array<std::uint8_t, 16> identifier{};
    bool valid = value.is_array() && value.size() == identifier.size();
    for (std::size_t index = 0; valid && index < identifier.size(); ++index) {
        valid = value[index].is_number_unsigned() && value[index].get<unsigned>() <= 255;
        if (valid) identifier[index] = static_cast<std::uint8_t>(value[index].get<unsigned>());
    }
    if (!valid) {
        reader.fail("dataStoreIdentifier", "must be a list of 16 numbers up to 255");
        return std::nullopt;
    }
    return identifier;
}

// Each field falls back to the value WindowConfig starts with, so an empty object gives a default
// window. Keys not read below are rejected by finish.
WindowConfig read_window(const json& value, const std::string& path, std::string& error) {
    ObjectReader reader(value, path, error);
    WindowConfig window;
    window.label = reader.text("label", window.label);
    window.create = reader.boolean("create", window.create);
    window.url = reader.text("url", window.url);
    window.user_agent = reader.optional_text("userAgent");
    window.drag_drop_enabled = reader.boolean("dragDropEnabled", window.drag_drop_enabled);
    window.center = reader.boolean("center", window.center);
    window.x = reader.optional_number("x");
    window.y = reader.optional_number("y");
    window.width = reader.number("width", window.width);
    window.height = reader.number("height", window.height);
    window.min_width = reader.optional_number("minWidth");
    window.min_height = reader.optional_number("minHeight");
    window.max_width = reader.optional_number("maxWidth");
    window.max_height = reader.optional_number("maxHeight");
    window.prevent_overflow = read_prevent_overflow(reader, error);
    window.resizable = reader.boolean("resizable", window.resizable);
    window.maximizable = reader.boolean("maximizable", window.maximizable);
    window.minimizable = reader.boolean("minimizable", window.minimizable);
    window.closable = reader.boolean("closable", window.closable);
    window.title = reader.text("title", window.title);
    window.fullscreen = reader.boolean("fullscreen", window.fullscreen);
    window.focus = reader.boolean("focus", window.focus);
    window.focusable = reader.boolean("focusable", window.focusable);
    window.transparent = reader.boolean("transparent", window.transparent);
    window.maximized = reader.boolean("maximized", window.maximized);
    window.visible = reader.boolean("visible", window.visible);
    window.decorations = reader.boolean("decorations", window.decorations);
    window.always_on_bottom = reader.boolean("alwaysOnBottom", window.always_on_bottom);
    window.always_on_top = reader.boolean("alwaysOnTop", window.always_on_top);
    window.visible_on_all_workspaces =
        reader.boolean("visibleOnAllWorkspaces", window.visible_on_all_workspaces);
    window.content_protected = reader.boolean("contentProtected", window.content_protected);
    window.skip_taskbar = reader.boolean("skipTaskbar", window.skip_taskbar);
    window.window_classname = reader.optional_text("windowClassname");
    window.no_redirection_bitmap =
        reader.boolean("noRedirectionBitmap", window.no_redirection_bitmap);
    // An absent theme stays unset rather than taking a default.
    window.theme = reader.choice<Theme>("theme", std::array<std::string_view, 2>{"Light", "Dark"});
    window.title_bar_style = reader
                                 .choice<TitleBarStyle>("titleBarStyle",
                                                        std::array<std::string_view, 3>{
                                                            "Visible", "Transparent", "Overlay"})
                                 .value_or(window.title_bar_style);
    window.traffic_light_position = read_position(reader, "trafficLightPosition", error);
    window.hidden_title = reader.boolean("hiddenTitle", window.hidden_title);
    window.accept_first_mouse = reader.boolean("acceptFirstMouse", window.accept_first_mouse);
    window.tabbing_identifier = reader.optional_text("tabbingIdentifier");
    window.additional_browser_args = reader.optional_text("additionalBrowserArgs");
    window.shadow = reader.boolean("shadow", window.shadow);
    window.window_effects = read_window_effects(reader, error);
    window.incognito = reader.boolean("incognito", window.incognito);
    window.parent = reader.optional_text("parent");
    window.proxy_url = reader.optional_text("proxyUrl");
    window.zoom_hotkeys_enabled = reader.boolean("zoomHotkeysEnabled", window.zoom_hotkeys_enabled);
    window.browser_extensions_enabled =
        reader.boolean("browserExtensionsEnabled", window.browser_extensions_enabled);
    window.use_https_scheme = reader.boolean("useHttpsScheme", window.use_https_scheme);
    {
        // devtools has three states: null or absent keeps the default, a boolean sets it, and
        // anything else is an error.
        const json& devtools = reader.raw("devtools");
        if (devtools.is_boolean()) {
            window.devtools = devtools.get<bool>();
        } else if (!devtools.is_null()) {
            reader.fail("devtools", "must be true, false or null");
        }
    }
    window.background_color =
        read_color(reader.raw("backgroundColor"), reader.path_of("backgroundColor"), error);
    // Like the theme, this stays unset when absent, unlike titleBarStyle and scrollBarStyle, which
    // keep the window's default.
    window.background_throttling = reader.choice<BackgroundThrottling>(
        "backgroundThrottling", std::array<std::string_view, 3>{"disabled", "suspend", "throttle"});
    window.javascript_disabled = reader.boolean("javascriptDisabled", window.javascript_disabled);
    window.allow_link_preview = reader.boolean("allowLinkPreview", window.allow_link_preview);
    window.disable_input_accessory_view =
        reader.boolean("disableInputAccessoryView", window.disable_input_accessory_view);
    window.data_directory = reader.optional_text("dataDirectory");
    // Errors here go through the window's reader, so they carry the window's path.
    window.data_store_identifier = read_data_store_identifier(reader);
    window.scroll_bar_style =
        reader
            .choice<ScrollBarStyle>("scrollBarStyle",
                                    std::array<std::string_view, 2>{"Default", "FluentOverlay"})
            .value_or(window.scroll_bar_style);
    window.limit_navigations_to_app_bound_domains = reader.boolean(
        "limitNavigationsToAppBoundDomains", window.limit_navigations_to_app_bound_domains);
    window.activity_name = reader.optional_text("activityName");
    window.created_by_activity_name = reader.optional_text("createdByActivityName");
    window.requested_by_scene_identifier = reader.optional_text("requestedBySceneIdentifier");
    window.general_autofill_enabled =
        reader.boolean("generalAutofillEnabled", window.general_autofill_enabled);
    // Runs last, after every key above has been marked as read.
    reader.finish();
    return window;
}

// origin defaults to local when absent. windows and webviews are pattern lists, each empty when
// absent.
PermissionEntry read_entry(const json& value, const std::string& path, std::string& error) {
    ObjectReader reader(value, path, error);
    PermissionEntry entry;
    entry.origin =
        reader.choice<EntryOrigin>("origin", std::array<std::string_view, 2>{"local", "remote"})
            .value_or(EntryOrigin::Local);
    entry.window_patterns = reader.texts("windows");
    entry.webview_patterns = reader.texts("webviews");
    reader.finish();
    return entry;
}

// Command lists grouped by plug-in, each command getting the same entry.
CommandPermissions read_commands(const json& value, const std::string& path,
                                 const PermissionEntry& entry, std::string& error) {
    CommandPermissions commands;
    // The reader is built before the shape check, so a non-object, including an absent allowed or
    // denied value, is reported.
    ObjectReader reader(value, path, error);
    if (!value.is_object()) return commands;
    for (const auto& [plugin, names] : value.items()) {
        for (const std::string& name : reader.texts(plugin)) {
            // {"fs": ["read", "write"]} gives plugin:fs|read and plugin:fs|write, each with its
            // own copy of the entry. A name listed twice gets two entries under one key.
            commands["plugin:" + plugin + "|" + name].push_back(entry);
        }
    }
    // Every key was asked for in the loop above, so this adds no error of its own.
    reader.finish();
    return commands;
}

PagePermissions read_permissions(const json& value, const std::string& path, std::string& error) {
    ObjectReader reader(value, path, error);
    PagePermissions permissions;
    // The same entry is attached to both the allowed and the denied commands.
    PermissionEntry entry = read_entry(reader.raw("entry"), reader.path_of("entry"), error);
    permissions.allowed =
        read_commands(reader.raw("allowed"), reader.path_of("allowed"), entry, error);
    permissions.denied =
        read_commands(reader.raw("denied"), reader.path_of("denied"), entry, error);
    const json& scopes = reader.raw("scopes");
    // Built whether or not scopes is an object, so a missing scopes value is reported as not an
    // object.
    ObjectReader scopes_reader(scopes, reader.path_of("scopes"), error);
    if (scopes.is_object()) {
        for (const auto& [plugin, scope] : scopes.items()) {
            ObjectReader scope_reader(scopes_reader.raw(plugin), scopes_reader.path_of(plugin),
                                      error);
            const json& allow = scope_reader.raw("allow");
            const json& deny = scope_reader.raw("deny");
            // Either list may be absent. A present value that is not a list rejects that plugin's
            // scope, and no scope is created for it.
            if ((!allow.is_null() && !allow.is_array()) || (!deny.is_null() && !deny.is_array())) {
                scope_reader.fail("allow", "and deny must be lists");
            } else {
                PluginScope& target = permissions.plugin_scopes[plugin];
                // An absent list leaves that side empty.
                if (allow.is_array()) target.allow.assign(allow.begin(), allow.end());
                if (deny.is_array()) target.deny.assign(deny.begin(), deny.end());
            }
            scope_reader.finish();
        }
    }
    scopes_reader.finish();
    // Read after the nested sections, so an error in those sections is reported first.
    permissions.checks_own_commands = reader.boolean("checksOwnCommands", false);
    reader.finish();
    return permissions;
}

// The development-server address must at least name a scheme and a host.
bool is_url_with_host(std::string_view url) {
    std::size_t separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0) return false;
    for (std::size_t index = 0; index < separator; ++index) {
        char character = url[index];
        bool letter =
            (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
        bool other = (character >= '0' && character <= '9') || character == '+' ||
                     character == '-' || character == '.';
        // The first character must be a letter; later ones may also be digits, +, - or a dot.
        if (!letter && !(index > 0 && other)) return false;
    }
    std::string_view rest = url.substr(separator + 3);
    return !rest.empty() && rest.find_first_of("/?#") != 0;
}

}  // namespace

support::Result<PackagedConfig> read_packaged_config(std::string_view json_text) {
    // Parsing without exceptions yields a discarded value for malformed text instead of throwing.
    json document = json::parse(json_text, nullptr, false);
    if (document.is_discarded()) {
        return support::make_error("the packaged configuration is not valid JSON");
    }
    std::string error;
    ObjectReader reader(document, "config", error);
    PackagedConfig config;

    // An absent key records the error but reading goes on, so the report names the earliest
    // failing read.
    config.identity.product_name = reader.required_text("productName");
    config.identity.version = reader.required_text("version");
    config.identity.identifier = reader.required_text("identifier");

    // Each window is read with its index in the path, as in config.windows[2].
    const json& windows = reader.raw("windows");
    if (!windows.is_array()) {
        reader.fail("windows", "must be a list");
    } else {
        for (std::size_t index = 0; index < windows.size(); ++index) {
            config.windows.push_back(
                read_window(windows[index],
                            reader.path_of("windows") + "[" + std::to_string(index) + "]", error));
        }
    }

    // The security, build, bundle and package sections are read in this order. A missing section
    // is reported as not being an object.
    ObjectReader security(reader.raw("security"), reader.path_of("security"), error);
    config.security.content_security_policy = security.optional_text("csp");
    config.security.dev_content_security_policy = security.optional_text("devCsp");
    config.security.freeze_prototype = security.boolean("freezePrototype", false);
    const json& headers = security.raw("headers");
    // Every header value must be text. An empty object gives no headers, and an absent one is
    // allowed.
    if (headers.is_object()) {
        ObjectReader header_reader(headers, security.path_of("headers"), error);
        for (const auto& [name, value] : headers.items()) {
            config.security.headers[name] = header_reader.text(name);
        }
        header_reader.finish();
    } else if (!headers.is_null()) {
        security.fail("headers", "must be an object");
    }
    security.finish();

    ObjectReader build(reader.raw("build"), reader.path_of("build"), error);
    config.build.dev_url = build.required_text("devUrl");
    config.build.frontend_dist = build.text("frontendDist");
    // Also runs after a missing devUrl, whose empty text fails here too, but the first-error rule
    // keeps the "is missing" message.
    if (!is_url_with_host(config.build.dev_url)) build.fail("devUrl", "is not a URL");
    build.finish();

    ObjectReader bundle(reader.raw("bundle"), reader.path_of("bundle"), error);
    // active defaults to true; the other bundle texts default to empty.
    config.bundle.active = bundle.boolean("active", true);
    config.bundle.targets = bundle.text("targets");
    config.bundle.icons = bundle.texts("icon");
    config.bundle.macos_minimum_system_version = bundle.text("macOSMinimumSystemVersion");
    config.bundle.ios_minimum_system_version = bundle.text("iOSMinimumSystemVersion");
    config.bundle.webview_runtime_folder = bundle.optional_text("webviewRuntimeFolder");
    bundle.finish();

    ObjectReader package(reader.raw("package"), reader.path_of("package"), error);
    // Not read from the file: the package name copies the product name read above.
    config.package.name = config.identity.product_name;
    config.package.authors = package.required_text("authors");
    config.package.description = package.required_text("description");
    config.package.package_name = package.required_text("packageName");
    package.finish();

    config.permissions =
        read_permissions(reader.raw("permissions"), reader.path_of("permissions"), error);
    // Unknown top-level keys are checked last, so an error in an earlier section takes precedence.
    reader.finish();
    if (!error.empty()) {
        return support::make_error("the packaged configuration is invalid: " + error);
    }

    // Parsed only once every field has been read without error, so the version text is present.
    // The parser's own error is returned unchanged.
    support::Result<SemanticVersion> version = parse_semantic_version(config.identity.version);
    if (!version) {
        return version.error();
    }
    config.package.version = std::move(version).value();
    return config;
}

PackagedConfig build_packaged_config(PageFiles page_files) {
    // A data file that cannot be read ends the process instead of returning.
    support::Result<PackagedConfig> read = read_packaged_config(packaged_config_text());
    if (!read) {
        support::fatal(read.error_text());
    }
    PackagedConfig config = std::move(read).value();
    // The page files come from the caller, not from the data file.
    config.page_files = std::move(page_files);
    // A missing or unreadable icon leaves the configuration without one; the setup hook
    // decides what that means.
    support::Result<RgbaImage> icon = load_window_icon(embedded_icon_images(), large_icon_metric);
    // Without a loaded icon, default_window_icon stays empty.
    if (icon) {
        config.default_window_icon = std::move(icon).value();
    }
    return config;
}

// A linear search; when two windows share a label, the first in the file's list wins.
const WindowConfig* find_window(const PackagedConfig& config, std::string_view label) {
    auto found = std::find_if(config.windows.begin(), config.windows.end(),
                              [&](const WindowConfig& window) { return window.label == label; });
    return found == config.windows.end() ? nullptr : &*found;
}

}  // namespace config
