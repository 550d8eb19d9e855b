// The fault matrix: every failure mode of the line at every step of both
// device operations, through the real main window with the simulated device
// pinned as COM5. Each row checks that the operation ends with its message
// within the exchange's time-out, that the port is released (no descriptor
// of this process is left on the device, and another port object can open
// it), and that the next operation on the same window succeeds. Noise and a
// message for another address before the reply are tolerated by the
// exchange, and so is a reply sent twice during a Read (the copy is dropped
// before the next request): for those rows the operation itself must
// succeed. During the upload a copy fails it as out of step, since one
// acknowledgement cannot be told from another. The version and serial
// number that the upload reads first are best effort: only a dead line
// fails the upload there.
#include "firmware/firmware_test_util.h"
#include "main_window_fixture.h"

#include "protocol/ekomp_exchange.h"
#include "record/service_record.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits.h>
#include <ostream>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using guitest::Str;

const unsigned kCom = 5;
const uint32_t kImageBytes = 512;   // 4 blocks: first, middle and last differ
const char kVersionLabel[] = "01.02-03";
const char kSerialLabel[] = "SIM000517";   // the simulator's default, shown whole

enum class Mode { Silent, Opcode, Noise, Foreign, Twice, Close };

struct ModeInfo
{
    Mode mode;
    const char* pszName;
    const char* pszFault;   // --fault MODE, "@K" is appended
};

const ModeInfo kModes[] = {
    {Mode::Silent, "Silent", "silent"},
    {Mode::Opcode, "WrongOpcode", "opcode:0x0401"},
    {Mode::Noise, "NoiseFirst", "noise:40"},
    {Mode::Foreign, "ForeignFirst", "foreign:9"},
    {Mode::Twice, "ReplyRepeated", "duplicate"},
    {Mode::Close, "LineClosed", "close"},
};

struct Step
{
    const char* pszName;
    bool bUpload;
    unsigned uiRequest;   // the simulator's request number of this step
    uint16_t usOpcode;    // what the window sends there
};

// A read is request 1 model, 2 version, 3 serial number; the upload of 4
// blocks is 1 model, 2 version, 3 serial number, 4 start, 5-8 blocks, 9 end.
const Step kSteps[] = {
    {"ReadIdentity", false, 1, 0x0000},
    {"ReadVersion", false, 2, 0x001E},
    {"ReadSerialNumber", false, 3, 0x0002},
    {"UploadVersion", true, 2, 0x001E},
    {"UploadSerialNumber", true, 3, 0x0002},
    {"UploadStart", true, 4, 0x0306},
    {"UploadFirstBlock", true, 5, 0x0304},
    {"UploadMiddleBlock", true, 6, 0x0304},
    {"UploadLastBlock", true, 8, 0x0304},
    {"UploadEnd", true, 9, 0x0307},
};

struct Row
{
    Step step;
    ModeInfo mode;
};

void PrintTo(const Row& row, std::ostream* pStream)
{
    *pStream << row.step.pszName << " (request " << row.step.uiRequest << ") with " << row.mode.pszFault;
}

std::vector<Row> AllRows()
{
    std::vector<Row> rows;
    for (const Step& step : kSteps)
        for (const ModeInfo& mode : kModes)
            rows.push_back({step, mode});
    return rows;
}

// Once blocks are on their way (request 5 on), a failed upload adds how far
// it came and what to do: requests 5-8 are blocks 1-4, 9 the end.
std::string UploadDetail(unsigned uiAcknowledged)
{
    return "\nThe device had acknowledged " + std::to_string(uiAcknowledged) + " of " +
           std::to_string(kImageBytes / 128) +
           " blocks and did not confirm the new firmware.\n"
           "Check the cable and the device's power, then repeat the upload.";
}

std::string UploadDetail(const Row& row)
{
    if (!row.step.bUpload || row.step.uiRequest < 5)
        return std::string();
    return UploadDetail(std::min(row.step.uiRequest - 5, kImageBytes / 128));
}

// The version and serial number an upload reads before it starts.
bool IsIdentityOfAnUpload(const Row& row)
{
    return row.step.bUpload && row.step.uiRequest < 4;
}

