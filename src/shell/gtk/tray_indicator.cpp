#include "shell/gtk/tray_indicator.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <vector>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/pixbuf.hpp"

namespace shell::gtk {
namespace {

constexpr const char* icon_name = "tray-icon";

struct MenuItemBinding {
    std::string id;
    TrayIndicator::Activate* on_activate;
};

void on_item_activated(GtkMenuItem*, gpointer user_data) {
    auto* binding = static_cast<MenuItemBinding*>(user_data);
    (*binding->on_activate)(binding->id);
}

// Writes the RGBA image as a PNG the indicator host can read.
support::Status write_icon(const config::RgbaImage& image, const std::string& path) {
    auto pixbuf = pixbuf_from_image(image);
    if (!pixbuf) return support::make_error("tray image has no pixels");
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw_error, nullptr)) {
        GErrorPtr error(raw_error);
        return support::make_error(std::string("failed to write tray image: ") +
                                   (error ? error->message : "unknown error"));
    }
    return {};
}

// A private directory for the image file. The runtime directory is its home; without a
// usable one (missing, or another user's after `su`) the user's cache directory serves.
// Empty when neither can hold one: the icon then goes without an image.
std::string make_image_directory(std::string_view identifier) {
    const std::string name = "/" + std::string(identifier) + "-tray-XXXXXX";
    std::string in_runtime = g_get_user_runtime_dir() + name;
    if (g_mkdtemp_full(in_runtime.data(), 0700)) return in_runtime;
    // The cache directory may not exist yet in a fresh home.
    g_mkdir_with_parents(g_get_user_cache_dir(), 0700);
    std::string in_cache = g_get_user_cache_dir() + name;
    if (g_mkdtemp_full(in_cache.data(), 0700)) return in_cache;
    return {};
}

}  // namespace

struct TrayIndicator::Impl {
    Activate on_activate;
    std::vector<std::unique_ptr<MenuItemBinding>> bindings;
    std::string directory;
    std::string icon_path;
    GObjectPtr<AppIndicator> indicator;
    GtkWidget* menu = nullptr;

    ~Impl() {
        indicator.reset();
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        if (!icon_path.empty()) g_unlink(icon_path.c_str());
        if (!directory.empty()) g_rmdir(directory.c_str());
    }
};

support::Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(std::string_view identifier,
                                                                      const TrayIconSpec& spec,
                                                                      Activate on_activate) {
    std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
    tray->m_impl = std::make_unique<Impl>();
    Impl& impl = *tray->m_impl;
    impl.on_activate = std::move(on_activate);

    impl.directory = make_image_directory(identifier);
    // An image that cannot be written leaves the icon without one, as hosts show a blank.
    if (!impl.directory.empty()) {
        impl.icon_path = impl.directory + "/" + icon_name + ".png";
        if (!write_icon(spec.image, impl.icon_path)) impl.icon_path.clear();
    }

    impl.menu = gtk_menu_new();
    g_object_ref_sink(impl.menu);
    for (const MenuItem& item : spec.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (!widget) return support::make_error("failed to create menu item " + item.id);
        gtk_widget_set_sensitive(widget, item.enabled);
        auto binding =
            std::make_unique<MenuItemBinding>(MenuItemBinding{item.id, &impl.on_activate});
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), binding.get());
        impl.bindings.push_back(std::move(binding));
        gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
    }
    gtk_widget_show_all(impl.menu);

    const std::string id(identifier);
    impl.indicator = GObjectPtr<AppIndicator>::adopt(app_indicator_new_with_path(
        id.c_str(), impl.icon_path.empty() ? "" : icon_name,
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl.directory.c_str()));
    if (!impl.indicator) return support::make_error("failed to create the tray icon");
    app_indicator_set_menu(impl.indicator.get(), GTK_MENU(impl.menu));
    app_indicator_set_status(impl.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

TrayIndicator::~TrayIndicator() = default;

}  // namespace shell::gtk
