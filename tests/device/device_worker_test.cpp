// The device worker against the simulated device on a pseudo-terminal: the
// events of each operation in order, what lands in DeviceInfo, what the
// device received, and that the port is always released.
#include "SerialInterface/serial_interface.h"
#include "SerialInterface/serial_platform.h"
#include "device/device_worker.h"
#include "event_recorder.h"
#include "firmware/firmware_image.h"
#include "protocol/ekomp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

// For the messages of failed checks (found by argument-dependent lookup).
std::ostream& operator<<(std::ostream& os, const DeviceOutcome& o)
{
    return os << "{kind " << static_cast<int>(o.m_eKind) << ", opcode " << std::hex << o.m_usOpcode << std::dec
              << ", " << o.m_uiBlocksAcknowledged << " of " << o.m_uiBlocks << "}";
}

using testsupport::PtyPair;
using testsupport::SimProcess;
using testsupport::TempConfigHome;

namespace {

const int kEventId = 4242;
const RecordedEvent kStart{kEventId, "Opening Serial Port...", -1, 0};
const RecordedEvent kCheck{kEventId, "Checking for Ulvenor 517...", -1, 0};

// A tagged image of the given size, filled with a pattern so that a block
// sent at the wrong offset shows.
void MakeImage(FirmwareImage& image, uint32_t ulSize)
{
    ClearFirmwareImage(image);
    image.m_ulImageLength = ulSize;
    image.m_ulBufferLength = RoundUpToFirmwareGranule(ulSize);
    image.m_pucBuffer = static_cast<uint8_t*>(std::malloc(image.m_ulBufferLength));
    for (uint32_t i = 0; i < image.m_ulBufferLength; ++i)
        image.m_pucBuffer[i] = static_cast<uint8_t>(i * 7 + (i >> 7));
    static const uint8_t tag[31] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0,
                                    '5', '1', '7', 0, 0, 0, 0, 0,
                                    'X', 'm', 'e', 'g', 'a', 0, 0, 0, 0, 0, 1, 2, 0};
    std::memcpy(image.m_pucBuffer + 16, tag, sizeof tag);
    ASSERT_TRUE(ValidateFirmwareImage(image));
}

// One worker run against a device on COM5 of a private ports file.
class WorkerTest : public ::testing::Test
{
protected:
    void StartDevice(std::vector<std::string> args)
    {
        m_pSim = std::make_unique<SimProcess>(args);
        m_Config.pin({{5, m_pSim->devicePath()}});
        ASSERT_EQ(m_Serial.EnumerateSerialPorts(true), 1u);
    }

    std::vector<RecordedEvent> Run(uint8_t ucOperation)
    {
        ClearDeviceInfo(m_Info);
        RunDeviceOperation(m_Serial, m_Image, ucOperation, m_Info, &m_Sink, kEventId);
        EXPECT_FALSE(m_Serial.IsOpen());
        return m_Sink.Events();
    }

    // The port must be free again: another object can take it.
    void ExpectPortReleased()
    {
        SerialInterface other;
        other.EnumerateSerialPorts(true);
        EXPECT_EQ(other.GetNumberOfAvailableSerialPorts(), 1u) << "port still held after the run";
    }

    TempConfigHome m_Config;
    std::unique_ptr<SimProcess> m_pSim;
    SerialInterface m_Serial;
    FirmwareImage m_Image;
    DeviceInfo m_Info;
    EventRecorder m_Sink;
};

// Records what each event carries besides its texts: the outcome as it
// stood when the event was posted.
class OutcomeRecorder : public EventRecorder
{
public:
    void QueueEvent(wxEvent* pEvent) override
    {
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
            m_Outcomes.push_back(pThreadEvent->GetPayload<DeviceOutcome>());
        EventRecorder::QueueEvent(pEvent);
    }
    std::vector<DeviceOutcome> m_Outcomes;
};

DeviceOutcome Outcome(DeviceOutcomeKind kind, uint16_t opcode = 0, unsigned blocks = 0, unsigned acknowledged = 0)
{
    DeviceOutcome o;
    o.m_eKind = kind;
    o.m_usOpcode = opcode;
    o.m_uiBlocks = blocks;
    o.m_uiBlocksAcknowledged = acknowledged;
    return o;
}

TEST_F(WorkerTest, PortThatDoesNotOpenGivesExactlyTwoEvents)
{
    // Nothing selected: the open fails before anything touches a device.
    std::vector<RecordedEvent> expected = {
        kStart, {kEventId, "Failed to open serial port\nNo serial port is selected.", 0, -1}};
    EXPECT_EQ(Run(OPERATION_READ_DEVICE_INFO), expected);
}

// The failure's second line names the port, its device and the reason.
TEST_F(WorkerTest, FailedOpenSaysWhichPortAndWhy)
{
    StartDevice({});
    const std::string strDevice = m_pSim->devicePath();
    {
        testsupport::PortHolderProcess holder(strDevice);
        std::vector<RecordedEvent> expected = {
            kStart, {kEventId, "Failed to open serial port\nCOM5 (" + strDevice + "): in use by minicom (pid " +
                                   std::to_string(holder.pid()) + ").", 0, -1}};
        EXPECT_EQ(Run(OPERATION_READ_DEVICE_INFO), expected);
    }

    // The adapter unplugged after it was selected (the recorder keeps the
    // first run's two events).
    const std::string strGone = m_Config.path() + "/ttyUSB-unplugged";
    m_Config.pin({{5, strGone}});
    const std::vector<RecordedEvent> events = Run(OPERATION_READ_DEVICE_INFO);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], (RecordedEvent{kEventId, "Failed to open serial port\nCOM5 (" + strGone +
                                                      "): the device is gone (unplugged or switched off?).", 0, -1}));

    // The ports file became unusable: it is named as the reason.
    testsupport::RemoveTree(m_Config.portsFile());
    ASSERT_EQ(mkdir(m_Config.portsFile().c_str(), 0700), 0);
    const std::vector<RecordedEvent> after = Run(OPERATION_READ_DEVICE_INFO);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[5], (RecordedEvent{kEventId, "Failed to open serial port\nThe ports file " + m_Config.portsFile() +
                                                     " cannot be used (it is a directory), so no port was probed.", 0, -1}));
}

