// A stylised 517: a dark chip with gold pins on all four sides, a pin-1 mark,
// and a green seven-segment read-out "517" in a window on its face. Shapes
// are described on a 256-unit canvas and rasterised with 4 x 4 samples a
// pixel. Up to 32 pixels a compact drawing is used (fewer, wider pins, a
// read-out that fills the face); unlit segments show from 64 pixels on; 16
// pixels are drawn pixel by pixel, since no scaled drawing keeps three digits
// legible there.
#include "resources/app_icon_art.h"

#include <algorithm>
#include <cmath>

namespace {

struct Colour
{
    float r, g, b, a;
};

constexpr Colour kTransparent{0, 0, 0, 0};
constexpr Colour kPin{0.85f, 0.66f, 0.20f, 1};
constexpr Colour kBodyEdge{0.33f, 0.40f, 0.46f, 1};
constexpr Colour kBody{0.15f, 0.20f, 0.24f, 1};
constexpr Colour kMark{0.55f, 0.62f, 0.68f, 1};
constexpr Colour kWindow{0.03f, 0.09f, 0.06f, 1};
constexpr Colour kSegmentOff{0.05f, 0.15f, 0.09f, 1};
constexpr Colour kSegmentOn{0.27f, 0.92f, 0.50f, 1};

struct RoundRect
{
    float x0, y0, x1, y1, r;
    bool Contains(float x, float y) const
    {
        if (x < x0 || x > x1 || y < y0 || y > y1)
            return false;
        const float cx = std::clamp(x, x0 + r, x1 - r);
        const float cy = std::clamp(y, y0 + r, y1 - r);
        const float dx = x - cx, dy = y - cy;
        return dx * dx + dy * dy <= r * r;
    }
};

// A seven-segment bar with pointed ends, from (x0, y0) to (x1, y1) along one
// axis, half as thick as t on either side.
struct Segment
{
    bool bHorizontal;
    float fFrom, fTo, fAcross, t;
    bool Contains(float x, float y) const
    {
        const float along = bHorizontal ? x : y;
        const float across = bHorizontal ? y : x;
        if (along < fFrom || along > fTo)
            return false;
        const float taper = std::max({0.0f, fFrom + t - along, along - (fTo - t)});
        return std::fabs(across - fAcross) <= t - taper;
    }
};

// Segments a..g of a digit cell whose top-left corner is (x, y).
void DigitSegments(float x, float y, float w, float h, float t, float gap, Segment aSeg[7])
{
    const float half = t / 2;
    const float top = y + half, mid = y + h / 2, bottom = y + h - half;
    const float left = x + half, right = x + w - half;
    aSeg[0] = {true, left + gap, right - gap, top, half};       // a
    aSeg[1] = {false, top + gap, mid - gap, right, half};       // b
    aSeg[2] = {false, mid + gap, bottom - gap, right, half};    // c
    aSeg[3] = {true, left + gap, right - gap, bottom, half};    // d
    aSeg[4] = {false, mid + gap, bottom - gap, left, half};     // e
    aSeg[5] = {false, top + gap, mid - gap, left, half};        // f
    aSeg[6] = {true, left + gap, right - gap, mid, half};       // g
}

// Lit segments of 5, 1 and 7, as bit masks over a..g.
constexpr unsigned kDigitMasks[3] = {
    0x01 | 0x20 | 0x40 | 0x04 | 0x08,   // 5: a f g c d
    0x02 | 0x04,                        // 1: b c
    0x01 | 0x02 | 0x04,                 // 7: a b c
};

struct Layout
{
    bool bGhostSegments;
    RoundRect body, face, window, mark;
    std::vector<RoundRect> pins;
    Segment aSegments[3][7];
};

Layout MakeLayout(int iSize)
{
    Layout l;
    // Compact drawing up to 32 pixels: three wider pins a side, a larger
    // chip, a read-out that fills its face and thicker segments.
    const bool bSmall = iSize <= 32;
    l.bGhostSegments = iSize >= 64;
    const int iPinsPerSide = bSmall ? 3 : 4;
    const float fPinWidth = bSmall ? 26.0f : 18.0f;
    const float fPinPitch = bSmall ? 56.0f : 34.0f;
    const float fBodyInset = bSmall ? 30.0f : 40.0f;

    l.body = {fBodyInset, fBodyInset, 256 - fBodyInset, 256 - fBodyInset, bSmall ? 18.0f : 22.0f};
    const float fEdge = bSmall ? 11.0f : 7.0f;
    l.face = {l.body.x0 + fEdge, l.body.y0 + fEdge, l.body.x1 - fEdge, l.body.y1 - fEdge,
              l.body.r - fEdge / 2};

    // Pins: centred on each side, from near the canvas border to under the body.
    const float fPinOuter = bSmall ? 2.0f : 10.0f;
    for (int i = 0; i < iPinsPerSide; ++i)
    {
        const float c = 128 + (i - (iPinsPerSide - 1) / 2.0f) * fPinPitch;
        const float a = c - fPinWidth / 2, b = c + fPinWidth / 2;
        const float r = fPinWidth / 5;
        const float in = fBodyInset + 8;
        l.pins.push_back({fPinOuter, a, in, b, r});               // left
        l.pins.push_back({256 - in, a, 256 - fPinOuter, b, r});   // right
        l.pins.push_back({a, fPinOuter, b, in, r});               // top
        l.pins.push_back({a, 256 - in, b, 256 - fPinOuter, r});   // bottom
    }

    // The read-out window and its three digits; the pin-1 mark above it.
    if (bSmall)
        l.window = {l.face.x0 + 4, 76, l.face.x1 - 4, 180, 6};
    else
        l.window = {64, 88, 192, 176, 10};
    l.mark = bSmall ? RoundRect{0, 0, 0, 0, 0}
                    : RoundRect{l.face.x0 + 8, l.face.y0 + 8, l.face.x0 + 22, l.face.y0 + 22, 7};

    const float fPad = bSmall ? 10.0f : 12.0f;
    const float fGapBetween = bSmall ? 14.0f : 10.0f;
    const float fCellW = ((l.window.x1 - l.window.x0) - 2 * fPad - 2 * fGapBetween) / 3;
    const float fCellH = (l.window.y1 - l.window.y0) - 2 * fPad;
    const float fThick = bSmall ? 15.0f : 9.0f;
    const float fGap = bSmall ? 0.0f : 1.5f;
    for (int d = 0; d < 3; ++d)
    {
        const float x = l.window.x0 + fPad + d * (fCellW + fGapBetween);
        DigitSegments(x, l.window.y0 + fPad, fCellW, fCellH, fThick, fGap, l.aSegments[d]);
    }
    return l;
}

Colour ColourAt(const Layout& l, float x, float y)
{
    // Topmost shape first.
    if (l.window.Contains(x, y))
    {
        for (int d = 0; d < 3; ++d)
            for (int s = 0; s < 7; ++s)
                if (l.aSegments[d][s].Contains(x, y))
                {
                    if ((kDigitMasks[d] >> s) & 1)
                        return kSegmentOn;
                    if (l.bGhostSegments)
                        return kSegmentOff;
                }
        return kWindow;
    }
    if (l.mark.Contains(x, y))
        return kMark;
    if (l.face.Contains(x, y))
        return kBody;
    if (l.body.Contains(x, y))
        return kBodyEdge;
    for (const RoundRect& pin : l.pins)
        if (pin.Contains(x, y))
            return kPin;
    return kTransparent;
}

// The same chip at 16 x 16, pixel by pixel: P pin, E chip edge, c corner of
// the edge (half covered), B chip face, W read-out window, G lit segment.
constexpr const char* kSmallArt[16] = {
    "...P..P..P..P...",
    "...P..P..P..P...",
    ".cEEEEEEEEEEEEc.",
    "PEBBBBBBBBBBBBEP",
    ".EWWWWWWWWWWWWE.",
    ".EWGGGWWGWGGGWE.",
    "PEWGWWWWGWWWGWEP",
    ".EWGGGWWGWWWGWE.",
    ".EWWWGWWGWWWGWE.",
    "PEWWWGWWGWWWGWEP",
    ".EWGGGWWGWWWGWE.",
    ".EWWWWWWWWWWWWE.",
    "PEBBBBBBBBBBBBEP",
    ".cEEEEEEEEEEEEc.",
    "...P..P..P..P...",
    "...P..P..P..P...",
};

Colour SmallArtColour(char c)
{
    switch (c)
    {
    case 'P': return kPin;
    case 'E': return kBodyEdge;
    case 'c': return {kBodyEdge.r, kBodyEdge.g, kBodyEdge.b, 0.5f};
    case 'B': return kBody;
    case 'W': return kWindow;
    case 'G': return kSegmentOn;
    default: return kTransparent;
    }
}

uint8_t ToByte(float v)
{
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

} // namespace

std::vector<uint8_t> RenderAppIconRgba(int iSize)
{
    if (iSize < 1)
        return {};
    if (iSize == 16)
    {
        std::vector<uint8_t> aPixels(16 * 16 * 4);
        for (int y = 0; y < 16; ++y)
        {
            for (int x = 0; x < 16; ++x)
            {
                const Colour c = SmallArtColour(kSmallArt[y][x]);
                uint8_t* p = &aPixels[static_cast<size_t>(y * 16 + x) * 4];
                p[0] = ToByte(c.r);
                p[1] = ToByte(c.g);
                p[2] = ToByte(c.b);
                p[3] = ToByte(c.a);
            }
        }
        return aPixels;
    }
    const Layout layout = MakeLayout(iSize);
    const int kSamples = 4;
    const float fScale = 256.0f / static_cast<float>(iSize);
    std::vector<uint8_t> aPixels(static_cast<size_t>(iSize) * static_cast<size_t>(iSize) * 4);
    for (int py = 0; py < iSize; ++py)
    {
        for (int px = 0; px < iSize; ++px)
        {
            // Average premultiplied colour over the samples, then straighten.
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy)
            {
                for (int sx = 0; sx < kSamples; ++sx)
                {
                    const float x = (px + (sx + 0.5f) / kSamples) * fScale;
                    const float y = (py + (sy + 0.5f) / kSamples) * fScale;
                    const Colour c = ColourAt(layout, x, y);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            const float n = kSamples * kSamples;
            uint8_t* p = &aPixels[(static_cast<size_t>(py) * iSize + px) * 4];
            p[0] = a > 0 ? ToByte(r / a) : 0;
            p[1] = a > 0 ? ToByte(g / a) : 0;
            p[2] = a > 0 ? ToByte(b / a) : 0;
            p[3] = ToByte(a / n);
        }
    }
    return aPixels;
}
