// Device > Read and Device > Upload Firmware in the main window, against the
// simulated device pinned as COM5: the labels, the messages and their order,
// the Device commands during and after a run, the upload confirmation, the
// failures a user meets, and a close request while the worker runs.
#include "main_window_fixture.h"
#include "record/service_record.h"

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using guitest::Str;

const char kSampleDetails[] = "Version: 01.02-03\nSize: 24576 bytes (192 Blocks)\nCRC: D151";
const unsigned kSampleBlocks = 192;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<uint8_t> ReadFileBytes(const std::string& strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class DeviceControlTest : public MainWindowFixture
{
protected:
    // The device on COM5, the only port (AutoDetect=0 keeps every other one out).
    void StartDevice(std::vector<std::string> args)
    {
        m_pSim = std::make_unique<testsupport::SimProcess>(args);
        m_Home.pin({{5, m_pSim->devicePath()}});
    }

    wx517UtilityFrame& OpenWindowOnDevice(const std::vector<std::string>& args)
    {
        StartDevice(args);
        wx517UtilityFrame& frame = OpenWindow();
        EXPECT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM5");
        return frame;
    }

    // A Device menu command as the menu sends it.
    static void Command(wx517UtilityFrame& frame, long lId)
    {
        wxCommandEvent event(wxEVT_MENU, static_cast<int>(lId));
        event.SetEventObject(&frame);
        frame.ProcessWindowEvent(event);
    }

    // Waits (bounded) until the operation has ended.
    static void WaitForEnd(wx517UtilityFrame& frame, double dSeconds = 10)
    {
        ASSERT_TRUE(guitest::PumpUntil([&] { return !frame.IsOperationRunning(); }, dSeconds))
            << "the operation did not end within " << dSeconds << " s";
    }

    static bool DeviceCommandsEnabled(wx517UtilityFrame& frame)
    {
        const bool bRead = frame.GetDeviceMenu()->IsEnabled(wx517UtilityFrame::ID_MENU_READ);
        EXPECT_EQ(frame.GetDeviceMenu()->IsEnabled(wx517UtilityFrame::ID_MENU_UPLOAD), bRead);
        return bRead;
    }

    // Title of the window's progress dialog, empty when there is none.
    static std::string ProgressTitle(wx517UtilityFrame& frame)
    {
        for (wxWindow* pChild : frame.GetChildren())
            if (auto* pProgress = dynamic_cast<wxGenericProgressDialog*>(pChild))
                if (!pProgress->IsBeingDeleted() && !wxPendingDelete.Member(pProgress))
                    return Str(pProgress->GetTitle());
        return std::string();
    }

    // The service record's lines after the header, as fields.
    std::vector<std::vector<std::string>> RecordLines() const
    {
        std::vector<std::vector<std::string>> lines;
        std::ifstream in(m_Home.serviceRecordFile());
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::vector<std::string> fields;
            EXPECT_TRUE(ParseServiceRecordLine(line, fields)) << line;
            fields.resize(12);
            lines.push_back(fields);
        }
        return lines;
    }

    static std::pair<std::string, std::string> Labels(wx517UtilityFrame& frame)
    {
        return {Str(frame.GetVersionText()->GetLabel()), Str(frame.GetSerialNumberText()->GetLabel())};
    }

    // Requests the device received: with --log the simulator prints each as
    // "rx #N". Only for short exchanges: nobody reads the simulator's output
    // while it runs, and a long log would fill the pipe and stall it.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> lines;
        std::string strOut = m_pSim->output();
        size_t uiStart = 0;
        while (uiStart < strOut.size())
        {
            size_t uiEnd = strOut.find('\n', uiStart);
            if (uiEnd == std::string::npos)
                uiEnd = strOut.size();
            std::string strLine = strOut.substr(uiStart, uiEnd - uiStart);
            if (strLine.rfind("rx #", 0) == 0)
                lines.push_back(strLine);
            uiStart = uiEnd + 1;
        }
        return lines;
    }

    // The file dialog is answered with the sample archive.
    void ExpectFileDialogChoosing(const std::string& strPath)
    {
        m_Dialogs.Expect([strPath](wxDialog& dialog) {
            wxFileDialog* pFile = dynamic_cast<wxFileDialog*>(&dialog);
            EXPECT_NE(pFile, nullptr) << "expected the file dialog";
            if (pFile == nullptr)
                return static_cast<int>(wxID_CANCEL);
            EXPECT_TRUE(guitest::ChooseInFileDialog(*pFile, strPath)) << "the chooser never took " << strPath;
            return static_cast<int>(wxID_OK);
        });
    }

    // The confirmation is answered; its OK button's label is kept for checks.
    void ExpectConfirmation(int iAnswer)
    {
        m_Dialogs.Expect([this, iAnswer](wxDialog& dialog) {
            if (wxMessageDialogBase* pMessage = dynamic_cast<wxMessageDialogBase*>(&dialog))
                m_strOkLabel = pMessage->GetOKLabel();
            return iAnswer;
        });
    }

    // A message box is answered OK; what the window looked like at that
    // moment is kept.
    struct MessageMoment
    {
        bool bShown = false;
        bool bRunning = false;
        bool bCommandsEnabled = false;
        std::pair<std::string, std::string> labels;
        double dSeconds = 0;
    };
    void ExpectMessage(wx517UtilityFrame& frame, MessageMoment& moment, Clock::time_point start)
    {
        m_Dialogs.Expect([&frame, &moment, start](wxDialog&) {
            moment.bShown = true;
            moment.bRunning = frame.IsOperationRunning();
            moment.bCommandsEnabled = DeviceCommandsEnabled(frame);
            moment.labels = Labels(frame);
            moment.dSeconds = SecondsSince(start);
            return static_cast<int>(wxID_OK);
        });
    }

    const guitest::ShownDialog& Dialog(size_t i) const
    {
        static const guitest::ShownDialog none;
        return i < m_Dialogs.Dialogs().size() ? m_Dialogs.Dialogs()[i] : none;
    }

    // The program runs its operations inside the toolkit's main loop. Here no
    // loop runs, so one is made the active loop for the test: without it each
    // progress dialog installs a loop of its own and deletes it with itself,
    // and a dialog deleted at idle time inside wxYield would pull that loop
    // out from under the yield.
    wxGUIEventLoop m_Loop;
    wxEventLoopActivator m_ActiveLoop{&m_Loop};

    std::unique_ptr<testsupport::SimProcess> m_pSim;
    wxString m_strOkLabel;
};

