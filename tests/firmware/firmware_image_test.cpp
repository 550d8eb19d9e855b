// The image record: CRC, tag test and the raw-image loader.
#include "firmware/firmware_image.h"
#include "firmware_test_util.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <cstdlib>
#include <cstring>

using namespace fwtest;

namespace {

// Puts `bytes` into the image as a loader would: buffer rounded up to the
// granule and padded with the fill byte.
void SetBuffer(FirmwareImage& image, const Bytes& bytes)
{
    // Emptying the record first lets a test fill the same image again. The length stays the true
    // byte count while the buffer is rounded up: 700 bytes get a buffer of 1024.
    ClearFirmwareImage(image);
    image.m_ulImageLength = static_cast<uint32_t>(bytes.size());
    image.m_ulBufferLength = RoundUpToFirmwareGranule(image.m_ulImageLength);
    image.m_pucBuffer = static_cast<uint8_t*>(std::malloc(image.m_ulBufferLength));
    // The whole buffer takes the fill byte before the content is copied over its start, so for 700
    // bytes positions 700 to 1023 keep 0xFF. The other order would wipe the content.
    std::memset(image.m_pucBuffer, 0xFF, image.m_ulBufferLength);
    std::memcpy(image.m_pucBuffer, bytes.data(), bytes.size());
}

// The state that both a clear and a refused load must leave. Each field is checked on its own, so
// a version, text or CRC left from an earlier image shows up. The CRC is plain 0 here, not the
// 0x99CF calculated for no data.
void ExpectEmpty(const FirmwareImage& image)
{
    EXPECT_EQ(image.m_pucBuffer, nullptr);
    EXPECT_EQ(image.m_ulImageLength, 0u);
    EXPECT_EQ(image.m_ulBufferLength, 0u);
    EXPECT_EQ(image.m_usVersion, 0u);
    EXPECT_EQ(image.m_ucRevision, 0u);
    EXPECT_TRUE(image.m_strProduct.empty());
    EXPECT_TRUE(image.m_strProcessor.empty());
    EXPECT_EQ(image.m_usCrc, 0u);
}

// The value wraps at 256: index 36 gives 255 and index 37 gives 262, stored as 6. The expected
// CRCs below were computed over exactly these bytes, so a change to the formula invalidates them.
Bytes Mul7Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

} // namespace

// Expected values computed independently with Python's binascii.crc_hqx(data, 0)
// over the data followed by 0xFF up to 131072 bytes.
TEST(FirmwareCrc, MatchesIndependentCrc16Xmodem)
{
    const Bytes zeros(FIRMWARE_IMAGE_LIMIT, 0);
    const Bytes pattern = Mul7Pattern(FIRMWARE_IMAGE_LIMIT);
    // Short data counts as if followed by fill bytes up to the limit. Both rows of length 0
    // therefore give the CRC of 131072 fill bytes, and the row of 131071 bytes gets a single one.
    // A null pointer is accepted with length 0.
    const struct
    {
        const char* what;
        const uint8_t* data;
        uint32_t length;
        uint16_t expected;
    } cases[] = {
        {"no data", nullptr, 0, 0x99CF},
        {"length 0", pattern.data(), 0, 0x99CF},
        {"131072 zero bytes", zeros.data(), FIRMWARE_IMAGE_LIMIT, 0x0000},
        {"\"123456789\"", reinterpret_cast<const uint8_t*>("123456789"), 9, 0x6C6D},
        {"1001 bytes (odd tail)", pattern.data(), 1001, 0x5946},
        {"131071 bytes", pattern.data(), 131071, 0x1FB3},
        {"131072 bytes", pattern.data(), FIRMWARE_IMAGE_LIMIT, 0x2FD0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CalculateFirmwareCrc(c.data, c.length), c.expected) << c.what;

    // Only the image area counts, however long the data.
    Bytes longer = pattern;
    // The extra bytes differ from the fill byte and would change the result if they were counted.
    // The CRC has to stay that of the first 131072 bytes.
    longer.resize(FIRMWARE_IMAGE_LIMIT + 1000, 0x55);
    EXPECT_EQ(CalculateFirmwareCrc(longer.data(), static_cast<uint32_t>(longer.size())), 0x2FD0);
}

TEST(FirmwareImageRecord, GranuleRoundingAndClear)
{
    // The two arrays are read in pairs. A multiple of 512 stays as it is, one byte more takes the
    // next granule, and the limit does not cap the result: 131073 becomes 131584, or 257 granules.
    const uint32_t in[] = {0, 1, 511, 512, 513, 1000, 131072, 131073};
    const uint32_t out[] = {0, 512, 512, 512, 1024, 1024, 131072, 131584};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i)
        EXPECT_EQ(RoundUpToFirmwareGranule(in[i]), out[i]) << in[i];

    FirmwareImage image;
    SetBuffer(image, TaggedImage(700));
    // Validation fills in the version, the texts and the CRC, so the clear that follows has
    // something to reset in those fields too.
    ASSERT_TRUE(ValidateFirmwareImage(image));
    ClearFirmwareImage(image);
    ExpectEmpty(image);
}

