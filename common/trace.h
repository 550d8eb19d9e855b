// Debug traces and invariant checks shared by the core and the window.
// Traces go to the toolkit's log at debug level, tagged with the window's
// source name so that a log of one run reads as one story.
#ifndef U517_COMMON_TRACE_H
#define U517_COMMON_TRACE_H

#include <wx/log.h>

#define U517_TRACE_SOURCE "wx517UtilityMain"

#define U517_TRACE(...)                                                              \
    do {                                                                             \
        if (wxLog::IsLevelEnabled(wxLOG_Debug, wxLOG_COMPONENT))                     \
            wxLogger(wxLOG_Debug, U517_TRACE_SOURCE, __LINE__, __func__,             \
                     wxLOG_COMPONENT).Log(__VA_ARGS__);                              \
    } while (0)

#endif