TEST_F(DeviceControlTest, ReadShowsVersionAndSerialNumberAndRefusesASecondCommandMeanwhile)
{
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--version", "1.2.3", "--serial", "SN1234567", "--log"});
    ASSERT_TRUE(DeviceCommandsEnabled(frame));
    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"", ""}));

    const Clock::time_point start = Clock::now();
    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    ASSERT_TRUE(frame.IsOperationRunning());
    EXPECT_EQ(ProgressTitle(frame), "Reading Device Information");
    EXPECT_FALSE(DeviceCommandsEnabled(frame));
    EXPECT_FALSE(frame.IsEnabled()) << "the progress dialog must be application-modal";

    // A second Read, an Upload (which would show the file dialog) and the
    // port settings (whose list would open and close the port in use) while
    // the first runs: nothing starts, nothing is shown.
    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    Command(frame, wx517UtilityFrame::ID_MENU_UPLOAD);
    Command(frame, wx517UtilityFrame::ID_MENU_SERIAL_PORT);
    EXPECT_TRUE(frame.IsOperationRunning());

    WaitForEnd(frame);
    const double dSeconds = SecondsSince(start);
    // The exchange takes milliseconds; the rest is the half-second pause that
    // lets the user see the finished progress before it goes.
    EXPECT_GE(dSeconds, 0.5);
    EXPECT_LT(dSeconds, 2.5);

    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"01.02-03", "SN1234567"}));
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
    EXPECT_TRUE(frame.IsEnabled());
    EXPECT_EQ(ProgressTitle(frame), "");
    EXPECT_TRUE(m_Dialogs.Dialogs().empty()) << "a completed read shows no message";
    const DeviceInfo& info = frame.GetDeviceInfo();
    EXPECT_TRUE(info.m_bModelNumberValid && info.m_bVersionValid && info.m_bSerialNumberValid);
    EXPECT_EQ(info.m_usModelNumber, 517);

    // One read: model, version, serial number, and nothing from the refused commands.
    guitest::PumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(Requests().size(), 3u) << m_pSim->output();

    // One line in the service record: port, device file, identity, no firmware.
    const auto lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 1, lines[0].end()),
              (std::vector<std::string>{"window", "COM5", m_pSim->devicePath(), "517", "SN1234567", "01.02-03",
                                        "", "", "", "ok", ""}));
}

