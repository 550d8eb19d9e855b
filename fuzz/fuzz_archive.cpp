// The firmware archive loader fed arbitrary files. It opens its archive by
// path (and insists on the ".zip" extension), so each input is written to
// one file in a private temporary directory, rewritten for every input.
#include "firmware/firmware_image.h"
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string g_dir;
std::string g_path;
// Kept across inputs, so each load starts from whatever the previous one left in the image.
FirmwareImage g_image;

// Runs at normal exit. The file goes first because rmdir only removes an empty directory.
void RemoveTempFiles()
{
    if (!g_path.empty())
        unlink(g_path.c_str());
    if (!g_dir.empty())
        rmdir(g_dir.c_str());
}

bool WriteInput(const uint8_t* data, size_t size)
{
    // O_TRUNC matters because the file is reused: without it a short input would keep the tail of
    // a longer one before it.
    const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take fewer bytes than asked, so the rest is offered again. An empty input skips
    // the loop and leaves an empty file, which counts as success.
    while (done < size)
    {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that the descriptor is released even after a short
    // write.
    return close(fd) == 0 && done == size;
}

// Every text the archive step and its loaders may leave.
bool IsArchiveMessage(const wxString& s)
{
    static const char* const exact[] = {
        "", "Unrecognized Firmware File", "Zip file contains no firmware files",
        "Failed to Extract Firmware File from Archive", "Invalid firmware image", "Failed to load firmware",
    };
    // Each prefix stops where the variable part of its message begins.
    static const char* const prefixes[] = {
        "Zip file contains too many files (", "Incorrect format at line ", "Missing start code at line ",
        "Illegal value at line ", "Illegal value (offset=", "Checksum failed at line ",
        "Problem parsing hex file at line ", "Illegal segment address record (len=",
        "Illegal segment address record (offset=", "Illegal extended linear address record (len=",
    };
    for (const char* e : exact)
        if (s == e)
            return true;
    for (const char* p : prefixes)
        if (s.StartsWith(p))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::InitToolkit();
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
    // place, so the string must be writable and end with them.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/u517-fuzz-archive-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
    {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = templ;
    g_path = g_dir + "/input.zip";
    std::atexit(RemoveTempFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!WriteInput(data, size))
    {
        std::perror("writing the fuzz input");
        std::abort();
    }
    wxString strMessage;
    const bool bResult = LoadFirmwareArchive(g_image, g_path, strMessage);
    fuzzsupport::CheckLoaderResult(g_image, bResult, strMessage);
    FUZZ_CHECK(IsArchiveMessage(strMessage));
    if (strMessage.StartsWith("Zip file contains too many files ("))
    {
        long n = 0;
        // The prefix is 34 characters long, so Mid(34) starts at the count: "(3)" yields "3". A
        // count below 2 would contradict the message.
        FUZZ_CHECK(strMessage.Mid(34).BeforeFirst(')').ToLong(&n) && n >= 2);
    }
    return 0;
}
