/*
 * Only logs a trace line and ends at once with 0.
 */
#include "device/read_thread.h"

#include "common/trace.h"

wxThread::ExitCode ReadThread::Entry()
{
    U517_TRACE("ReadThread::Entry() got called, even though we're not configured to use it!");
    return 0;
}