TEST(FirmwareTag, TableOfBlocks)
{
    // A whole number of granules, so that no padding follows the bytes and the offsets counted
    // back from kSize really lie at the end of the buffer.
    const size_t kSize = 1024;
    TagFields other;
    other.product = "518";
    TagFields lowerProcessor;
    lowerProcessor.processor = "xmega";
    TagFields fourthChar;
    fourthChar.product = "5170";
    TagFields noZero;
    noZero.markerZero = false;
    TagFields versions;
    // Major 1 and minor 2 are expected as 0x0201: the major number is the low byte and the minor
    // number the high byte. The revision is kept apart.
    versions.major = 1, versions.minor = 2, versions.revision = 3;

    struct Case
    {
        // Each tag is an offset and the fields written there, applied in the listed order. The
        // version and revision matter only in valid cases.
        const char* what;
        std::vector<std::pair<size_t, TagFields>> tags;
        bool valid;
        uint16_t version;
        uint8_t revision;
    };
    // With two complete markers the later block decides, so the order of a valid and a foreign
    // product changes the outcome. A marker without its zero byte does not count as a block and
    // leaves an earlier valid one standing. A block has 31 bytes: at kSize - 31 it just fits, at
    // 1000 only bytes 0 to 23 do.
    const Case cases[] = {
        {"one valid block", {{100, TagFields()}}, true, 0x0201, 0},
        {"no marker", {}, false, 0, 0},
        {"valid, then another product", {{100, TagFields()}, {500, other}}, false, 0, 0},
        {"another product, then valid", {{100, other}, {500, TagFields()}}, true, 0x0201, 0},
        {"marker without its zero byte", {{100, noZero}}, false, 0, 0},
        {"valid block, later marker without zero byte", {{100, TagFields()}, {500, noZero}}, true, 0x0201, 0},
        {"processor in lower case", {{100, lowerProcessor}}, false, 0, 0},
        {"product with a fourth character", {{100, fourthChar}}, false, 0, 0},
        {"third version number", {{100, versions}}, true, 0x0201, 3},
        {"block ends at the buffer end", {{kSize - 31, versions}}, true, 0x0201, 3},
        // Bytes 24 to 30 lie past the buffer and read as 0xFF: still valid.
        {"block cut after byte 23", {{kSize - 24, TagFields()}}, true, 0xFFFF, 0xFF},
        {"block cut inside the processor text", {{kSize - 20, TagFields()}}, false, 0, 0},
        {"only the marker fits", {{kSize - 10, TagFields()}}, false, 0, 0},
        {"marker cut by the end", {{kSize - 5, TagFields()}}, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        Bytes bytes = Pattern(kSize);
        for (const auto& t : c.tags)
            PutTag(bytes, t.first, t.second);
        FirmwareImage image;
        SetBuffer(image, bytes);
        // Padding after the bytes would move the buffer's end away from the cut blocks, and those
        // cases would no longer test a cut.
        ASSERT_EQ(image.m_ulBufferLength, kSize);
        EXPECT_EQ(ValidateFirmwareImage(image), c.valid) << c.what;
        if (c.valid)
        {
            EXPECT_EQ(image.m_usVersion, c.version) << c.what;
            EXPECT_EQ(image.m_ucRevision, c.revision) << c.what;
            EXPECT_EQ(image.m_strProduct, "517") << c.what;
            EXPECT_EQ(image.m_strProcessor, "Xmega") << c.what;
            EXPECT_EQ(image.m_usCrc, CalculateFirmwareCrc(bytes.data(), kSize)) << c.what;
        }
    }
}

TEST(FirmwareTag, FreeBytesAndOversizedBuffer)
{
    // Bytes 14 to 17 and 24 to 27 are not examined.
    Bytes bytes = Pattern(2048);
    PutTag(bytes, 300);
    // Four bytes are copied from a three-letter text, so its closing zero lands on byte 17. The
    // text written at byte 24 has no zero among its four.
    std::memcpy(bytes.data() + 300 + 14, "ABC", 4);
    std::memcpy(bytes.data() + 300 + 24, "QQQQ", 4);
    FirmwareImage image;
    SetBuffer(image, bytes);
    EXPECT_TRUE(ValidateFirmwareImage(image));

    // A buffer past the image limit is invalid even with a valid tag, and
    // an empty one has no tag at all.
    SetBuffer(image, TaggedImage(FIRMWARE_IMAGE_LIMIT + 1));
    EXPECT_FALSE(ValidateFirmwareImage(image));
    // The cleared record has a null buffer and length 0, which validation must answer with false
    // without reading anything.
    ClearFirmwareImage(image);
    EXPECT_FALSE(ValidateFirmwareImage(image));
}

// A call without a stream or a name fails before the record is changed, so the image loaded
// earlier stays usable. Bad content is different: FailureTexts expects the record to be emptied
// then.
TEST(RawLoader, RefusesMissingStreamOrNameWithoutTouchingTheImage)
{
    FirmwareImage image;
    const Bytes good = TaggedImage(1000);
    wxMemoryInputStream goodStream(good.data(), good.size());
    // Starting with a text shows that a successful load clears the message itself.
    wxString strError = "stale";
    ASSERT_TRUE(LoadFirmwareFromBinFile(image, &goodStream, "fw.bin", strError));
    EXPECT_TRUE(strError.empty());

    EXPECT_FALSE(LoadFirmwareFromBinFile(image, nullptr, "fw.bin", strError));
    EXPECT_EQ(strError, "Empty input stream");
    // A fresh stream with good content leaves the empty name as the only reason for the refusal.
    wxMemoryInputStream again(good.data(), good.size());
    EXPECT_FALSE(LoadFirmwareFromBinFile(image, &again, wxString(), strError));
    EXPECT_EQ(strError, "Empty input stream");
    EXPECT_EQ(image.m_ulImageLength, 1000u);   // untouched
    ASSERT_NE(image.m_pucBuffer, nullptr);
}

TEST(RawLoader, LoadsAndPadsImages)
{
    const struct
    {
        // 1000 bytes need 24 fill bytes, 512 need none, and an image of exactly the limit must
        // still be accepted.
        size_t size;
        uint32_t bufferLength;
    } cases[] = {{1000, 1024}, {512, 512}, {FIRMWARE_IMAGE_LIMIT, FIRMWARE_IMAGE_LIMIT}};
    for (const auto& c : cases)
    {
        // The tag goes 40 bytes before the end, at 960 for 1000 bytes, so a load that lost the
        // tail would also fail validation.
        const Bytes bytes = TaggedImage(c.size, c.size - 40);
        wxMemoryInputStream stream(bytes.data(), bytes.size());
        FirmwareImage image;
        wxString strError;
        ASSERT_TRUE(LoadFirmwareFromBinFile(image, &stream, "fw.bin", strError)) << c.size;
        EXPECT_EQ(image.m_ulImageLength, c.size);
        EXPECT_EQ(image.m_ulBufferLength, c.bufferLength);
        // Integer division drops a remainder, so the two sides agree only if the buffer is a whole
        // number of upload blocks.
        EXPECT_EQ(image.m_ulBufferLength / FIRMWARE_UPLOAD_BLOCK * FIRMWARE_UPLOAD_BLOCK, image.m_ulBufferLength);
        EXPECT_EQ(std::memcmp(image.m_pucBuffer, bytes.data(), c.size), 0);
        for (uint32_t i = static_cast<uint32_t>(c.size); i < image.m_ulBufferLength; ++i)
            ASSERT_EQ(image.m_pucBuffer[i], 0xFF) << i;
        // The CRC is that of the content followed by fill bytes.
        EXPECT_EQ(image.m_usCrc, CalculateFirmwareCrc(bytes.data(), static_cast<uint32_t>(c.size)));
        EXPECT_EQ(image.m_usVersion, 0x0201);
    }
}

TEST(RawLoader, FailureTexts)
{
    struct Case
    {
        const char* what;
        Bytes content;
        // -1 stands for a stream that cannot tell its length; other values from 0 up are what the
        // scripted stream claims, whatever it holds.
        wxFileOffset announced;   // -2: a seekable memory stream
        const char* text;
        size_t maxServed;         // what the loader may read at most
    };
    const Bytes tagged = TaggedImage(1000);
    const Bytes untagged = Pattern(1000);
    // The size check has to work on the full 64-bit value: 4 GiB + 1000 cut to 32 bits would be
    // 1000 and pass for this very image. Without an announced length the loader must read one byte
    // past the limit, 131073 in all, to learn that the content is too long.
    const Case cases[] = {
        {"0 bytes", Bytes(), -2, "Invalid firmware image", 0},
        {"no tag", untagged, -2, "Invalid firmware image", 1000},
        {"131073 bytes with a tag", TaggedImage(FIRMWARE_IMAGE_LIMIT + 1), -2, "Invalid firmware image", 0},
        {"shorter than announced", Bytes(tagged.begin(), tagged.begin() + 600), 1000, "Failed to load firmware", 600},
        // The announced size decides before anything is read or allocated.
        {"announces 4 GiB", tagged, wxFileOffset(1) << 32, "Invalid firmware image", 0},
        {"announces 4 GiB + its length", tagged, (wxFileOffset(1) << 32) + 1000, "Invalid firmware image", 0},
        {"announces one byte past the limit", tagged, FIRMWARE_IMAGE_LIMIT + 1, "Invalid firmware image", 0},
        {"no length, one byte past the limit", TaggedImage(FIRMWARE_IMAGE_LIMIT + 1), -1, "Invalid firmware image",
         FIRMWARE_IMAGE_LIMIT + 1},
    };
    for (const Case& c : cases)
    {
        FirmwareImage image;
        SetBuffer(image, TaggedImage(700));   // an old image must not survive
        wxString strError;
        bool bResult;
        if (c.announced == -2)
        {
            wxMemoryInputStream stream(c.content.data(), c.content.size());
            bResult = LoadFirmwareFromBinFile(image, &stream, "fw.bin", strError);
        }
        else
        {
            ScriptedStream stream(c.content, c.announced);
            bResult = LoadFirmwareFromBinFile(image, &stream, "fw.bin", strError);
            // Only the scripted stream counts what it hands out, so the reading limit is checked
            // in this branch alone.
            EXPECT_LE(stream.Served(), c.maxServed) << c.what;
        }
        EXPECT_FALSE(bResult) << c.what;
        EXPECT_EQ(strError, c.text) << c.what;
        ExpectEmpty(image);
    }
}

// With no length to size the buffer by, the result must still equal that of a measured stream:
// 1000 bytes, padded to 1024, with the same CRC.
TEST(RawLoader, StreamWithoutLengthIsReadToItsEnd)
{
    const Bytes bytes = TaggedImage(1000);
    ScriptedStream stream(bytes, -1);
    FirmwareImage image;
    wxString strError;
    ASSERT_TRUE(LoadFirmwareFromBinFile(image, &stream, "fw.bin", strError)) << strError;
    EXPECT_EQ(image.m_ulImageLength, 1000u);
    EXPECT_EQ(image.m_ulBufferLength, 1024u);
    EXPECT_EQ(std::memcmp(image.m_pucBuffer, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(image.m_pucBuffer[1023], 0xFF);
    EXPECT_EQ(image.m_usCrc, CalculateFirmwareCrc(bytes.data(), 1000));
}

TEST(RawLoader, SeekableStreamIsMeasuredFromItsStart)
{
    // A stream already read part-way is rewound: the image is all of it.
    const Bytes bytes = TaggedImage(2000, 10);
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    // The tag starts at byte 10 and so lies within the 100 bytes read ahead. Loading from the
    // current position would find 1900 bytes and no tag.
    char skip[100];
    stream.Read(skip, sizeof skip);
    FirmwareImage image;
    wxString strError;
    ASSERT_TRUE(LoadFirmwareFromBinFile(image, &stream, "fw.bin", strError)) << strError;
    EXPECT_EQ(image.m_ulImageLength, 2000u);
    EXPECT_EQ(std::memcmp(image.m_pucBuffer, bytes.data(), bytes.size()), 0);
}
