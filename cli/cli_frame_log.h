// --log: every frame to and from the device in hex, one line each, after the
// local time to the millisecond (a slow reply shows as a gap). Appended, so
// the traces of a day's runs can share one file; each run starts with its
// command line. Internal to 517cli.
#ifndef U517_CLI_FRAME_LOG_H
#define U517_CLI_FRAME_LOG_H

#include "protocol/ekomp_exchange.h"

#include <cstdio>
#include <string>

class FrameLogFile : public EkompFrameObserver
{
public:
    // Opens the file and starts to take every frame of the exchanges.
    bool Open(const std::string& strPath, const std::string& strCommand, std::string& strError);
    ~FrameLogFile() override;

    void OnFrame(bool bSent, const uint8_t* pFrame, size_t uiLength) override;

private:
    void Write(const std::string& strText);

    std::FILE* m_pFile = nullptr;
};

// Writes a frame to the trace of --log, when one is being written: for the
// frames that go past the exchanges (the station's quick look for a unit).
void LogFrame(bool bSent, const uint8_t* pFrame, size_t uiLength);

#endif
