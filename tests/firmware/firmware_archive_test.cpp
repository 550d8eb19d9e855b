// Firmware zip archives: built here with the toolkit's zip writer, or byte by
// byte where a header has to lie.
#include "firmware/firmware_image.h"
#include "firmware_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>

#include <wx/filefn.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>

using namespace fwtest;

namespace {

// Counts what the toolkit would have shown as an error or warning.
class CountingLog : public wxLog
{
public:
    int count = 0;

protected:
    void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override
    {
        if (level <= wxLOG_Warning)
            ++count;
    }
};

struct ArchiveResult
{
    bool ok;
    wxString message;
};

// One entry of a hand-made archive. The sizes and CRC written into both
// headers default to the truth about `payload`.
struct RawEntry
{
    std::string name;
    Bytes payload;            // the bytes after the local header, as stored
    uint16_t method = 0;      // 0 stored, 8 deflated
    uint16_t flags = 0;
    int64_t declaredSize = -1;
    int64_t compressedSize = -1;
    int64_t crc = -1;
    Bytes content;            // uncompressed content, for the CRC of deflated entries
    // What streaming writers produce: flag bit 3, zeros for CRC and sizes in
    // the local header, the real ones in a data descriptor after the data
    // (with or without its optional signature) and in the central directory.
    bool descriptor = false;
    bool descriptorSignature = true;
};

// Writes local headers, data, central directory and end record; sizes of
// 4 GiB or more go into a ZIP64 extra field as the format prescribes.
Bytes BuildZip(const std::vector<RawEntry>& entries)
{
    Bytes zip, central;
    for (const RawEntry& e : entries)
    {
        const uint64_t size = e.declaredSize >= 0 ? uint64_t(e.declaredSize)
                                                  : (e.method == 0 ? e.payload.size() : e.content.size());
        const uint64_t csize = e.compressedSize >= 0 ? uint64_t(e.compressedSize) : e.payload.size();
        const uint32_t crc = e.crc >= 0 ? uint32_t(e.crc) : Crc32(e.method == 0 ? e.payload : e.content);
        const bool zip64 = size >= 0xFFFFFFFFu || csize >= 0xFFFFFFFFu;
        Bytes extra;
        if (zip64)
        {
            Put16(extra, 0x0001);
            Put16(extra, 16);
            Put64(extra, size);
            Put64(extra, csize);
        }
        auto common = [&](Bytes& b, bool local) {
            const bool blank = local && e.descriptor;
            Put16(b, zip64 ? 45 : 20);   // version needed
            Put16(b, e.flags | (e.descriptor ? 0x0008 : 0));
            Put16(b, e.method);
            Put16(b, 0);                 // time
            Put16(b, 0x21);              // date 1980-01-01
            Put32(b, blank ? 0 : crc);
            Put32(b, blank ? 0 : zip64 ? 0xFFFFFFFFu : uint32_t(csize));
            Put32(b, blank ? 0 : zip64 ? 0xFFFFFFFFu : uint32_t(size));
            Put16(b, static_cast<unsigned>(e.name.size()));
            Put16(b, static_cast<unsigned>(extra.size()));
        };
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        Put32(zip, 0x04034b50);
        common(zip, true);
        zip.insert(zip.end(), e.name.begin(), e.name.end());
        zip.insert(zip.end(), extra.begin(), extra.end());
        zip.insert(zip.end(), e.payload.begin(), e.payload.end());
        if (e.descriptor)
        {
            if (e.descriptorSignature)
                Put32(zip, 0x08074b50);
            Put32(zip, crc);
            Put32(zip, uint32_t(csize));
            Put32(zip, uint32_t(size));
        }

        Put32(central, 0x02014b50);
        Put16(central, 0x0314);   // made by: Unix, 2.0
        common(central, false);
        Put16(central, 0);        // comment
        Put16(central, 0);        // disk
        Put16(central, 0);        // internal attributes
        Put32(central, 0x81A40000u);
        Put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
        central.insert(central.end(), extra.begin(), extra.end());
    }
    const uint32_t centralOffset = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<unsigned>(entries.size()));
    Put16(zip, static_cast<unsigned>(entries.size()));
    Put32(zip, static_cast<uint32_t>(central.size()));
    Put32(zip, centralOffset);
    Put16(zip, 0);
    return zip;
}

Bytes RawDeflate(const Bytes& content)
{
    wxMemoryOutputStream mem;
    {
        wxZlibOutputStream z(mem, wxZ_DEFAULT_COMPRESSION, wxZLIB_NO_HEADER);
        z.Write(content.data(), content.size());
        z.Close();
    }
    Bytes out(mem.GetSize());
    mem.CopyTo(out.data(), out.size());
    return out;
}

Bytes AsBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