// A record that cannot be written, or is no file (a FIFO that nobody reads
// would block the open, one that somebody reads would take the line): the
// operation ends as ever, nothing is written there and nothing is said.
TEST_F(DeviceControlTest, AnUnwritableServiceRecordChangesNothingTheUserSees)
{
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--serial", "SN1"});
    const std::string strRecord = m_Home.serviceRecordFile();
    const std::string strFifo = m_Home.path() + "/fifo";
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((m_Home.path() + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_Home.path() + "/data/517Utility").c_str(), 0700), 0);
    const struct
    {
        const char* pszName;
        std::function<void()> place;
        bool bReader;
    } kCases[] = {
        // A regular file where the record's directory would go.
        {"no directory",
         [&] {
             std::ofstream(m_Home.path() + "/blocker") << "x";
             setenv("XDG_DATA_HOME", (m_Home.path() + "/blocker").c_str(), 1);
         },
         false},
        {"link to a FIFO being read",
         [&] {
             setenv("XDG_DATA_HOME", (m_Home.path() + "/data").c_str(), 1);
             ASSERT_EQ(symlink(strFifo.c_str(), strRecord.c_str()), 0);
         },
         true},
        {"link to a FIFO nobody reads", [] {}, false},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.pszName);
        c.place();
        const int iReader = c.bReader ? open(strFifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        Command(frame, wx517UtilityFrame::ID_MENU_READ);
        WaitForEnd(frame);
        EXPECT_EQ(Labels(frame).second, "SN1");
        EXPECT_TRUE(m_Dialogs.Dialogs().empty()) << "nothing is said about the record";
        EXPECT_TRUE(DeviceCommandsEnabled(frame));
        EXPECT_TRUE(testsupport::FifoUntouched(strFifo, iReader));
    }
}

TEST_F(DeviceControlTest, UploadConfirmationShowsTheImageAndCancelStartsNothing)
{
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--log"});
    ExpectFileDialogChoosing(guitest::SampleZip());
    ExpectConfirmation(wxID_CANCEL);
    Command(frame, wx517UtilityFrame::ID_MENU_UPLOAD);

    ASSERT_EQ(m_Dialogs.Dialogs().size(), 2u);
    const guitest::ShownDialog& confirm = Dialog(1);
    EXPECT_EQ(confirm.strClass, "wxRichMessageDialog");
    EXPECT_EQ(Str(confirm.strTitle), "Upload Firmware");
    EXPECT_EQ(Str(confirm.strMessage), "Successfully loaded firmware image:");
    EXPECT_EQ(Str(confirm.strExtendedMessage), kSampleDetails);
    EXPECT_EQ(Str(m_strOkLabel), " Upload to Device ");
    EXPECT_EQ(confirm.lStyle & (wxOK | wxCANCEL | wxYES_NO), wxOK | wxCANCEL);
    EXPECT_TRUE(confirm.lStyle & wxCANCEL_DEFAULT) << "Cancel must be the default button";

    // Cancelled: no operation, no request on the line, the commands stay, the
    // image stays loaded and the chosen location is remembered.
    EXPECT_FALSE(frame.IsOperationRunning());
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
    guitest::PumpUntil([] { return false; }, 0.3);
    EXPECT_TRUE(Requests().empty()) << m_pSim->output();
    EXPECT_EQ(frame.GetFirmwareImage().m_ulImageLength, 24576u);
    EXPECT_EQ(Str(frame.GetFirmwareName()), "517_sample_firmware.zip");
}

