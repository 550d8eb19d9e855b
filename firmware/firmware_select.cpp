// placeholder until the firmware file selection lands
#include "app/wx517UtilityMain.h"

void wx517UtilityFrame::ClearFirmwareImage() { ::ClearFirmwareImage(m_FirmwareImage); }
bool wx517UtilityFrame::SelectFirmwareFile() { return false; }