TEST_F(WorkerTest, ReadFillsDeviceInfoAndReportsEachStep)
{
    StartDevice({"--version", "1.2.3", "--serial", "ABCDEFGHIJ"});
    std::vector<RecordedEvent> expected = {
        kStart, kCheck,
        {kEventId, "Retrieving Firmware Version...", -1, 0},
        {kEventId, "Retrieving Serial Number...", -1, 0},
        {kEventId, "", 100, 0}};
    EXPECT_EQ(Run(OPERATION_READ_DEVICE_INFO), expected);
    EXPECT_TRUE(m_Info.m_bModelNumberValid);
    EXPECT_EQ(m_Info.m_usModelNumber, 517);
    EXPECT_TRUE(m_Info.m_bVersionValid);
    EXPECT_EQ(m_Info.m_ucVersionMajor, 1);
    EXPECT_EQ(m_Info.m_ucVersionMinor, 2);
    EXPECT_EQ(m_Info.m_ucVersionBuild, 3);
    EXPECT_TRUE(m_Info.m_bSerialNumberValid);
    EXPECT_STREQ(m_Info.m_szSerialNumber, "ABCDEFGHI");   // ten letters sent, nine kept
    ExpectPortReleased();
}

// The hand-over the window relies on: the worker fills DeviceInfo on its own
// thread, and the GUI side reads it only after the final event has arrived.
TEST_F(WorkerTest, DeviceInfoIsCompleteWhenTheFinalEventArrives)
{
    StartDevice({"--version", "4.5.6", "--serial", "THREAD"});
    ClearDeviceInfo(m_Info);
    std::thread worker([this] {
        RunDeviceOperation(m_Serial, m_Image, OPERATION_READ_DEVICE_INFO, m_Info, &m_Sink, kEventId);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_Sink.Events().size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m_Sink.Events().size(), 5u);
    EXPECT_EQ(m_Sink.Events().back().progress, 100);
    EXPECT_TRUE(m_Info.m_bSerialNumberValid);
    EXPECT_EQ(m_Info.m_ucVersionBuild, 6);
    EXPECT_STREQ(m_Info.m_szSerialNumber, "THREAD");
    worker.join();
}

TEST_F(WorkerTest, OtherModelIsRefusedButRemembered)
{
    StartDevice({"--model", "518"});
    std::vector<RecordedEvent> expected = {
        kStart, kCheck, {kEventId, "The device is not an Ulvenor 517", -1, -1}};
    EXPECT_EQ(Run(OPERATION_READ_DEVICE_INFO), expected);
    EXPECT_TRUE(m_Info.m_bModelNumberValid);
    EXPECT_EQ(m_Info.m_usModelNumber, 518);
    EXPECT_FALSE(m_Info.m_bVersionValid);
}

TEST_F(WorkerTest, SilentDeviceFailsTheCheckWithinTheTimeout)
{
    StartDevice({"--fault", "silent@all"});
    auto start = std::chrono::steady_clock::now();
    std::vector<RecordedEvent> expected = {
        kStart, kCheck, {kEventId, "No Response (Code: 4:0000)", -1, -1}, {kEventId, "", -1, 0}};
    EXPECT_EQ(Run(OPERATION_READ_DEVICE_INFO), expected);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 4.5);
    ExpectPortReleased();
}

TEST_F(WorkerTest, OtherOperationCodeStopsAfterTheCheck)
{
    StartDevice({});
    std::vector<RecordedEvent> expected = {kStart, kCheck, {kEventId, "", 100, 0}};
    EXPECT_EQ(Run(OPERATION_NONE), expected);
}

