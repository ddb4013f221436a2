/*
 * Builds a GTK top-level window holding one WebKit web view from a window definition, and carries
 * out the shell's window commands on it. create() sets up the window, the view and its page and
 * motion watches, applies the definition's flags, size and optional transparency, then shows the
 * window. When GTK destroys the window, on_destroy drops the watches and nulls the pointers. Each
 * command that returns a status checks require_alive() first, so after a close it reports an error
 * instead of touching freed widgets. Pixel sizes go through to_pixels, which keeps them whole,
 * positive and bounded.
 */
#include "shell/gtk/web_view_window.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "shell/cross_origin.hpp"
#include "shell/gtk/pixbuf.hpp"
#include "shell/gtk/rendering.hpp"

namespace shell::gtk {
namespace {

// A non-finite value becomes `minimum`, is clamped to between max(minimum, 1) and 16384, and is
// then rounded. For example, 250.6 with minimum 100 gives 251; NaN with minimum 0 gives 1; 1e9
// gives 16384.
int to_pixels(double logical, double minimum) {
    // Sizes arrive as any JSON number; GTK wants positive whole pixels.
    double value = std::isfinite(logical) ? logical : minimum;
    value = std::clamp(value, std::max(minimum, 1.0), 16384.0);
    return static_cast<int>(std::lround(value));
}

// The RGBA visual is used only if the screen offers one. Without it the window still paints itself
// and the view's background is still clear, but nothing behind shows through.
void make_transparent(GtkWidget* window, WebKitWebView* web_view) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    // Fully transparent black, so only the page's own pixels are drawn.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view, &clear);
}

}  // namespace

WebViewWindow::WebViewWindow(std::string label, double min_width, double min_height)
    : m_label(std::move(label)), m_min_width(min_width), m_min_height(min_height) {}

support::Result<std::unique_ptr<WebViewWindow>> WebViewWindow::create(
    GtkApplication* application, const config::WindowConfig& definition, WebKitWebContext* context,
    WebKitUserContentManager* content_manager, const config::RgbaImage* icon) {
    // A minimum the definition leaves out defaults to 1 logical pixel.
    std::unique_ptr<WebViewWindow> self(new WebViewWindow(
        definition.label, definition.min_width.value_or(1), definition.min_height.value_or(1)));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return support::make_error("failed to create window " + definition.label);
    self->m_window = GTK_WINDOW(window);
    gtk_window_set_application(self->m_window, application);
    // The destroy handler is connected right after the window exists, so its destruction always
    // resets this object's pointers.
    self->m_destroy_handler =
        g_signal_connect(window, "destroy", G_CALLBACK(&WebViewWindow::on_destroy), self.get());

    // clang-format off
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                                  "web-context", context,
                                                  "user-content-manager", content_manager,
                                                  nullptr));
    // clang-format on
    self->m_web_view = web_view;
    // Per rendering.hpp, the view starts out compositing. WebPageWatch can later switch it off.
    configure_rendering(web_view);
    self->m_delete_handler =
        g_signal_connect(window, "delete-event", G_CALLBACK(&WebViewWindow::on_delete), self.get());
    // Both watches hold the raw view. The destructor and on_destroy drop them before the view can
    // go.
    self->m_page_watch = std::make_unique<WebPageWatch>(web_view);
    self->m_motion_watch = std::make_unique<MotionPreferenceWatch>(web_view);
    // The window's container takes the view's floating reference and so owns it from here on.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));

    gtk_window_set_title(self->m_window, definition.title.c_str());
    if (icon) {
        if (auto pixbuf = pixbuf_from_image(*icon))
            gtk_window_set_icon(self->m_window, pixbuf.get());
    }
    gtk_window_set_decorated(self->m_window, definition.decorations);
    gtk_window_set_deletable(self->m_window, definition.closable);
    gtk_window_set_skip_taskbar_hint(self->m_window, definition.skip_taskbar);
    gtk_window_set_keep_above(self->m_window, definition.always_on_top);
    gtk_window_set_keep_below(self->m_window, definition.always_on_bottom);
    gtk_window_set_accept_focus(self->m_window, definition.focusable);
    gtk_window_set_focus_on_map(self->m_window, definition.focus);
    if (definition.visible_on_all_workspaces) gtk_window_stick(self->m_window);
    if (definition.center) gtk_window_set_position(self->m_window, GTK_WIN_POS_CENTER);
    if (definition.transparent) make_transparent(window, web_view);

    self->m_resizable = definition.resizable;
    // Example: a width of 0 with a minimum of 320 becomes 320.
    const int width = to_pixels(definition.width, self->m_min_width);
    const int height = to_pixels(definition.height, self->m_min_height);
    gtk_window_set_default_size(self->m_window, width, height);
    // For a fixed-size window this pins both minimum and maximum to the same default size.
    self->apply_size_limits(width, height);

    gtk_widget_show(GTK_WIDGET(web_view));
    if (definition.visible) {
        gtk_widget_show(window);
        // A window is presented only when it is both visible and meant to take focus.
        if (definition.focus) gtk_window_present(self->m_window);
    }
    return self;
}

WebViewWindow::~WebViewWindow() {
    // The watches go first because WebPageWatch disconnects from the view, which must still exist.
    m_page_watch.reset();
    m_motion_watch.reset();
    // After on_destroy, m_window is null and both handler ids are already 0, so nothing is
    // disconnected.
    if (m_window) {
        if (m_destroy_handler) g_signal_handler_disconnect(m_window, m_destroy_handler);
        if (m_delete_handler) g_signal_handler_disconnect(m_window, m_delete_handler);
    }
}

void WebViewWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebViewWindow*>(self);
    window->m_page_watch.reset();
    window->m_motion_watch.reset();
    // Nulling the pointers makes require_alive() fail for any later command and keeps the
    // destructor off the destroyed widgets.
    window->m_window = nullptr;
    window->m_web_view = nullptr;
    window->m_destroy_handler = 0;
    window->m_delete_handler = 0;
}

gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebViewWindow*>(self);
    // FALSE lets GTK carry on and destroy the window; TRUE keeps it open.
    if (!window->m_close_request) return FALSE;
    return window->m_close_request() == CloseRequest::Refuse ? TRUE : FALSE;
}

void WebViewWindow::apply_size_limits(int width, int height) {
    // A window the user may not resize has its minimum and maximum at its current size, so
    // window managers offer neither resizing nor maximizing, while the program can still
    // change the size. GTK's own non-resizable mode would pin it to its content's request.
    GdkGeometry hints{};
    // Example: with resizing off and width 400, both minimum and maximum width are 400. With
    // resizing on, the maximum is filled in but left out of the mask.
    hints.min_width = m_resizable ? to_pixels(m_min_width, 1) : width;
    hints.min_height = m_resizable ? to_pixels(m_min_height, 1) : height;
    hints.max_width = width;
    hints.max_height = height;
    const auto mask =
        m_resizable ? GDK_HINT_MIN_SIZE : GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    // A null geometry widget makes the hints apply to the whole window.
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, mask);
}

void WebViewWindow::load(const std::string& uri) {
    if (m_page_watch) m_page_watch->load(uri);
}

void WebViewWindow::hide() {
    if (m_window) gtk_widget_hide(GTK_WIDGET(m_window));
}

void WebViewWindow::on_close_request(std::function<CloseRequest()> handler) {
    m_close_request = std::move(handler);
}

void WebViewWindow::reach_without_cors(const std::vector<std::string>& base_addresses) {
    if (!m_web_view) return;
    std::vector<std::string> patterns;
    for (const std::string& base : base_addresses) {
        // A base address that yields no pattern is skipped without error.
        if (auto pattern = cross_origin_pattern(base)) patterns.push_back(std::move(*pattern));
    }
    std::vector<const gchar*> list;
    // The pointers stay valid because `patterns` is not changed after this and outlives the call.
    for (const std::string& pattern : patterns) list.push_back(pattern.c_str());
    // The list is null-terminated, so an empty input still passes a list holding only the
    // terminator.
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(m_web_view, list.data());
}

support::Status WebViewWindow::require_alive() const {
    if (!m_window) return support::make_error("window not found");
    return {};
}

support::Status WebViewWindow::set_inner_size(LogicalSize size) {
    if (auto alive_status = require_alive(); !alive_status) return alive_status;
    // GTK on X11 works in logical pixels already: the scale factor is applied below us.
    const int width = to_pixels(size.width, m_min_width);
    const int height = to_pixels(size.height, m_min_height);
    // The hints are updated before the resize: for a fixed-size window the old maximum would
    // otherwise hold it at its previous size.
    apply_size_limits(width, height);
    gtk_window_resize(m_window, width, height);
    return {};
}

support::Status WebViewWindow::set_always_on_top(Toggle toggle) {
    if (auto alive_status = require_alive(); !alive_status) return alive_status;
    gtk_window_set_keep_above(m_window, toggle == Toggle::On);
    return {};
}

// The toggle is ignored; only whether the window still exists is reported.
support::Status WebViewWindow::set_shadow(Toggle) {
    // An undecorated GTK window on X11 draws no shadow of its own; the window manager's
    // decorations are off, so there is nothing to switch.
    return require_alive();
}

support::Status WebViewWindow::show() {
    if (auto alive_status = require_alive(); !alive_status) return alive_status;
    // Deiconifying first brings back a minimized window, which showing alone would leave
    // minimized.
    gtk_window_deiconify(m_window);
    gtk_widget_show(GTK_WIDGET(m_window));
    return {};
}

support::Status WebViewWindow::set_focus() {
    if (auto alive_status = require_alive(); !alive_status) return alive_status;
    // With no event being handled, gtk_get_current_event_time() returns the current-time value.
    gtk_window_present_with_time(m_window, gtk_get_current_event_time());
    return {};
}

support::Status WebViewWindow::start_dragging() {
    if (auto alive_status = require_alive(); !alive_status) return alive_status;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // A display with no seat, or a seat with no pointer, ends in an error instead of a drag.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return support::make_error("no pointer device to drag with");
    int root_x = 0;
    int root_y = 0;
    gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
    // The move starts from the pointer's present root coordinates, as if the primary button were
    // held there.
    gtk_window_begin_move_drag(m_window, GDK_BUTTON_PRIMARY, root_x, root_y,
                               gtk_get_current_event_time());
    return {};
}

support::Status WebViewWindow::dispatch_page_event(const std::string& event_name) {
    if (auto alive_status = require_alive(); !alive_status) return alive_status;
    // The JSON dump quotes and escapes the name as a script string: the name a"b gives new
    // CustomEvent("a\"b").
    const std::string script =
        "window.dispatchEvent(new CustomEvent(" + nlohmann::json(event_name).dump() + "));";
    // Fire and forget: with no cancellable or callback, the script's own errors are never seen,
    // and the status only says the window was alive.
    webkit_web_view_evaluate_javascript(m_web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
}

}  // namespace shell::gtk
