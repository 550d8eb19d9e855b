// The firmware image record: clearing, the embedded tag test, the image CRC
// and the raw-image loader.
#include "firmware/firmware_image.h"

#include <wx/stream.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// "*FiLeTaG*" and its zero byte: how a tag block is found.
const uint8_t kTagMarker[10] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0};
const size_t kTagSize = 31;
const size_t kTagProduct = 10;
const size_t kTagProcessor = 18;
const size_t kTagMajor = 28;
const size_t kTagMinor = 29;
const size_t kTagRevision = 30;

// CRC-16/XMODEM (polynomial 0x1021, MSB first, no reflection, no final xor),
// eight bytes per step. Table k holds the CRC contribution of a byte that is
// followed by k further bytes, so eight lookups replace eight dependent steps.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr CrcTables MakeCrcTables()
{
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i)
    {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
        t[0][i] = crc;
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
        {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

uint16_t CrcUpdate(uint16_t crc, const uint8_t* p, size_t n)
{
    while (n >= 8)
    {
        const unsigned b0 = p[0] ^ (crc >> 8);
        const unsigned b1 = p[1] ^ (crc & 0xFF);
        crc = static_cast<uint16_t>(kCrc[7][b0] ^ kCrc[6][b1] ^ kCrc[5][p[2]] ^ kCrc[4][p[3]] ^
                                    kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]]);
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc[0][(crc >> 8) ^ *p++]);
    return crc;
}

wxString TagText(const uint8_t* p, size_t maxLength)
{
    size_t n = 0;
    while (n < maxLength && p[n] != 0)
        ++n;
    return wxString(reinterpret_cast<const char*>(p), wxConvISO8859_1, n);
}

// Reads exactly ulLength bytes unless the stream runs dry first.
size_t ReadFully(wxInputStream& stream, uint8_t* pucBuffer, size_t ulLength)
{
    size_t total = 0;
    while (total < ulLength)
    {
        stream.Read(pucBuffer + total, ulLength - total);
        const size_t got = stream.LastRead();
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

// The number of content bytes the stream announces, or -1 when it cannot
// tell. A seekable stream is measured by seeking to its end and rewound; an
// archive entry reports its uncompressed size.
wxFileOffset StreamContentLength(wxInputStream& stream)
{
    if (stream.IsSeekable())
    {
        const wxFileOffset end = stream.SeekI(0, wxFromEnd);
        if (end != wxInvalidOffset && stream.SeekI(0, wxFromStart) == 0)
            return end;
        return -1;
    }
    const wxFileOffset length = stream.GetLength();
    return length >= 0 ? length : -1;
}

bool FailLoad(FirmwareImage& image, wxString& strError, const char* text)
{
    ClearFirmwareImage(image);
    strError = text;
    return false;
}

} // namespace

FirmwareImage::~FirmwareImage()
{
    std::free(m_pucBuffer);
}

void ClearFirmwareImage(FirmwareImage& image)
{
    std::free(image.m_pucBuffer);
    image.m_pucBuffer = nullptr;
    image.m_ulImageLength = 0;
    image.m_ulBufferLength = 0;
    image.m_usVersion = 0;
    image.m_ucRevision = 0;
    image.m_strProduct.clear();
    image.m_strProcessor.clear();
    image.m_usCrc = 0;
}

uint32_t RoundUpToFirmwareGranule(uint32_t ulLength)
{
    const uint32_t rest = ulLength % FIRMWARE_BUFFER_GRANULE;
    return rest == 0 ? ulLength : ulLength + (FIRMWARE_BUFFER_GRANULE - rest);
}

uint16_t CalculateFirmwareCrc(const uint8_t* pucData, uint32_t ulLength)
{
    // The CRC always covers the whole image area; what lies past the data
    // counts as the fill byte.
    static const std::array<uint8_t, 4096> s_aFill = [] {
        std::array<uint8_t, 4096> a{};
        a.fill(FIRMWARE_FILL_BYTE);
        return a;
    }();

    const size_t dataLength = (pucData == nullptr) ? 0 : std::min<size_t>(ulLength, FIRMWARE_IMAGE_LIMIT);
    uint16_t crc = CrcUpdate(0, pucData, dataLength);
    for (size_t remaining = FIRMWARE_IMAGE_LIMIT - dataLength; remaining > 0;)
    {
        const size_t n = std::min(remaining, s_aFill.size());
        crc = CrcUpdate(crc, s_aFill.data(), n);
        remaining -= n;
    }
    return crc;
}

bool ValidateFirmwareImage(FirmwareImage& image)
{
    const size_t length = image.m_ulBufferLength;
    const uint8_t* const buffer = image.m_pucBuffer;
    if (length == 0 || buffer == nullptr)
        return false;

    // Every marker is examined in order and the last one decides; the fields
    // of a valid block stay filled even when a later block fails.
    bool bResult = false;
    bool bCrcKnown = false;
    for (size_t i = 0; i + sizeof(kTagMarker) <= length; ++i)
    {
        const void* star = std::memchr(buffer + i, kTagMarker[0], length - sizeof(kTagMarker) + 1 - i);
        if (star == nullptr)
            break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(star) - buffer);
        if (std::memcmp(buffer + i, kTagMarker, sizeof(kTagMarker)) != 0)
            continue;

        // A block cut off by the end of the buffer reads the fill byte for
        // its missing bytes, never memory past the buffer.
        uint8_t block[kTagSize];
        const size_t available = std::min(kTagSize, length - i);
        std::memcpy(block, buffer + i, available);
        std::memset(block + available, FIRMWARE_FILL_BYTE, kTagSize - available);

        if (length > FIRMWARE_IMAGE_LIMIT)
        {
            bResult = false;
            continue;
        }
        if (std::memcmp(block + kTagProcessor, "Xmega", 6) != 0)
        {
            bResult = false;
            continue;
        }
        if (std::memcmp(block + kTagProduct, "517", 4) != 0)
        {
            bResult = false;
            continue;
        }
        image.m_strProduct = TagText(block + kTagProduct, kTagProcessor - kTagProduct);
        image.m_strProcessor = TagText(block + kTagProcessor, kTagMajor - kTagProcessor);
        image.m_usVersion = static_cast<uint16_t>(block[kTagMajor] | (block[kTagMinor] << 8));
        image.m_ucRevision = block[kTagRevision];
        if (!bCrcKnown)
        {
            // Same buffer, same CRC: compute it once however many valid blocks follow.
            image.m_usCrc = CalculateFirmwareCrc(buffer, image.m_ulBufferLength);
            bCrcKnown = true;
        }
        bResult = true;
    }
    return bResult;
}

