// Debug traces and invariant checks shared by the core and the window.
// Traces go to the toolkit's log at debug level, tagged with the window's
// source name so that a log of one run reads as one story. With the timing
// trace on (timing_trace.h) each one is also written there, with its time.
#ifndef U517_COMMON_TRACE_H
#define U517_COMMON_TRACE_H

#include "common/timing_trace.h"

#include <wx/log.h>

#define U517_TRACE_SOURCE "wx517UtilityMain"

#define U517_TRACE(...)                                                              \
    do {                                                                             \
        if (wxLog::IsLevelEnabled(wxLOG_Debug, wxLOG_COMPONENT))                     \
            wxLogger(wxLOG_Debug, U517_TRACE_SOURCE, __LINE__, __func__,             \
                     wxLOG_COMPONENT).Log(__VA_ARGS__);                              \
        if (::u517_timing::TheSink())                                                \
            U517_TIMING("%s", wxString::Format(__VA_ARGS__).utf8_str().data());      \
    } while (0)

#endif
