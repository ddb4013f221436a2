#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace config {

// Rows from top to bottom, four bytes per pixel in the order red, green, blue, alpha.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One square image of the application icon, stored as PNG.
struct IconImage {
    std::uint32_t size = 0;
    std::span<const std::uint8_t> png;
};

// GTK's "large" icon size, the size the default window icon is loaded at.
inline constexpr int large_icon_metric = 32;

// The six icon images built into the program (16, 24, 32, 48, 64 and 256 pixels).
std::span<const IconImage> embedded_icon_images();

// Decodes a PNG into 8-bit RGBA, whatever its colour type.
support::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// Loads the icon at size × size pixels, size being the large-icon metric (a value that is not
// positive stands for 32): the image of exactly that size, else the smallest larger one, else
// the largest, scaled when its size differs.
support::Result<RgbaImage> load_window_icon(std::span<const IconImage> images, int large_icon_size);

}  // namespace config
