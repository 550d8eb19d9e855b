// placeholder until the serial port settings dialog lands
#include "app/wx517UtilityMain.h"

void wx517UtilityFrame::OnSerialPortSettings(wxCommandEvent&) {}