TEST_F(WorkerTest, UploadSendsEveryBlockAndTheDeviceGetsTheImage)
{
    std::string out = m_Config.path() + "/received.bin";
    StartDevice({"--image-out", out});
    MakeImage(m_Image, 512);

    std::vector<RecordedEvent> expected = {
        kStart, kCheck,
        {kEventId, "Preparing to upload firmware...", -1, 0},
        {kEventId, "Uploading firmware...", 0, 0},
        {kEventId, "Uploading firmware... 1 of 4", 0, 0},
        {kEventId, "Uploading firmware... 2 of 4", 25, 0},
        {kEventId, "Uploading firmware... 3 of 4", 50, 0},
        {kEventId, "Uploading firmware... 4 of 4", 75, 0},
        {kEventId, "", 99, 0},
        {kEventId, "Uploading firmware... 4 of 4", 100, 0}};
    EXPECT_EQ(Run(OPERATION_UPLOAD_FIRMWARE), expected);

    // The device acknowledged the end only if the CRC and block count it was
    // announced match what arrived; the file shows the bytes landed at their offsets.
    m_pSim->stop();
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> received((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(received.size(), 512u);
    EXPECT_EQ(0, std::memcmp(received.data(), m_Image.m_pucBuffer, 512));
}

TEST_F(WorkerTest, BlockAnsweredWithAnotherOpcodeEndsTheUpload)
{
    // Requests: 1 model, 2 upload start, 3..6 blocks 1..4, 7 end. Block 3 is request 5.
    StartDevice({"--fault", "opcode:0x0401@5"});
    MakeImage(m_Image, 512);
    std::vector<RecordedEvent> expected = {
        kStart, kCheck,
        {kEventId, "Preparing to upload firmware...", -1, 0},
        {kEventId, "Uploading firmware...", 0, 0},
        {kEventId, "Uploading firmware... 1 of 4", 0, 0},
        {kEventId, "Uploading firmware... 2 of 4", 25, 0},
        {kEventId, "Uploading firmware... 3 of 4", 50, 0},
        {kEventId,
         "Unexpected Response (Code: 3:0401)\n"
         "The device had acknowledged 2 of 4 blocks and did not confirm the new firmware.\n"
         "Check the cable and the device's power, then repeat the upload.",
         50, -1},
        {kEventId, "Uploading firmware... 3 of 4", 50, 0}};
    EXPECT_EQ(Run(OPERATION_UPLOAD_FIRMWARE), expected);
    ExpectPortReleased();
}

// A failed upload says how far it came, below the exchange's own text, once
// blocks are on their way; before that (the upload start) the text stands alone.
struct UploadFailureCase
{
    const char* pszName;
    std::vector<std::string> simArgs;
    std::string strFailure;   // the failure event's text
    int iFailureProgress;     // the failed transaction's progress value
    RecordedEvent final;
};

const std::string kPortStopped =
    "The serial port stopped working; the cable or USB adapter was likely unplugged.";

std::string Detail(unsigned uiAcknowledged)
{
    return "\nThe device had acknowledged " + std::to_string(uiAcknowledged) +
           " of 4 blocks and did not confirm the new firmware.\n"
           "Check the cable and the device's power, then repeat the upload.";
}

TEST_F(WorkerTest, FailedUploadTellsHowFarItCameAndWhatToDo)
{
    // Requests: 1 model, 2 upload start, 3..6 blocks 1..4, 7 end.
    const UploadFailureCase cases[] = {
        {"start refused", {"--fault", "opcode:0x0401@2"}, "Unexpected Response (Code: 3:0401)", -1,
         {kEventId, "", -1, 0}},
        {"first block refused", {"--fault", "opcode:0x0401@3"},
         "Unexpected Response (Code: 3:0401)" + Detail(0), 0,
         {kEventId, "Uploading firmware... 1 of 4", 0, 0}},
        {"last block unanswered", {"--fault", "silent@6"}, "No Response (Code: 4:0304)" + Detail(3), 75,
         {kEventId, "Uploading firmware... 4 of 4", 75, 0}},
        {"end refused", {"--fault", "opcode:0x0401@7"}, "Unexpected Response (Code: 3:0401)" + Detail(4), 99,
         {kEventId, "Uploading firmware... 4 of 4", 75, 0}},
        {"end unanswered", {"--fault", "silent@7"}, "No Response (Code: 4:0307)" + Detail(4), 99,
         {kEventId, "Uploading firmware... 4 of 4", 75, 0}},
    };
    for (const UploadFailureCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        m_Sink.Clear();
        StartDevice(c.simArgs);
        MakeImage(m_Image, 512);
        const std::vector<RecordedEvent> events = Run(OPERATION_UPLOAD_FIRMWARE);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], (RecordedEvent{kEventId, c.strFailure, c.iFailureProgress, -1}));
        EXPECT_EQ(events.back(), c.final);
    }
}

// A reply the device sent twice must not be read as the answer to the next
// request: otherwise every later reply is shifted by one, the refusal of the
// upload end is never read and the upload is reported as a success. Here
// the copy is already waiting when the next block is due: that block is not
// sent, and the upload fails as out of step.
TEST_F(WorkerTest, RepeatedReplyIsNotTakenForTheNextAnswer)
{
    // Requests: 1 model, 2 upload start, 3..6 blocks 1..4, 7 end.
    StartDevice({"--log", "--fault", "duplicate@5", "--fault", "opcode:0x0401@7"});
    MakeImage(m_Image, 512);
    auto events = Run(OPERATION_UPLOAD_FIRMWARE);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], (RecordedEvent{kEventId, "Uploading firmware... 4 of 4", 75, 0}));
    EXPECT_EQ(events[events.size() - 2],
              (RecordedEvent{kEventId, "Device Replies Out of Step (Code: 7:0400)" + Detail(3), 75, -1}));
    EXPECT_EQ(events.back(), (RecordedEvent{kEventId, "Uploading firmware... 4 of 4", 75, 0}));
    ExpectPortReleased();
    m_pSim->stop();
    EXPECT_EQ(m_pSim->output().find("rx #6:"), std::string::npos) << "block 4 was sent: " << m_pSim->output();
}

// On a paced line a reply sent twice may come after the next request has
// gone and be taken as that request's answer; from then on every reply is
// one behind, and the upload end would be answered by the last block's
// acknowledgement while the device refuses the end or hangs up. Such an
// upload fails as out of step, wherever that shows: at the next request
// when the copy had begun to arrive before it, or at the quiet line before
// the end. A paced upload without a copy still succeeds.
struct PacedCase
{
    const char* pszBaud;
    unsigned uiDuplicate;   // request whose reply comes twice; 0 for none
    const char* pszEnd;     // what the device does to the upload end (request 7)
};

