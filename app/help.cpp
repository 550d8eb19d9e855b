// placeholder until the Help menu lands
#include "app/wx517UtilityMain.h"

void wx517UtilityFrame::OnManual(wxCommandEvent&) {}
void wx517UtilityFrame::OnWebsite(wxCommandEvent&) {}
void wx517UtilityFrame::OnAbout(wxCommandEvent&) {}
