// The raw-image loader fed arbitrary files, through the three kinds of
// stream it meets: a seekable one (measured by seeking), an archive entry
// that announces its length, and a stream that cannot tell its length. The
// last two are also given a length that lies (from the input's last byte),
// the way a damaged archive's header can. Outcomes that must agree are
// compared.
#include "firmware/firmware_image.h"
#include "fuzz_support.h"

#include <wx/mstream.h>

#include <algorithm>
#include <cstring>

namespace {

// A non-seekable stream that announces `announced` bytes (-1: unknown).
class EntryStream : public wxInputStream
{
public:
    EntryStream(const uint8_t* data, size_t size, wxFileOffset announced)
        : m_data(data), m_size(size), m_announced(announced) {}
    bool IsSeekable() const override { return false; }
    wxFileOffset GetLength() const override { return m_announced; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        // Short reads, as a decompressing stream gives them.
        const size_t n = std::min({size, size_t(4093), m_size - m_pos});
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
    wxFileOffset m_announced;
    size_t m_pos = 0;
};

bool IsLoaderMessage(const wxString& s)
{
    return s == "Invalid firmware image" || s == "Failed to load firmware";
}

struct Outcome
{
    bool ok;
    wxString message;
    uint32_t imageLength;
    uint16_t crc;
};

FirmwareImage g_image;

Outcome Load(wxInputStream& stream)
{
    Outcome o;
    o.ok = LoadFirmwareFromBinFile(g_image, &stream, "fuzz.bin", o.message);
    fuzzsupport::CheckLoaderResult(g_image, o.ok, o.message);
    FUZZ_CHECK(IsLoaderMessage(o.message) || o.ok);
    FUZZ_CHECK(o.ok || !o.message.empty());
    o.imageLength = g_image.m_ulImageLength;
    o.crc = g_image.m_usCrc;
    return o;
}

bool Same(const Outcome& a, const Outcome& b)
{
    return a.ok == b.ok && a.message == b.message && a.imageLength == b.imageLength && a.crc == b.crc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::InitToolkit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wxMemoryInputStream memory(data, size);
    const Outcome seekable = Load(memory);
    if (seekable.ok)
    {
        FUZZ_CHECK(seekable.imageLength == size);
        FUZZ_CHECK(std::memcmp(g_image.m_pucBuffer, data, size) == 0);
    }

    EntryStream announced(data, size, static_cast<wxFileOffset>(size));
    FUZZ_CHECK(Same(Load(announced), seekable));
    EntryStream unknown(data, size, -1);
    FUZZ_CHECK(Same(Load(unknown), seekable));

    // A length that lies: shorter loads the prefix, longer finds the stream
    // short (or the size alone too large).
    if (size > 0)
    {
        const wxFileOffset lie = static_cast<wxFileOffset>(size) + (static_cast<int8_t>(data[size - 1]) * 64);
        if (lie >= 0)
        {
            EntryStream lying(data, size, lie);
            const Outcome o = Load(lying);
            if (lie > FIRMWARE_IMAGE_LIMIT)
                FUZZ_CHECK(!o.ok && o.message == "Invalid firmware image");
            else if (static_cast<size_t>(lie) > size)
                FUZZ_CHECK(!o.ok && o.message == "Failed to load firmware");
            else
            {
                wxMemoryInputStream prefix(data, static_cast<size_t>(lie));
                FUZZ_CHECK(Same(o, Load(prefix)));
            }
        }
    }
    return 0;
}
