// The application icon, drawn in code so that the program needs no file at
// run time; the build also writes it out as PNG files for the icon theme.
#ifndef U517_RESOURCES_APP_ICON_H
#define U517_RESOURCES_APP_ICON_H

#include <wx/iconbndl.h>
#include <wx/image.h>

// Sizes of the icon, in pixels.
extern const int g_aiAppIconSizes[7];   // 16, 24, 32, 48, 64, 128, 256

wxImage MakeAppIconImage(int iSize);
wxIconBundle GetAppIconBundle();   // "IDI_ICON_AA"
wxIcon GetAppIcon(int iSize);

#endif
