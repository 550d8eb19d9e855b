// 517cli's upload against 517sim whose replies slip out of step: a reply
// sent twice (back to back, 5 ms or 80 ms after the original) at the reply
// times a device may take (a slow line, a slow last block, a slow image
// check at the end). The unit already has the image's version, so that the
// read-back after the upload cannot catch what the upload let pass: a
// refused or closed upload end must fail the transfer itself.
#include "cli/cli_test_support.h"
#include "firmware/firmware_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clitest::CliRun;
using clitest::RecordLines;
using clitest::RunCli;
using testsupport::SimProcess;

enum Column { RESULT = 10, MESSAGE = 11 };

// Where the requests of one upload fall in the simulator's count, as this
// 517cli sends them (what it reads before the upload comes first).
struct UploadRequests
{
    unsigned uiStart = 0, uiFirstBlock = 0, uiLastBlock = 0, uiEnd = 0;
};

// From the simulator's --log of an upload: each "rx #N: 1E 1E 17 07 LO HI ..."
// names the request's number and opcode.
UploadRequests FindUploadRequests(const std::string& strLog)
{
    UploadRequests requests;
    std::istringstream lines(strLog);
    std::string strLine;
    while (std::getline(lines, strLine))
    {
        unsigned uiNumber = 0, auiByte[6] = {};
        if (std::sscanf(strLine.c_str(), "rx #%u: %x %x %x %x %x %x", &uiNumber, &auiByte[0], &auiByte[1],
                        &auiByte[2], &auiByte[3], &auiByte[4], &auiByte[5]) != 7)
            continue;
        switch (auiByte[4] | auiByte[5] << 8)
        {
        case 0x0306: requests.uiStart = uiNumber; break;
        case 0x0304:
            if (requests.uiFirstBlock == 0)
                requests.uiFirstBlock = uiNumber;
            requests.uiLastBlock = uiNumber;
            break;
        case 0x0307: requests.uiEnd = uiNumber; break;
        }
    }
    return requests;
}

class CliUploadStep : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = testsupport::MakeTempDir("u517step");
        m_env = std::make_unique<testsupport::EnvOverride>("XDG_DATA_HOME", (m_dir + "/data").c_str());
        m_config.pin({});
        fwtest::TagFields tag;
        tag.major = 1;
        tag.minor = 3;
        m_strFirmware = m_dir + "/fw-1.3.zip";
        EXPECT_TRUE(fwtest::WriteZip(m_strFirmware, {{"fw.bin", fwtest::TaggedImage(1000, 64, tag)}}));   // 8 blocks
    }
    void TearDown() override { testsupport::RemoveTree(m_dir); }

    std::string RecordFile() const { return m_dir + "/data/517Utility/service-record.csv"; }

    CliRun Upload(const std::vector<std::string>& simArgs, std::string* pSimOutput = nullptr)
    {
        std::vector<std::string> args = {"--com", "5", "--version", "1.3.0"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        SimProcess sim(args);
        m_config.pin({{5, sim.devicePath()}});
        const CliRun run = RunCli({"upload", m_strFirmware, "--port", "COM5", "--yes"});
        if (pSimOutput)
        {
            sim.stop();
            *pSimOutput = sim.output();
        }
        return run;
    }

    testsupport::TempConfigHome m_config;
    std::string m_dir;
    std::unique_ptr<testsupport::EnvOverride> m_env;
    std::string m_strFirmware;
};

TEST_F(CliUploadStep, RepliesOutOfStepNeverPassForAConfirmedUpload)
{
    std::string strLog;
    ASSERT_EQ(Upload({"--log"}, &strLog).code, 0) << strLog;
    const UploadRequests r = FindUploadRequests(strLog);
    ASSERT_TRUE(r.uiStart && r.uiFirstBlock == r.uiStart + 1 && r.uiLastBlock == r.uiFirstBlock + 7 &&
                r.uiEnd == r.uiLastBlock + 1)
        << strLog;
    auto at = [](const char* pszMode, unsigned uiRequest) { return pszMode + ("@" + std::to_string(uiRequest)); };
    const std::string strRefusedEnd = std::to_string(r.uiEnd) + "=0x0401";

    const struct
    {
        const char* name;
        std::vector<std::string> sim;
        bool bGood;   // a device that does nothing wrong: the upload succeeds
    } cases[] = {
        {"slow line, block 3's reply twice, last block 2 s, end 2.9 s and refused",
         {"--baud", "1200", "--fault", at("duplicate", r.uiFirstBlock + 2), "--fault", at("delay:2000", r.uiLastBlock),
          "--fault", at("delay:2900", r.uiEnd), "--reply-opcode", strRefusedEnd},
         false},
        {"block 1's reply again 5 ms later, last block and end 300 ms, end refused",
         {"--baud", "115200", "--fault", at("duplicate:5", r.uiFirstBlock), "--fault",
          "delay:300@" + std::to_string(r.uiLastBlock) + "-" + std::to_string(r.uiEnd), "--reply-opcode",
          strRefusedEnd},
         false},
        {"the last block's reply again 80 ms later, end 60 ms and refused",
         {"--baud", "115200", "--fault", at("duplicate:80", r.uiLastBlock), "--fault", at("delay:60", r.uiEnd),
          "--reply-opcode", strRefusedEnd},
         false},
        {"the upload start's reply twice, end closed",
         {"--baud", "115200", "--fault", at("duplicate", r.uiStart), "--fault", at("close", r.uiEnd)}, false},
        {"unpaced, a middle block's reply again 5 ms later, end refused",
         {"--fault", at("duplicate:5", r.uiFirstBlock + 4), "--reply-opcode", strRefusedEnd}, false},
        {"block 1's reply again 5 ms later, last block 60 ms, end 300 ms and refused",
         {"--baud", "115200", "--fault", at("duplicate:5", r.uiFirstBlock), "--fault", at("delay:60", r.uiLastBlock),
          "--fault", at("delay:300", r.uiEnd), "--reply-opcode", strRefusedEnd},
         false},
        {"no copy, last block and end 300 ms",
         {"--baud", "115200", "--fault", "delay:300@" + std::to_string(r.uiLastBlock) + "-" + std::to_string(r.uiEnd)},
         true},
    };
    size_t uiLines = RecordLines(RecordFile()).size();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CliRun run = Upload(c.sim);
        const auto lines = RecordLines(RecordFile());
        ASSERT_EQ(lines.size(), uiLines + 1) << run.out << run.err;
        uiLines = lines.size();
        if (c.bGood)
        {
            EXPECT_EQ(run.code, 0) << run.out << run.err;
            EXPECT_EQ(lines.back()[RESULT], "ok");
            continue;
        }
        // The transfer failed (6); the closed end may also show as the port
        // that stopped working (3). Never the success, never "Verified".
        EXPECT_TRUE(run.code == 6 || run.code == 3) << run.code << "\n" << run.out << run.err;
        EXPECT_EQ(run.out.find("Successfully Uploaded"), std::string::npos) << run.out;
        EXPECT_EQ(lines.back()[RESULT], "failed");
        const std::string& strMessage = lines.back()[MESSAGE];
        EXPECT_TRUE(strMessage.rfind("Device Replies Out of Step (Code: 7:040", 0) == 0 ||
                    strMessage.find("The serial port stopped working") != std::string::npos)
            << strMessage;
    }
}

} // namespace