TEST_F(WorkerTest, RepliesOutOfStepFailTheUploadAtEveryLineSpeed)
{
    // Requests: 1 model, 2 upload start, 3..6 blocks 1..4, 7 end. The slowest
    // line gets one case: four blocks take five seconds there.
    const PacedCase cases[] = {
        {"1200", 3, "opcode:0x0401"},
        {"9600", 2, "close"}, {"9600", 3, "opcode:0x0401"}, {"9600", 6, "close"},
        {"38400", 2, "opcode:0x0401"}, {"38400", 3, "close"}, {"38400", 6, "opcode:0x0401"},
        {"115200", 2, "close"}, {"115200", 3, "opcode:0x0401"}, {"115200", 6, "close"},
        {"9600", 0, ""}, {"115200", 0, ""},
    };
    const RecordedEvent lastBlock{kEventId, "Uploading firmware... 4 of 4", 75, 0};
    const RecordedEvent endStep{kEventId, "", 99, 0};
    for (const PacedCase& c : cases)
    {
        const std::string strEnd = c.pszEnd;
        std::vector<std::string> args = {"--baud", c.pszBaud};
        if (c.uiDuplicate)
            args.insert(args.end(),
                        {"--fault", "duplicate@" + std::to_string(c.uiDuplicate), "--fault", strEnd + "@7"});
        SCOPED_TRACE(::testing::PrintToString(args));
        m_Sink.Clear();
        StartDevice(args);
        MakeImage(m_Image, 512);
        const std::vector<RecordedEvent> events = Run(OPERATION_UPLOAD_FIRMWARE);
        ASSERT_GE(events.size(), 3u);
        if (!c.uiDuplicate)
        {
            const std::vector<RecordedEvent> tail(events.end() - 3, events.end());
            EXPECT_EQ(tail, (std::vector<RecordedEvent>{lastBlock, endStep, {kEventId, lastBlock.text, 100, 0}}));
            continue;
        }
        // The copy comes after the reply of request K, so the first request
        // that can be judged is K + 1: block K - 1 (K + 1 = 7 is the end).
        const RecordedEvent& failure = events[events.size() - 2];
        EXPECT_EQ(failure.extra, -1);
        // One behind, the end's own refusal may be the message nobody asked for.
        EXPECT_EQ(failure.text.rfind("Device Replies Out of Step (Code: 7:040", 0), 0u) << failure.text;
        EXPECT_GE(failure.progress, std::min(static_cast<int>(c.uiDuplicate - 2) * 25, 99)) << failure.text;
        EXPECT_NE(events.back().progress, 100) << "reported as a completed upload";
    }
}

