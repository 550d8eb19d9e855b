// The port watcher on Linux: one inotify descriptor for the folders where
// serial device nodes and the links to them appear, polled together with an
// event descriptor that Stop writes to. The set of folders follows the ports
// file (its pins may lead anywhere) and folders that come and go: after every
// burst of changes it is worked out again.
#include "SerialInterface/port_watch.h"

#include "SerialInterface/port_map.h"
#include "common/user_dirs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Folders where device nodes and their stable names appear on every system.
const char* const kSystemFolders[] = {"/dev", "/dev/serial", "/dev/serial/by-id", "/dev/serial/by-path"};

// Nodes made, removed, renamed, or given another owner or mode (udev sets
// those after making a node); the folder itself removed or renamed.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The ports file's folder also reports files written in place. Device
// folders do not: every probe's close would report itself there.
constexpr uint32_t kConfigFolderEvents = kFolderEvents | IN_CLOSE_WRITE;

std::string ParentOf(const std::string& strPath)
{
    const size_t uiSlash = strPath.find_last_of('/');
    if (uiSlash == std::string::npos)
        return std::string();
    if (uiSlash == 0)
        return "/";
    return strPath.substr(0, uiSlash);
}

bool IsFolder(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder itself when it exists, else its nearest existing parent, where
// its creation will be seen.
std::string NearestExistingFolder(std::string strPath)
{
    while (!strPath.empty() && strPath != "/" && !IsFolder(strPath))
        strPath = ParentOf(strPath);
    return strPath.empty() ? std::string("/") : strPath;
}

// Folder to watch and whether files written in it count.
std::map<std::string, bool> WantedFolders()
{
    std::map<std::string, bool> folders;
    for (const char* pszFolder : kSystemFolders)
        folders[NearestExistingFolder(pszFolder)] |= false;
    const std::string strPortsFile = PortMap::PortsFilePath().utf8_string();
    if (!strPortsFile.empty())
        folders[NearestExistingFolder(ParentOf(strPortsFile))] = true;
    // A ports file that cannot be used pins nothing; its folder is watched
    // all the same, for the edit that mends it.
    const PortMap map = PortMap::Load();
    for (const auto& pin : map.GetPins())
    {
        const std::string strPin = pin.second.utf8_string();
        folders[NearestExistingFolder(ParentOf(strPin))] |= false;
        // Where the pin leads, when that is elsewhere (a link in a by-id
        // style folder to /dev/pts/3, say).
        const std::string strReal = RealPath(strPin);
        if (!strReal.empty() && ParentOf(strReal) != ParentOf(strPin))
            folders[NearestExistingFolder(ParentOf(strReal))] |= false;
    }
    return folders;
}

} // namespace

struct PortWatcher::Impl
{
    Callback onChange;
    std::thread thread;
    int iNotify = -1;
    int iWake = -1;
    std::map<std::string, int> watches;   // folder -> watch descriptor
    mutable std::mutex mutex;             // guards bRunning for IsRunning
    bool bRunning = false;

    void Run();
    // Adds and removes watches to match the wanted folders; true when a
    // folder is watched now that was not before (what happened in it before
    // the watch was added was not seen).
    bool Reconcile();
    // Reads every queued event; true when any was about a change.
    bool Drain();
};

PortWatcher::PortWatcher(Callback onChange) : m_pImpl(new Impl)
{
    m_pImpl->onChange = std::move(onChange);
}

PortWatcher::~PortWatcher()
{
    Stop();
}

bool PortWatcher::Start()
{
    Impl& impl = *m_pImpl;
    if (impl.thread.joinable())
        return true;
    impl.iNotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    impl.iWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl.iNotify < 0 || impl.iWake < 0)
    {
        Stop();
        return false;
    }
    // The folders are watched before Start returns: a change right after it
    // is reported.
    impl.Reconcile();
    try
    {
        impl.thread = std::thread([&impl] { impl.Run(); });
    }
    catch (const std::system_error&)
    {
        Stop();
        return false;
    }
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.bRunning = true;
    return true;
}

