// The artwork of the application icon, rasterised in plain C++ so that the
// same pixels serve the window (through wxImage) and the build-time PNG
// writer, which runs without a display.
#ifndef U517_RESOURCES_APP_ICON_ART_H
#define U517_RESOURCES_APP_ICON_ART_H

#include <cstdint>
#include <vector>

// A square image of iSize x iSize pixels, row by row, 4 bytes a pixel: red,
// green, blue and alpha (straight, not premultiplied). Empty for iSize < 1.
std::vector<uint8_t> RenderAppIconRgba(int iSize);

#endif