class FirmwareArchive : public ::testing::Test
{
protected:
    void SetUp() override { m_dir = testsupport::MakeTempDir("fwzip"); }
    void TearDown() override { testsupport::RemoveTree(m_dir); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // An archive written by the toolkit's zip writer (deflated entries).
    std::string WriteZip(const std::string& file, const std::vector<std::pair<std::string, Bytes>>& entries)
    {
        const std::string path = Path(file);
        EXPECT_TRUE(fwtest::WriteZip(path, entries));
        return path;
    }

    std::string WriteRaw(const std::string& file, const Bytes& bytes)
    {
        const std::string path = Path(file);
        EXPECT_TRUE(WriteFile(path, bytes.data(), bytes.size()));
        return path;
    }

    // Loads over a previously loaded image and checks the invariants that
    // hold for every outcome: nothing logged, nothing left of a refusal.
    ArchiveResult Load(const std::string& path)
    {
        {
            const Bytes old = TaggedImage(700);
            wxMemoryInputStream s(old.data(), old.size());
            wxString e;
            EXPECT_TRUE(LoadFirmwareFromBinFile(m_image, &s, "old.bin", e));
        }
        CountingLog* log = new CountingLog;
        wxLog* previous = wxLog::SetActiveTarget(log);
        ArchiveResult r;
        r.ok = LoadFirmwareArchive(m_image, path, r.message);
        EXPECT_EQ(log->count, 0) << "the toolkit logged errors for " << path;
        wxLog::SetActiveTarget(previous);
        delete log;
        if (!r.ok)
        {
            EXPECT_EQ(m_image.m_pucBuffer, nullptr) << path;
            EXPECT_EQ(m_image.m_ulImageLength, 0u) << path;
        }
        else
        {
            EXPECT_TRUE(r.message.empty()) << path;
        }
        return r;
    }

    std::string m_dir;
    FirmwareImage m_image;
};

const Bytes& GoodImage()
{
    static const Bytes b = TaggedImage(5000, 4000);
    return b;
}

Bytes GoodHex()
{
    return AsBytes(HexFromImage(GoodImage()));
}

} // namespace

TEST_F(FirmwareArchive, EntryKindAndCount)
{
    std::string noEnd = HexFromImage(GoodImage());
    noEnd.erase(noEnd.find(":00000001FF"));
    const struct
    {
        const char* file;
        std::vector<std::pair<std::string, Bytes>> entries;
        bool ok;
        const char* message;
    } cases[] = {
        {"upper.zip", {{"fw.HEX", GoodHex()}}, true, ""},
        {"bin.zip", {{"fw.bin", GoodImage()}}, true, ""},
        {"upperbin.zip", {{"FW.BIN", GoodImage()}}, true, ""},
        {"plain.zip", {{"hex", GoodHex()}}, true, ""},
        {"dirs.zip", {{"release/v1.2/fw.hex", GoodHex()}}, true, ""},
        {"UPPER.ZIP", {{"fw.hex", GoodHex()}}, true, ""},
        {"two.zip", {{"fw.hex", GoodHex()}, {"readme.txt", AsBytes("notes")}}, false,
         "Zip file contains too many files (2)"},
        {"three.zip", {{"a.bin", GoodImage()}, {"b.bin", GoodImage()}, {"c.bin", GoodImage()}}, false,
         "Zip file contains too many files (3)"},
        {"empty.zip", {}, false, "Zip file contains no firmware files"},
        {"txt.zip", {{"fw.txt", GoodHex()}}, false, "Unrecognized Firmware File"},
        {"dotdir.zip", {{"v1.hex/firmware", GoodHex()}}, false, "Unrecognized Firmware File"},
        {"untagged.zip", {{"fw.bin", Pattern(4096)}}, false, "Invalid firmware image"},
        {"badhex.zip", {{"fw.hex", AsBytes(":00000000FE\r\n")}}, false, "Checksum failed at line 1"},
        {"noend.zip", {{"fw.hex", AsBytes(noEnd)}}, false, ""},
    };
    for (const auto& c : cases)
    {
        const ArchiveResult r = Load(WriteZip(c.file, c.entries));
        EXPECT_EQ(r.ok, c.ok) << c.file;
        EXPECT_EQ(r.message, c.message) << c.file;
        if (r.ok)
        {
            ASSERT_EQ(m_image.m_ulImageLength, GoodImage().size()) << c.file;
            EXPECT_EQ(std::memcmp(m_image.m_pucBuffer, GoodImage().data(), GoodImage().size()), 0) << c.file;
            EXPECT_EQ(m_image.m_usCrc, CalculateFirmwareCrc(GoodImage().data(), 5000)) << c.file;
        }
    }
}

