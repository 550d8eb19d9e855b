// placeholder
#include "firmware/firmware_image.h"
#include <cstdlib>
FirmwareImage::~FirmwareImage() { std::free(m_pucBuffer); }
void ClearFirmwareImage(FirmwareImage& image) { std::free(image.m_pucBuffer); image.m_pucBuffer = nullptr; }
