/*
 * Writes protocol frames as timestamped hex lines to a log file that every thread reaches through
 * one global pointer. Open publishes the file there once its header line is written, each
 * PortFrameLog looks the pointer up for every frame, and the destructor withdraws it before
 * closing. A thread-local label, set and restored by PortLabelScope, tells which port a thread
 * works on.
 */
#include "cli/cli_frame_log.h"

#include "cli/cli_files.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "record/service_record.h"

#include <atomic>
#include <chrono>

namespace {

// Not owning: the FrameLogFile must outlive the threads that may still report frames.
std::atomic<FrameLogFile*> g_pOpenLog{nullptr};
thread_local std::string t_strPort;

} // namespace

bool FrameLogFile::Open(const std::string& strPath, const std::string& strCommand, std::string& strError)
{
    m_pFile = OpenLogForAppend(strPath, strError);
    if (!m_pFile)
        return false;
    Write("# " + Utf8(CliVersionLine()) + ":" + strCommand);
    g_pOpenLog = this;
    return true;
}

FrameLogFile::~FrameLogFile()
{
    // A file that never opened was never published, so the pointer is left alone.
    if (!m_pFile)
        return;
    g_pOpenLog = nullptr;
    std::fclose(m_pFile);
}

void FrameLogFile::WriteFrame(const std::string& strPort, bool bSent, const uint8_t* pFrame, size_t uiLength)
{
    std::string strLine = strPort.empty() ? std::string() : strPort + ": ";
    strLine += bSent ? "> " : "< ";
    char szByte[4];
    for (size_t i = 0; i < uiLength; ++i)
    {
        // A space, two digits and the terminating null fill szByte exactly.
        std::snprintf(szByte, sizeof szByte, i ? " %02x" : "%02x", pFrame[i]);
        strLine += szByte;
    }
    Write(strLine);
}

void FrameLogFile::Write(const std::string& strText)
{
    const auto now = std::chrono::system_clock::now();
    const int iMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::string strTime = IsoTimeWithOffset(std::chrono::system_clock::to_time_t(now), iMs);
    // One line in one call under the lock, flushed at once: the trace of a
    // run that hangs or is killed is the one most wanted.
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::fputs((strTime + " " + strText + "\n").c_str(), m_pFile);
    std::fflush(m_pFile);
}

void PortFrameLog::OnFrame(bool bSent, const uint8_t* pFrame, size_t uiLength)
{
    if (FrameLogFile* pLog = g_pOpenLog.load())
        pLog->WriteFrame(m_strPort, bSent, pFrame, uiLength);
}

EkompFrameObserver* PortFrameLog::IfLogging()
{
    return g_pOpenLog.load() ? this : nullptr;
}

// Keeps the label it replaces, so scopes can be nested on one thread.
PortLabelScope::PortLabelScope(const std::string& strPort) : m_strOuter(t_strPort)
{
    t_strPort = strPort;
}

PortLabelScope::~PortLabelScope()
{
    t_strPort = m_strOuter;
}

const std::string& ThisThreadsPort()
{
    return t_strPort;
}
