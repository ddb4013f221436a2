/*
 * Produces the window icon as a square RGBA image of the requested size from the PNG images the
 * program carries. load_window_icon picks the closest candidate with pick_image and decodes it
 * through libpng's simplified API in decode_png. It then resamples with scale_image unless the
 * image already has exactly the requested width and height. A missing image or an unreadable PNG
 * comes back as the Result's error.
 */
#include "config/window_icon.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace config {

namespace {

constexpr int fallback_icon_size = 32;

// Releases libpng's decoder state on every path out of decode_png.
class PngImage {
public:
    // libpng's simplified API needs version set to PNG_IMAGE_VERSION before any read call.
    PngImage() { m_image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&m_image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;

    png_image* get() { return &m_image; }

private:
    png_image m_image{};
};

// Picks the best image for the requested size: exact, else the smallest larger, else the
// largest (which is then scaled up).
const IconImage* pick_image(std::span<const IconImage> images, std::uint32_t size) {
    // Example: sizes 16, 48 and 256 with a request of 32 give 48, a request of 512 gives 256, and
    // an empty list gives null. Equal sizes keep the earlier image.
    const IconImage* best = nullptr;
    for (const IconImage& image : images) {
        if (best == nullptr) {
            best = &image;
            continue;
        }
        bool image_fits = image.size >= size;
        bool best_fits = best->size >= size;
        if (image_fits && (!best_fits || image.size < best->size)) {
            best = &image;
        } else if (!image_fits && !best_fits && image.size > best->size) {
            best = &image;
        }
    }
    return best;
}

// Area-averaging resample in premultiplied alpha, so transparent pixels do not darken the
// edges of the mark.
RgbaImage scale_image(const RgbaImage& source, std::uint32_t size) {
    RgbaImage target{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
    // The target is always size by size, so a non-square source is stretched. Each target pixel
    // covers a step_x by step_y rectangle of source pixels.
    const double step_x = static_cast<double>(source.width) / size;
    const double step_y = static_cast<double>(source.height) / size;
    for (std::uint32_t target_y = 0; target_y < size; ++target_y) {
        const double top = target_y * step_y;
        const double bottom = top + step_y;
        for (std::uint32_t target_x = 0; target_x < size; ++target_x) {
            const double left = target_x * step_x;
            const double right = left + step_x;
            double sums[4] = {0, 0, 0, 0};
            double area = 0;
            auto last_y = std::min<std::uint32_t>(source.height,
                                                  static_cast<std::uint32_t>(std::ceil(bottom)));
            auto last_x =
                std::min<std::uint32_t>(source.width, static_cast<std::uint32_t>(std::ceil(right)));
            for (auto y = static_cast<std::uint32_t>(top); y < last_y; ++y) {
                // Weights are overlap lengths. Scaling 16 to 32 gives steps of 0.5, so target
                // pixel 1 takes source pixel 0 with weight 0.5 on each axis.
                double weight_y = std::min<double>(bottom, y + 1) - std::max<double>(top, y);
                for (auto x = static_cast<std::uint32_t>(left); x < last_x; ++x) {
                    double weight =
                        weight_y * (std::min<double>(right, x + 1) - std::max<double>(left, x));
                    const std::uint8_t* pixel =
                        &source.rgba[(std::size_t{y} * source.width + x) * 4];
                    double alpha = pixel[3] / 255.0;
                    for (int channel = 0; channel < 3; ++channel) {
                        sums[channel] += weight * pixel[channel] * alpha;
                    }
                    sums[3] += weight * alpha;
                    area += weight;
                }
            }
            std::uint8_t* out = &target.rgba[(std::size_t{target_y} * size + target_x) * 4];
            double alpha = area > 0 ? sums[3] / area : 0;
            for (int channel = 0; channel < 3; ++channel) {
                // Dividing by the alpha-weighted sum undoes the premultiplication. Equal parts
                // opaque red and transparent black give red 255 with alpha 0.5, stored as 128. A
                // fully transparent cover gives black.
                double value = sums[3] > 0 ? sums[channel] / sums[3] : 0;
                out[channel] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
            }
            out[3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha * 255.0, 0.0, 255.0)));
        }
    }
    return target;
}

}  // namespace

support::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    PngImage image;
    if (!png_image_begin_read_from_memory(image.get(), png.data(), png.size())) {
        return support::make_error(std::string("icon image cannot be read: ") +
                                   image.get()->message);
    }
    // Setting the format after the header is read makes libpng convert any input to 8-bit RGBA,
    // four bytes per pixel, which matches the buffer size below.
    image.get()->format = PNG_FORMAT_RGBA;
    RgbaImage decoded{image.get()->width, image.get()->height, {}};
    decoded.rgba.resize(std::size_t{decoded.width} * decoded.height * 4);
    // A row stride of 0 lets libpng derive the stride from the width; RGBA output needs neither a
    // background nor a colormap.
    if (!png_image_finish_read(image.get(), nullptr, decoded.rgba.data(), 0, nullptr)) {
        return support::make_error(std::string("icon image cannot be decoded: ") +
                                   image.get()->message);
    }
    return decoded;
}

support::Result<RgbaImage> load_window_icon(std::span<const IconImage> images,
                                            int large_icon_size) {
    const auto size =
        static_cast<std::uint32_t>(large_icon_size > 0 ? large_icon_size : fallback_icon_size);
    const IconImage* chosen = pick_image(images, size);
    if (chosen == nullptr) {
        return support::make_error("the program carries no icon image");
    }
    support::Result<RgbaImage> decoded = decode_png(chosen->png);
    if (!decoded) {
        return decoded;
    }
    // An image already at the requested square size is returned unscaled; one with only the right
    // width is still resampled.
    if (decoded.value().width == size && decoded.value().height == size) {
        return decoded;
    }
    return scale_image(decoded.value(), size);
}

}  // namespace config
