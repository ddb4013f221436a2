/*
 * Tests turning the embedded PNG icons into a top-down RGBA window icon. The 32-pixel image is
 * checked at its corners, centre and near its top edge for size, transparency and channel order. A
 * non-positive metric must give the same 32-pixel image, and other metrics must keep the round
 * mark after scaling. decode_png is checked for filling in opaque alpha for RGB input. Broken,
 * truncated or absent images must fail.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <string>
#include <vector>

#include "config/window_icon.hpp"

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Rows are stored one after another at four bytes per pixel. For example, (16, 3) in a 32-wide
// image starts at (3 * 32 + 16) * 4 = 448.
Pixel pixel_at(const config::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    std::size_t offset = (std::size_t{y} * image.width + x) * 4;
    return {image.rgba[offset], image.rgba[offset + 1], image.rgba[offset + 2],
            image.rgba[offset + 3]};
}

// These shape checks hold at any scale: square size, a buffer of size * size * 4 bytes, four
// transparent corners and an opaque white centre.
void expect_round_mark(const config::RgbaImage& image, std::uint32_t size) {
    ASSERT_EQ(image.width, size);
    ASSERT_EQ(image.height, size);
    ASSERT_EQ(image.rgba.size(), std::size_t{size} * size * 4);
    const std::uint32_t last = size - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}}) {
        EXPECT_EQ(pixel_at(image, x, y)[3], 0) << "corner " << x << "," << y;
    }
    // The white dot in the middle of the purple disc.
    Pixel centre = pixel_at(image, size / 2, size / 2);
    EXPECT_EQ(centre, (Pixel{255, 255, 255, 255}));
}

TEST(WindowIcon, LoadsTheThirtyTwoPixelImageTopDownAsRgba) {
    support::Result<config::RgbaImage> icon =
        config::load_window_icon(config::embedded_icon_images(), config::large_icon_metric);
    ASSERT_TRUE(icon.ok()) << icon.error_text();
    expect_round_mark(icon.value(), 32);

    // Near the top edge of the disc: opaque purple of the gradient (#6f63b8 to #4b4284), so
    // red and blue are in their places and the rows run from the top.
    Pixel top = pixel_at(icon.value(), 16, 3);
    EXPECT_EQ(top[3], 255);
    // With red and blue swapped, or with the rows read bottom-up, these orderings or the alpha
    // check fail.
    EXPECT_GT(top[2], top[0]);
    EXPECT_GT(top[0], top[1]);
    // The bounds are the blue components of the two gradient ends named above.
    EXPECT_GE(top[2], 0x84);
    EXPECT_LE(top[2], 0xb8);
    // Above the disc, the same column is transparent.
    EXPECT_EQ(pixel_at(icon.value(), 16, 0)[3], 0);
}

TEST(WindowIcon, NonPositiveMetricFallsBackToThirtyTwo) {
    // The 32-pixel image asked for directly, which each fallback must equal byte for byte.
    config::RgbaImage usual = config::load_window_icon(config::embedded_icon_images(), 32).value();
    for (int metric : {0, -1, -32}) {
        SCOPED_TRACE(metric);
        support::Result<config::RgbaImage> icon =
            config::load_window_icon(config::embedded_icon_images(), metric);
        ASSERT_TRUE(icon.ok());
        EXPECT_EQ(icon.value().width, 32u);
        EXPECT_EQ(icon.value().height, 32u);
        EXPECT_EQ(icon.value().rgba, usual.rgba);
    }
}

TEST(WindowIcon, OtherMetricsAreScaledFromTheNearestImage) {
    // 20 is below 32, 40 is just above it and 300 is far above it. Each must keep the round mark
    // after scaling.
    for (int metric : {20, 40, 300}) {
        SCOPED_TRACE(metric);
        support::Result<config::RgbaImage> icon =
            config::load_window_icon(config::embedded_icon_images(), metric);
        ASSERT_TRUE(icon.ok());
        expect_round_mark(icon.value(), static_cast<std::uint32_t>(metric));
    }
}

std::vector<std::uint8_t> opaque_rgb_png() {
    // A 2 by 2 RGB image without alpha, written with libpng's simplified API.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 2;
    image.format = PNG_FORMAT_RGB;
    const std::uint8_t pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    png_alloc_size_t size = 0;
    // With a null buffer the call only reports the size it needs. The second call writes into a
    // buffer of that size. A row stride of 0 lets libpng work out the stride itself.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr));
    std::vector<std::uint8_t> png(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels, 0, nullptr));
    png.resize(size);
    return png;
}

TEST(WindowIcon, ImagesWithoutAlphaAreOpaque) {
    std::vector<std::uint8_t> png = opaque_rgb_png();
    support::Result<config::RgbaImage> decoded = config::decode_png(png);
    ASSERT_TRUE(decoded.ok()) << decoded.error_text();
    // Each three-byte pixel comes back with 255 appended as its alpha.
    EXPECT_EQ(decoded.value().rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0,
                                                               255, 255, 10, 20, 30, 255}));
}

TEST(WindowIcon, BrokenOrMissingImagesFail) {
    // A few bytes that do not make up a valid image.
    const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    const config::IconImage broken[] = {{32, garbage}};
    EXPECT_FALSE(config::load_window_icon(broken, 32).ok());
    std::vector<std::uint8_t> png = opaque_rgb_png();
    // Losing the last 20 bytes must make decoding fail rather than return a partial image.
    std::vector<std::uint8_t> truncated(png.begin(), png.end() - 20);
    EXPECT_FALSE(config::decode_png(truncated).ok());
    // An empty image list gives this exact message.
    EXPECT_EQ(config::load_window_icon({}, 32).error_text(), "the program carries no icon image");
}

}  // namespace
