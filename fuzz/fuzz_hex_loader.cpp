// The Intel HEX loader fed arbitrary text. Each input is loaded twice: from
// a memory stream, and from a stream that hands out the bytes a few at a
// time, so that every character and line end also falls on a read boundary;
// both must give the same outcome. The image is kept across inputs, so every
// load also starts from whatever the previous one left.
#include "firmware/firmware_image.h"
#include "fuzz_support.h"

#include <wx/mstream.h>

#include <algorithm>
#include <cstring>

namespace {

// A non-seekable stream that serves at most `chunk` bytes per read.
class DribbleStream : public wxInputStream
{
public:
    DribbleStream(const uint8_t* data, size_t size, size_t chunk) : m_data(data), m_size(size), m_chunk(chunk) {}
    bool IsSeekable() const override { return false; }
    wxFileOffset GetLength() const override { return wxInvalidOffset; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        const size_t n = std::min({size, m_chunk, m_size - m_pos});
        if (n == 0)
        {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_chunk;
    size_t m_pos = 0;
};

// Every text the loader may leave, by its fixed start.
bool IsLoaderMessage(const wxString& s)
{
    static const char* const prefixes[] = {
        "Incorrect format at line ", "Missing start code at line ", "Illegal value at line ",
        "Illegal value (offset=", "Checksum failed at line ", "Problem parsing hex file at line ",
        "Illegal segment address record (len=", "Illegal segment address record (offset=",
        "Illegal extended linear address record (len=",
    };
    if (s.empty() || s == "Invalid firmware image")
        return true;
    for (const char* p : prefixes)
        if (s.StartsWith(p))
            return true;
    return false;
}

FirmwareImage g_image;
FirmwareImage g_second;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::InitToolkit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wxMemoryInputStream memory(data, size);
    wxString strError;
    const bool bResult = LoadFirmwareFromHexFile(g_image, &memory, "fuzz.hex", strError);
    fuzzsupport::CheckLoaderResult(g_image, bResult, strError);
    FUZZ_CHECK(IsLoaderMessage(strError));

    DribbleStream dribble(data, size, 1 + size % 7);
    wxString strSecond;
    const bool bSecond = LoadFirmwareFromHexFile(g_second, &dribble, "fuzz.hex", strSecond);
    FUZZ_CHECK(bSecond == bResult);
    FUZZ_CHECK(strSecond == strError);
    FUZZ_CHECK(g_second.m_ulImageLength == g_image.m_ulImageLength);
    FUZZ_CHECK(g_second.m_ulBufferLength == g_image.m_ulBufferLength);
    FUZZ_CHECK(g_second.m_usCrc == g_image.m_usCrc);
    FUZZ_CHECK(g_second.m_usVersion == g_image.m_usVersion);
    FUZZ_CHECK(g_second.m_ucRevision == g_image.m_ucRevision);
    if (bResult)
        FUZZ_CHECK(std::memcmp(g_second.m_pucBuffer, g_image.m_pucBuffer, g_image.m_ulBufferLength) == 0);
    return 0;
}
