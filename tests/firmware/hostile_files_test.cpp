// Hostile firmware archives, made here byte by byte: lying sizes, a
// decompression bomb, very many or very deep entries, HEX records at the top
// of the address space, a megabyte-long line, broken UTF-8 and byte-order
// marks. Each is refused with its message (or, where it is only odd, loaded)
// in bounded time and memory: nothing is read or unpacked beyond what a
// firmware file could need. One archive per test, so that each runs in a
// process of its own and its peak memory is its own.
#include "firmware/firmware_image.h"
#include "firmware_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/zstream.h>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <functional>

using namespace fwtest;

namespace {

// The most HEX text the archive step reads from one entry.
const size_t kHexTextLimit = 16 * 1024 * 1024;

struct Entry
{
    std::string name;
    Bytes payload;           // as stored after the local header
    uint16_t method = 0;     // 0 stored, 8 deflated
    uint64_t size = 0;       // declared uncompressed size
    uint32_t crc = 0;
    bool sizesFollow = false;   // sizes and CRC only in the central directory (flag bit 3)
};

Entry Stored(const std::string& name, const Bytes& content)
{
    Entry e;
    e.name = name;
    e.payload = content;
    e.size = content.size();
    e.crc = Crc32(content);
    return e;
}

Entry Stored(const std::string& name, const std::string& content)
{
    return Stored(name, Bytes(content.begin(), content.end()));
}

// Local headers, data, central directory and end record. Sizes of 4 GiB or
// more go into a ZIP64 extra field; `claimedEntries` (when not negative)
// replaces the entry count of the end record.
Bytes BuildZip(const std::vector<Entry>& entries, long claimedEntries = -1)
{
    Bytes zip, central;
    for (const Entry& e : entries)
    {
        const uint64_t csize = e.payload.size();
        const bool zip64 = e.size >= 0xFFFFFFFFu || csize >= 0xFFFFFFFFu;
        Bytes extra;
        if (zip64)
        {
            Put16(extra, 0x0001);
            Put16(extra, 16);
            Put64(extra, e.size);
            Put64(extra, csize);
        }
        auto common = [&](Bytes& b, bool local) {
            const bool blank = local && e.sizesFollow;
            Put16(b, zip64 ? 45 : 20);
            Put16(b, e.sizesFollow ? 0x0008 : 0);
            Put16(b, e.method);
            Put16(b, 0);
            Put16(b, 0x21);
            Put32(b, blank ? 0 : e.crc);
            Put32(b, blank ? 0 : zip64 ? 0xFFFFFFFFu : uint32_t(csize));
            Put32(b, blank ? 0 : zip64 ? 0xFFFFFFFFu : uint32_t(e.size));
            Put16(b, static_cast<unsigned>(e.name.size()));
            Put16(b, static_cast<unsigned>(extra.size()));
        };
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        Put32(zip, 0x04034b50);
        common(zip, true);
        zip.insert(zip.end(), e.name.begin(), e.name.end());
        zip.insert(zip.end(), extra.begin(), extra.end());
        zip.insert(zip.end(), e.payload.begin(), e.payload.end());
        if (e.sizesFollow)
        {
            Put32(zip, 0x08074b50);
            Put32(zip, e.crc);
            Put32(zip, static_cast<uint32_t>(csize));
            Put32(zip, static_cast<uint32_t>(e.size));
        }

        Put32(central, 0x02014b50);
        Put16(central, 0x0314);
        common(central, false);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0x81A40000u);
        Put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
        central.insert(central.end(), extra.begin(), extra.end());
    }
    const uint32_t centralOffset = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    const unsigned count = claimedEntries >= 0 ? unsigned(claimedEntries) : unsigned(entries.size());
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, count);
    Put16(zip, count);
    Put32(zip, static_cast<uint32_t>(central.size()));
    Put32(zip, centralOffset);
    Put16(zip, 0);
    return zip;
}

// Raw deflate data that unpacks to `chunk` repeated `times` times, without
// compressing more than one chunk: the chunk is compressed on its own and
// flushed to a byte boundary, so its back references stay inside it and the
// same bytes can follow each other; an empty final block ends the stream.
Bytes DeflateRepeated(const Bytes& chunk, size_t times)
{
    wxMemoryOutputStream mem;
    Bytes piece;
    {
        wxZlibOutputStream z(mem, 9, wxZLIB_NO_HEADER);
        z.Write(chunk.data(), chunk.size());
        z.Sync();
        piece.resize(mem.GetSize());
        mem.CopyTo(piece.data(), piece.size());
    }
    Bytes out;
    out.reserve(piece.size() * times + 2);
    for (size_t i = 0; i < times; ++i)
        out.insert(out.end(), piece.begin(), piece.end());
    out.push_back(0x03);   // final block, fixed codes, end of block only
    out.push_back(0x00);
    return out;
}

