// The firmware image held for an upload: buffer, tag and CRC, and the loaders
// that build it from a raw image, Intel HEX text or a firmware zip archive.
#ifndef U517_FIRMWARE_IMAGE_H
#define U517_FIRMWARE_IMAGE_H

#include <wx/string.h>
#include <cstdint>

class wxInputStream;

enum : uint32_t
{
    FIRMWARE_IMAGE_LIMIT = 131072,
    FIRMWARE_BUFFER_GRANULE = 512,
    FIRMWARE_FILL_BYTE = 0xFF,
    FIRMWARE_UPLOAD_BLOCK = 128,
};

struct FirmwareImage
{
    FirmwareImage() = default;
    ~FirmwareImage();
    FirmwareImage(const FirmwareImage&) = delete;
    FirmwareImage& operator=(const FirmwareImage&) = delete;

    uint32_t m_ulImageLength = 0;
    uint32_t m_ulBufferLength = 0;
    uint16_t m_usVersion = 0;
    uint8_t m_ucRevision = 0;
    wxString m_strProduct;
    wxString m_strProcessor;
    uint8_t* m_pucBuffer = nullptr;   // owned, malloc'd
    uint16_t m_usCrc = 0;
};

void ClearFirmwareImage(FirmwareImage& image);
// Finds the tag in the buffer (the last marker decides) and fills the tag
// fields and the CRC; true when the image is valid.
bool ValidateFirmwareImage(FirmwareImage& image);
// CRC-16/XMODEM over exactly FIRMWARE_IMAGE_LIMIT bytes: the data, then the
// fill byte for everything past ulLength.
uint16_t CalculateFirmwareCrc(const uint8_t* pucData, uint32_t ulLength);
uint32_t RoundUpToFirmwareGranule(uint32_t ulLength);

// Loaders: true when the image is loaded and valid; otherwise strError holds
// the message to show (empty for a silent failure) and the image is empty.
bool LoadFirmwareFromBinFile(FirmwareImage& image, wxInputStream* pStream,
                             wxString strName, wxString& strError);
bool LoadFirmwareFromHexFile(FirmwareImage& image, wxInputStream* pStream,
                             wxString strName, wxString& strError);
// Everything after the file dialog: open the zip archive at strPath, check
// it holds exactly one hex or bin entry and load that entry. Returns true
// when the image is loaded and valid (strMessage empty). On false the image
// is empty and strMessage holds the text to show in a message box captioned
// "Message", or is empty for a silent failure (a HEX entry without an
// end-of-file record). Logs nothing, writes nothing to disk; the caller only
// shows the dialog, remembers the location, and shows the message.
bool LoadFirmwareArchive(FirmwareImage& image, const wxString& strPath, wxString& strMessage);

// The one text of a firmware version, for an image and a device alike:
// 01.02, or 01.02-03 when the third number is not 0.
wxString FormatVersion(unsigned uiMajor, unsigned uiMinor, unsigned uiRevision);
// The image's version in that text, as the upload confirmation shows it.
wxString FormatFirmwareVersion(const FirmwareImage& image);
// The details of the upload confirmation (window and 517cli): version, size,
// blocks, CRC.
wxString FormatFirmwareConfirmation(const FirmwareImage& image);

#endif