TEST_F(DeviceControlTest, CompletedUploadIsReportedAfterTheOperationEnded)
{
    const std::string strReceived = m_Home.path() + "/received.bin";
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--image-out", strReceived});
    ExpectFileDialogChoosing(guitest::SampleZip());
    ExpectConfirmation(wxID_OK);
    MessageMoment done;
    const Clock::time_point start = Clock::now();
    ExpectMessage(frame, done, start);

    Command(frame, wx517UtilityFrame::ID_MENU_UPLOAD);
    ASSERT_TRUE(frame.IsOperationRunning());
    EXPECT_EQ(ProgressTitle(frame), "Upload Firmware Image");
    EXPECT_FALSE(DeviceCommandsEnabled(frame));
    ASSERT_TRUE(guitest::PumpUntil([&] { return done.bShown; }, 30)) << m_pSim->output();

    ASSERT_EQ(m_Dialogs.Dialogs().size(), 3u);
    EXPECT_EQ(Str(Dialog(2).strMessage), "Successfully Uploaded Firmware Image.");
    EXPECT_EQ(Str(Dialog(2).strTitle), "Upload Firmware Image");
    // The message comes at the very end: progress dialog gone, commands back.
    EXPECT_FALSE(done.bRunning);
    EXPECT_TRUE(done.bCommandsEnabled);
    EXPECT_GE(done.dSeconds, 0.5);

    // The device received the image byte for byte and accepted its CRC.
    m_pSim->stop();
    const FirmwareImage& image = frame.GetFirmwareImage();
    ASSERT_EQ(image.m_ulBufferLength, kSampleBlocks * 128u);
    const std::vector<uint8_t> received = ReadFileBytes(strReceived);
    ASSERT_EQ(received.size(), image.m_ulBufferLength);
    EXPECT_EQ(0, std::memcmp(received.data(), image.m_pucBuffer, received.size()));
    EXPECT_NE(m_pSim->output().find("upload complete: 192 blocks, crc 0xd151 ok"), std::string::npos)
        << m_pSim->output();

    // The upload's line names the unit and the firmware it had before; the
    // labels do not show that old version.
    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"", ""}));
    const auto lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 1, lines[0].end()),
              (std::vector<std::string>{"window", "COM5", m_pSim->devicePath(), "517", "SIM000517", "01.02-03",
                                        Str(frame.GetFirmwarePath()) + "/517_sample_firmware.zip", "01.02-03",
                                        "D151", "ok", "Successfully Uploaded Firmware Image."}));
}