Bytes AsBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

const Bytes& Image()
{
    static const Bytes b = TaggedImage(1000, 100);
    return b;
}

std::string GoodHex(const std::string& eol = "\r\n")
{
    return HexFromImage(Image(), 16, eol);
}

// Line `line` (from 1) of the HEX text, without its line end.
std::string LineOf(const std::string& text, size_t line)
{
    size_t start = 0;
    for (size_t i = 1; i < line; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// The HEX text with line `line` (from 1) replaced.
std::string ReplaceLine(const std::string& text, size_t line, const std::string& with)
{
    size_t start = 0;
    for (size_t i = 1; i < line; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(0, start) + with + text.substr(text.find_first_of("\r\n", start));
}

// About 1 MiB of one valid data record over and over: the loader takes every
// line.
Bytes RecordChunk()
{
    const std::string line = HexRecord(0, 0, Pattern(16)) + "\r\n";
    std::string s;
    while (s.size() + line.size() <= 1024 * 1024)
        s += line;
    return AsBytes(s);
}

// A deflated HEX (or raw) entry that unpacks to 4 GiB of records, declaring
// `declared` bytes.
Entry Bomb(const std::string& name, uint64_t declared)
{
    Entry e;
    e.name = name;
    e.method = 8;
    e.payload = DeflateRepeated(RecordChunk(), 4096);
    e.size = declared;
    e.crc = 0x12345678;   // never reached
    return e;
}

// A valid HEX text of exactly `size` characters: the image's records, its
// first data record repeated (same bytes, same address), characters after the
// last checksum to make up the length, and the end-of-file record.
std::string HexOfSize(size_t size)
{
    const std::string eof = HexEof() + "\r\n";
    std::string text = GoodHex();
    text.erase(text.size() - eof.size());
    const std::string repeat = HexRecord(0, 0, Image().data(), 16) + "\r\n";
    text.reserve(size);
    while (text.size() + 2 * repeat.size() + eof.size() <= size)
        text += repeat;
    text += HexRecord(0, 0, Image().data(), 16);
    text.append(size - text.size() - eof.size() - 2, 'z');
    return text + "\r\n" + eof;
}

std::string Utf16(const std::string& ascii, bool bigEndian)
{
    std::string s = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii)
    {
        if (bigEndian)
            s += '\0';
        s += c;
        if (!bigEndian)
            s += '\0';
    }
    return s;
}

long PeakRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct HostileCase
{
    const char* name;
    std::function<Bytes()> build;
    bool ok;
    std::string message;
};

const std::string kInvalid = "Invalid firmware image";

const HostileCase kCases[] = {
    // Sizes.
    {"HexDeclaring4GiB", [] { Entry e = Stored("fw.hex", GoodHex()); e.size = uint64_t(1) << 32; return BuildZip({e}); },
     false, kInvalid},
    {"HexBombDeclaringItsSize", [] { return BuildZip({Bomb("fw.hex", uint64_t(1) << 32)}); }, false, kInvalid},
    // The zip stream does not stop a deflated entry at its declared size,
    // not even when the local header leaves the sizes to a descriptor.
    {"HexBombDeclaringOneMiB", [] { return BuildZip({Bomb("fw.hex", 1024 * 1024)}); }, false, kInvalid},
    {"HexBombWithItsSizesAfterTheData",
     [] {
         Entry e = Bomb("fw.hex", 1024 * 1024);
         e.sizesFollow = true;
         return BuildZip({e});
     },
     false, kInvalid},
    {"BinBombDeclaringTheImageLimit", [] { return BuildZip({Bomb("fw.bin", FIRMWARE_IMAGE_LIMIT)}); }, false, kInvalid},
    {"HexTextAtTheLimit", [] { return BuildZip({Stored("fw.hex", HexOfSize(kHexTextLimit))}); }, true, ""},
    {"HexTextOneBytePastTheLimit", [] { return BuildZip({Stored("fw.hex", HexOfSize(kHexTextLimit + 1))}); },
     false, kInvalid},
    {"HexTextOneBytePastTheLimitDeclaringOneMiB",
     [] {
         const Bytes text = AsBytes(HexOfSize(kHexTextLimit + 1));
         Entry e;
         e.name = "fw.hex";
         e.method = 8;
         e.payload = DeflateRepeated(text, 1);
         e.size = 1024 * 1024;
         e.crc = Crc32(text);
         return BuildZip({e});
     },
     false, kInvalid},
    // Entries.
    {"TenThousandEntries",
     [] {
         std::vector<Entry> entries;
         for (int i = 0; i < 10000; ++i)
             entries.push_back(Stored(wxString::Format("d/f%05d.hex", i).ToStdString(), "x"));
         return BuildZip(entries);
     },
     false, "Zip file contains too many files (10000)"},
    {"EndRecordClaiming65535Entries", [] { return BuildZip({Stored("fw.hex", GoodHex())}, 65535); }, false,
     "Zip file contains too many files (65535)"},
    {"EntryTwentyThousandDirectoriesDeep",
     [] {
         std::string name;
         for (int i = 0; i < 20000; ++i)
             name += "d/";
         return BuildZip({Stored(name + "fw.hex", GoodHex())});
     },
     true, ""},
    // Addresses: an image whose end would wrap to a small number in 32 bits.
    {"HexRecordAtTheTopOfThe32BitSpace",
     [] {
         std::string text = GoodHex();
         text.insert(text.find(HexEof()), HexValueRecord(4, 0xFFFF) + "\r\n" + HexRecord(0, 0xFFF0, Pattern(32)) + "\r\n");
         return BuildZip({Stored("fw.hex", text)});
     },
     false, kInvalid},
    {"HexRecordAtTheTopOfTheSegmentSpace",
     [] {
         std::string text = GoodHex();
         text.insert(text.find(HexEof()), HexValueRecord(2, 0xFFF0) + "\r\n" + HexRecord(0, 0xFFFF, Pattern(255)) + "\r\n");
         return BuildZip({Stored("fw.hex", text)});
     },
     false, kInvalid},
    // Lines.
    {"MegabyteLongLine",
     [] { return BuildZip({Stored("fw.hex", ReplaceLine(GoodHex(), 5, ":" + std::string(1024 * 1024, 'F')))}); },
     false, "Checksum failed at line 5"},
    {"MegabyteAfterAChecksum",   // characters after the checksum are ignored
     [] {
         const std::string text = GoodHex();
         const size_t eol = text.find('\r', text.find('\n', text.find('\n') + 1) + 1);
         return BuildZip({Stored("fw.hex", text.substr(0, eol) + std::string(1024 * 1024, ';') + text.substr(eol))});
     },
     true, ""},
    // Encodings.
    {"InvalidUtf8InAData", [] {
         std::string text = GoodHex();
         const size_t line3 = text.find('\n', text.find('\n') + 1) + 1;
         text[line3 + 9] = '\xFF';
         return BuildZip({Stored("fw.hex", text)});
     },
     false, "Illegal value (offset=9) at line 3"},
    {"OverlongUtf8StartCode", [] { return BuildZip({Stored("fw.hex", ReplaceLine(GoodHex(), 2, "\xC0\xBA" + LineOf(GoodHex(), 2).substr(1)))}); },
     false, "Missing start code at line 2"},
    {"Utf8BomBeforeTheText", [] { return BuildZip({Stored("fw.hex", "\xEF\xBB\xBF" + GoodHex())}); }, true, ""},
    {"Utf8BomOnTheSecondLine", [] { return BuildZip({Stored("fw.hex", ReplaceLine(GoodHex(), 2, "\xEF\xBB\xBF" + LineOf(GoodHex(), 2)))}); },
     false, "Missing start code at line 2"},
    {"Utf16LittleEndian", [] { return BuildZip({Stored("fw.hex", Utf16(GoodHex(), false))}); }, true, ""},
    {"Utf16BigEndian", [] { return BuildZip({Stored("fw.hex", Utf16(GoodHex("\n"), true))}); }, true, ""},
    {"Utf16BomOverEightBitText", [] { return BuildZip({Stored("fw.hex", "\xFF\xFE" + GoodHex())}); }, false,
     "Missing start code at line 1"},
    {"Utf16WithAnOddByteAtTheEnd", [] { return BuildZip({Stored("fw.hex", Utf16(GoodHex(), false) + "\x0A")}); },
     true, ""},
};

class HostileFile : public ::testing::TestWithParam<HostileCase>
{
protected:
    void SetUp() override { m_dir = testsupport::MakeTempDir("hostile"); }
    void TearDown() override { testsupport::RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_P(HostileFile, RefusedOrLoadedInBoundedTimeAndMemory)
{
    const HostileCase& c = GetParam();
    const std::string path = m_dir + "/hostile.zip";
    {
        const Bytes zip = c.build();
        ASSERT_TRUE(WriteFile(path, zip.data(), zip.size()));
    }

    FirmwareImage image;
    wxString message;
    const long rssBefore = PeakRssKiB();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = LoadFirmwareArchive(image, path, message);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long grownKiB = PeakRssKiB() - rssBefore;

    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(message, wxString(c.message));
    if (ok)
        EXPECT_EQ(image.m_usCrc, CalculateFirmwareCrc(Image().data(), static_cast<uint32_t>(Image().size())));
    else
        EXPECT_EQ(image.m_pucBuffer, nullptr);
    // Loose bounds: the point is that nothing grows with what the archive
    // claims or unpacks to (gigabytes here), not the exact figures.
    EXPECT_LT(seconds, 5.0);
    EXPECT_LT(grownKiB, 32 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

} // namespace
