#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

// Has the page of one web view follow the desktop's animations setting while it runs. When the
// setting changes, WebKitGTK 2.50 answers a fresh query for reduced motion with the new value
// at once but keeps applying the page's stylesheets as it evaluated them before, until the
// view's size changes: this watch makes it evaluate them again at once. Destroy it before the
// view. Event-loop thread only.
class MotionPreferenceWatch final {
public:
    explicit MotionPreferenceWatch(WebKitWebView* web_view);
    ~MotionPreferenceWatch();

    MotionPreferenceWatch(const MotionPreferenceWatch&) = delete;
    MotionPreferenceWatch& operator=(const MotionPreferenceWatch&) = delete;

private:
    static void on_animations_changed(GtkSettings* settings, GParamSpec* property, gpointer self);

    WebKitWebView* m_web_view;
    GObjectPtr<GtkSettings> m_settings;
    gulong m_handler = 0;
};

}  // namespace shell::gtk
