#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

// Settles how the web engine draws this small, transparent page. Call before any web view
// exists: the engine's processes read these choices from the environment when they start.
// A choice the user made in the environment stays as it is.
void prepare_rendering();

// Has `web_view` composite its page.
void configure_rendering(WebKitWebView* web_view);

// Whether `web_view` composites its page.
bool draws_composited(WebKitWebView* web_view);

// From the next web process on, `web_view` draws without compositing. The transparent
// window's software path has its known faults of look, which are better than a page whose
// process keeps dying.
void draw_without_compositing(WebKitWebView* web_view);

// A launch context for programs started on the user's behalf, such as the browser: they get
// the environment without the choices prepare_rendering() made for the engine alone.
GObjectPtr<GAppLaunchContext> launch_context_for_others();

}  // namespace shell::gtk
