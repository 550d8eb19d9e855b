// The firmware archive: a zip file that holds exactly one firmware file, an
// Intel HEX text (.hex) or a raw image (.bin). Everything the upload needs
// after the user has chosen the file; the file dialog lives with the window.
#include "firmware/firmware_image.h"

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <memory>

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

    wxFFileInputStream file(strPath, "rb");
    // Entry names are only looked at, never used as paths; nothing is
    // written to disk.
    wxZipInputStream zip(file);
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

    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    // Encrypted entries and compression methods the zip stream cannot undo
    // would only yield garbage: such an entry cannot be extracted.
    if (!entry || !zip.IsOk() || (entry->GetFlags() & 0x0001) != 0 ||
        (entry->GetMethod() != wxZIP_METHOD_STORE && entry->GetMethod() != wxZIP_METHOD_DEFLATE))
    {
        strMessage = "Failed to Extract Firmware File from Archive";
        return false;
    }

    const wxString strName = entry->GetName(wxPATH_NATIVE);
    const wxString strExtension = Extension(strName);
    bool bResult = false;
    if (strExtension.CmpNoCase("bin") == 0)
        bResult = LoadFirmwareFromBinFile(image, &zip, strName, strMessage);
    else if (strExtension.CmpNoCase("hex") == 0)
    {
        // Past the limit the entry is refused whatever the loader made of
        // the part it read; a declared size past it is refused unread.
        if (entry->GetSize() > ARCHIVE_HEX_TEXT_LIMIT)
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