// A unit whose application firmware is broken may have only its boot
// loader answering: the device check and the upload, no version and no
// serial number. The upload still goes through, and its record line says
// which port and file but leaves the unit's serial number and version empty.
TEST_F(DeviceControlTest, AnUploadToAUnitThatAnswersOnlyTheUploadSucceeds)
{
    // Requests: 1 model, 2 version, 3 serial number, 4 start, ...
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--fault", "silent@2-3"});
    ExpectFileDialogChoosing(guitest::SampleZip());
    ExpectConfirmation(wxID_OK);
    MessageMoment done;
    ExpectMessage(frame, done, Clock::now());
    Command(frame, wx517UtilityFrame::ID_MENU_UPLOAD);
    ASSERT_TRUE(guitest::PumpUntil([&] { return done.bShown; }, 30)) << m_pSim->output();
    ASSERT_EQ(m_Dialogs.Dialogs().size(), 3u);
    EXPECT_EQ(Str(Dialog(2).strMessage), "Successfully Uploaded Firmware Image.");
    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"", ""}));
    const auto lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 1, lines[0].end()),
              (std::vector<std::string>{"window", "COM5", m_pSim->devicePath(), "517", "", "",
                                        Str(frame.GetFirmwarePath()) + "/517_sample_firmware.zip", "01.02-03",
                                        "D151", "ok", "Successfully Uploaded Firmware Image."}));
}

// The serial number label shows the text as the device sent it, under a
// UTF-8 locale as a desktop has: an "&" is no mnemonic, a byte the locale
// cannot convert does not blank the label but shows as ISO-8859-1, and text
// the locale can convert keeps that conversion.
struct SerialCase
{
    const char* pszName;
    const char* pszSent;     // the bytes the device sends (at most nine)
    const wchar_t* pszShown;
};

