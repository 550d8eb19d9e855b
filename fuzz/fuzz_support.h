// Shared by the fuzz targets: toolkit start-up, and the checks every loader
// result must pass whatever the input was.
#ifndef U517_FUZZ_SUPPORT_H
#define U517_FUZZ_SUPPORT_H

#include "firmware/firmware_image.h"

#include <wx/string.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

// Starts wxBase once for the process and turns toolkit assertions into
// aborts, so that a broken invariant inside the code is a finding.
void InitToolkit();

// Reports a broken invariant and aborts (libFuzzer saves the input).
[[noreturn]] void Fail(const char* what, const char* file, int line);

// A loader's outcome: true with a valid image and no message, or false with
// an empty image.
void CheckLoaderResult(const FirmwareImage& image, bool bResult, const wxString& strMessage);

} // namespace fuzzsupport

#define FUZZ_CHECK(cond)                                          \
    do                                                            \
    {                                                             \
        if (!(cond))                                              \
            ::fuzzsupport::Fail(#cond, __FILE__, __LINE__);       \
    } while (0)

#endif
