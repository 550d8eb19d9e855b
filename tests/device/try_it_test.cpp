// The README's "Try it without hardware", run as written: each simulator
// option the section gives is started, and the window's upload of the
// sample firmware (its worker, as Device > Upload Firmware runs it) comes
// out as the section says. A change to the section's options or to the
// upload's requests fails here until the two agree again.
#include "SerialInterface/serial_interface.h"
#include "device/device_worker.h"
#include "event_recorder.h"
#include "firmware/firmware_image.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <csignal>
#include <sys/stat.h>

namespace {

using testsupport::SimProcess;

// The section of the README under the heading, up to the next heading.
std::string Section(const std::string& heading)
{
    const std::string readme = testsupport::ReadWholeFile(U517_SOURCE_DIR "/README.md");
    const size_t start = readme.find("\n## " + heading + "\n");
    EXPECT_NE(start, std::string::npos) << heading;
    if (start == std::string::npos)
        return std::string();
    const size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? end : end - start);
}

// Every `quoted` span of the text, joined across its line breaks.
std::vector<std::string> Spans(const std::string& text)
{
    std::vector<std::string> spans;
    for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1))
    {
        const size_t end = text.find('`', at + 1);
        if (end == std::string::npos)
            break;
        std::string span = text.substr(at + 1, end - at - 1);
        for (char& c : span)
            if (c == '\n')
                c = ' ';
        spans.push_back(span);
        at = end;
    }
    return spans;
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

TEST(TryIt, EachSimulatorOptionOfTheReadmeDoesWhatItSays)
{
    const std::string section = Section("Try it without hardware");
    const std::string dir = testsupport::MakeTempDir("u517tryit");
    const std::string imageOut = dir + "/image.bin";
    // What the window's upload does against the simulator with each option
    // the section names: how it ends and a text of its events.
    const struct
    {
        const char* option;
        DeviceOutcomeKind outcome;
        const char* text;
    } cases[] = {
        {"", DeviceOutcomeKind::Succeeded, ""},   // the window then says "Successfully Uploaded ..."
        {"--image-out FILE", DeviceOutcomeKind::Succeeded, ""},
        {"--fault silent@all", DeviceOutcomeKind::NoResponse, "No Response"},
        {"--model 518", DeviceOutcomeKind::NotA517, ""},
        {"--reply-delay 16", DeviceOutcomeKind::Succeeded, ""},
        {"--fault duplicate@196", DeviceOutcomeKind::OutOfStep, "Device Replies Out of Step (Code: 7:0400)"},
        // Unpaced, a copy goes out with the next reply after it is due: it
        // must fall due well before the upload's last reply.
        {"--fault duplicate:20@20", DeviceOutcomeKind::OutOfStep, "Device Replies Out of Step (Code: 7:0400)"},
    };
    // Each option the section gives is one of the cases, and the other way round.
    std::set<std::string> given, tried;
    for (const std::string& span : Spans(section))
        if (span.rfind("--", 0) == 0)
            given.insert(span);
    for (const auto& c : cases)
        if (*c.option)
            tried.insert(c.option);
    EXPECT_EQ(given, tried);
    // The section's own command line starts the simulator.
    const size_t command = section.find("build/sim/517sim ");
    ASSERT_NE(command, std::string::npos);
    std::vector<std::string> base = Words(section.substr(command, section.find('&', command) - command));
    base.erase(base.begin());

    FirmwareImage image;
    ClearFirmwareImage(image);
    wxString message;
    ASSERT_TRUE(LoadFirmwareArchive(image, U517_SOURCE_DIR "/examples/517_sample_firmware.zip", message))
        << message;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.option);
        testsupport::TempConfigHome config;
        std::vector<std::string> args = base;
        for (std::string word : Words(c.option))
            args.push_back(word == "FILE" ? imageOut : word);
        SimProcess sim(args);
        SerialInterface serial;
        ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);
        EventRecorder sink;
        DeviceInfo info, before;
        ClearDeviceInfo(info);
        ClearDeviceInfo(before);
        const DeviceOutcome outcome =
            RunDeviceOperation(serial, image, OPERATION_UPLOAD_FIRMWARE, info, &sink, 1, nullptr, &before);
        EXPECT_EQ(outcome.m_eKind, c.outcome);
        std::string texts;
        for (const RecordedEvent& event : sink.Events())
            texts += event.text + "\n";
        EXPECT_NE(texts.find(c.text), std::string::npos) << texts.substr(texts.size() > 600 ? texts.size() - 600 : 0);
        const std::string simOutput = sim.output();
        if (c.outcome == DeviceOutcomeKind::Succeeded)
        {
            // What the section says the simulator prints.
            size_t said = 0;
            for (const std::string& span : Spans(section))
            {
                if (span.rfind("upload complete", 0) != 0)
                    continue;
                ++said;
                EXPECT_NE(simOutput.find(span), std::string::npos) << simOutput;
            }
            EXPECT_EQ(said, 1u) << "the section says what the simulator prints once";
        }
    }
    struct stat written{};
    ASSERT_EQ(stat(imageOut.c_str(), &written), 0);
    EXPECT_EQ(written.st_size, 192 * 128);
    testsupport::RemoveTree(dir);
}

// The production line's simulator command plays its units one after the
// other, the next one on SIGUSR1, as the README says.
TEST(TryIt, TheReadmesProductionLineSimulatorPlaysItsUnitsInTurn)
{
    const std::string section = Section("The production line: 517cli");
    std::vector<std::string> command;
    for (const std::string& span : Spans(section))
        if (span.rfind("517sim ", 0) == 0 && span.find("--units") != std::string::npos)
            command = Words(span);
    ASSERT_FALSE(command.empty()) << "no 517sim --units command in the section";
    command.erase(command.begin());
    // The units the command names, in their order.
    std::vector<std::string> units;
    for (size_t i = 0; i + 1 < command.size(); ++i)
        if (command[i] == "--units")
        {
            std::istringstream list(command[i + 1]);
            for (std::string unit; std::getline(list, unit, ',');)
                units.push_back(unit);
        }
    ASSERT_GE(units.size(), 2u);
    testsupport::TempConfigHome config;
    SimProcess sim(command);
    SerialInterface serial;
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);
    std::vector<std::string> seen;
    for (size_t unit = 0; unit < units.size(); ++unit)
    {
        if (unit > 0)
            kill(sim.pid(), SIGUSR1);
        // The next unit answers once the swap's silence is over.
        DeviceInfo info;
        for (int tries = 0; tries < 20; ++tries)
        {
            ClearDeviceInfo(info);
            EventRecorder sink;
            FirmwareImage none;
            if (RunDeviceOperation(serial, none, OPERATION_READ_DEVICE_INFO, info, &sink, 1).m_eKind ==
                    DeviceOutcomeKind::Succeeded &&
                (seen.empty() || seen.back() != info.m_szSerialNumber))
                break;
        }
        seen.push_back(info.m_szSerialNumber);
    }
    EXPECT_EQ(seen, units);
}

} // namespace