void PrintTo(const SerialCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

const SerialCase kSerials[] = {
    {"Plain", "SIM000517", L"SIM000517"},
    {"Ampersand", "SN&AB12", L"SN&AB12"},
    {"TwoAmpersands", "&&A&", L"&&A&"},
    {"Latin1Byte", "SN\xE9" "A\xFF" "12", L"SN\u00E9A\u00FF12"},
    {"Utf8Sequence", "SN\xC3\xA9" "12", L"SN\u00E912"},
    {"Utf8CutAtTheEnd", "ABCDEFGH\xC3", L"ABCDEFGH\u00C3"},
};

class SerialLabelTest : public DeviceControlTest, public ::testing::WithParamInterface<SerialCase>
{
protected:
    void SetUp() override
    {
        const char* pszOld = setlocale(LC_CTYPE, nullptr);
        m_strOldLocale = pszOld ? pszOld : "C";
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "no C.UTF-8 locale";
    }
    void TearDown() override
    {
        DeviceControlTest::TearDown();
        setlocale(LC_CTYPE, m_strOldLocale.c_str());
    }
    std::string m_strOldLocale;
};

TEST_P(SerialLabelTest, ShowsTheSerialNumberAsSent)
{
    const SerialCase& c = GetParam();
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--serial", c.pszSent});
    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    WaitForEnd(frame);
    ASSERT_TRUE(m_Dialogs.Dialogs().empty()) << Str(Dialog(0).strMessage);
    EXPECT_STREQ(frame.GetDeviceInfo().m_szSerialNumber, c.pszSent);
    // What the user reads: the label's text with no mnemonic taken out.
    EXPECT_EQ(frame.GetSerialNumberText()->GetLabelText(), wxString(c.pszShown));
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLabelTest, ::testing::ValuesIn(kSerials),
                         [](const ::testing::TestParamInfo<SerialCase>& info) {
                             return std::string(info.param.pszName);
                         });

// Failures a user meets: the message, then the window idle and usable with
// the labels showing what was learned before the failure.
struct FailureCase
{
    const char* pszName;
    std::vector<std::string> simArgs;
    bool bUpload;
    const char* pszMessage;
    double dMinSeconds;   // from the command to the message
    double dMaxSeconds;
};

// Shown in test names and failure messages instead of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

// An upload of the sample: request 1 model, 2 version, 3 serial number,
// 4 upload start, 5..196 blocks, 197 upload end.
const FailureCase kFailures[] = {
    {"OtherModel", {"--model", "518"}, false, "The device is not an Ulvenor 517", 0, 2},
    {"UploadStartRefused", {"--fault", "opcode:0x0401@4"}, true, "Unexpected Response (Code: 3:0401)", 0, 5},
    {"BlockRefused", {"--fault", "opcode:0x0401@62"}, true,
     "Unexpected Response (Code: 3:0401)\n"
     "The device had acknowledged 57 of 192 blocks and did not confirm the new firmware.\n"
     "Check the cable and the device's power, then repeat the upload.", 0, 5},
    {"UploadEndRefused", {"--fault", "opcode:0x0401@197"}, true,
     "Unexpected Response (Code: 3:0401)\n"
     "The device had acknowledged 192 of 192 blocks and did not confirm the new firmware.\n"
     "Check the cable and the device's power, then repeat the upload.", 0, 5},
    // A copy of the last block's acknowledgement on a paced line: the
    // unanswered upload end must not pass for confirmed.
    {"RepliesOutOfStepBeforeAnUnansweredEnd",
     {"--baud", "115200", "--fault", "duplicate@196", "--fault", "close@197"}, true,
     "Device Replies Out of Step (Code: 7:0400)\n"
     "The device had acknowledged 192 of 192 blocks and did not confirm the new firmware.\n"
     "Check the cable and the device's power, then repeat the upload.", 0, 8},
    // Once only: the exchange's time-out is the slow part of this suite.
    // Up to the time-out of 3 s, and short of a second one.
    {"SilentDevice", {"--fault", "silent@all"}, false, "No Response (Code: 4:0000)", 1.9, 5.5},
};

class DeviceFailureTest : public DeviceControlTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(DeviceFailureTest, ShowsTheReasonAndLeavesTheWindowIdle)
{
    const FailureCase& c = GetParam();
    wx517UtilityFrame& frame = OpenWindowOnDevice(c.simArgs);
    if (c.bUpload)
    {
        ExpectFileDialogChoosing(guitest::SampleZip());
        ExpectConfirmation(wxID_OK);
    }
    MessageMoment failed;
    const Clock::time_point start = Clock::now();
    ExpectMessage(frame, failed, start);

    Command(frame, c.bUpload ? wx517UtilityFrame::ID_MENU_UPLOAD : wx517UtilityFrame::ID_MENU_READ);
    ASSERT_TRUE(frame.IsOperationRunning());
    ASSERT_TRUE(guitest::PumpUntil([&] { return failed.bShown; }, 10)) << m_pSim->output();
    // The final event that follows the failure must not bring a second message
    // (above all no success message) nor restart anything.
    guitest::PumpUntil([] { return false; }, 0.7);

    const size_t uiFirst = c.bUpload ? 2 : 0;
    ASSERT_EQ(m_Dialogs.Dialogs().size(), uiFirst + 1) << "expected only the failure message";
    EXPECT_EQ(Str(Dialog(uiFirst).strMessage), c.pszMessage);
    EXPECT_EQ(Str(Dialog(uiFirst).strTitle), "Message");
    EXPECT_GE(failed.dSeconds, c.dMinSeconds);
    EXPECT_LE(failed.dSeconds, c.dMaxSeconds);
    // The message shows while the progress dialog is still up; afterwards the
    // window is idle and the commands are back.
    EXPECT_TRUE(failed.bRunning);
    EXPECT_FALSE(frame.IsOperationRunning());
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
    // Neither a wrong model nor an upload shows a version or serial number.
    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"", ""}));

    // The record holds the failure with the message the user saw, its line
    // breaks turned into spaces so that a record stays on one line.
    const auto lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][1], "window");
    EXPECT_EQ(lines[0][10], "failed");
    std::string strOneLine = c.pszMessage;
    std::replace(strOneLine.begin(), strOneLine.end(), '\n', ' ');
    EXPECT_EQ(lines[0][11], strOneLine);
    EXPECT_EQ(lines[0][7].empty(), !c.bUpload) << "the firmware file of an upload";
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST_F(DeviceControlTest, PortTakenByAnotherProgramFailsToOpenAndTheNextReadWorks)
{
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--serial", "SN0000042", "--log"});

    // Another program takes the port after it was selected: a terminal
    // program with the line open, nothing more (no flock, no lock file).
    auto pHolder = std::make_unique<testsupport::PortHolderProcess>(m_pSim->devicePath());

    MessageMoment failed;
    ExpectMessage(frame, failed, Clock::now());
    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    ASSERT_TRUE(guitest::PumpUntil([&] { return failed.bShown; }, 5));
    WaitForEnd(frame);
    ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
    // The plain message first, then the port, its device and who holds it.
    EXPECT_EQ(Str(Dialog(0).strMessage), "Failed to open serial port\nCOM5 (" + m_pSim->devicePath() +
                                             "): in use by minicom (pid " + std::to_string(pHolder->pid()) + ").");
    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
    EXPECT_TRUE(Requests().empty());

    // The other program lets go: the window reads the device as usual.
    pHolder.reset();
    m_Dialogs.Reset();
    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    WaitForEnd(frame);
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
    EXPECT_EQ(Labels(frame), (std::pair<std::string, std::string>{"01.02-03", "SN0000042"}));
}

