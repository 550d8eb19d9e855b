// placeholder until the persisted settings land
#include "app/wx517UtilityMain.h"

bool wx517UtilityFrame::LoadSettings() { return m_pConfig != nullptr; }
bool wx517UtilityFrame::SaveSettings() { return m_pConfig != nullptr; }
