// The Intel HEX loader: images compared with an independent converter, every
// failure message with its line and offset, and the text rules underneath.
#include "firmware/firmware_image.h"
#include "firmware/hex_text.h"
#include "firmware_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/convauto.h>
#include <wx/mstream.h>
#include <wx/txtstrm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sys/wait.h>

using namespace fwtest;

namespace {

struct HexResult
{
    bool ok;
    wxString error;
};

HexResult LoadHexText(FirmwareImage& image, const std::string& text)
{
    wxMemoryInputStream stream(text.data(), text.size());
    HexResult r;
    r.ok = LoadFirmwareFromHexFile(image, &stream, "fw.hex", r.error);
    return r;
}

std::string Lines(const std::vector<std::string>& lines, const std::string& eol = "\n")
{
    std::string s;
    for (const std::string& l : lines)
        s += l + eol;
    return s;
}

// A tagged block of data records at `address` (relative to the current base).
std::vector<std::string> TagRecords(unsigned address = 0)
{
    Bytes tag(32, 0xEE);
    PutTag(tag, 0);
    return {HexRecord(0, address, tag.data(), 16), HexRecord(0, address + 16, tag.data() + 16, 16)};
}

std::string WithTag(const std::vector<std::string>& lines)
{
    std::vector<std::string> all = TagRecords();
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back(HexEof());
    return Lines(all);
}

void PreloadImage(FirmwareImage& image)
{
    const Bytes old = TaggedImage(700);
    wxMemoryInputStream s(old.data(), old.size());
    wxString e;
    ASSERT_TRUE(LoadFirmwareFromBinFile(image, &s, "old.bin", e));
}

// Runs objcopy on the text; false (with the reason) when it cannot be used.
bool ObjcopyToBinary(const std::string& hex, Bytes& out, std::string& reason)
{
    if (std::system("objcopy --version >/dev/null 2>&1") != 0)
    {
        reason = "objcopy (binutils) is not installed";
        return false;
    }
    const std::string dir = testsupport::MakeTempDir("hexcmp");
    const std::string in = dir + "/in.hex", bin = dir + "/out.bin";
    bool ok = WriteFile(in, hex.data(), hex.size());
    const std::string cmd = "objcopy -I ihex -O binary --gap-fill 0xFF '" + in + "' '" + bin + "'";
    const int status = ok ? std::system(cmd.c_str()) : -1;
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ReadFile(bin, out);
    testsupport::RemoveTree(dir);
    if (!ok)
        reason = "objcopy failed on the generated file";
    return ok;
}

// Writes `image` as records of varying length in shuffled order, each
// placed through a segment or a linear base record, with start-address
// records (types 3 and 5) in between. Records never cross a 64 KiB boundary,
// where the two address forms would differ.
std::string ScatteredHex(const std::map<uint32_t, Bytes>& blocks, unsigned seed)
{
    std::mt19937 rng(seed);
    struct Rec
    {
        uint32_t address;
        Bytes data;
    };
    std::vector<Rec> recs;
    for (const auto& b : blocks)
    {
        size_t off = 0;
        while (off < b.second.size())
        {
            const uint32_t a = b.first + static_cast<uint32_t>(off);
            size_t n = std::min<size_t>(1 + rng() % 255, b.second.size() - off);
            n = std::min<size_t>(n, 0x10000 - (a & 0xFFFF));
            recs.push_back({a, Bytes(b.second.begin() + off, b.second.begin() + off + n)});
            off += n;
        }
    }
    std::shuffle(recs.begin(), recs.end(), rng);
    std::vector<std::string> lines;
    lines.push_back(HexRecord(3, 0, Bytes{0x12, 0x34, 0x56, 0x78}));
    for (size_t i = 0; i < recs.size(); ++i)
    {
        // The loader's base is replaced by either record; binutils keeps one
        // base of each kind and adds them, so the other kind is zeroed first.
        const uint32_t hi = recs[i].address >> 16;
        if (i % 2 == 0)
        {
            lines.push_back(HexValueRecord(4, 0));
            lines.push_back(HexValueRecord(2, hi << 12));
        }
        else
        {
            lines.push_back(HexValueRecord(2, 0));
            lines.push_back(HexValueRecord(4, hi));
        }
        lines.push_back(HexRecord(0, recs[i].address & 0xFFFF, recs[i].data));
        if (i == recs.size() / 2)
            lines.push_back(HexRecord(5, 0, Bytes{0, 0, 0x01, 0x00}));
    }
    lines.push_back(HexEof());
    return Lines(lines, "\r\n");
}

void ExpectSameAsObjcopy(const std::string& hex, uint32_t expectedLength)
{
    FirmwareImage image;
    const HexResult r = LoadHexText(image, hex);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(image.m_ulImageLength, expectedLength);
    EXPECT_EQ(image.m_ulBufferLength, RoundUpToFirmwareGranule(expectedLength));

    Bytes reference;
    std::string reason;
    if (!ObjcopyToBinary(hex, reference, reason))
        GTEST_SKIP() << reason;
    ASSERT_EQ(reference.size(), image.m_ulImageLength);
    for (size_t i = 0; i < reference.size(); ++i)
        ASSERT_EQ(image.m_pucBuffer[i], reference[i]) << "offset " << i;
    for (size_t i = reference.size(); i < image.m_ulBufferLength; ++i)
        ASSERT_EQ(image.m_pucBuffer[i], 0xFF) << "offset " << i;
}

} // namespace