// A window whose worker is held up for half a second right after it posted
// a failure, before it closes the port: the moment a busy machine may give
// any worker between its failure event and the end of its run.
class SlowToCloseFrame : public wx517UtilityFrame
{
public:
    using wx517UtilityFrame::wx517UtilityFrame;

    void QueueEvent(wxEvent* pEvent) override
    {
        const auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent);
        const bool bFailure = pThreadEvent && pThreadEvent->GetExtraLong() == -1;
        wx517UtilityFrame::QueueEvent(pEvent);
        if (bFailure && !wxThread::IsMain())
            wxMilliSleep(500);
    }
};

TEST_F(DeviceControlTest, PortSettingsAfterAFailureWaitUntilTheWorkerHasLetGoOfThePort)
{
    // The first request is answered with another opcode: the Read fails at once.
    StartDevice({"--fault", "opcode:0x0401@1"});
    wx517UtilityFrame* pFrame = new SlowToCloseFrame(nullptr);
    m_Frame = pFrame;
    pFrame->Show();
    guitest::PumpEvents();
    wx517UtilityFrame& frame = *pFrame;

    MessageMoment failed;
    ExpectMessage(frame, failed, Clock::now());
    bool bPortOpen = true;
    std::vector<std::string> listed;
    m_Dialogs.Expect([&](wxDialog& dialog) {
        bPortOpen = frame.GetSerialInterface().IsOpen();
        if (auto* pChoice = dynamic_cast<wxChoice*>(dialog.FindWindow("ID_CHOICE_SERIALPORTS")))
            for (const wxString& strName : pChoice->GetStrings())
                listed.push_back(Str(strName));
        return static_cast<int>(wxID_CANCEL);
    });

    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    ASSERT_TRUE(guitest::PumpUntil([&] { return failed.bShown; }, 10)) << m_pSim->output();
    WaitForEnd(frame);
    // At once, while the worker still has the port: the dialog's list is made
    // only after the worker closed it, and the port is listed as free.
    Command(frame, wx517UtilityFrame::ID_MENU_SERIAL_PORT);

    ASSERT_EQ(m_Dialogs.Dialogs().size(), 2u) << "the failure message, then the port settings";
    EXPECT_EQ(Dialog(1).strClass, "SerialPortSettings");
    EXPECT_FALSE(bPortOpen);
    EXPECT_EQ(listed, std::vector<std::string>{"COM5"});
    EXPECT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM5");
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
}