TEST_F(FirmwareArchive, FilesThatAreNoArchives)
{
    // A HEX file chosen directly is refused by its name alone.
    const Bytes hex = GoodHex();
    ArchiveResult r = Load(WriteRaw("fw.hex", hex));
    EXPECT_EQ(r.message, "Unrecognized Firmware File");
    r = Load(WriteRaw("text.zip", hex));
    EXPECT_EQ(r.message, "Zip file contains no firmware files");
    r = Load(WriteRaw("nothing.zip", Bytes()));
    EXPECT_EQ(r.message, "Zip file contains no firmware files");
    r = Load(Path("missing.zip"));
    EXPECT_EQ(r.message, "Zip file contains no firmware files");
}

TEST_F(FirmwareArchive, EveryTruncationIsRefusedCleanly)
{
    // A short stored entry keeps the archive small enough to cut everywhere.
    RawEntry e;
    e.name = "fw.bin";
    e.payload = TaggedImage(600, 100);
    const Bytes whole = BuildZip({e});
    ASSERT_TRUE(Load(WriteRaw("whole.zip", whole)).ok);
    for (size_t cut = 0; cut < whole.size(); ++cut)
    {
        const ArchiveResult r = Load(WriteRaw("cut.zip", Bytes(whole.begin(), whole.begin() + cut)));
        EXPECT_FALSE(r.ok) << cut;
        EXPECT_EQ(r.message, "Zip file contains no firmware files") << cut;
    }
}