TEST(HexLoaderImage, FullImageMatchesObjcopy)
{
    const Bytes bytes = TaggedImage(FIRMWARE_IMAGE_LIMIT, 0x1F000);
    ExpectSameAsObjcopy(HexFromImage(bytes), FIRMWARE_IMAGE_LIMIT);
}

TEST(HexLoaderImage, GapsShuffledSegmentAndLinearRecordsMatchObjcopy)
{
    // Blocks with gaps, one across the 64 KiB line, the last one ending at
    // an address that is not a multiple of 512; the first starts at 0 so the
    // converter's output starts where the image does.
    std::map<uint32_t, Bytes> blocks;
    blocks[0] = TaggedImage(3000, 100);
    blocks[0x2345] = Pattern(777, 2);
    blocks[0xFF00] = Pattern(0x300, 3);
    blocks[0x1A000] = Pattern(5000, 4);
    blocks[0x1F000] = Pattern(0x0ABC, 5);
    for (unsigned seed = 1; seed <= 3; ++seed)
        ExpectSameAsObjcopy(ScatteredHex(blocks, seed), 0x1FABC);
}

TEST(HexLoaderImage, RecordPlacement)
{
    FirmwareImage image;
    // The first record at 0x1000: everything below it is the fill byte, and
    // the length is the highest end address.
    ASSERT_TRUE(LoadHexText(image, Lines({TagRecords(0x1000)[0], TagRecords(0x1000)[1], HexEof()})).ok);
    EXPECT_EQ(image.m_ulImageLength, 0x1020u);
    EXPECT_EQ(image.m_ulBufferLength, 0x1200u);
    for (uint32_t i = 0; i < 0x1000; ++i)
        ASSERT_EQ(image.m_pucBuffer[i], 0xFF) << i;

    // The later of two records writing the same address wins.
    const Bytes a = {0x11, 0x22, 0x33}, b = {0x99};
    ASSERT_TRUE(LoadHexText(image, WithTag({HexRecord(0, 0x40, a), HexRecord(0, 0x41, b)})).ok);
    EXPECT_EQ(image.m_pucBuffer[0x40], 0x11);
    EXPECT_EQ(image.m_pucBuffer[0x41], 0x99);
    EXPECT_EQ(image.m_pucBuffer[0x42], 0x33);

    // A segment base of 0x1000 places records from 0x10000 on; a linear base
    // of 0 changes nothing.
    ASSERT_TRUE(LoadHexText(image, WithTag({HexValueRecord(2, 0x1000), HexRecord(0, 0x10, b)})).ok);
    EXPECT_EQ(image.m_ulImageLength, 0x10011u);
    EXPECT_EQ(image.m_pucBuffer[0x10010], 0x99);
    EXPECT_EQ(image.m_pucBuffer[0x10], 0xEE);   // from the tag records, untouched
    ASSERT_TRUE(LoadHexText(image, WithTag({HexValueRecord(4, 0), HexRecord(0, 0x100, b)})).ok);
    EXPECT_EQ(image.m_ulImageLength, 0x101u);
    EXPECT_EQ(image.m_pucBuffer[0x100], 0x99);
}