bool LoadFirmwareFromBinFile(FirmwareImage& image, wxInputStream* pStream,
                             wxString strName, wxString& strError)
{
    strError.clear();
    if (pStream == nullptr || strName.empty())
    {
        strError = "Empty input stream";
        return false;
    }
    ClearFirmwareImage(image);

    const wxFileOffset announced = StreamContentLength(*pStream);
    uint32_t ulLength = 0;
    if (announced >= 0)
    {
        // The size alone decides an oversized image: it is refused before
        // anything is allocated or read, whatever a file claims.
        if (announced > FIRMWARE_IMAGE_LIMIT)
            return FailLoad(image, strError, "Invalid firmware image");
        ulLength = static_cast<uint32_t>(announced);
        const uint32_t ulBufferLength = RoundUpToFirmwareGranule(ulLength);
        if (ulBufferLength > 0)
        {
            image.m_pucBuffer = static_cast<uint8_t*>(std::malloc(ulBufferLength));
            if (image.m_pucBuffer == nullptr)
                return FailLoad(image, strError, "Failed to load firmware");
            std::memset(image.m_pucBuffer, FIRMWARE_FILL_BYTE, ulBufferLength);
        }
        image.m_ulImageLength = ulLength;
        image.m_ulBufferLength = ulBufferLength;
        if (ReadFully(*pStream, image.m_pucBuffer, ulLength) < ulLength)
            return FailLoad(image, strError, "Failed to load firmware");
    }
    else
    {
        // No announced length: read up to the limit and probe for one byte
        // more; the content's length is what arrived.
        uint8_t* buffer = static_cast<uint8_t*>(std::malloc(FIRMWARE_IMAGE_LIMIT));
        if (buffer == nullptr)
            return FailLoad(image, strError, "Failed to load firmware");
        image.m_pucBuffer = buffer;
        ulLength = static_cast<uint32_t>(ReadFully(*pStream, buffer, FIRMWARE_IMAGE_LIMIT));
        uint8_t probe;
        if (ulLength == FIRMWARE_IMAGE_LIMIT && ReadFully(*pStream, &probe, 1) == 1)
            return FailLoad(image, strError, "Invalid firmware image");
        const uint32_t ulBufferLength = RoundUpToFirmwareGranule(ulLength);
        std::memset(buffer + ulLength, FIRMWARE_FILL_BYTE, ulBufferLength - ulLength);
        if (ulBufferLength == 0)
        {
            std::free(buffer);
            image.m_pucBuffer = nullptr;
        }
        else if (ulBufferLength < FIRMWARE_IMAGE_LIMIT)
        {
            uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(buffer, ulBufferLength));
            if (shrunk != nullptr)
                image.m_pucBuffer = shrunk;
        }
        image.m_ulImageLength = ulLength;
        image.m_ulBufferLength = ulBufferLength;
    }

    if (ValidateFirmwareImage(image))
        return true;
    return FailLoad(image, strError, "Invalid firmware image");
}

wxString FormatVersion(unsigned uiMajor, unsigned uiMinor, unsigned uiRevision)
{
    wxString strVersion = wxString::Format("%02u.%02u", uiMajor, uiMinor);
    if (uiRevision != 0)
        strVersion += wxString::Format("-%02u", uiRevision);
    return strVersion;
}

wxString FormatFirmwareVersion(const FirmwareImage& image)
{
    return FormatVersion(image.m_usVersion & 0xFFu, static_cast<unsigned>(image.m_usVersion >> 8),
                         image.m_ucRevision);
}

wxString FormatFirmwareConfirmation(const FirmwareImage& image)
{
    const uint16_t usBlocks = static_cast<uint16_t>(image.m_ulBufferLength / FIRMWARE_UPLOAD_BLOCK);
    return wxString::Format("Version: %s\nSize: %u bytes (%u Blocks)\nCRC: %04X", FormatFirmwareVersion(image),
                            static_cast<unsigned>(image.m_ulImageLength),
                            static_cast<unsigned>(usBlocks), static_cast<unsigned>(image.m_usCrc));
}
