// The firmware archive: a zip file that holds exactly one firmware file, an
// Intel HEX text (.hex) or a raw image (.bin). Everything the upload needs
// after the user has chosen the file; the file dialog lives with the window.
#include "firmware/firmware_image.h"
#include "firmware/regular_file.h"

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// How far past a successful load the entry is read to let the zip stream
// confirm the entry's length and CRC. A real firmware file ends at (or a line
// end after) its last record; more than this after it is not a firmware file.
const size_t ARCHIVE_TRAILER_LIMIT = 1024 * 1024;

// The longest HEX entry taken. The largest image (131072 bytes) written one
// data byte per record, the most wasteful form tools produce, is about 2 MB
// of text (15 characters a byte with CR LF), 8 MB as UTF-32; 16 MiB leaves
// room for overlapping records and comments after the checksums. A longer
// entry is no firmware file but a decompression bomb, which would otherwise
// be parsed to its end however many gigabytes it unpacks to: the zip stream
// does not stop a deflated entry at its declared size.
const wxFileOffset ARCHIVE_HEX_TEXT_LIMIT = 16 * 1024 * 1024;

// Hands on at most `limit` bytes of the entry and notes whether the entry
// holds more; to the loader the stream simply ends there.
class CappedInputStream : public wxInputStream
{
public:
    CappedInputStream(wxInputStream& stream, wxFileOffset limit) : m_stream(stream), m_limit(limit) {}

    bool LimitExceeded() const { return m_bExceeded; }

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        if (m_total >= m_limit)
        {
            // One byte more decides between "ends at the limit" and "too long".
            char probe;
            m_stream.Read(&probe, 1);
            m_bExceeded = m_stream.LastRead() != 0;
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        const size_t n = static_cast<size_t>(std::min<wxFileOffset>(static_cast<wxFileOffset>(size), m_limit - m_total));
        m_stream.Read(buffer, n);
        const size_t got = m_stream.LastRead();
        m_total += static_cast<wxFileOffset>(got);
        if (got == 0)
            m_lasterror = m_stream.GetLastError() == wxSTREAM_READ_ERROR ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
        return got;
    }

private:
    wxInputStream& m_stream;
    wxFileOffset m_limit;
    wxFileOffset m_total = 0;
    bool m_bExceeded = false;
};

// The text after the last ".", or the whole text when it holds none.
wxString Extension(const wxString& strName)
{
    return strName.AfterLast('.');
}

// Reads the entry to its end. The zip stream checks the entry's declared
// length and CRC when it reaches the end and reports a mismatch as a read
// error; without this a stored entry that claims more bytes than it holds
// would hand the loader whatever follows it in the file.
bool EntryEndsIntact(wxZipInputStream& zip)
{
    char buffer[4096];
    size_t total = 0;
    while (total <= ARCHIVE_TRAILER_LIMIT)
    {
        zip.Read(buffer, sizeof(buffer));
        const size_t got = zip.LastRead();
        if (got == 0)
            return zip.GetLastError() == wxSTREAM_EOF;
        total += got;
    }
    return false;
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The size of the archive's only entry as its central directory gives it,
// for a stored entry whose local header leaves CRC and sizes to a data
// descriptor after the data (flag bit 3, as streaming writers make them).
// Such an entry cannot be read from its local header alone: the zip stream
// takes the header's zeros for the size of a stored entry, reads nothing and
// then takes the first data bytes for the descriptor. The central directory
// holds the true sizes. Returns -1 for any other entry, or when the central
// directory cannot be found or needs ZIP64 (far larger than any firmware).
wxFileOffset StoredEntryLengthAfterDescriptor(wxInputStream& file)
{
    const uint32_t END_MAGIC = 0x06054b50, CENTRAL_MAGIC = 0x02014b50;
    const size_t END_SIZE = 22, CENTRAL_SIZE = 46, COMMENT_MAX = 65535;

    const wxFileOffset length = file.GetLength();
    if (length < wxFileOffset(END_SIZE))
        return -1;
    // The end record is the last one in the file; a comment of up to 64 KiB
    // may follow it.
    const size_t tail = static_cast<size_t>(std::min<wxFileOffset>(length, END_SIZE + COMMENT_MAX));
    std::vector<uint8_t> bytes(tail);
    if (file.SeekI(length - wxFileOffset(tail)) == wxInvalidOffset || !file.ReadAll(bytes.data(), tail))
        return -1;
    size_t end = tail - END_SIZE + 1;
    do
        --end;
    while (end > 0 && Le32(&bytes[end]) != END_MAGIC);
    if (Le32(&bytes[end]) != END_MAGIC)
        return -1;
    const uint32_t ulCentralSize = Le32(&bytes[end + 12]);
    // Counted back from the end record, the directory is found even when
    // something was put in front of the archive.
    const wxFileOffset central = length - wxFileOffset(tail) + wxFileOffset(end) - wxFileOffset(ulCentralSize);
    if (ulCentralSize < CENTRAL_SIZE || central < 0)
        return -1;

    uint8_t record[CENTRAL_SIZE];
    if (file.SeekI(central) == wxInvalidOffset || !file.ReadAll(record, sizeof(record)) ||
        Le32(record) != CENTRAL_MAGIC)
        return -1;
    const uint16_t usFlags = Le16(record + 8), usMethod = Le16(record + 10);
    const uint32_t ulCompressed = Le32(record + 20), ulSize = Le32(record + 24);
    if (usMethod != wxZIP_METHOD_STORE || (usFlags & wxZIP_SUMS_FOLLOW) == 0 || ulCompressed != ulSize ||
        ulSize == 0xFFFFFFFFu)
        return -1;
    return ulSize;
}

// Exactly `length` bytes of the file from where it stands, not one more: the
// data descriptor that follows is the zip stream's to read.
class FileSliceStream : public wxInputStream
{
public:
    FileSliceStream(wxInputStream& file, wxFileOffset length) : m_file(file), m_left(length) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        const size_t n = static_cast<size_t>(std::min<wxFileOffset>(static_cast<wxFileOffset>(size), m_left));
        const size_t got = n == 0 ? 0 : m_file.Read(buffer, n).LastRead();
        m_left -= static_cast<wxFileOffset>(got);
        m_read += static_cast<wxFileOffset>(got);
        if (got == 0)
            m_lasterror = wxSTREAM_EOF;
        return got;
    }
    // The zip stream compares this with the descriptor's length.
    wxFileOffset OnSysTell() const override { return m_read; }

private:
    wxInputStream& m_file;
    wxFileOffset m_left;
    wxFileOffset m_read = 0;
};