TEST(HexLoaderImage, ImagesPastTheLimitAreRefusedAtTheEndRecord)
{
    const Bytes b32(32, 0x5A), b1 = {0x01};
    const struct
    {
        const char* what;
        std::vector<std::string> records;
    } cases[] = {
        {"segment 0x2000", {HexValueRecord(2, 0x2000), HexRecord(0, 0, b1)}},
        {"one byte past the limit", {HexValueRecord(4, 1), HexRecord(0, 0xFFFF, Bytes{1, 2})}},
        // 0xFFFF0000 + 0xFFF0 + 0x20 wraps to 0x10 in 32 bits.
        {"linear 0xFFFF, end past 4 GiB", {HexValueRecord(4, 0xFFFF), HexRecord(0, 0xFFF0, b32)}},
        {"segment near the top", {HexValueRecord(2, 0xFFF0), HexRecord(0, 0xFFFF, b32)}},
        {"empty record far above", {HexValueRecord(4, 0x8000), HexRecord(0, 0x1234, Bytes())}},
    };
    for (const auto& c : cases)
    {
        FirmwareImage image;
        PreloadImage(image);
        const HexResult r = LoadHexText(image, WithTag(c.records));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "Invalid firmware image") << c.what;
        EXPECT_EQ(image.m_pucBuffer, nullptr) << c.what;
        EXPECT_EQ(image.m_ulImageLength, 0u) << c.what;
    }
}

TEST(HexLoaderImage, TextForms)
{
    const std::string base = WithTag({HexRecord(0, 0x80, Bytes{0xAB, 0xCD})});
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
            s.replace(p, from.size(), to);
        return s;
    };
    std::string lower = base;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    std::string utf16 = "\xFF\xFE";
    for (char c : replaceAll(base, "\n", "\r\n"))
        utf16 += std::string(1, c) + std::string(1, '\0');

    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"LF", base},
        {"CR LF", replaceAll(base, "\n", "\r\n")},
        {"CR", replaceAll(base, "\n", "\r")},
        {"no line end after the last record", base.substr(0, base.size() - 1)},
        {"lower-case digits", lower},
        {"characters after the checksum", replaceAll(base, "\n", "  ; comment\xC3\xA9\n")},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + base},
        {"UTF-16 LE byte-order mark", utf16},
        {"start-address records", replaceAll(base, ":00000001FF",
                                             HexRecord(3, 0, Bytes{1, 2, 3, 4}) + "\n" +
                                                 HexRecord(5, 0, Bytes{1, 2, 3, 4}) + "\n:00000001FF")},
        {"lines after the end record are not read", base + "garbage\n:ZZ\n\n"},
        {"a megabyte after the checksum", replaceAll(base, ":00000001FF", ":00000001FF" + std::string(1 << 20, 'x'))},
    };
    for (const auto& c : cases)
    {
        FirmwareImage image;
        const HexResult r = LoadHexText(image, c.text);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        EXPECT_EQ(image.m_ulImageLength, 0x82u) << c.what;
        EXPECT_EQ(image.m_pucBuffer[0x80], 0xAB) << c.what;
        EXPECT_EQ(image.m_pucBuffer[0x81], 0xCD) << c.what;
    }
}

