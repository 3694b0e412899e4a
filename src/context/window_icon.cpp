/*
 * Builds the 32 by 32 RGBA default window icon in a constexpr function and hands it out as a span
 * over the resulting constant array.
 */
#include "context/window_icon.h"

#include <array>

namespace kivo::context {

namespace {

// 32 by 32 RGBA: the mark drawn as a rounded square with a light "K" stroke, made once at
// compile time so the pixels sit in constant data.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon()
{
    std::array<std::uint8_t, 32 * 32 * 4> pixels {};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // dx and dy measure how far a pixel lies beyond the inner square from 6 to 25 on each
            // axis. Anything within radius 6 of that square is inside, which rounds the corners:
            // (0, 0) gives 36 + 36 = 72 > 36 and stays out, while (0, 6) is in.
            const int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
            const int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
            const bool inside = dx * dx + dy * dy <= 36;
            const bool stem = x >= 9 && x <= 12 && y >= 7 && y <= 24;
            // Each arm is a diagonal band four values wide, anchored at (12, 16) on the stem's
            // right edge. The upper arm keeps (x - 12) - (y - 16) in [-2, 1], and the lower arm
            // keeps (x - 12) + (y - 16) in that range.
            const int diagonal_up = (x - 12) + (y - 16);
            const int diagonal_down = (x - 12) - (y - 16);
            const bool arm = x >= 12 && x <= 23 && y >= 7 && y <= 24
                && ((diagonal_down >= -2 && diagonal_down <= 1 && y <= 16)
                    || (diagonal_up >= -2 && diagonal_up <= 1 && y >= 16) || false);
            // Pixels take four bytes each, row by row, so pixel x 3, y 1 starts at byte (32 + 3) *
            // 4 = 140.
            const std::size_t at = static_cast<std::size_t>((y * 32 + x) * 4);
            // Pixels outside the rounded square keep all zero bytes, including alpha, so they stay
            // fully transparent.
            if (!inside)
                continue;
            if (stem || arm) {
                pixels[at] = 0xF4;
                pixels[at + 1] = 0xF1;
                pixels[at + 2] = 0xEA;
            } else {
                pixels[at] = 0x2E;
                pixels[at + 1] = 0x5E;
                pixels[at + 2] = 0x4E;
            }
            pixels[at + 3] = 0xFF;
        }
    }
    return pixels;
}

constexpr auto kIconPixels = make_icon();

} // namespace

WindowIcon default_window_icon()
{
    // The span refers to kIconPixels, which lives for the whole program, so a caller may keep it.
    return WindowIcon { std::span<const std::uint8_t>(kIconPixels.data(), kIconPixels.size()), 32, 32 };
}

} // namespace kivo::context
