#pragma once

// Lengths on the window are kept in twips, 15 to a device-independent pixel; Qt scales pixels for the screen.
namespace Twips {
constexpr int perPixel = 15;
constexpr int toPixels(int twips)
{
    return twips / perPixel;
}
constexpr int fromPixels(int pixels)
{
    return pixels * perPixel;
}
} // namespace Twips