TEST_F(FirmwareArchive, DeclaredSizesThatLie)
{
    const Bytes image = TaggedImage(1000, 100);
    const Bytes deflated = RawDeflate(image);
    const struct
    {
        const char* what;
        int64_t declared;
        uint16_t method;
        const char* message;
    } cases[] = {
        // Refused by the declared size before any of it is read.
        {"4 GiB", int64_t(1) << 32, 0, "Invalid firmware image"},
        {"4 GiB + the real length", (int64_t(1) << 32) + 1000, 0, "Invalid firmware image"},
        {"just under 4 GiB", 0xFFFFFFFEll, 0, "Invalid firmware image"},
        {"one byte past the limit", FIRMWARE_IMAGE_LIMIT + 1, 0, "Invalid firmware image"},
        {"4 GiB, deflated", int64_t(1) << 32, 8, "Invalid firmware image"},
        // Content shorter than declared.
        {"2000 of 1000 bytes, deflated", 2000, 8, "Failed to load firmware"},
        {"1001 of 1000 bytes, stored", 1001, 0, "Failed to load firmware"},
    };
    for (const auto& c : cases)
    {
        RawEntry e;
        e.name = "fw.bin";
        e.method = c.method;
        e.payload = c.method == 0 ? image : deflated;
        e.content = image;
        e.declaredSize = c.declared;
        if (c.method == 0)
            e.compressedSize = c.declared;
        const ArchiveResult r = Load(WriteRaw("lie.zip", BuildZip({e})));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
}

TEST_F(FirmwareArchive, DamagedOrUnreadableEntries)
{
    const Bytes image = TaggedImage(1000, 100);
    RawEntry badCrc;
    badCrc.name = "fw.bin";
    badCrc.payload = image;
    badCrc.crc = Crc32(image) ^ 1;
    RawEntry badHexCrc;
    badHexCrc.name = "fw.hex";
    badHexCrc.payload = GoodHex();
    badHexCrc.crc = Crc32(badHexCrc.payload) ^ 1;
    RawEntry bzip2 = badCrc;
    bzip2.crc = -1;
    bzip2.method = 12;
    RawEntry encrypted = bzip2;
    encrypted.method = 0;
    encrypted.flags = 1;
    const struct
    {
        const char* what;
        RawEntry entry;
        const char* message;
    } cases[] = {
        {"stored bin, wrong CRC", badCrc, "Failed to load firmware"},
        {"stored hex, wrong CRC", badHexCrc, "Failed to load firmware"},
        {"unsupported method", bzip2, "Failed to Extract Firmware File from Archive"},
        {"encrypted", encrypted, "Failed to Extract Firmware File from Archive"},
    };
    for (const auto& c : cases)
    {
        const ArchiveResult r = Load(WriteRaw("damaged.zip", BuildZip({c.entry})));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }

    // The same entries with the right CRC load.
    RawEntry good = badCrc;
    good.crc = -1;
    EXPECT_TRUE(Load(WriteRaw("good.zip", BuildZip({good}))).ok);
}

TEST_F(FirmwareArchive, EntryNamesAreNeverUsedAsPaths)
{
    const std::string path = WriteZip("escape.zip", {{"../../escape.hex", GoodHex()}});
    const std::vector<std::string> before = testsupport::DirectoryEntries(m_dir);
    EXPECT_TRUE(Load(path).ok);
    EXPECT_EQ(testsupport::DirectoryEntries(m_dir), before);
    EXPECT_NE(access((m_dir + "/../../escape.hex").c_str(), F_OK), 0);
}

TEST_F(FirmwareArchive, SizesInADataDescriptor)
{
    const Bytes image = TaggedImage(3000, 2500);
    const Bytes hex = AsBytes(HexFromImage(image));
    // A stored entry whose data holds the descriptor's signature and a
    // plausible descriptor: only the central directory's sizes tell where
    // the data ends.
    Bytes trap = image;
    {
        Bytes fake;
        Put32(fake, 0x08074b50);
        Put32(fake, Crc32(image.data(), 1000));
        Put32(fake, 1000);
        Put32(fake, 1000);
        std::copy(fake.begin(), fake.end(), trap.begin() + 1000);
    }
    const struct
    {
        const char* what;
        const char* name;
        uint16_t method;
        Bytes content;
        bool signature;
    } cases[] = {
        {"stored bin", "fw.bin", 0, image, true},
        {"stored bin, descriptor without signature", "fw.bin", 0, image, false},
        {"stored hex", "fw.hex", 0, hex, true},
        {"stored bin holding a descriptor of its own", "fw.bin", 0, trap, true},
        {"deflated bin", "fw.bin", 8, image, true},
        {"deflated hex", "fw.hex", 8, hex, true},
        {"deflated hex, descriptor without signature", "fw.hex", 8, hex, false},
    };
    for (const auto& c : cases)
    {
        RawEntry e;
        e.name = c.name;
        e.method = c.method;
        e.content = c.content;
        e.payload = c.method == 0 ? c.content : RawDeflate(c.content);
        e.descriptor = true;
        e.descriptorSignature = c.signature;
        const ArchiveResult r = Load(WriteRaw("descriptor.zip", BuildZip({e})));
        EXPECT_TRUE(r.ok) << c.what << ": " << r.message;
        if (!r.ok)
            continue;
        const Bytes& expected = std::string(c.name) == "fw.bin" ? c.content : image;
        ASSERT_EQ(m_image.m_ulImageLength, expected.size()) << c.what;
        EXPECT_EQ(std::memcmp(m_image.m_pucBuffer, expected.data(), expected.size()), 0) << c.what;
    }

    // The CRC still guards such an entry.
    RawEntry bad;
    bad.name = "fw.bin";
    bad.payload = image;
    bad.descriptor = true;
    bad.crc = Crc32(image) ^ 1;
    const ArchiveResult r = Load(WriteRaw("badcrc.zip", BuildZip({bad})));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Failed to load firmware");
}

// On every system: a folder whose name ends in .zip is no archive.
TEST_F(FirmwareArchive, FolderIsRefused)
{
    const std::string dir = Path("folder.zip");
    ASSERT_TRUE(wxMkdir(dir));
    const ArchiveResult r = Load(dir);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Zip file contains no firmware files");
}

// FIFOs, devices and symbolic links exist only on the POSIX side.
#ifndef _WIN32
TEST_F(FirmwareArchive, PathsThatAreNoRegularFiles)
{
    // A FIFO would block a plain open until some writer came along; the
    // others are no files at all. Each is refused like any file that is no
    // archive, at once, and nothing is read from it.
    const std::string fifo = Path("fifo.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = Path("folder.zip");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifoLink = Path("fifolink.zip");
    ASSERT_EQ(symlink(fifo.c_str(), fifoLink.c_str()), 0);
    const std::string device = Path("null.zip");
    ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);

    for (const std::string& path : {fifo, fifoLink, dir, device})
    {
        auto load = std::async(std::launch::async, [&] { return Load(path); });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        {
            // Let the blocked open return so that the test can end.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << " blocked the loader";
            load.wait();
            if (writer >= 0)
                close(writer);
            continue;
        }
        const ArchiveResult r = load.get();
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.message, "Zip file contains no firmware files") << path;
    }

    // A link to a good archive is the archive.
    const std::string good = WriteZip("good.zip", {{"fw.hex", GoodHex()}});
    const std::string goodLink = Path("link.zip");
    ASSERT_EQ(symlink(good.c_str(), goodLink.c_str()), 0);
    EXPECT_TRUE(Load(goodLink).ok);
}

// A serial line chosen as the firmware file (by a link that looks like an
// archive) is refused without being opened: an open alone raises its modem
// lines. The kernel reports every open of the node to a watch on it.
TEST_F(FirmwareArchive, ASerialLineNamedAsTheFileIsNeverOpened)
{
    testsupport::PtyPair pty;
    const std::string line = Path("line.zip");
    ASSERT_EQ(symlink(pty.slavePath().c_str(), line.c_str()), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pty.slavePath().c_str(), IN_OPEN), 0);

    const ArchiveResult r = Load(line);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Zip file contains no firmware files");
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the loader opened the serial line";
    close(watch);
}
#endif