// Every way the replies can slip out of step during an upload, at the reply
// times a device may take (a flash page written on the last block, the
// image checked at the end) and with the copy of a reply back to back, 5 ms
// or 80 ms after it: the upload never succeeds while the device refuses or
// hangs up at the end. The good device of the same speeds succeeds; no
// guard takes a slow reply for an unasked one.
TEST_F(WorkerTest, RepliesOutOfStepTable)
{
    using K = DeviceOutcomeKind;
    // Requests: 1 model, 2 upload start, 3..6 blocks 1..4, 7 end.
    const struct
    {
        const char* name;
        std::vector<std::string> sim;
        K kind;
    } cases[] = {
        {"paced, the start's reply twice", {"--baud", "115200", "--fault", "duplicate@2", "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"paced, a middle block's reply again 5 ms later, last block and end 300 ms, end refused",
         {"--baud", "115200", "--fault", "duplicate:5@4", "--fault", "delay:300@6-7", "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"paced, the start's reply again 5 ms later, last block 60 ms, end closed",
         {"--baud", "115200", "--fault", "duplicate:5@2", "--fault", "delay:60@6", "--fault", "close@7"},
         K::PortFailed},   // or out of step, when the guard before the end outlasts the last block
        {"paced, the last block's reply again 80 ms later, end 60 ms and refused",
         {"--baud", "115200", "--fault", "duplicate:80@6", "--fault", "delay:60@7", "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"paced, the last block's reply twice, end closed",
         {"--baud", "115200", "--fault", "duplicate@6", "--fault", "close@7"}, K::OutOfStep},
        {"paced, every block 60 ms, a middle block's reply again 5 ms later, end 2000 ms and refused",
         {"--baud", "115200", "--fault", "delay:60@3-6", "--fault", "duplicate:5@4", "--fault", "delay:2000@7",
          "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"paced, the start's reply again 5 ms later, last block and end 2000 ms, end refused",
         {"--baud", "115200", "--fault", "duplicate:5@2", "--fault", "delay:2000@6-7", "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"unpaced, a middle block's reply again 5 ms later, end refused",
         {"--fault", "duplicate:5@4", "--reply-opcode", "7=0x0401"}, K::OutOfStep},
        {"unpaced, every block 300 ms, the start's reply again 80 ms later, end refused",
         {"--fault", "delay:300@3-6", "--fault", "duplicate:80@2", "--reply-opcode", "7=0x0401"}, K::OutOfStep},
        {"paced, a middle block's reply again 5 ms later, last block 60 ms, end 300 ms and refused",
         {"--baud", "115200", "--fault", "duplicate:5@4", "--fault", "delay:60@6", "--fault", "delay:300@7",
          "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"paced, the start's reply again 5 ms later, last block 300 ms, end 2000 ms and refused",
         {"--baud", "115200", "--fault", "duplicate:5@2", "--fault", "delay:300@6", "--fault", "delay:2000@7",
          "--reply-opcode", "7=0x0401"},
         K::OutOfStep},
        {"paced, a middle block's reply again 5 ms later, last block 60 ms, end 300 ms and closed",
         {"--baud", "115200", "--fault", "duplicate:5@4", "--fault", "delay:60@6", "--fault", "delay:300@7",
          "--fault", "close@7"},
         K::PortFailed},
        {"paced, no copy, end 2000 ms, the device restarts after it",
         {"--baud", "115200", "--fault", "delay:2000@7", "--restart-ms", "5000"}, K::Succeeded},
        {"paced, no copy, blocks 60 ms, last block and end 300 ms", {"--baud", "115200", "--fault", "delay:60@3-5",
                                                                      "--fault", "delay:300@6-7"},
         K::Succeeded},
        {"unpaced, no copy", {}, K::Succeeded},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartDevice(c.sim);
        MakeImage(m_Image, 512);
        OutcomeRecorder sink;
        ClearDeviceInfo(m_Info);
        const DeviceOutcome outcome =
            RunDeviceOperation(m_Serial, m_Image, OPERATION_UPLOAD_FIRMWARE, m_Info, &sink, kEventId);
        // A line closed at the end shows as the port that stopped working,
        // or already as out of step when the last block's acknowledgement
        // came within the guard before the end.
        const bool bClosedEndInStep = c.kind == K::PortFailed && outcome.m_eKind == K::OutOfStep;
        EXPECT_TRUE(outcome.m_eKind == c.kind || bClosedEndInStep) << outcome << "\n" << m_pSim->output();
        const std::vector<RecordedEvent> events = sink.Events();
        ASSERT_GE(events.size(), 2u);
        const size_t uiFailures = static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [](const RecordedEvent& e) { return e.extra == -1; }));
        if (c.kind == K::Succeeded)
        {
            EXPECT_EQ(events.back().progress, 100);
            EXPECT_EQ(uiFailures, 0u);
            m_pSim->stop();
            EXPECT_NE(m_pSim->output().find("upload complete"), std::string::npos) << m_pSim->output();
            continue;
        }
        EXPECT_NE(events.back().progress, 100) << "reported as a completed upload";
        EXPECT_EQ(uiFailures, 1u);
        const std::string strFailure = events[events.size() - 2].text;
        // The unasked message may be the end's own refusal; the line may
        // close during the guard after the end or while the end waits.
        if (outcome.m_eKind == K::OutOfStep)
            EXPECT_EQ(strFailure.rfind("Device Replies Out of Step (Code: 7:040", 0), 0u) << strFailure;
        else
            EXPECT_NE(strFailure.find(kPortStopped + "\n"), std::string::npos) << strFailure;
    }
}

// Plays a line at 9600 bits/s on this computer's side of the
// pseudo-terminal: the bytes of a write leave at 10 bits each, so the driver
// holds some of them for their line time. Sound with a device paced at that
// speed, which cannot answer a request before its line time has passed.
long QueuedAt9600(size_t uiWritten, int64_t llSinceWriteUs)
{
    const int64_t llLineUs = static_cast<int64_t>(uiWritten) * 10 * 1000000 / 9600;
    return llSinceWriteUs >= llLineUs ? 0 : static_cast<long>((llLineUs - llSinceWriteUs) * 9600 / 10000000 + 1);
}

// On a line that takes time to send, a reply sent twice that arrives while
// the next request is still leaving cannot be that request's answer: the
// request fails as out of step at once, not one behind until the upload end.
// A genuine reply comes only after the request has gone and is never taken
// for such a copy.
TEST_F(WorkerTest, AReplyThatCameWhileTheRequestWasLeavingIsOutOfStep)
{
    serial_platform::g_pfnQueuedOutput = QueuedAt9600;
    struct Restore
    {
        ~Restore() { serial_platform::g_pfnQueuedOutput = nullptr; }
    } restore;
    // The port set to the line's speed, as it would be: a write then waits
    // as long as the request is on the line.
    ASSERT_TRUE(m_Serial.SetBaudRateIndex(static_cast<unsigned>(BaudRateToIndex(9600))));
    // Requests: 1 model, 2 upload start, 3..6 blocks 1..4, 7 end. Block 2's
    // reply comes again 5 ms later, while block 3 (147 ms on the line) leaves.
    StartDevice({"--baud", "9600", "--fault", "duplicate:5@4", "--reply-opcode", "7=0x0401"});
    MakeImage(m_Image, 512);
    std::vector<RecordedEvent> events = Run(OPERATION_UPLOAD_FIRMWARE);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2],
              (RecordedEvent{kEventId, "Device Replies Out of Step (Code: 7:0400)" + Detail(2), 50, -1}));

    m_Sink.Clear();
    StartDevice({"--baud", "9600"});
    events = Run(OPERATION_UPLOAD_FIRMWARE);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (RecordedEvent{kEventId, "Uploading firmware... 4 of 4", 100, 0}));
}

// Leftovers of an earlier conversation on the line (a reply that came after
// its time-out) are dropped before a request, so a Read still succeeds.
TEST_F(WorkerTest, LateReplyOfAnEarlierRequestIsDropped)
{
    StartDevice({"--fault", "duplicate@1-3", "--version", "7.8.9", "--serial", "LATE"});
    auto events = Run(OPERATION_READ_DEVICE_INFO);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (RecordedEvent{kEventId, "", 100, 0}));
    EXPECT_EQ(m_Info.m_ucVersionMajor, 7);
    EXPECT_STREQ(m_Info.m_szSerialNumber, "LATE");
}

// The line goes mid-read and mid-upload: the failure keeps its first line
// and says under it that the port stopped working, not that the device was
// silent.
TEST_F(WorkerTest, CablePulledMidOperationFailsAndReleasesThePort)
{
    StartDevice({"--fault", "close@2"});
    auto events = Run(OPERATION_READ_DEVICE_INFO);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2],
              (RecordedEvent{kEventId, "No Response (Code: 4:001e)\n" + kPortStopped, -1, -1}));

    m_Sink.Clear();
    StartDevice({"--fault", "close@4"});
    MakeImage(m_Image, 1024);
    events = Run(OPERATION_UPLOAD_FIRMWARE);
    ASSERT_GE(events.size(), 3u);
    // Block 2 (request 4) never gets its acknowledgement.
    const RecordedEvent& failure = events[events.size() - 2];
    EXPECT_EQ(failure.extra, -1);
    EXPECT_EQ(failure.text.rfind("No Response (Code: 4:0304)\n" + kPortStopped + "\n", 0), 0u) << failure.text;
    EXPECT_EQ(events.back(), (RecordedEvent{kEventId, "Uploading firmware... 2 of 8", 12, 0}));
}

