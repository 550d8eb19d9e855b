// placeholder until the device operations land
#include "app/wx517UtilityMain.h"

void wx517UtilityFrame::OnDeviceOperation(wxCommandEvent&) {}
void wx517UtilityFrame::OnThreadEvent(wxThreadEvent&) {}
void wx517UtilityFrame::ShowDeviceInfo() {}
void wx517UtilityFrame::StartOperation(bool, wxString&) {}
void wx517UtilityFrame::EndOperation(bool) {}
wxThread::ExitCode wx517UtilityFrame::Entry() { return 0; }