TEST(HexLoaderImage, PairsWithBlanksSignsAndOneDigitChecksums)
{
    // " F" and "+F" read as 0x0F, "-1" as -1 (stored as 0xFF); the checksum
    // adds the values as read. A line one character short ends in a
    // one-digit checksum.
    FirmwareImage image;
    //  count 03, address 0040, type 00, data " F" "+F" "-1", checksum:
    //  3 + 0x40 + 0x0F + 0x0F - 1 = 0x60 -> 0xA0
    const std::string signs = ":03004000 F+F-1A0";
    //  count 01, address 0020, type 00, data DE, checksum "1" (0x01 + 0x20 + 0xDE + 1 = 0x100)
    const std::string oneDigit = ":01002000DE1";
    const HexResult r = LoadHexText(image, WithTag({signs, oneDigit}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(image.m_pucBuffer[0x40], 0x0F);
    EXPECT_EQ(image.m_pucBuffer[0x41], 0x0F);
    EXPECT_EQ(image.m_pucBuffer[0x42], 0xFF);
    EXPECT_EQ(image.m_pucBuffer[0x20], 0xDE);
}

TEST(HexLoaderFailures, MessagesWithLineAndOffset)
{
    const std::string good = HexRecord(0, 0, Bytes{1, 2});
    const struct
    {
        std::vector<std::string> lines;
        const char* text;
    } cases[] = {
        {{""}, "Incorrect format at line 1"},
        {{good, ":000000010"}, "Incorrect format at line 2"},
        {{" :00000001FF"}, "Missing start code at line 1"},
        {{"00000001FF:"}, "Missing start code at line 1"},
        {{":G0000000FF"}, "Illegal value at line 1"},
        {{":0 000000FF"}, "Illegal value at line 1"},
        // A negative byte count would claim bytes the line does not hold.
        {{":-1000000FF"}, "Illegal value at line 1"},
        {{":00ZZ000000"}, "Illegal value (offset=3) at line 1"},
        {{":000000Q000"}, "Illegal value (offset=7) at line 1"},
        {{":01000000ZZ00"}, "Illegal value (offset=9) at line 1"},
        {{":02000000AAB 00"}, "Illegal value (offset=11) at line 1"},
        {{":0100000041"}, "Illegal value (offset=11) at line 1"},   // ends before its checksum
        {{":01000000410"}, "Checksum failed at line 1"},              // one-digit checksum, wrong
        {{":00000000FE"}, "Checksum failed at line 1"},
        {{good, HexRecord(3, 0, Bytes{1, 2, 3, 4}), HexRecord(5, 0, Bytes{1, 2, 3, 4}), ":00000000FE"},
         "Checksum failed at line 4"},
        // "12 3" is two good pairs but no 4-digit address.
        {{":0012 300EB"}, "Problem parsing hex file at line 1"},
        {{HexRecord(2, 0, Bytes{0x10})}, "Illegal segment address record (len=1) at line 1"},
        {{HexRecord(2, 0, Bytes{0x10, 0x00, 0x00})}, "Illegal segment address record (len=3) at line 1"},
        {{good, HexValueRecord(2, 0x1001)}, "Illegal segment address record (offset=4097) at line 2"},
        {{":0200000210 0EC"}, "Problem parsing hex file at line 1"},
        {{HexRecord(4, 0, Bytes{0x00})}, "Illegal extended linear address record (len=1) at line 1"},
        {{HexRecord(4, 0, Bytes{0, 0, 0})}, "Illegal extended linear address record (len=3) at line 1"},
        {{good, HexEof()}, "Invalid firmware image"},
    };
    for (const auto& c : cases)
    {
        FirmwareImage image;
        PreloadImage(image);
        const std::string text = Lines(c.lines) + ":00000001FF\n";
        const HexResult r = LoadHexText(image, text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.error, c.text) << text;
        EXPECT_EQ(image.m_pucBuffer, nullptr) << text;
        EXPECT_EQ(image.m_ulImageLength, 0u) << text;
    }
}

TEST(HexLoaderFailures, SilentAndStreamFailures)
{
    FirmwareImage image;
    wxString strError = "stale";
    EXPECT_FALSE(LoadFirmwareFromHexFile(image, nullptr, "fw.hex", strError));
    EXPECT_EQ(strError, "Invalid input stream");

    // Without an end-of-file record the load fails without a text, also when
    // the last record is followed by a line end; so does an empty stream.
    const std::string noEnd = Lines(TagRecords());
    const std::string texts[] = {noEnd, noEnd.substr(0, noEnd.size() - 1), "", "\xEF\xBB\xBF"};
    for (const std::string& t : texts)
    {
        PreloadImage(image);
        const HexResult r = LoadHexText(image, t);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(image.m_pucBuffer, nullptr);
    }

    // A megabyte-long line is only as long as it is.
    const HexResult r = LoadHexText(image, ":" + std::string(1 << 20, '1') + "\n");
    EXPECT_EQ(r.error, "Checksum failed at line 1");
}

// The field and pair conversions accept exactly what wxString::ToLong(base 16)
// does (the zero character aside, which the toolkit takes as the text's end).
TEST(HexText, FieldConversionAgreesWithToLong)
{
    const wchar_t alphabet[] = L"0 19afAFgxX+-\t\v\f~:\u00e9\u3000";
    const size_t n = wcslen(alphabet);
    std::vector<size_t> idx;
    for (size_t count = 1; count <= 4; ++count)
    {
        idx.assign(count, 0);
        for (;;)
        {
            std::u32string text;
            wxString wx;
            for (size_t i : idx)
            {
                text += static_cast<char32_t>(alphabet[i]);
                wx += wxUniChar(alphabet[i]);
            }
            long expected = 0, actual = 0;
            const bool bExpected = wx.ToLong(&expected, 16);
            const bool bActual = hextext::ConvertHexField(text.data(), text.size(), 0, count, actual);
            ASSERT_EQ(bActual, bExpected) << wx.utf8_str().data();
            if (bExpected)
            {
                ASSERT_EQ(actual, expected) << wx.utf8_str().data();
            }
            // As a field at the end of a longer line only `count` characters count.
            std::u32string longer = U"::" + text + U"Z";
            ASSERT_EQ(hextext::ConvertHexField(longer.data(), longer.size(), 2, count, actual), bExpected);
            if (count <= 2)
            {
                // A pair, or a single character where its line ends.
                actual = -999;
                ASSERT_EQ(hextext::ConvertHexPair(text.data(), text.size(), 0, actual), bExpected);
                if (bExpected)
                {
                    ASSERT_EQ(actual, expected);
                }
                if (count == 2)
                {
                    ASSERT_EQ(hextext::ConvertHexPair(longer.data(), longer.size(), 2, actual), bExpected);
                }
            }

            size_t k = 0;
            while (k < count && ++idx[k] == n)
                idx[k++] = 0;
            if (k == count)
                break;
        }
    }
}

// Lines read by hand match the toolkit's text stream with its automatic
// converter, which reports one extra empty line after a final line end.
TEST(HexText, LinesAgreeWithTextInputStream)
{
    auto utf16 = [](const std::u16string& s, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t c : s)
        {
            const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            out += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return out;
    };
    auto utf32 = [](const std::u32string& s, bool little) {
        std::string out = little ? std::string("\xFF\xFE\0\0", 4) : std::string("\0\0\xFE\xFF", 4);
        for (char32_t c : s)
            for (int i = 0; i < 4; ++i)
                out += static_cast<char>(little ? (c >> (8 * i)) : (c >> (8 * (3 - i))));
        return out;
    };
    const std::string inputs[] = {
        ":10\r\n\r\nab\rcd\n\n\r\r\nx\n",
        "\xEF\xBB\xBF:0102\r\nsecond\n",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok\nnext\n",
        "A\xE9" "B\nC\xC3\xA9" "D\n",                 // not UTF-8: ISO-8859-1 from the first bad byte
        "A\xC0\xAF" "B\n\xEF\xBB\xBF" "C\n",           // overlong form; a mark that is not at the start
        "\xEF\xBB" "AB\nC\n",                           // a partial mark
        utf16(u":0A\r\n\U0001F600x\rz\n", true),
        utf16(u":0A\r\nline\n", false),
        utf32(U":0A\r\n\u00e9\n", true),
        utf32(U":0A\n\n", false),
    };
    for (const std::string& in : inputs)
    {
        std::vector<std::u32string> expected;
        {
            wxMemoryInputStream ms(in.data(), in.size());
            wxTextInputStream ts(ms, " \t", wxConvAuto());
            while (!ms.Eof())
            {
                const wxString line = ts.ReadLine();
                std::u32string l;
                for (wxUniChar c : line)
                    l += static_cast<char32_t>(c.GetValue());
                expected.push_back(l);
            }
            ASSERT_FALSE(expected.empty());
            ASSERT_TRUE(expected.back().empty());
            expected.pop_back();
        }
        std::vector<std::u32string> actual;
        wxMemoryInputStream ms(in.data(), in.size());
        hextext::LineReader reader(ms);
        while (reader.ReadLine())
            actual.emplace_back(reader.Chars(), reader.Length());
        EXPECT_EQ(actual, expected) << in;
    }
}

TEST(HexText, LongLinesKeepBoundedMemory)
{
    const std::string text = std::string(3 << 20, '7') + "\nshort\n";
    wxMemoryInputStream ms(text.data(), text.size());
    hextext::LineReader reader(ms);
    ASSERT_TRUE(reader.ReadLine());
    EXPECT_EQ(reader.Length(), size_t(3) << 20);
    EXPECT_EQ(reader.Chars()[hextext::LineReader::kKeptChars - 1], U'7');
    ASSERT_TRUE(reader.ReadLine());
    EXPECT_EQ(std::u32string(reader.Chars(), reader.Length()), U"short");
    EXPECT_FALSE(reader.ReadLine());
}