// How a run ended, returned and carried by its final event; the events
// before it say the run goes on.
TEST_F(WorkerTest, OutcomeSaysHowTheRunEnded)
{
    using K = DeviceOutcomeKind;
    // Requests: 1 model, 2 upload start (or version), 3..6 blocks 1..4, 7 end.
    const struct
    {
        const char* name;
        std::vector<std::string> sim;   // empty: no port selected
        uint8_t operation;
        DeviceOutcome outcome;
    } cases[] = {
        {"no port", {}, OPERATION_READ_DEVICE_INFO, Outcome(K::PortNotOpened)},
        {"read", {"--version", "1.2.3"}, OPERATION_READ_DEVICE_INFO, Outcome(K::Succeeded)},
        {"other model", {"--model", "518"}, OPERATION_READ_DEVICE_INFO, Outcome(K::NotA517)},
        {"silent", {"--fault", "silent@all"}, OPERATION_READ_DEVICE_INFO, Outcome(K::NoResponse, EKO_GET_MODEL_NUMBER)},
        {"line closed mid-read", {"--fault", "close@2"}, OPERATION_READ_DEVICE_INFO,
         Outcome(K::PortFailed, EKO_GET_FIRMWARE_VERSION)},
        {"line closed mid-upload", {"--fault", "close@4"}, OPERATION_UPLOAD_FIRMWARE,
         Outcome(K::PortFailed, EKO_SET_PROG_FLASH, 4, 1)},
        {"start refused", {"--fault", "opcode:0x0401@2"}, OPERATION_UPLOAD_FIRMWARE,
         Outcome(K::UnexpectedReply, 0x0401)},
        {"block 3 refused", {"--fault", "opcode:0x0401@5"}, OPERATION_UPLOAD_FIRMWARE,
         Outcome(K::UnexpectedReply, 0x0401, 4, 2)},
        {"last block unanswered", {"--fault", "silent@6"}, OPERATION_UPLOAD_FIRMWARE,
         Outcome(K::NoResponse, EKO_SET_PROG_FLASH, 4, 3)},
        {"end refused", {"--fault", "opcode:0x0401@7"}, OPERATION_UPLOAD_FIRMWARE,
         Outcome(K::UnexpectedReply, 0x0401, 4, 4)},
        {"out of step", {"--baud", "115200", "--fault", "duplicate@6", "--fault", "close@7"}, OPERATION_UPLOAD_FIRMWARE,
         Outcome(K::OutOfStep, EKO_ACK, 4, 4)},
        {"upload", {}, OPERATION_UPLOAD_FIRMWARE, Outcome(K::Succeeded, 0, 4, 4)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Config.pin({});
        m_Serial.SelectSerialPortPath(wxString());
        if (std::string(c.name) != "no port")
            StartDevice(c.sim);
        MakeImage(m_Image, 512);
        OutcomeRecorder sink;
        ClearDeviceInfo(m_Info);
        const DeviceOutcome outcome =
            RunDeviceOperation(m_Serial, m_Image, c.operation, m_Info, &sink, kEventId);
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_FALSE(sink.m_Outcomes.empty());
        EXPECT_EQ(sink.m_Outcomes.back(), outcome);
        for (size_t i = 0; i + 1 < sink.m_Outcomes.size(); ++i)
            EXPECT_EQ(sink.m_Outcomes[i].m_eKind, K::Running) << i;
    }
}

// A stop request that turns on once the sink has seen an event with the text.
struct StopAfterEvent : SerialStopRequest
{
    StopAfterEvent(const EventRecorder& sink, std::string text) : m_sink(sink), m_text(std::move(text)) {}
    bool IsStopRequested() const override
    {
        for (const RecordedEvent& event : m_sink.Events())
            if (event.text == m_text)
                return true;
        return false;
    }
    const EventRecorder& m_sink;
    std::string m_text;
};

// The events of an upload count the blocks the device acknowledged; a stop
// request ends it between two blocks, and the outcome says so.
TEST_F(WorkerTest, EventsCountAcknowledgedBlocksAndAStopEndsTheUpload)
{
    StartDevice({});
    MakeImage(m_Image, 512);
    OutcomeRecorder sink;
    // Asked for while block 2 is on its way: the block is answered first.
    StopAfterEvent stop(sink, "Uploading firmware... 2 of 4");
    ClearDeviceInfo(m_Info);
    const DeviceOutcome outcome =
        RunDeviceOperation(m_Serial, m_Image, OPERATION_UPLOAD_FIRMWARE, m_Info, &sink, kEventId, &stop);

    using K = DeviceOutcomeKind;
    // Two blocks went out and were acknowledged.
    EXPECT_EQ(outcome, Outcome(K::Stopped, 0, 4, 2));
    std::vector<RecordedEvent> expected = {
        kStart, kCheck,
        {kEventId, "Preparing to upload firmware...", -1, 0},
        {kEventId, "Uploading firmware...", 0, 0},
        {kEventId, "Uploading firmware... 1 of 4", 0, 0},
        {kEventId, "Uploading firmware... 2 of 4", 25, 0},
        {kEventId, "Uploading firmware... 2 of 4", 25, 0}};
    EXPECT_EQ(sink.Events(), expected);
    const std::vector<DeviceOutcome> outcomes = {
        Outcome(K::Running), Outcome(K::Running), Outcome(K::Running), Outcome(K::Running, 0, 4, 0),
        Outcome(K::Running, 0, 4, 0), Outcome(K::Running, 0, 4, 1), outcome};
    EXPECT_EQ(sink.m_Outcomes, outcomes);
    ExpectPortReleased();
}

// The window's upload reads the unit's identity before it starts, for the
// record; what the window shows afterwards is not that old version.
TEST_F(WorkerTest, UploadCanReadTheIdentityBeforeItStarts)
{
    StartDevice({"--version", "1.2.0", "--serial", "UNIT-7"});
    MakeImage(m_Image, 512);
    EventRecorder sink;
    DeviceInfo before;
    ClearDeviceInfo(before);
    ClearDeviceInfo(m_Info);
    const DeviceOutcome outcome =
        RunDeviceOperation(m_Serial, m_Image, OPERATION_UPLOAD_FIRMWARE, m_Info, &sink, kEventId, nullptr, &before);
    EXPECT_EQ(outcome, Outcome(DeviceOutcomeKind::Succeeded, 0, 4, 4));
    const std::vector<RecordedEvent> events = sink.Events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(std::vector<RecordedEvent>(events.begin(), events.begin() + 5),
              (std::vector<RecordedEvent>{kStart, kCheck, {kEventId, "Retrieving Firmware Version...", -1, 0},
                                          {kEventId, "Retrieving Serial Number...", -1, 0},
                                          {kEventId, "Preparing to upload firmware...", -1, 0}}));
    EXPECT_TRUE(before.m_bModelNumberValid && before.m_bVersionValid && before.m_bSerialNumberValid);
    EXPECT_EQ(before.m_usModelNumber, 517);
    EXPECT_EQ(before.m_ucVersionMinor, 2);
    EXPECT_STREQ(before.m_szSerialNumber, "UNIT-7");
    EXPECT_TRUE(m_Info.m_bModelNumberValid);
    EXPECT_FALSE(m_Info.m_bVersionValid || m_Info.m_bSerialNumberValid);
}

// The identity an upload reads on its way is best effort: a boot loader may
// answer only the device check and the upload. A version or serial number
// that goes unanswered or is refused is left out (its valid flag clear)
// without a failure, and the upload goes on; a port that stops working
// still ends the run. A late answer to a read left out cannot slip the
// upload one behind.
TEST_F(WorkerTest, TheIdentityBeforeAnUploadIsReadOnTheWay)
{
    using K = DeviceOutcomeKind;
    // Requests: 1 model, 2 version, 3 serial number, 4 upload start, 5..8 blocks, 9 end.
    const struct
    {
        const char* name;
        std::vector<std::string> sim;
        K kind;
        bool bVersion, bSerial;   // read
        const char* failure;      // the failure event's text, if any
    } cases[] = {
        {"neither answered (a boot loader)", {"--fault", "silent@2-3"}, K::Succeeded, false, false, nullptr},
        {"version refused", {"--reply-opcode", "2=0x0401"}, K::Succeeded, false, true, nullptr},
        {"serial number refused", {"--reply-opcode", "3=0x0401"}, K::Succeeded, true, false, nullptr},
        {"the line closed at the version", {"--fault", "close@2"}, K::PortFailed, false, false,
         "No Response (Code: 4:001e)\nThe serial port stopped working; the cable or USB adapter was likely "
         "unplugged."},
        {"the serial number acknowledged after its time-out",
         {"--baud", "115200", "--fault", "delay:3300@3", "--reply-opcode", "3=0x0400"}, K::OutOfStep, true, false,
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartDevice(c.sim);
        MakeImage(m_Image, 512);
        OutcomeRecorder sink;
        DeviceInfo before;
        ClearDeviceInfo(before);
        ClearDeviceInfo(m_Info);
        const DeviceOutcome outcome = RunDeviceOperation(m_Serial, m_Image, OPERATION_UPLOAD_FIRMWARE, m_Info,
                                                         &sink, kEventId, nullptr, &before);
        EXPECT_EQ(outcome.m_eKind, c.kind) << outcome;
        EXPECT_EQ(before.m_bVersionValid, c.bVersion);
        EXPECT_EQ(before.m_bSerialNumberValid, c.bSerial);
        EXPECT_TRUE(before.m_bModelNumberValid);
        const std::vector<RecordedEvent> events = sink.Events();
        std::vector<RecordedEvent> failures;
        std::copy_if(events.begin(), events.end(), std::back_inserter(failures),
                     [](const RecordedEvent& e) { return e.extra == -1; });
        for (size_t i = 0; i + 1 < sink.m_Outcomes.size(); ++i)
            EXPECT_EQ(sink.m_Outcomes[i].m_eKind, K::Running) << i;
        if (c.kind == K::Succeeded)
        {
            EXPECT_TRUE(failures.empty()) << failures[0].text;
            EXPECT_EQ(events.back().progress, 100);
            EXPECT_EQ(outcome, Outcome(K::Succeeded, 0, 4, 4));
        }
        else if (c.failure)
            EXPECT_EQ(failures, (std::vector<RecordedEvent>{{kEventId, c.failure, -1, -1}}));
        else
        {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].text.rfind("Device Replies Out of Step (Code: 7:0400)\n", 0), 0u) << failures[0].text;
        }
    }
}

