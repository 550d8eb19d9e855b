// A receive thread for a set-up in which a separate thread reads the port.
// This program receives inside the exchange instead and never starts one.
#ifndef U517_DEVICE_READ_THREAD_H
#define U517_DEVICE_READ_THREAD_H

#include <wx/thread.h>

class ReadThread : public wxThread
{
public:
    ReadThread() : wxThread(wxTHREAD_JOINABLE) {}

protected:
    ExitCode Entry() override;
};

#endif
