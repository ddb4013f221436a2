#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/packaged_config.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

// A pixbuf holding its own copy of the RGBA rows; empty when the image has no pixels or its
// byte count does not match its size.
GObjectPtr<GdkPixbuf> pixbuf_from_image(const config::RgbaImage& image);

}  // namespace shell::gtk
