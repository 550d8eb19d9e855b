// --log: every frame to and from the device in hex, one line each, after the
// local time to the millisecond (a slow reply shows as a gap). Appended, so
// the traces of a day's runs can share one file; each run starts with its
// command line. With several ports each line names its port after the time.
// Internal to 517cli.
#ifndef U517_CLI_FRAME_LOG_H
#define U517_CLI_FRAME_LOG_H

#include "protocol/ekomp_exchange.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

// The run's --log file; one at a time.
class FrameLogFile
{
public:
    // Opens the file and starts to take the frames of every port's trace.
    bool Open(const std::string& strPath, const std::string& strCommand, std::string& strError);
    ~FrameLogFile();

    // strPort empty: the run drives one port, and its lines say no port.
    void WriteFrame(const std::string& strPort, bool bSent, const uint8_t* pFrame, size_t uiLength);

private:
    void Write(const std::string& strText);

    std::mutex m_Mutex;   // the ports of a station write from their own threads
    std::FILE* m_pFile = nullptr;
};

// The trace of one port into the run's --log file, when one is being
// written; nothing otherwise.
class PortFrameLog : public EkompFrameObserver
{
public:
    explicit PortFrameLog(std::string strPort) : m_strPort(std::move(strPort)) {}
    void OnFrame(bool bSent, const uint8_t* pFrame, size_t uiLength) override;
    // Null without a --log file: the exchange then traces nothing.
    EkompFrameObserver* IfLogging();

private:
    std::string m_strPort;
};

// Each port of a station is driven by a thread of its own, and a run on one
// port by the main thread: for as long as this lives, the steps (-v) and
// frames (--log) of this thread's port are said to be about strPort.
class PortLabelScope
{
public:
    explicit PortLabelScope(const std::string& strPort);
    ~PortLabelScope();
    PortLabelScope(const PortLabelScope&) = delete;
    PortLabelScope& operator=(const PortLabelScope&) = delete;

private:
    std::string m_strOuter;
};

// The port this thread drives, as PortLabelScope set it; empty on one port.
const std::string& ThisThreadsPort();

#endif
