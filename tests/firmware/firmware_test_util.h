// Helpers for the firmware tests: tagged images, Intel HEX records, streams
// that lie about their length, and running an external converter.
#ifndef U517_TESTS_FIRMWARE_TEST_UTIL_H
#define U517_TESTS_FIRMWARE_TEST_UTIL_H

#include <wx/stream.h>
#include <wx/string.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Lets test failures show toolkit strings as text.
inline void PrintTo(const wxString& s, std::ostream* os)
{
    *os << '"' << s.utf8_str().data() << '"';
}

namespace fwtest {

using Bytes = std::vector<uint8_t>;

// An archive written by the toolkit's zip writer (deflated entries), every
// test's one way to make one; false when it could not be written.
inline bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries)
{
    wxFFileOutputStream out(path, "wb");
    wxZipOutputStream zip(out);
    for (const auto& e : entries)
    {
        zip.PutNextEntry(e.first);
        zip.Write(e.second.data(), e.second.size());
    }
    const bool bZipped = zip.Close();
    return out.Close() && bZipped;
}

// Zip archives written byte by byte: little-endian fields and the CRC-32 of
// the zip format.
inline void Put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void Put64(Bytes& b, uint64_t v)
{
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
}

inline uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
inline uint32_t Crc32(const Bytes& b)
{
    return Crc32(b.data(), b.size());
}

// Bytes that are neither all alike nor the fill byte.
inline Bytes Pattern(size_t size, unsigned seed = 1)
{
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
        if (b[i] == '*')   // keep stray markers out of the way
            b[i] = '+';
    }
    return b;
}

struct TagFields
{
    const char* product = "517";
    const char* processor = "Xmega";
    uint8_t major = 1;
    uint8_t minor = 2;
    uint8_t revision = 0;
    bool markerZero = true;   // the zero byte that ends the marker
};

// Writes the 31-byte tag block at `at`, clipped to the buffer. Texts are
// copied with their zero byte where it fits in their field; the rest of the
// field keeps what was there.
inline void PutTag(Bytes& image, size_t at, const TagFields& fields = TagFields())
{
    uint8_t block[31];
    const size_t have = at < image.size() ? std::min<size_t>(31, image.size() - at) : 0;
    std::memcpy(block, image.data() + at, have);
    std::memcpy(block, "*FiLeTaG*", 9);
    block[9] = fields.markerZero ? 0 : 'X';
    std::memcpy(block + 10, fields.product, std::min<size_t>(std::strlen(fields.product) + 1, 8));
    std::memcpy(block + 18, fields.processor, std::min<size_t>(std::strlen(fields.processor) + 1, 10));
    block[28] = fields.major;
    block[29] = fields.minor;
    block[30] = fields.revision;
    std::memcpy(image.data() + at, block, have);
}

inline Bytes TaggedImage(size_t size, size_t tagAt = 64, const TagFields& fields = TagFields())
{
    Bytes b = Pattern(size);
    PutTag(b, tagAt, fields);
    return b;
}

// One record line without its line end: ":" count, address, type, data and
// the two's-complement checksum, upper-case digits.
inline std::string HexRecord(unsigned type, unsigned address, const uint8_t* data, size_t n)
{
    std::string s = ":";
    unsigned sum = 0;
    auto put = [&](unsigned v) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
        s += buf;
        sum += v & 0xFF;
    };
    put(static_cast<unsigned>(n));
    put(address >> 8);
    put(address);
    put(type);
    for (size_t i = 0; i < n; ++i)
        put(data[i]);
    put((0x100 - (sum & 0xFF)) & 0xFF);
    return s;
}

inline std::string HexRecord(unsigned type, unsigned address, const Bytes& data = Bytes())
{
    return HexRecord(type, address, data.data(), data.size());
}

inline std::string HexValueRecord(unsigned type, unsigned value)
{
    const Bytes d = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return HexRecord(type, 0, d);
}

inline const std::string& HexEof()
{
    static const std::string s = ":00000001FF";
    return s;
}

// The usual form: `perRecord` data bytes a line, an extended linear address
// record at every 64 KiB, the end-of-file record; lines end with `eol`.
inline std::string HexFromImage(const Bytes& image, size_t perRecord = 16, const std::string& eol = "\r\n")
{
    std::string s;
    s.reserve(image.size() * 3);
    for (size_t a = 0; a < image.size(); a += perRecord)
    {
        if (a % 65536 == 0)
            s += HexValueRecord(4, static_cast<unsigned>(a >> 16)) + eol;
        const size_t n = std::min(perRecord, image.size() - a);
        s += HexRecord(0, static_cast<unsigned>(a & 0xFFFF), image.data() + a, n) + eol;
    }
    return s + HexEof() + eol;
}

// A non-seekable stream that serves `content` but announces `announced`
// bytes (-1: no length known), and counts what it served.
class ScriptedStream : public wxInputStream
{
public:
    ScriptedStream(Bytes content, wxFileOffset announced)
        : m_content(std::move(content)), m_announced(announced) {}
    wxFileOffset GetLength() const override { return m_announced; }
    bool IsSeekable() const override { return false; }
    size_t Served() const { return m_pos; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        const size_t n = std::min(size, m_content.size() - m_pos);
        if (n == 0)
        {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        std::memcpy(buffer, m_content.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    Bytes m_content;
    wxFileOffset m_announced;
    size_t m_pos = 0;
};

inline bool WriteFile(const std::string& path, const void* data, size_t n)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

inline bool ReadFile(const std::string& path, Bytes& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

} // namespace fwtest

#endif