// A caller that must refuse a unit by its identity (517cli's
// --expect-serial) ends the operation from its stop request once the
// identity is read: the upload does not start, nothing is written.
TEST_F(WorkerTest, AStopAfterTheIdentityLeavesTheDeviceUntouched)
{
    StartDevice({"--log", "--serial", "OTHER"});
    MakeImage(m_Image, 512);
    DeviceInfo before;
    ClearDeviceInfo(before);
    struct RefuseOther : SerialStopRequest
    {
        explicit RefuseOther(const DeviceInfo& identity) : m_identity(identity) {}
        bool IsStopRequested() const override
        {
            return m_identity.m_bSerialNumberValid && std::strcmp(m_identity.m_szSerialNumber, "OTHER") == 0;
        }
        const DeviceInfo& m_identity;
    } refuse(before);
    ClearDeviceInfo(m_Info);
    const DeviceOutcome outcome = RunDeviceOperation(m_Serial, m_Image, OPERATION_UPLOAD_FIRMWARE, m_Info, &m_Sink,
                                                     kEventId, &refuse, &before);
    EXPECT_EQ(outcome, Outcome(DeviceOutcomeKind::Stopped));
    EXPECT_EQ(m_Sink.Events().back(), (RecordedEvent{kEventId, "", -1, 0}));
    ExpectPortReleased();
    m_pSim->stop();
    EXPECT_EQ(m_pSim->output().find("rx #4:"), std::string::npos) << "the upload started: " << m_pSim->output();
}