// The message the row must end with; empty when the operation succeeds.
std::string ExpectedFailure(const Row& row)
{
    char szText[64];
    // Best effort: left out unless the line itself is gone.
    if (IsIdentityOfAnUpload(row) && row.mode.mode != Mode::Close && row.mode.mode != Mode::Twice)
        return std::string();
    switch (row.mode.mode)
    {
    case Mode::Silent:
    case Mode::Close:
        // A closed line is a port that stopped working, and says so.
        std::snprintf(szText, sizeof szText, "No Response (Code: 4:%04x)", row.step.usOpcode);
        return szText +
               std::string(row.mode.mode == Mode::Close
                               ? "\nThe serial port stopped working; the cable or USB adapter was likely unplugged."
                               : "") +
               UploadDetail(row);
    case Mode::Opcode:
        return "Unexpected Response (Code: 3:0401)" + UploadDetail(row);
    case Mode::Twice:
        // The copy waits when the next request of the upload is due (the
        // upload start's after the serial number, the end's guard after the
        // last block): nothing may come unasked there. The version's copy is
        // dropped before the serial number is asked for, as in a Read.
        if (row.step.bUpload && row.step.uiRequest >= 3)
        {
            std::snprintf(szText, sizeof szText, "Device Replies Out of Step (Code: 7:%04x)",
                          row.step.uiRequest == 3 ? 0x0102u : 0x0400u);
            return szText + (row.step.uiRequest < 4 ? std::string()
                                                    : UploadDetail(std::min(row.step.uiRequest - 4, kImageBytes / 128)));
        }
        break;
    case Mode::Noise:
    case Mode::Foreign:
        break;
    }
    return std::string();
}

