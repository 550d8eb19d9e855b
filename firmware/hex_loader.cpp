// The Intel HEX loader: checks every record line by line and builds the
// firmware image at the end-of-file record.
#include "firmware/firmware_image.h"
#include "firmware/hex_text.h"

#include <wx/debug.h>
#include <wx/intl.h>
#include <wx/stream.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

struct FreeDeleter
{
    void operator()(uint8_t* p) const { std::free(p); }
};
using ByteBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

enum : long
{
    HEX_RECORD_DATA = 0,
    HEX_RECORD_END_OF_FILE = 1,
    HEX_RECORD_SEGMENT_ADDRESS = 2,
    HEX_RECORD_LINEAR_ADDRESS = 4,
};

// Positions in a record line, counted from the start code.
const size_t HEX_POS_BYTE_COUNT = 1;
const size_t HEX_POS_ADDRESS = 3;
const size_t HEX_POS_TYPE = 7;
const size_t HEX_POS_DATA = 9;

bool Fail(FirmwareImage& image, wxString& strError, const wxString& strMessage)
{
    ClearFirmwareImage(image);
    strError = strMessage;
    return false;
}

} // namespace

// Records are applied to one image-sized work area in file order as they are
// read, which gives the same bytes as keeping them all and copying them at
// the end (later records win, untouched bytes keep the fill byte). A record
// that ends past the image limit only raises the highest end address: such an
// image is refused at the end-of-file record, so its bytes are never needed
// and no buffer beyond the limit is ever built, whatever the addresses say.
bool LoadFirmwareFromHexFile(FirmwareImage& image, wxInputStream* pStream,
                             wxString WXUNUSED(strName), wxString& strError)
{
    strError.clear();
    if (pStream == nullptr)
    {
        strError = "Invalid input stream";
        return false;
    }
    ClearFirmwareImage(image);

    hextext::LineReader reader(*pStream);
    uint32_t ulBaseAddress = 0;
    uint64_t ullHighestEnd = 0;   // 64 bits: base + address + length never wraps
    ByteBuffer work;
    int iLine = 0;
    uint8_t aucValues[4 + 255 + 1];   // address (2), type, data, checksum

    for (;;)
    {
        if (!reader.ReadLine())
            return false;   // no end-of-file record: a silent failure
        if (iLine < INT_MAX)
            ++iLine;

        const char32_t* const pLine = reader.Chars();
        const size_t length = reader.Length();
        if (length <= 10)
            return Fail(image, strError, wxString::Format(wxGetTranslation("Incorrect format at line %d"), iLine));
        if (pLine[0] != ':')
            return Fail(image, strError, wxString::Format(wxGetTranslation("Missing start code at line %d"), iLine));

        // A count written with a sign could be negative; it would make the
        // record claim bytes its line does not hold.
        long lDataLength = 0;
        if (!hextext::ConvertHexPair(pLine, length, HEX_POS_BYTE_COUNT, lDataLength) || lDataLength < 0)
            return Fail(image, strError, wxString::Format(wxGetTranslation("Illegal value at line %d"), iLine));
        wxASSERT(lDataLength <= 255);

        unsigned long ulSum = static_cast<unsigned long>(lDataLength);
        const size_t lastPos = HEX_POS_DATA + 2 * static_cast<size_t>(lDataLength);
        size_t k = 0;
        for (size_t pos = HEX_POS_ADDRESS; pos <= lastPos; pos += 2, ++k)
        {
            long lValue = 0;
            if (!hextext::ConvertHexPair(pLine, length, pos, lValue))
                return Fail(image, strError,
                            wxString::Format(wxGetTranslation("Illegal value (offset=%d) at line %d"),
                                             static_cast<int>(pos), iLine));
            aucValues[k] = static_cast<uint8_t>(lValue);
            ulSum += static_cast<unsigned long>(lValue);
        }
        if ((ulSum & 0xFF) != 0)
            return Fail(image, strError, wxString::Format(wxGetTranslation("Checksum failed at line %d"), iLine));

        long lType = 0;
        if (!hextext::ConvertHexPair(pLine, length, HEX_POS_TYPE, lType))
            return Fail(image, strError, wxString::Format(wxGetTranslation("Problem parsing hex file at line %d"), iLine));

        if (lType == HEX_RECORD_DATA)
        {
            long lAddress = 0;
            if (!hextext::ConvertHexField(pLine, length, HEX_POS_ADDRESS, 4, lAddress))
                return Fail(image, strError, wxString::Format(wxGetTranslation("Problem parsing hex file at line %d"), iLine));
            const uint64_t ullAddress = uint64_t(ulBaseAddress) + static_cast<uint16_t>(lAddress);
            const uint64_t ullEnd = ullAddress + static_cast<uint64_t>(lDataLength);
            if (ullEnd > ullHighestEnd)
                ullHighestEnd = ullEnd;
            if (lDataLength > 0 && ullEnd <= FIRMWARE_IMAGE_LIMIT)
            {
                if (!work)
                {
                    work.reset(static_cast<uint8_t*>(std::malloc(FIRMWARE_IMAGE_LIMIT)));
                    if (!work)
                        return Fail(image, strError, "Invalid firmware image");
                    std::memset(work.get(), FIRMWARE_FILL_BYTE, FIRMWARE_IMAGE_LIMIT);
                }
                std::memcpy(work.get() + ullAddress, aucValues + 3, static_cast<size_t>(lDataLength));
            }
        }
        else if (lType == HEX_RECORD_SEGMENT_ADDRESS)
        {
            if (lDataLength != 2)
                return Fail(image, strError,
                            wxString::Format(wxGetTranslation("Illegal segment address record (len=%ld) at line %d"),
                                             lDataLength, iLine));
            long lValue = 0;
            if (!hextext::ConvertHexField(pLine, length, HEX_POS_DATA, 4, lValue))
                return Fail(image, strError, wxString::Format(wxGetTranslation("Problem parsing hex file at line %d"), iLine));
            if ((lValue & 0xF) != 0)
                return Fail(image, strError,
                            wxString::Format(wxGetTranslation("Illegal segment address record (offset=%ld) at line %d"),
                                             lValue, iLine));
            ulBaseAddress = static_cast<uint32_t>(static_cast<unsigned long>(lValue) * 16u);
        }
        else if (lType == HEX_RECORD_LINEAR_ADDRESS)
        {
            if (lDataLength != 2)
                return Fail(image, strError,
                            wxString::Format(wxGetTranslation("Illegal extended linear address record (len=%ld) at line %d"),
                                             lDataLength, iLine));
            long lValue = 0;
            if (!hextext::ConvertHexField(pLine, length, HEX_POS_DATA, 4, lValue))
                return Fail(image, strError, wxString::Format(wxGetTranslation("Problem parsing hex file at line %d"), iLine));
            ulBaseAddress = static_cast<uint32_t>(static_cast<unsigned long>(lValue) << 16);
        }
        else if (lType == HEX_RECORD_END_OF_FILE)
        {
            break;
        }
        // Any other record type is skipped.
    }

    if (ullHighestEnd > FIRMWARE_IMAGE_LIMIT)
        return Fail(image, strError, "Invalid firmware image");

    const uint32_t ulImageLength = static_cast<uint32_t>(ullHighestEnd);
    const uint32_t ulBufferLength = RoundUpToFirmwareGranule(ulImageLength);
    uint8_t* pucBuffer = nullptr;
    if (ulBufferLength > 0)
    {
        if (work)
        {
            // Everything past the highest end is still the fill byte.
            pucBuffer = work.release();
            if (ulBufferLength < FIRMWARE_IMAGE_LIMIT)
            {
                uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(pucBuffer, ulBufferLength));
                if (shrunk != nullptr)
                    pucBuffer = shrunk;
            }
        }
        else
        {
            // Only empty data records: an image of fill bytes.
            pucBuffer = static_cast<uint8_t*>(std::malloc(ulBufferLength));
            if (pucBuffer == nullptr)
                return Fail(image, strError, "Invalid firmware image");
            std::memset(pucBuffer, FIRMWARE_FILL_BYTE, ulBufferLength);
        }
    }
    image.m_ulImageLength = ulImageLength;
    image.m_ulBufferLength = ulBufferLength;
    image.m_pucBuffer = pucBuffer;

    if (ValidateFirmwareImage(image))
        return true;
    return Fail(image, strError, "Invalid firmware image");
}
