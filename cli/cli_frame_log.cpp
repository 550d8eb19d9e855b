#include "cli/cli_frame_log.h"

#include "cli/cli_files.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "record/service_record.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<FrameLogFile*> g_pOpenLog{nullptr};

} // namespace

void LogFrame(bool bSent, const uint8_t* pFrame, size_t uiLength)
{
    if (FrameLogFile* pLog = g_pOpenLog.load())
        pLog->OnFrame(bSent, pFrame, uiLength);
}

bool FrameLogFile::Open(const std::string& strPath, const std::string& strCommand, std::string& strError)
{
    m_pFile = OpenLogForAppend(strPath, strError);
    if (!m_pFile)
        return false;
    Write("# " + Utf8(CliVersionLine()) + ":" + strCommand);
    SetEkompFrameObserver(this);
    g_pOpenLog = this;
    return true;
}

FrameLogFile::~FrameLogFile()
{
    if (!m_pFile)
        return;
    SetEkompFrameObserver(nullptr);
    g_pOpenLog = nullptr;
    std::fclose(m_pFile);
}

void FrameLogFile::OnFrame(bool bSent, const uint8_t* pFrame, size_t uiLength)
{
    std::string strLine = bSent ? "> " : "< ";
    char szByte[4];
    for (size_t i = 0; i < uiLength; ++i)
    {
        std::snprintf(szByte, sizeof szByte, i ? " %02x" : "%02x", pFrame[i]);
        strLine += szByte;
    }
    Write(strLine);
}

void FrameLogFile::Write(const std::string& strText)
{
    const auto now = std::chrono::system_clock::now();
    const long lMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::string strTime = IsoTimeWithOffset(std::chrono::system_clock::to_time_t(now));
    char szMs[8];
    std::snprintf(szMs, sizeof szMs, ".%03ld", lMs);
    strTime.insert(19, szMs);   // after the seconds, before the offset
    // Flushed at once: the trace of a run that hangs or is killed is the
    // one most wanted.
    std::fputs((strTime + " " + strText + "\n").c_str(), m_pFile);
    std::fflush(m_pFile);
}