// The zip stream, reading a stored entry with a data descriptor by the
// length its central directory gives. Everything else is the toolkit's: it
// still reads the descriptor after the data and checks the length and the
// CRC against it at the end of the entry.
class FirmwareZipInputStream : public wxZipInputStream
{
public:
    explicit FirmwareZipInputStream(wxInputStream& file) : wxZipInputStream(file), m_file(file) {}

    // For the entry just opened with GetNextEntry, before it is read.
    void SetStoredLength(wxFileOffset length) { m_storedLength = length; }

    wxFileOffset GetLength() const override
    {
        return m_storedLength >= 0 ? m_storedLength : wxZipInputStream::GetLength();
    }

protected:
    wxInputStream* OpenDecompressor(wxInputStream& stream) override
    {
        if (m_storedLength < 0)
            return wxZipInputStream::OpenDecompressor(stream);
        // The file stands at the entry's data; the toolkit deletes what it
        // gets here when the entry is closed.
        return new FileSliceStream(m_file, m_storedLength);
    }

private:
    wxInputStream& m_file;
    wxFileOffset m_storedLength = -1;
};

} // namespace

bool LoadFirmwareArchive(FirmwareImage& image, const wxString& strPath, wxString& strMessage)
{
    // A broken archive makes the zip classes log errors; the caller shows one
    // message of its own instead.
    wxLogNull noLog;

    strMessage.clear();
    ClearFirmwareImage(image);

    if (Extension(strPath).CmpNoCase("zip") != 0)
    {
        strMessage = "Unrecognized Firmware File";
        return false;
    }

    // What cannot be opened as a regular file is refused like any other file
    // that is no archive.
    const int fd = OpenRegularFile(strPath);
    if (fd < 0)
    {
        strMessage = "Zip file contains no firmware files";
        return false;
    }
    wxFileInputStream file(fd);   // owns fd from here on
    // Entry names are only looked at, never used as paths; nothing is
    // written to disk.
    FirmwareZipInputStream zip(file);
    const int iEntries = file.IsOk() ? zip.GetTotalEntries() : 0;
    if (iEntries >= 2)
    {
        strMessage = wxString::Format(wxGetTranslation("Zip file contains too many files (%d)"), iEntries);
        return false;
    }
    if (iEntries < 1)
    {
        strMessage = "Zip file contains no firmware files";
        return false;
    }

    // Looked up before the entry is opened: the toolkit seeks to the entry
    // itself, wherever this leaves the file.
    const wxFileOffset storedLength = StoredEntryLengthAfterDescriptor(file);
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    // Encrypted entries and compression methods the zip stream cannot undo
    // would only yield garbage: such an entry cannot be extracted.
    if (!entry || !zip.IsOk() || (entry->GetFlags() & 0x0001) != 0 ||
        (entry->GetMethod() != wxZIP_METHOD_STORE && entry->GetMethod() != wxZIP_METHOD_DEFLATE))
    {
        strMessage = "Failed to Extract Firmware File from Archive";
        return false;
    }

    if (entry->GetMethod() == wxZIP_METHOD_STORE && (entry->GetFlags() & wxZIP_SUMS_FOLLOW) != 0)
        zip.SetStoredLength(storedLength);

    const wxString strName = entry->GetName(wxPATH_NATIVE);
    const wxString strExtension = Extension(strName);
    bool bResult = false;
    if (strExtension.CmpNoCase("bin") == 0)
        bResult = LoadFirmwareFromBinFile(image, &zip, strName, strMessage);
    else if (strExtension.CmpNoCase("hex") == 0)
    {
        // Past the limit the entry is refused whatever the loader made of
        // the part it read; a declared size past it is refused unread.
        if (zip.GetLength() > ARCHIVE_HEX_TEXT_LIMIT)
            strMessage = "Invalid firmware image";
        else
        {
            CappedInputStream capped(zip, ARCHIVE_HEX_TEXT_LIMIT);
            bResult = LoadFirmwareFromHexFile(image, &capped, strName, strMessage);
            if (capped.LimitExceeded())
            {
                strMessage = "Invalid firmware image";
                bResult = false;
            }
        }
    }
    else
        strMessage = "Unrecognized Firmware File";

    if (bResult && !EntryEndsIntact(zip))
    {
        strMessage = "Failed to load firmware";
        bResult = false;
    }
    if (!bResult)
        ClearFirmwareImage(image);
    return bResult;
}
