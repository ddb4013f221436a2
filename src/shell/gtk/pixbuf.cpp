/*
 * Turns a packaged RGBA image into a GdkPixbuf with its own copy of the pixels.
 */
#include "shell/gtk/pixbuf.hpp"

namespace shell::gtk {

GObjectPtr<GdkPixbuf> pixbuf_from_image(const config::RgbaImage& image) {
    // A 2×3 image must carry exactly 24 bytes; anything else gives an empty pointer.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return {};
    }
    // The pixbuf keeps its own reference, so the bytes are unreffed below.
    GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4)));
    g_bytes_unref(pixels);
    return pixbuf;
}

}  // namespace shell::gtk