// Only a silent device is waited out; a closed line is a port failure that
// ends the wait at once.
bool WaitsForTimeout(const Row& row)
{
    return row.mode.mode == Mode::Silent;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Descriptors of this process open on the device (the link keeps naming it
// after the simulator has gone).
unsigned DescriptorsOn(const std::string& strDevice)
{
    unsigned uiCount = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (!pDir)
        return 0;
    while (dirent* pEntry = readdir(pDir))
    {
        char szLink[PATH_MAX];
        const std::string strFd = std::string("/proc/self/fd/") + pEntry->d_name;
        const ssize_t n = readlink(strFd.c_str(), szLink, sizeof szLink - 1);
        if (n <= 0)
            continue;
        szLink[n] = '\0';
        const std::string strLink(szLink);
        if (strLink.compare(0, strDevice.size(), strDevice) == 0 &&
            (strLink.size() == strDevice.size() || strLink[strDevice.size()] == ' '))
            ++uiCount;
    }
    closedir(pDir);
    return uiCount;
}

std::vector<uint8_t> ReadFileBytes(const std::string& strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A firmware archive with one raw image of 4 blocks: a pattern (so a block at
// the wrong offset shows) and the tag of a 517 Xmega image, version 1.2.
std::vector<uint8_t> WriteFirmwareZip(const std::string& strPath)
{
    std::vector<uint8_t> image(kImageBytes);
    for (uint32_t i = 0; i < kImageBytes; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 7));
    static const uint8_t tag[31] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0,
                                    '5', '1', '7', 0, 0, 0, 0, 0,
                                    'X', 'm', 'e', 'g', 'a', 0, 0, 0, 0, 0, 1, 2, 0};
    std::memcpy(image.data() + 16, tag, sizeof tag);
    EXPECT_TRUE(fwtest::WriteZip(strPath, {{"fw.bin", image}}));
    return image;
}

class FaultMatrixFixture : public MainWindowFixture
{
protected:
    void StartDevice(const std::vector<std::string>& faults)
    {
        std::vector<std::string> args = {"--image-out", ReceivedPath()};
        args.insert(args.end(), faults.begin(), faults.end());
        m_pSim.reset();
        m_pSim = std::make_unique<testsupport::SimProcess>(args);
        // Pinned through a link, as an adapter is through its by-id name:
        // when the device goes, the test removes the link as udev would. A
        // pin to the pty itself could come back to life at once, since the
        // next pseudo-terminal anyone opens may get the freed number.
        ::unlink(DeviceLink().c_str());
        EXPECT_EQ(::symlink(m_pSim->devicePath().c_str(), DeviceLink().c_str()), 0);
        m_Home.pin({{kCom, DeviceLink()}});
    }

    std::string DeviceLink() const { return m_Home.path() + "/com5-device"; }

    std::string ReceivedPath() const { return m_Home.path() + "/received.bin"; }

    static void Command(wx517UtilityFrame& frame, long lId)
    {
        wxCommandEvent event(wxEVT_MENU, static_cast<int>(lId));
        event.SetEventObject(&frame);
        frame.ProcessWindowEvent(event);
    }

    // Starts the operation, answering the file dialog and the confirmation of
    // an upload, and the message box the outcome brings: every failure and a
    // completed upload show one, a completed read none. A message that does
    // not come, or one that was not expected, fails the test (the recorder).
    void Start(wx517UtilityFrame& frame, bool bUpload, bool bMessage)
    {
        if (bUpload)
        {
            const std::string strZip = m_strZip;
            m_Dialogs.Expect([strZip](wxDialog& dialog) {
                wxFileDialog* pFile = dynamic_cast<wxFileDialog*>(&dialog);
                EXPECT_NE(pFile, nullptr) << "expected the file dialog";
                if (!pFile)
                    return static_cast<int>(wxID_CANCEL);
                EXPECT_TRUE(guitest::ChooseInFileDialog(*pFile, strZip)) << "the chooser never took " << strZip;
                return static_cast<int>(wxID_OK);
            });
            m_Dialogs.Expect(wxID_OK);   // " Upload to Device "
        }
        m_Start = Clock::now();
        m_dMessageSeconds = -1;
        m_dRequestSeconds = -1;
        if (bMessage)
            m_Dialogs.Expect([this](wxDialog&) {
                NoteFaultRequest();
                m_dMessageSeconds = SecondsSince(m_Start);
                return static_cast<int>(wxID_OK);
            });
        Command(frame, bUpload ? wx517UtilityFrame::ID_MENU_UPLOAD : wx517UtilityFrame::ID_MENU_READ);
    }

    // Waits for the end of the operation and of its worker thread, so that
    // the worker's last event has been delivered; false after dSeconds.
    bool WaitForEnd(wx517UtilityFrame& frame, double dSeconds)
    {
        const bool bEnded = guitest::PumpUntil(
            [&] {
                NoteFaultRequest();
                return !frame.IsOperationRunning() && !(frame.GetThread() && frame.GetThread()->IsAlive());
            },
            dSeconds);
        guitest::PumpEvents();
        return bEnded;
    }

    // The message boxes shown since Start (the file dialog and confirmation
    // of an upload left out).
    std::vector<guitest::ShownDialog> Messages(bool bUpload) const
    {
        const auto& all = m_Dialogs.Dialogs();
        const size_t uiSkip = bUpload ? 2 : 0;
        return all.size() > uiSkip ? std::vector<guitest::ShownDialog>(all.begin() + uiSkip, all.end())
                                   : std::vector<guitest::ShownDialog>();
    }

    // The operation succeeded: a read shows the identity and no message; an
    // upload reports success and the device holds the image byte for byte.
    void ExpectSuccess(wx517UtilityFrame& frame, bool bUpload, const char* pszWhen)
    {
        SCOPED_TRACE(pszWhen);
        const std::vector<guitest::ShownDialog> messages = Messages(bUpload);
        if (bUpload)
        {
            ASSERT_EQ(messages.size(), 1u) << m_pSim->output();
            EXPECT_EQ(Str(messages[0].strMessage), "Successfully Uploaded Firmware Image.");
            EXPECT_EQ(Str(messages[0].strTitle), "Upload Firmware Image");
            const std::vector<uint8_t> received = ReadFileBytes(ReceivedPath());
            EXPECT_TRUE(received == m_Image)
                << "the device holds " << received.size() << " bytes unlike the image; " << m_pSim->output();
        }
        else
        {
            EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : Str(messages[0].strMessage));
            EXPECT_EQ(Str(frame.GetVersionText()->GetLabel()), kVersionLabel);
            EXPECT_EQ(Str(frame.GetSerialNumberText()->GetLabel()), kSerialLabel);
        }
        m_Dialogs.Reset();
    }

    // When the simulator had the faulted request (m_uiFaultRequest, 0: none
    // watched), from the "rx #N:" line of its --log: noted no earlier than it came, so a
    // time measured from here is never longer than the program took. On a
    // loaded machine the steps before the fault can take seconds; only the
    // time after it tells an at-once failure from a time-out.
    void NoteFaultRequest()
    {
        if (m_uiFaultRequest == 0 || m_dRequestSeconds >= 0 || !m_pSim)
            return;
        if (m_pSim->output().find("rx #" + std::to_string(m_uiFaultRequest) + ":") != std::string::npos)
            m_dRequestSeconds = SecondsSince(m_Start);
    }

    std::unique_ptr<testsupport::SimProcess> m_pSim;
    unsigned m_uiFaultRequest = 0;
    double m_dRequestSeconds = -1;   // from the command to the faulted request
    std::string m_strZip;
    std::vector<uint8_t> m_Image;
    Clock::time_point m_Start;
    double m_dMessageSeconds = -1;   // from the command to the message box
};

class FaultMatrixTest : public FaultMatrixFixture, public ::testing::WithParamInterface<Row>
{
};

TEST_P(FaultMatrixTest, EndsWithItsMessageReleasesThePortAndTheNextOperationWorks)
{
    const Row& row = GetParam();
    const bool bUpload = row.step.bUpload;
    const std::string strFailure = ExpectedFailure(row);
    m_strZip = m_Home.path() + "/firmware.zip";
    m_Image = WriteFirmwareZip(m_strZip);

    StartDevice({"--log", "--fault", std::string(row.mode.pszFault) + "@" + std::to_string(row.step.uiRequest)});
    m_uiFaultRequest = row.step.uiRequest;
    const std::string strDevice = m_pSim->devicePath();
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM5");
    if (strFailure.empty())
        std::remove(ReceivedPath().c_str());

    // The operation with the fault.
    Start(frame, bUpload, bUpload || !strFailure.empty());
    ASSERT_TRUE(WaitForEnd(frame, EKOMP_REPLY_TIMEOUT_SECONDS + 5)) << "the operation did not end";
    const double dSeconds = SecondsSince(m_Start);

    if (strFailure.empty())
    {
        ExpectSuccess(frame, bUpload, "the operation with the tolerated fault");
    }
    else
    {
        const std::vector<guitest::ShownDialog> messages = Messages(bUpload);
        ASSERT_EQ(messages.size(), 1u) << "expected exactly the failure message";
        EXPECT_EQ(Str(messages[0].strMessage), strFailure);
        EXPECT_EQ(Str(messages[0].strTitle), "Message");
        // The exchange waits whole seconds: a missing reply ends the wait
        // between T - 1 and T seconds after the request; a wrong reply or a
        // dead port ends it at once, before any time-out could have passed.
        ASSERT_GE(m_dRequestSeconds, 0) << "the faulted request never reached the simulator";
        const double dAfterRequest = m_dMessageSeconds - m_dRequestSeconds;
        EXPECT_LE(dAfterRequest, EKOMP_REPLY_TIMEOUT_SECONDS + 1.0);
        if (WaitsForTimeout(row))
            EXPECT_GE(m_dMessageSeconds, EKOMP_REPLY_TIMEOUT_SECONDS - 1.1);
        else
            EXPECT_LT(dAfterRequest, EKOMP_REPLY_TIMEOUT_SECONDS - 1.1);
        m_Dialogs.Reset();
    }
    EXPECT_LE(dSeconds, EKOMP_REPLY_TIMEOUT_SECONDS + 2.0);
    EXPECT_FALSE(frame.IsOperationRunning());
    auto commandsEnabled = [&frame] { return frame.GetDeviceMenu()->IsEnabled(wx517UtilityFrame::ID_MENU_READ); };
    // A closed line is a device that went away: the port list follows it.
    if (row.mode.mode != Mode::Close)
    {
        EXPECT_TRUE(commandsEnabled());
    }

    // The port is released: nothing of this process holds the device, and
    // (while the device exists) another port object can open it.
    EXPECT_EQ(DescriptorsOn(strDevice), 0u);
    if (row.mode.mode == Mode::Close)
    {
        // The simulator closed the line and ended; a new one takes COM5.
        EXPECT_EQ(m_pSim->stop(), 0);
        EXPECT_NE(m_pSim->output().find("line closed at request " + std::to_string(row.step.uiRequest)),
                  std::string::npos)
            << m_pSim->output();
        ::unlink(DeviceLink().c_str());
        // Its pseudo-terminal went with it (and its link): COM5 leaves the list, and comes
        // back with the next device.
        // (Within a second on a quiet machine; the wait allows a loaded one.)
        EXPECT_TRUE(guitest::PumpUntil([&] { return !commandsEnabled(); }, 5.0)) << "COM5 is still listed";
        StartDevice({});
        EXPECT_TRUE(guitest::PumpUntil(commandsEnabled, 5.0)) << "COM5 did not come back";
    }
    else
    {
        SerialInterface other;
        EXPECT_EQ(other.EnumerateSerialPorts(true), 1u) << "the port is still held";
    }

    // The next operation of the same kind on the same window succeeds (a
    // fault hits only its own request number, which lies behind).
    std::remove(ReceivedPath().c_str());
    Start(frame, bUpload, bUpload);
    ASSERT_TRUE(WaitForEnd(frame, EKOMP_REPLY_TIMEOUT_SECONDS + 5)) << "the next operation did not end";
    ExpectSuccess(frame, bUpload, "the next operation");
    EXPECT_EQ(DescriptorsOn(m_pSim->devicePath()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixTest, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.step.pszName) + "_" + info.param.mode.pszName;
                         });

// Replies slipped one behind by a reply sent twice, at the reply times of a
// real device (a slow line, a slow last block, a slow image check at the
// end, slower still than the last block) and with the copy back to back,
// 5 ms or 80 ms after the original:
// the refused upload end is never reported as a success. The window shows
// the failure and the record says failed.
using PacedLineTest = FaultMatrixFixture;

TEST_F(PacedLineTest, RepliesOutOfStepAreNeverReportedAsSuccess)
{
    m_strZip = m_Home.path() + "/firmware.zip";
    m_Image = WriteFirmwareZip(m_strZip);
    // Requests: 1-3 model, version, serial number, 4 start, 5-8 blocks, 9 end;
    // four blocks take five seconds at 1200 bits/s.
    const std::vector<std::vector<std::string>> cases = {
        {"--baud", "1200", "--fault", "duplicate@5", "--fault", "opcode:0x0401@9"},
        {"--baud", "1200", "--fault", "duplicate@6", "--fault", "delay:2000@8", "--fault", "delay:2900@9",
         "--reply-opcode", "9=0x0401"},
        {"--baud", "115200", "--fault", "duplicate:5@5", "--fault", "delay:300@8-9", "--reply-opcode", "9=0x0401"},
        {"--baud", "115200", "--fault", "duplicate:80@8", "--fault", "delay:60@9", "--reply-opcode", "9=0x0401"},
        {"--baud", "115200", "--fault", "duplicate:5@5", "--fault", "delay:60@8", "--fault", "delay:300@9",
         "--reply-opcode", "9=0x0401"},
    };
    wx517UtilityFrame* pFrame = nullptr;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(::testing::PrintToString(cases[i]));
        StartDevice(cases[i]);   // a new device behind the same COM5
        if (!pFrame)
            pFrame = &OpenWindow();
        wx517UtilityFrame& frame = *pFrame;
        Start(frame, true, true);
        ASSERT_TRUE(WaitForEnd(frame, 30)) << "the operation did not end";

        const std::vector<guitest::ShownDialog> messages = Messages(true);
        ASSERT_EQ(messages.size(), 1u);
        const std::string strShown = Str(messages[0].strMessage);
        EXPECT_TRUE(strShown.rfind("Device Replies Out of Step (Code: 7:040", 0) == 0 ||
                    strShown == "Unexpected Response (Code: 3:0401)" + UploadDetail(kImageBytes / 128))
            << strShown;
        EXPECT_EQ(Str(messages[0].strTitle), "Message");
        m_Dialogs.Reset();

        std::ifstream record(m_Home.serviceRecordFile());
        std::string strLine;
        std::getline(record, strLine);   // the header
        std::vector<std::string> fields;
        for (size_t uiLine = 0; uiLine <= i; ++uiLine)
            ASSERT_TRUE(std::getline(record, strLine));
        ASSERT_TRUE(ParseServiceRecordLine(strLine, fields)) << strLine;
        ASSERT_EQ(fields.size(), 12u) << strLine;
        EXPECT_EQ(fields[10], "failed");
        EXPECT_FALSE(std::getline(record, strLine)) << "one operation, one line";
    }
}

} // namespace
