#include "shell/gtk/motion_preference_watch.hpp"

namespace shell::gtk {
namespace {

// Small enough that nothing on the page moves by a hundredth of a pixel, large enough that the
// engine, which keeps zoom as a float, sees a change.
constexpr double k_zoom_step = 1e-5;

}  // namespace

MotionPreferenceWatch::MotionPreferenceWatch(WebKitWebView* web_view)
    : m_web_view(web_view), m_settings(GObjectPtr<GtkSettings>::share(gtk_settings_get_default())) {
    // After the engine's own handler, which passes the new setting on to the page's process:
    // the nudge below must reach that process after it.
    if (m_settings) {
        m_handler = g_signal_connect_after(m_settings.get(), "notify::gtk-enable-animations",
                                           G_CALLBACK(&on_animations_changed), this);
    }
}

MotionPreferenceWatch::~MotionPreferenceWatch() {
    if (m_handler) g_signal_handler_disconnect(m_settings.get(), m_handler);
}

void MotionPreferenceWatch::on_animations_changed(GtkSettings*, GParamSpec*, gpointer self) {
    // A change of zoom has the engine resolve the page's style again from its stylesheets,
    // their media queries included. Both steps go out at once, and a frame drawn between them
    // would look the same.
    WebKitWebView* web_view = static_cast<MotionPreferenceWatch*>(self)->m_web_view;
    const double zoom = webkit_web_view_get_zoom_level(web_view);
    webkit_web_view_set_zoom_level(web_view, zoom * (1 + k_zoom_step));
    webkit_web_view_set_zoom_level(web_view, zoom);
}

}  // namespace shell::gtk
