// Replacing a small file so that a crash, a kill or a full disk at any moment
// leaves either the old contents or the new ones, never neither and never a
// mix: write a temporary file beside the target, flush it to the disk, rename
// it over the target, flush the directory.
#ifndef U517_COMMON_ATOMIC_FILE_H
#define U517_COMMON_ATOMIC_FILE_H

#include <string>

enum class AtomicWriteStep
{
    TemporaryCreated,   // the temporary file exists, empty
    ContentsWritten,    // all bytes handed to the kernel
    ContentsSynced,     // the temporary file is on the disk
    Renamed,            // the target now has the new contents
    DirectorySynced,    // the rename is on the disk
};

// Called after each step; answering false makes the write fail there, as a
// failing system call would. For tests: the default is to go on.
using AtomicWriteHook = bool (*)(AtomicWriteStep step, void* pContext);

// Replaces the contents of strPath with strContents. When strPath is a
// symbolic link, the file it leads to is replaced and the link stays. Only a
// regular file is replaced: anything else there (a device, a FIFO) fails
// with EINVAL. An existing file keeps its permission bits; a new one gets
// 0666 less the umask, as an ordinary create would. On failure the target
// is untouched, the temporary file is removed and iErrno says why.
bool WriteFileAtomically(const std::string& strPath, const std::string& strContents, int& iErrno,
                         AtomicWriteHook pHook = nullptr, void* pContext = nullptr);

#endif