TEST_F(DeviceControlTest, ClosingDuringAnOperationWaitsForTheWorkerAndSavesTheSettings)
{
    // Each reply comes after 400 ms: the read takes 1.2 s.
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--fault", "delay:400@all", "--log"});
    EXPECT_EQ(SettingsText(), "") << "nothing saved before the close";

    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    ASSERT_TRUE(frame.IsOperationRunning());
    guitest::PumpUntil([] { return false; }, 0.1);
    const Clock::time_point start = Clock::now();
    CloseWindow();
    const double dSeconds = SecondsSince(start);
    EXPECT_FALSE(m_Frame) << "the window survived its close request";

    // The close waited for the worker, which finished its read (no thread is
    // ever killed), and the settings were written after it.
    EXPECT_GE(dSeconds, 0.8);
    EXPECT_LT(dSeconds, 5);
    EXPECT_EQ(Requests().size(), 3u) << m_pSim->output();
    EXPECT_EQ(StoredSettings()["SerialPort"], "COM5");
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
}

// Logging off or shutting down reaches the application object first, before
// the toolkit closes the window: a running upload stops between two blocks,
// the record says so and why, and the settings are saved, all before the
// handler returns and the system may end the program.
struct SessionEndCase
{
    const char* pszName;
    wxEventType eType;
    bool bLoggingOff;
    const char* pszCause;
};

void PrintTo(const SessionEndCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

const SessionEndCase kSessionEnds[] = {
    {"QueryWhileLoggingOff", wxEVT_QUERY_END_SESSION, true, "logging off"},
    {"EndWhileShuttingDown", wxEVT_END_SESSION, false, "the system shutting down"},
};

class SessionEndTest : public DeviceControlTest, public ::testing::WithParamInterface<SessionEndCase>
{
};

TEST_P(SessionEndTest, StopsARunningUploadRecordsItAndSavesTheSettings)
{
    const SessionEndCase& c = GetParam();
    // 30 ms a reply: the whole upload would take about 6 s.
    wx517UtilityFrame& frame = OpenWindowOnDevice({"--reply-delay", "30"});
    ExpectFileDialogChoosing(guitest::SampleZip());
    ExpectConfirmation(wxID_OK);
    Command(frame, wx517UtilityFrame::ID_MENU_UPLOAD);
    ASSERT_TRUE(frame.IsOperationRunning());
    // Some blocks in, as the record will say.
    guitest::PumpUntil([] { return false; }, 0.8);
    ASSERT_TRUE(frame.IsOperationRunning());

    wxCloseEvent event(c.eType);
    event.SetLoggingOff(c.bLoggingOff);
    event.SetCanVeto(c.eType == wxEVT_QUERY_END_SESSION);
    const Clock::time_point start = Clock::now();
    wxTheApp->ProcessEvent(event);
    const double dSeconds = SecondsSince(start);

    // Within the block being sent, and everything done by then.
    EXPECT_LT(dSeconds, 2.0);
    EXPECT_FALSE(frame.IsOperationRunning());
    EXPECT_FALSE(frame.GetSerialInterface().IsOpen());
    EXPECT_EQ(StoredSettings()["SerialPort"], "COM5");
    const auto lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][10], "interrupted");
    const std::string strPrefix = std::string("stopped by ") + c.pszCause + " after block ";
    EXPECT_EQ(lines[0][11].rfind(strPrefix, 0), 0u) << lines[0][11];
    EXPECT_NE(lines[0][11].find(" of 192; the port is closed"), std::string::npos) << lines[0][11];
    // Nothing for a user who is leaving: only the file dialog and the
    // confirmation were shown, and the device never got the upload's end.
    guitest::PumpUntil([] { return false; }, 0.3);
    EXPECT_EQ(m_Dialogs.Dialogs().size(), 2u);
    m_pSim->stop();
    EXPECT_EQ(m_pSim->output().find("upload complete"), std::string::npos) << m_pSim->output();
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionEndTest, ::testing::ValuesIn(kSessionEnds),
                         [](const ::testing::TestParamInfo<SessionEndCase>& info) {
                             return std::string(info.param.pszName);
                         });

} // namespace
