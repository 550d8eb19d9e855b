// The application icon: every size drawn, square, with real transparency
// around an opaque chip, and all of them in the window's icon bundle.
#include "resources/app_icon.h"

#include <gtest/gtest.h>
#include <wx/icon.h>

#include <set>

TEST(AppIcon, EverySizeIsASquareImageWithTransparencyAroundTheChip)
{
    for (int iSize : g_aiAppIconSizes)
    {
        SCOPED_TRACE(iSize);
        const wxImage image = MakeAppIconImage(iSize);
        ASSERT_TRUE(image.IsOk());
        EXPECT_EQ(image.GetWidth(), iSize);
        EXPECT_EQ(image.GetHeight(), iSize);
        ASSERT_TRUE(image.HasAlpha());
        // Corners are outside the chip and its pins; the centre is its face.
        EXPECT_EQ(image.GetAlpha(0, 0), 0);
        EXPECT_EQ(image.GetAlpha(iSize - 1, iSize - 1), 0);
        EXPECT_EQ(image.GetAlpha(iSize / 2, iSize / 2), 255);
        // A drawing, not a flat square: several colours on the opaque part.
        std::set<unsigned long> colours;
        for (int y = 0; y < iSize; ++y)
            for (int x = 0; x < iSize; ++x)
                if (image.GetAlpha(x, y) == 255)
                    colours.insert((unsigned long)image.GetRed(x, y) << 16 |
                                   (unsigned long)image.GetGreen(x, y) << 8 | image.GetBlue(x, y));
        EXPECT_GE(colours.size(), 4u);
    }
    EXPECT_FALSE(MakeAppIconImage(0).IsOk());
}

TEST(AppIcon, BundleHoldsAnIconOfEverySize)
{
    const wxIconBundle bundle = GetAppIconBundle();
    ASSERT_EQ(bundle.GetIconCount(), 7u);
    for (int iSize : g_aiAppIconSizes)
    {
        const wxIcon icon = bundle.GetIcon(wxSize(iSize, iSize), wxIconBundle::FALLBACK_NONE);
        ASSERT_TRUE(icon.IsOk()) << iSize;
        EXPECT_EQ(icon.GetWidth(), iSize);
    }
    EXPECT_EQ(GetAppIcon(48).GetHeight(), 48);
}