// A stop asked for while a Read waits for a silent device ends the wait at
// once: no failure event, no "No Response", and the outcome says stopped.
TEST_F(WorkerTest, AStopEndsTheWaitOfARead)
{
    const struct
    {
        const char* name;
        const char* stopAfter;   // the event after which the stop is asked for
        std::vector<RecordedEvent> events;
    } cases[] = {
        {"device check", "Checking for Ulvenor 517...", {kStart, kCheck, {kEventId, "", -1, 0}}},
        {"serial number", "Retrieving Serial Number...",
         {kStart, kCheck, {kEventId, "Retrieving Firmware Version...", -1, 0},
          {kEventId, "Retrieving Serial Number...", -1, 0}, {kEventId, "", -1, 0}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Requests: 1 model, 2 version, 3 serial number; silent from the one
        // the stop comes at.
        StartDevice({"--fault", std::string(c.name) == "device check" ? "silent@all" : "silent@3"});
        OutcomeRecorder sink;
        StopAfterEvent stop(sink, c.stopAfter);
        ClearDeviceInfo(m_Info);
        const DeviceOutcome outcome =
            RunDeviceOperation(m_Serial, m_Image, OPERATION_READ_DEVICE_INFO, m_Info, &sink, kEventId, &stop);
        EXPECT_EQ(outcome, Outcome(DeviceOutcomeKind::Stopped));
        EXPECT_EQ(sink.Events(), c.events);
        ExpectPortReleased();
    }
}

// A port lost while the line must stay quiet around the upload end (the
// adapter pulled; here the far end of the pseudo-terminal closes) ends the
// guard at once, with the line that says so and the kind that tells a
// program, like every other wait; after the end's acknowledgement as well,
// since only a quiet line shows that acknowledgement answered the end.
TEST(WorkerPortLost, APortLostAroundTheUploadEndFailsAtOnceAndSaysSo)
{
    using Clock = std::chrono::steady_clock;
    for (const bool bAfterEnd : {false, true})
    {
        SCOPED_TRACE(bAfterEnd ? "after the end's acknowledgement" : "before the end");
        TempConfigHome config;
        PtyPair pty;
        config.pin({{5, pty.slavePath()}});
        SerialInterface serial;
        ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);
        FirmwareImage image;
        MakeImage(image, 512);

        // Answers the device check, the upload start and the four blocks
        // (the first one two seconds late, so that the guards are long), and
        // the end when asked to; then hangs up.
        Clock::time_point closed;
        std::thread device([&] {
            auto answer = [&](size_t uiRequest, uint16_t usOpcode, const std::vector<uint8_t>& data) {
                if (pty.read(uiRequest, 5000).size() != uiRequest)
                    return false;
                uint8_t reply[EKOMP_MAX_MESSAGE_LENGTH];
                const uint16_t n = BuildEkompMessage(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, usOpcode, data.data(),
                                                     static_cast<uint16_t>(data.size()), reply, true);
                pty.write(std::vector<unsigned char>(reply, reply + n));
                return true;
            };
            bool bGood = answer(9, EKO_MODEL_NUMBER, {0x05, 0x02}) && answer(13, EKO_ACK, {});
            for (int i = 0; i < 4 && bGood; ++i)
            {
                if (i == 0)
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                bGood = answer(141, EKO_ACK, {});
            }
            if (bGood && bAfterEnd)
                answer(9, EKO_ACK, {});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            closed = Clock::now();
            pty.closeMaster();
        });
        DeviceInfo info;
        ClearDeviceInfo(info);
        OutcomeRecorder sink;
        const DeviceOutcome outcome =
            RunDeviceOperation(serial, image, OPERATION_UPLOAD_FIRMWARE, info, &sink, kEventId);
        const Clock::time_point ended = Clock::now();
        device.join();
        EXPECT_EQ(outcome, Outcome(DeviceOutcomeKind::PortFailed, 0, 4, 4));
        const std::vector<RecordedEvent> events = sink.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], (RecordedEvent{kEventId, kPortStopped + Detail(4), 99, -1}));
        EXPECT_EQ(events.back(), (RecordedEvent{kEventId, "Uploading firmware... 4 of 4", 75, 0}));
        // Not after the two-second guard.
        EXPECT_LT(ended - closed, std::chrono::milliseconds(1500));
    }
}

// A reply shorter than the fields read from it is a failed transaction with a
// failure event of its own, never a read past the message.
TEST(WorkerShortReply, ModelReplyWithOneDataByteFails)
{
    TempConfigHome config;
    PtyPair pty;
    config.pin({{5, pty.slavePath()}});
    SerialInterface serial;
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);

    std::thread device([&] {
        auto request = pty.read(9, 3000);
        if (request.size() != 9)
            return;
        uint8_t reply[EKOMP_MAX_MESSAGE_LENGTH];
        const uint8_t data[1] = {0x05};
        uint16_t n = BuildEkompMessage(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, EKO_MODEL_NUMBER,
                                       data, 1, reply, true);
        pty.write(std::vector<unsigned char>(reply, reply + n));
    });
    FirmwareImage image;
    DeviceInfo info;
    ClearDeviceInfo(info);
    EventRecorder sink;
    const DeviceOutcome outcome = RunDeviceOperation(serial, image, OPERATION_READ_DEVICE_INFO, info, &sink, kEventId);
    device.join();
    EXPECT_EQ(outcome, Outcome(DeviceOutcomeKind::InvalidReply, EKO_MODEL_NUMBER));

    std::vector<RecordedEvent> expected = {
        kStart, kCheck, {kEventId, "Invalid Response (Code: 6:0100)", -1, -1}, {kEventId, "", -1, 0}};
    EXPECT_EQ(sink.Events(), expected);
    EXPECT_FALSE(info.m_bModelNumberValid);
}

} // namespace
