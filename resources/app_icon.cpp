// The icon "IDI_ICON_AA" as toolkit images and icons, made from the artwork
// at run time: nothing is read from a file.
#include "resources/app_icon.h"

#include "resources/app_icon_art.h"

#include <wx/bitmap.h>
#include <wx/icon.h>

#include <cstdlib>
#include <cstring>

const int g_aiAppIconSizes[7] = {16, 24, 32, 48, 64, 128, 256};

wxImage MakeAppIconImage(int iSize)
{
    const std::vector<uint8_t> aRgba = RenderAppIconRgba(iSize);
    if (aRgba.empty())
        return wxImage();
    // wxImage takes ownership of malloc'd planes: colour and alpha apart.
    const size_t n = static_cast<size_t>(iSize) * static_cast<size_t>(iSize);
    unsigned char* pRgb = static_cast<unsigned char*>(std::malloc(n * 3));
    unsigned char* pAlpha = static_cast<unsigned char*>(std::malloc(n));
    if (pRgb == nullptr || pAlpha == nullptr)
    {
        std::free(pRgb);
        std::free(pAlpha);
        return wxImage();
    }
    for (size_t i = 0; i < n; ++i)
    {
        std::memcpy(pRgb + i * 3, &aRgba[i * 4], 3);
        pAlpha[i] = aRgba[i * 4 + 3];
    }
    return wxImage(iSize, iSize, pRgb, pAlpha, false);
}

wxIcon GetAppIcon(int iSize)
{
    wxIcon icon;
    const wxImage image = MakeAppIconImage(iSize);
    if (image.IsOk())
        icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

wxIconBundle GetAppIconBundle()
{
    wxIconBundle bundle;
    for (int iSize : g_aiAppIconSizes)
    {
        const wxIcon icon = GetAppIcon(iSize);
        if (icon.IsOk())
            bundle.AddIcon(icon);
    }
    return bundle;
}
