// Writes the application icon as a Windows .ico file with every size of the
// icon, for the program's resource "IDI_ICON_AA". Runs on the build machine
// (it is compiled with the host's compiler in a cross build), so it uses the
// plain C++ artwork and no toolkit.
//
//   write_icon_ico OUTPUT.ico
//
// Each image is stored as a 32-bit bottom-up DIB with its AND mask, which
// every Windows version and every resource compiler accepts.
#include "resources/app_icon_art.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

void Put16(std::vector<uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// BITMAPINFOHEADER, the colour rows (BGRA, bottom row first) and the
// transparency mask (1 bit a pixel, rows padded to 32 bits, bottom row first).
std::vector<uint8_t> Dib(int iSize, const std::vector<uint8_t>& rgba)
{
    const uint32_t uiMaskRow = static_cast<uint32_t>(((iSize + 31) / 32) * 4);
    const uint32_t uiColourBytes = static_cast<uint32_t>(iSize * iSize * 4);
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(iSize));
    Put32(out, static_cast<uint32_t>(iSize * 2));   // colour and mask, one above the other
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);   // BI_RGB
    Put32(out, uiColourBytes + uiMaskRow * static_cast<uint32_t>(iSize));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    for (int y = iSize - 1; y >= 0; --y)
    {
        for (int x = 0; x < iSize; ++x)
        {
            const uint8_t* p = &rgba[static_cast<size_t>((y * iSize + x) * 4)];
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
            out.push_back(p[3]);
        }
    }
    for (int y = iSize - 1; y >= 0; --y)
    {
        std::vector<uint8_t> row(uiMaskRow, 0);
        for (int x = 0; x < iSize; ++x)
        {
            if (rgba[static_cast<size_t>((y * iSize + x) * 4 + 3)] == 0)
                row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
        return 2;
    }
    const size_t uiCount = sizeof(kSizes) / sizeof(kSizes[0]);
    std::vector<std::vector<uint8_t>> images;
    for (int iSize : kSizes)
    {
        const std::vector<uint8_t> rgba = RenderAppIconRgba(iSize);
        if (rgba.size() != static_cast<size_t>(iSize * iSize * 4))
        {
            std::fprintf(stderr, "write_icon_ico: no artwork for %d pixels\n", iSize);
            return 1;
        }
        images.push_back(Dib(iSize, rgba));
    }

    // ICONDIR, then one ICONDIRENTRY an image, then the images.
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(uiCount));
    uint32_t uiOffset = static_cast<uint32_t>(6 + 16 * uiCount);
    for (size_t i = 0; i < uiCount; ++i)
    {
        const int iSize = kSizes[i];
        out.push_back(static_cast<uint8_t>(iSize >= 256 ? 0 : iSize));   // 0 means 256
        out.push_back(static_cast<uint8_t>(iSize >= 256 ? 0 : iSize));
        out.push_back(0);
        out.push_back(0);
        Put16(out, 1);
        Put16(out, 32);
        Put32(out, static_cast<uint32_t>(images[i].size()));
        Put32(out, uiOffset);
        uiOffset += static_cast<uint32_t>(images[i].size());
    }
    for (const std::vector<uint8_t>& image : images)
        out.insert(out.end(), image.begin(), image.end());

    FILE* pFile = std::fopen(argv[1], "wb");
    if (!pFile)
    {
        std::perror(argv[1]);
        return 1;
    }
    const bool bOk = std::fwrite(out.data(), 1, out.size(), pFile) == out.size();
    if (std::fclose(pFile) != 0 || !bOk)
    {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