void PortWatcher::Stop()
{
    Impl& impl = *m_pImpl;
    if (impl.thread.joinable())
    {
        const uint64_t ullOne = 1;
        while (write(impl.iWake, &ullOne, sizeof ullOne) < 0 && errno == EINTR)
        {
        }
        impl.thread.join();
    }
    if (impl.iNotify >= 0)
        close(impl.iNotify);
    if (impl.iWake >= 0)
        close(impl.iWake);
    impl.iNotify = -1;
    impl.iWake = -1;
    impl.watches.clear();
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.bRunning = false;
}

bool PortWatcher::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->bRunning;
}

bool PortWatcher::Impl::Reconcile()
{
    const std::map<std::string, bool> wanted = WantedFolders();
    for (auto it = watches.begin(); it != watches.end();)
    {
        if (wanted.count(it->first) == 0)
        {
            inotify_rm_watch(iNotify, it->second);
            it = watches.erase(it);
        }
        else
        {
            ++it;
        }
    }
    bool bNew = false;
    for (const auto& folder : wanted)
    {
        // Adding a watch again only sets its events; the descriptor stays.
        const int iWatch = inotify_add_watch(iNotify, folder.first.c_str(),
                                             folder.second ? kConfigFolderEvents : kFolderEvents);
        if (iWatch < 0)
            continue;
        if (watches.emplace(folder.first, iWatch).second)
            bNew = true;
    }
    return bNew;
}

bool PortWatcher::Impl::Drain()
{
    bool bChanged = false;
    alignas(inotify_event) char acBuffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;)
    {
        const ssize_t iRead = read(iNotify, acBuffer, sizeof acBuffer);
        if (iRead <= 0)
            break;
        for (ssize_t i = 0; i < iRead;)
        {
            const auto* pEvent = reinterpret_cast<const inotify_event*>(acBuffer + i);
            if ((pEvent->mask & IN_IGNORED) != 0)
            {
                // The folder went away (or its watch was removed): forget the
                // descriptor, which the kernel may hand out again.
                for (auto it = watches.begin(); it != watches.end(); ++it)
                {
                    if (it->second == pEvent->wd)
                    {
                        watches.erase(it);
                        break;
                    }
                }
            }
            // A full queue means events were dropped: count it as a change.
            bChanged = true;
            i += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
        }
    }
    return bChanged;
}

void PortWatcher::Impl::Run()
{
    bool bPending = false;
    Clock::time_point lastChange;
    Clock::time_point firstChange;
    for (;;)
    {
        int iTimeoutMs = -1;
        if (bPending)
        {
            const Clock::time_point due = std::min(lastChange + std::chrono::milliseconds(kQuietMs),
                                                   firstChange + std::chrono::milliseconds(kLatestReportMs));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            iTimeoutMs = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        pollfd aFds[2] = {{iWake, POLLIN, 0}, {iNotify, POLLIN, 0}};
        const int iReady = poll(aFds, 2, iTimeoutMs);
        if (iReady < 0 && errno != EINTR)
            return;
        if ((aFds[0].revents & POLLIN) != 0)
            return;
        if (iReady > 0 && (aFds[1].revents & POLLIN) != 0)
        {
            bool bChanged = Drain();
            // New folders (by-id made by the first adapter, a pin's folder)
            // are watched from now on; what landed in them before is only
            // found by looking, so it counts as a change.
            if (Reconcile())
                bChanged = true;
            if (bChanged)
            {
                const Clock::time_point now = Clock::now();
                if (!bPending)
                    firstChange = now;
                lastChange = now;
                bPending = true;
            }
        }
        if (bPending)
        {
            const Clock::time_point now = Clock::now();
            if (now >= lastChange + std::chrono::milliseconds(kQuietMs) ||
                now >= firstChange + std::chrono::milliseconds(kLatestReportMs))
            {
                // Cleared before the call: what changes while it runs is
                // queued by the kernel and makes the next report.
                bPending = false;
                onChange();
            }
        }
    }
}
