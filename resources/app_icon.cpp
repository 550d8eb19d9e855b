// placeholder
#include "resources/app_icon.h"
const int g_aiAppIconSizes[7] = {16, 24, 32, 48, 64, 128, 256};
