// The simulated 517 as a test peer: the test plays the program's end of the
// line on the simulator's pseudo-terminal and checks what comes back.
#include "SerialInterface/serial_interface.h"
#include "protocol/ekomp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using testsupport::SimProcess;
using testsupport::TempConfigHome;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t NO_REPLY = 0xFFFF;
constexpr uint16_t NAK = 0x0401;
constexpr int QUIET_MS = 300;   // long enough to say that nothing is coming

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char part[4];
    for (uint8_t b : bytes)
    {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    return text;
}

// What arrived for one request: every message the parser completed (good or
// bad checksum), the bytes that belonged to no message, and when the reply
// to the program (23 to 7, good checksum) was complete.
struct Received
{
    struct Message
    {
        int result;   // EKOMP_RX_COMPLETE or EKOMP_RX_BAD_CHECKSUM
        Bytes bytes;
    };
    std::vector<Message> messages;
    size_t strayBytes = 0;
    size_t trailingBytes = 0;   // read together with the reply, after it
    Bytes raw;                  // every byte up to the end of the reply
    bool hangup = false;
    bool replied = false;
    std::chrono::milliseconds elapsed{0};

    const Bytes* Reply() const { return replied ? &messages.back().bytes : nullptr; }
};

// The program's end of the line.
class Port
{
public:
    explicit Port(const std::string& path)
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_fd, 0) << path << ": " << std::strerror(errno);
        termios tio{};
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_fd, TCSANOW, &tio);
    }
    // The far end of a terminal that the simulator was given with --tty:
    // a copy of that line's other side.
    static std::unique_ptr<Port> OtherSideOf(int fd)
    {
        auto port = std::unique_ptr<Port>(new Port());
        port->m_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        EXPECT_GE(port->m_fd, 0) << std::strerror(errno);
        return port;
    }
    int fd() const { return m_fd; }
    ~Port()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    void SendRaw(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno == EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
            {
                ADD_FAILURE() << "write: " << std::strerror(errno);
                return;
            }
        }
        m_sent = Clock::now();
    }

    void Send(uint16_t opcode, const Bytes& data = {}, uint8_t destination = EKOMP_ADDRESS_DEVICE)
    {
        SendRaw(Message(destination, EKOMP_ADDRESS_HOST, opcode, data));
    }

    static Bytes Message(uint8_t destination, uint8_t source, uint16_t opcode, const Bytes& data)
    {
        EkompMessage buffer;
        uint16_t length = BuildEkompMessage(destination, source, opcode, data.data(),
                                            static_cast<uint16_t>(data.size()), buffer, false);
        return Bytes(buffer, buffer + length);
    }

    // Reads until the reply to the program is complete, the line hangs up,
    // or the time-out passes.
    Received Receive(int timeoutMs = 1000)
    {
        Received got;
        EkompMessage buffer{};
        EkompParser parser{0, 0, 0, buffer};
        size_t consumed = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!got.replied && !got.hangup)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            uint8_t bytes[512];
            ssize_t n = read(m_fd, bytes, sizeof bytes);
            if (n <= 0)
            {
                got.hangup = n == 0 || errno != EAGAIN;
                continue;
            }
            for (ssize_t i = 0; i < n && !got.replied; ++i)
            {
                ++consumed;
                got.raw.push_back(bytes[i]);
                int result = ParseEkompByte(bytes[i], &parser, false);
                if (result != EKOMP_RX_COMPLETE && result != EKOMP_RX_BAD_CHECKSUM)
                    continue;
                Bytes message(buffer, buffer + EkompMessageLength(buffer));
                consumed -= message.size();
                got.messages.push_back({result, message});
                if (result == EKOMP_RX_COMPLETE && EkompDestination(buffer) == EKOMP_ADDRESS_HOST &&
                    EkompSource(buffer) == EKOMP_ADDRESS_DEVICE)
                {
                    got.replied = true;
                    got.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_sent);
                    got.trailingBytes = static_cast<size_t>(n - i - 1);
                }
            }
        }
        got.strayBytes = consumed;
        return got;
    }

    // One request, one reply expected within a second; its opcode, or
    // NO_REPLY when nothing at all came within QUIET_MS.
    uint16_t Transact(uint16_t opcode, const Bytes& data, Bytes* replyData = nullptr)
    {
        Send(opcode, data);
        Received got = Receive(QUIET_MS);
        if (!got.replied)
        {
            EXPECT_TRUE(got.messages.empty() && got.strayBytes == 0) << "unexpected bytes";
            return NO_REPLY;
        }
        const Bytes& reply = *got.Reply();
        if (replyData)
            replyData->assign(reply.begin() + EKOMP_HEADER_LENGTH, reply.end() - 1);
        return EkompOpcode(reply.data());
    }

private:
    Port() = default;

    int m_fd = -1;
    Clock::time_point m_sent = Clock::now();
};

// Runs 517sim to its end (for options that stop it at once).
struct RunResult
{
    int status = -1;
    std::string out;
    std::string err;
};

RunResult RunToEnd(const std::vector<std::string>& args)
{
    RunResult result;
    std::string program = testsupport::BuiltProgram("517sim");
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() < deadline)
    {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            else
            {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    if (open > 0)
        kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    return result;
}

// Waits until the process has ended without reaping it, so that SimProcess
// still collects it. True when it exited with status 0.
bool EndsCleanlyWithin(pid_t pid, int ms, std::string& how)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline)
    {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        {
            how = "code " + std::to_string(info.si_code) + " status " + std::to_string(info.si_status);
            return info.si_code == CLD_EXITED && info.si_status == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    how = "still running";
    return false;
}

// Independent CRC-16/XMODEM over the image padded with 0xFF to 131072 bytes.
uint16_t ImageCrc(const Bytes& image, size_t padTo = 131072)
{
    uint16_t crc = 0;
    for (size_t k = 0; k < std::max(padTo, image.size()); ++k)
    {
        crc ^= static_cast<uint16_t>((k < image.size() ? image[k] : 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

Bytes StartData(uint16_t crc, uint16_t blocks)
{
    return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(blocks),
            static_cast<uint8_t>(blocks >> 8)};
}

// Block at a byte offset: the image's bytes there, or a filler past its end.
Bytes BlockData(uint32_t offset, const Bytes& image)
{
    Bytes data{static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
               static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)};
    for (uint32_t i = 0; i < 128; ++i)
        data.push_back(offset + i < image.size() ? image[offset + i] : 0xA5);
    return data;
}

Bytes RandomImage(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes image(size);
    for (auto& b : image)
        b = static_cast<uint8_t>(random());
    return image;
}

bool FileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

using testsupport::ReadWholeFile;

// ---------------------------------------------------------------------------

struct IdentityCase
{
    const char* name;
    std::vector<std::string> args;
    uint16_t model;
    Bytes version;
    Bytes serial;   // all 10 bytes of the reply
};

TEST(SimIdentity, RepliesWithTheConfiguredIdentity)
{
    const Bytes defaultSerial{'S', 'I', 'M', '0', '0', '0', '5', '1', '7', 0};
    const IdentityCase cases[] = {
        {"defaults", {}, 517, {1, 2, 3}, defaultSerial},
        {"short serial is NUL-padded", {"--model", "518", "--version", "0.255.7", "--serial", "AB"},
         518, {0, 255, 7}, {'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ten-character serial, hex model", {"--serial=0123456789", "--model=0xFFFF", "--version=10.20.30"},
         0xFFFF, {10, 20, 30}, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
        {"empty serial", {"--serial", ""}, 517, {1, 2, 3}, Bytes(10, 0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimProcess sim(c.args);
        Port port(sim.devicePath());
        struct
        {
            uint16_t request, reply;
            Bytes data;
        } const expected[] = {
            {EKO_GET_MODEL_NUMBER, EKO_MODEL_NUMBER, {static_cast<uint8_t>(c.model), static_cast<uint8_t>(c.model >> 8)}},
            {EKO_GET_FIRMWARE_VERSION, EKO_FIRMWARE_VERSION, c.version},
            {EKO_GET_SERIAL_NUMBER, EKO_SERIAL_NUMBER, c.serial},
        };
        for (const auto& e : expected)
        {
            port.Send(e.request);
            Received got = port.Receive();
            ASSERT_TRUE(got.replied) << "request " << e.request;
            EXPECT_EQ(got.messages.size(), 1u);
            EXPECT_EQ(got.strayBytes, 0u);
            EXPECT_EQ(Hex(*got.Reply()), Hex(Port::Message(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, e.reply, e.data)));
        }
    }
}

TEST(SimLine, ServesAgainWhenThePortIsReopenedAndDoesNotSpinMeanwhile)
{
    SimProcess sim({});
    for (int round = 0; round < 2; ++round)
    {
        Port port(sim.devicePath());
        EXPECT_EQ(port.Transact(EKO_GET_MODEL_NUMBER, {}), EKO_MODEL_NUMBER) << "round " << round;
    }
    // Nobody holds the port now: the master side reports a hang-up, which
    // must be waited out, not polled in a tight loop.
    auto cpuTicks = [&] {
        std::istringstream stat(ReadWholeFile("/proc/" + std::to_string(sim.pid()) + "/stat"));
        std::string field;
        long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        return ticks;
    };
    const long before = cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuTicks() - before, sysconf(_SC_CLK_TCK) / 10) << "more than 10% of a core while idle";
}

// A line that exists already (a virtual machine's serial port, a USB
// gadget's device side): the simulator serves it as given, raw, whatever
// settings the terminal had, and pins it like its own.
TEST(SimLine, ServesAnExistingTerminalGivenByTty)
{
    TempConfigHome home;
    testsupport::PtyPair line;
    termios cooked{};
    ASSERT_EQ(tcgetattr(line.master(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_iflag |= ICRNL;
    ASSERT_EQ(tcsetattr(line.master(), TCSANOW, &cooked), 0);

    SimProcess sim({"--tty", line.slavePath(), "--com", "6", "--serial", "TTY000006"});
    EXPECT_EQ(sim.devicePath(), line.slavePath());
    EXPECT_EQ(home.readFile("517Utility/ports.conf"), "AutoDetect=0\nCOM6=" + line.slavePath() + "\n");
    auto port = Port::OtherSideOf(line.master());
    Bytes serial;
    // 0x0D and 0x0A in the request and the reply pass unchanged: nothing is
    // echoed, translated or held for a line end.
    EXPECT_EQ(port->Transact(EKO_GET_SERIAL_NUMBER, {}, &serial), EKO_SERIAL_NUMBER);
    EXPECT_EQ(serial, (Bytes{'T', 'T', 'Y', '0', '0', '0', '0', '0', '6', 0}));
    EXPECT_EQ(port->Transact(EKO_SET_PROG_START, {0x0D, 0x0A, 0x00, 0x00}), NAK) << "block count 0 is refused";
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(home.readFile("517Utility/ports.conf"), "AutoDetect=0\n") << "pin not removed";

    for (const char* path : {"/nonexistent/tty", "/dev/null"})
    {
        SCOPED_TRACE(path);
        RunResult r = RunToEnd({"--tty", path, "--com", "6"});
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(home.readFile("517Utility/ports.conf"), "AutoDetect=0\n") << "a line that cannot be served is pinned";
    }
}

// A USB gadget's device side is hung up when the USB host goes away (the
// cable pulled) and stays dead; the simulator opens it again and serves
// the host that comes back.
TEST(SimLine, OpensItsTerminalAgainAfterAHangUp)
{
    testsupport::PtyPair line;
    SimProcess sim({"--tty", line.slavePath()});
    auto port = Port::OtherSideOf(line.master());
    ASSERT_EQ(port->Transact(EKO_GET_MODEL_NUMBER, {}), EKO_MODEL_NUMBER);

    const int slave = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    const int hungUp = ioctl(slave, TIOCVHANGUP);
    const int hangUpErrno = errno;
    close(slave);
    if (hungUp != 0 && hangUpErrno == EPERM)
        GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN";
    ASSERT_EQ(hungUp, 0) << std::strerror(hangUpErrno);

    uint16_t reply = NO_REPLY;
    for (int attempt = 0; attempt < 20 && reply == NO_REPLY; ++attempt)
        reply = port->Transact(EKO_GET_MODEL_NUMBER, {});
    EXPECT_EQ(reply, EKO_MODEL_NUMBER) << "no reply after the hang-up";
}

// ---------------------------------------------------------------------------

TEST(SimUpload, AcceptsAnImageAndWritesItOut)
{
    ASSERT_EQ(ImageCrc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0), 0x31C3)
        << "the test's own CRC-16/XMODEM is wrong";
    const std::string dir = testsupport::MakeTempDir("u517sim");
    const std::string imageFile = dir + "/image.bin";
    const Bytes image = RandomImage(512, 7);
    const uint16_t crc = ImageCrc(image);
    {
        SimProcess sim({"--image-out", imageFile});
        Port port(sim.devicePath());
        EXPECT_EQ(port.Transact(EKO_GET_MODEL_NUMBER, {}), EKO_MODEL_NUMBER);
        EXPECT_EQ(port.Transact(EKO_SET_PROG_START, StartData(crc, 4)), EKO_ACK);
        // Blocks are stored by their offset, whatever their order; a block
        // sent twice keeps its last contents.
        Bytes wrong = BlockData(128, image);
        wrong[10] ^= 0xFF;
        for (uint32_t offset : {0u, 384u})
            EXPECT_EQ(port.Transact(EKO_SET_PROG_FLASH, BlockData(offset, image)), EKO_ACK);
        EXPECT_EQ(port.Transact(EKO_SET_PROG_FLASH, wrong), EKO_ACK);
        for (uint32_t offset : {256u, 128u})
            EXPECT_EQ(port.Transact(EKO_SET_PROG_FLASH, BlockData(offset, image)), EKO_ACK);
        EXPECT_EQ(port.Transact(EKO_SET_PROG_END, {}), EKO_ACK);
        // The file is complete by the time the acknowledgement arrives.
        const std::string written = ReadWholeFile(imageFile);
        EXPECT_EQ(written.size(), image.size());
        EXPECT_TRUE(written == std::string(image.begin(), image.end())) << "image file differs";

        char line[80];
        std::snprintf(line, sizeof line, "upload complete: 4 blocks, crc 0x%04x ok", crc);
        EXPECT_NE(sim.output().find(line), std::string::npos) << sim.output();
        EXPECT_EQ(sim.stop(), 0);
    }
    testsupport::RemoveTree(dir);
}

// Serial number and version as the device reports them now.
std::string SerialNumber(Port& port)
{
    Bytes data;
    if (port.Transact(EKO_GET_SERIAL_NUMBER, {}, &data) != EKO_SERIAL_NUMBER)
        return "(no reply)";
    return std::string(reinterpret_cast<const char*>(data.data()));
}

Bytes Version(Port& port)
{
    Bytes data;
    if (port.Transact(EKO_GET_FIRMWARE_VERSION, {}, &data) != EKO_FIRMWARE_VERSION)
        return {};
    return data;
}

bool WaitForOutput(SimProcess& sim, const std::string& text, int ms = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (sim.output().find(text) == std::string::npos)
        if (Clock::now() > deadline)
            return false;
    return true;
}

TEST(SimUnits, EachSigusr1DisconnectsTheUnitAndTheNextAnswersAfterTheSwapTime)
{
    SimProcess sim({"--units", "UNIT-A,UNIT-B,UNIT-A", "--swap-ms", "800", "--version", "1.2.3"});
    Port port(sim.devicePath());
    EXPECT_EQ(SerialNumber(port), "UNIT-A");

    for (const char* next : {"UNIT-B", "UNIT-A"})
    {
        SCOPED_TRACE(next);
        const auto swapped = Clock::now();
        kill(sim.pid(), SIGUSR1);
        ASSERT_TRUE(WaitForOutput(sim, std::string("unit ") + next + " connected")) << sim.output();
        // Silent while the units are swapped, then the next one answers
        // with the starting version.
        EXPECT_EQ(port.Transact(EKO_GET_MODEL_NUMBER, {}), NO_REPLY);
        std::this_thread::sleep_until(swapped + std::chrono::milliseconds(900));
        EXPECT_EQ(SerialNumber(port), next);
        EXPECT_EQ(Version(port), (Bytes{1, 2, 3}));
    }
    // After the last unit nothing answers any more.
    kill(sim.pid(), SIGUSR1);
    ASSERT_TRUE(WaitForOutput(sim, "last unit disconnected")) << sim.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(port.Transact(EKO_GET_MODEL_NUMBER, {}), NO_REPLY);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimUpload, AfterAnAcceptedUploadRestartsAndReportsTheImagesVersion)
{
    // A 512-byte image whose tag says 3.4.5.
    Bytes image = RandomImage(512, 11);
    const char tag[] = "*FiLeTaG*\0" "517\0\0\0\0\0" "Xmega\0\0\0\0\0";
    std::copy(tag, tag + 28, image.begin() + 100);
    image[128] = 3;
    image[129] = 4;
    image[130] = 5;
    const uint16_t crc = ImageCrc(image);

    struct
    {
        std::vector<std::string> extra;
        Bytes after;
    } const cases[] = {
        {{}, {3, 4, 5}},
        {{"--keep-version"}, {1, 2, 3}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.extra.empty() ? "new version" : c.extra[0]);
        std::vector<std::string> args = {"--version", "1.2.3", "--restart-ms", "800"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SimProcess sim(args);
        Port port(sim.devicePath());
        EXPECT_EQ(port.Transact(EKO_SET_PROG_START, StartData(crc, 4)), EKO_ACK);
        for (uint32_t offset = 0; offset < 512; offset += 128)
            EXPECT_EQ(port.Transact(EKO_SET_PROG_FLASH, BlockData(offset, image)), EKO_ACK);
        EXPECT_EQ(port.Transact(EKO_SET_PROG_END, {}), EKO_ACK);
        const auto ended = Clock::now();
        EXPECT_EQ(port.Transact(EKO_GET_FIRMWARE_VERSION, {}), NO_REPLY) << "answered while restarting";
        std::this_thread::sleep_until(ended + std::chrono::milliseconds(900));
        EXPECT_EQ(Version(port), c.after);
        EXPECT_EQ(sim.stop(), 0);
    }
}

struct Step
{
    uint16_t opcode;
    Bytes data;
    uint16_t reply;   // expected reply opcode, or NO_REPLY
};

struct RefusalCase
{
    const char* name;
    std::vector<Step> steps;
    const char* note;   // what the simulator prints about it
};

TEST(SimUpload, RefusesWhatARealDeviceWouldRefuse)
{
    const Bytes image = RandomImage(512, 11);
    const uint16_t crc = ImageCrc(image);
    auto block = [&](uint32_t offset, uint16_t reply = EKO_ACK) {
        return Step{EKO_SET_PROG_FLASH, BlockData(offset, image), reply};
    };
    const Step start{EKO_SET_PROG_START, StartData(crc, 4), EKO_ACK};
    const Step endRefused{EKO_SET_PROG_END, {}, NAK};
    char wrongCrc[80];
    std::snprintf(wrongCrc, sizeof wrongCrc, "crc 0x%04x announced, image has 0x%04x",
                  static_cast<uint16_t>(crc ^ 0x0101), crc);

    const RefusalCase cases[] = {
        {"missing block", {start, block(0), block(128), block(384), endRefused},
         "upload refused: block 2 (offset 256) of 4 missing"},
        {"wrong crc",
         {{EKO_SET_PROG_START, StartData(crc ^ 0x0101, 4), EKO_ACK}, block(0), block(128), block(256), block(384),
          endRefused},
         wrongCrc},
        {"a new start forgets earlier blocks",
         {start, block(0), block(128), block(256), block(384), start, block(0), block(128), block(256), endRefused},
         "block 3 (offset 384) of 4 missing"},
        {"no blocks announced", {{EKO_SET_PROG_START, StartData(crc, 0), NAK}, endRefused}, "block count 0 is not"},
        {"more blocks than the image limit", {{EKO_SET_PROG_START, StartData(crc, 1025), NAK}}, "block count 1025"},
        {"offset not a multiple of 128", {start, block(64, NAK)}, "offset 64 is not a block"},
        {"offset past the announced blocks", {start, block(512, NAK)}, "offset 512 is not a block of the 4"},
        {"offset past the image limit",
         {{EKO_SET_PROG_START, StartData(crc, 1024), EKO_ACK}, block(131072 - 128), block(131072, NAK),
          block(0xFFFFFF80u, NAK)},
         "offset 131072 is not a block"},
        {"block without a start", {block(0, NAK)}, "without an upload start"},
        {"end without a start", {endRefused}, "upload end without an upload start"},
        {"end twice", {start, block(0), block(128), block(256), block(384), {EKO_SET_PROG_END, {}, EKO_ACK}, endRefused},
         "upload end without an upload start"},
        {"malformed and unknown requests are ignored",
         {{EKO_SET_PROG_START, {1, 2, 3}, NO_REPLY},
          {EKO_SET_PROG_FLASH, Bytes(100, 0), NO_REPLY},
          {0x0055, {}, NO_REPLY},
          {EKO_GET_MODEL_NUMBER, {}, EKO_MODEL_NUMBER}},
         ""},
    };
    const std::string dir = testsupport::MakeTempDir("u517sim");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string imageFile = dir + "/image.bin";
        std::remove(imageFile.c_str());
        const bool accepted = std::string(c.name) == "end twice";
        SimProcess sim({"--image-out", imageFile});
        Port port(sim.devicePath());
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(port.Transact(c.steps[i].opcode, c.steps[i].data), c.steps[i].reply) << "step " << i;
        EXPECT_NE(sim.output().find(c.note), std::string::npos) << sim.output();
        EXPECT_EQ(FileExists(imageFile), accepted) << "image written for a refused upload";
    }
    testsupport::RemoveTree(dir);
}

// ---------------------------------------------------------------------------

enum class Expect
{
    Normal,     // the model reply, nothing else
    Nothing,    // no byte at all
    Nak,        // the model reply's data under opcode 0x0401
    Noise7,     // 7 bytes belonging to no message, then the reply
    Noise300,   // 300 of them: long enough to hold a 0x1E if noise could
    Foreign5,   // the reply addressed to 5, then the reply
    Foreign9,
    BadSum,     // a copy with a wrong checksum, then the reply
    Late,       // the reply, after 2 s
    Twice,      // the reply, then the same reply again
};

struct FaultCase
{
    std::vector<std::string> args;
    Bytes prelude;   // sent before the requests; it must not count as one
    Expect expect[5];
};

void CheckOne(Port& port, Expect expect)
{
    const Bytes normal = Port::Message(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, EKO_MODEL_NUMBER, {0x05, 0x02});
    port.Send(EKO_GET_MODEL_NUMBER);
    Received got = port.Receive(expect == Expect::Nothing ? QUIET_MS : expect == Expect::Late ? 4000 : 1000);
    if (expect == Expect::Nothing)
    {
        EXPECT_TRUE(got.messages.empty() && got.strayBytes == 0 && !got.replied);
        return;
    }
    ASSERT_TRUE(got.replied);
    const Bytes& reply = *got.Reply();
    EXPECT_EQ(Hex(reply), Hex(expect == Expect::Nak
                                  ? Port::Message(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, NAK, {0x05, 0x02})
                                  : normal));
    EXPECT_EQ(got.strayBytes, expect == Expect::Noise7 ? 7u : expect == Expect::Noise300 ? 300u : 0u);
    // A repeated reply follows the first one in the same burst, whole.
    EXPECT_EQ(got.trailingBytes, expect == Expect::Twice ? normal.size() : 0u);
    if (got.strayBytes > 0)
    {
        // Noise must never hold a start byte, or it could swallow the
        // reply's own start.
        Bytes noise(got.raw.begin(), got.raw.begin() + static_cast<long>(got.strayBytes));
        EXPECT_EQ(std::count(noise.begin(), noise.end(), EKOMP_START_BYTE), 0) << Hex(noise);
    }
    size_t before = got.messages.size() - 1;
    if (expect == Expect::Foreign5 || expect == Expect::Foreign9)
    {
        ASSERT_EQ(before, 1u);
        Bytes foreign = normal;
        foreign[2] = expect == Expect::Foreign5 ? 5 : 9;
        SetEkompChecksum(foreign.data(), static_cast<uint16_t>(foreign.size()));
        EXPECT_EQ(got.messages[0].result, EKOMP_RX_COMPLETE);
        EXPECT_EQ(Hex(got.messages[0].bytes), Hex(foreign));
    }
    else if (expect == Expect::BadSum)
    {
        ASSERT_EQ(before, 1u);
        EXPECT_EQ(got.messages[0].result, EKOMP_RX_BAD_CHECKSUM);
        Bytes head(got.messages[0].bytes.begin(), got.messages[0].bytes.end() - 1);
        EXPECT_EQ(Hex(head), Hex(Bytes(normal.begin(), normal.end() - 1)));
    }
    else
        EXPECT_EQ(before, 0u);
    // Other replies are not held back: they come in well under half the
    // delay, however busy the machine.
    if (expect == Expect::Late)
        EXPECT_GE(got.elapsed.count(), 1990);
    else
        EXPECT_LT(got.elapsed.count(), 1000);
}

TEST(SimFaults, EachFaultHitsOnlyTheChosenRequests)
{
    using E = Expect;
    const Bytes garbage = [] {
        Bytes g{0x00, 0xFF, 0x1E, 0x42};
        Bytes other = Port::Message(5, EKOMP_ADDRESS_HOST, EKO_GET_MODEL_NUMBER, {});
        Bytes broken = Port::Message(EKOMP_ADDRESS_DEVICE, EKOMP_ADDRESS_HOST, EKO_GET_MODEL_NUMBER, {});
        broken.back() ^= 1;
        g.insert(g.end(), other.begin(), other.end());
        g.insert(g.end(), broken.begin(), broken.end());
        return g;
    }();
    const FaultCase cases[] = {
        {{"--fault", "silent@3"}, {}, {E::Normal, E::Normal, E::Nothing, E::Normal, E::Normal}},
        {{"--fault", "opcode:0x0401@3"}, {}, {E::Normal, E::Normal, E::Nak, E::Normal, E::Normal}},
        {{"--reply-opcode", "2=0x401"}, {}, {E::Normal, E::Nak, E::Normal, E::Normal, E::Normal}},
        {{"--fault", "noise:7@3"}, {}, {E::Normal, E::Normal, E::Noise7, E::Normal, E::Normal}},
        {{"--fault", "noise:300@1"}, {}, {E::Noise300, E::Normal, E::Normal, E::Normal, E::Normal}},
        {{"--fault", "foreign@3"}, {}, {E::Normal, E::Normal, E::Foreign5, E::Normal, E::Normal}},
        {{"--fault=foreign:9@1"}, {}, {E::Foreign9, E::Normal, E::Normal, E::Normal, E::Normal}},
        {{"--fault", "badsum@3"}, {}, {E::Normal, E::Normal, E::BadSum, E::Normal, E::Normal}},
        {{"--fault", "delay:2000@3"}, {}, {E::Normal, E::Normal, E::Late, E::Normal, E::Normal}},
        {{"--fault", "duplicate@2"}, {}, {E::Normal, E::Twice, E::Normal, E::Normal, E::Normal}},
        {{"--fault", "silent@2-3"}, {}, {E::Normal, E::Nothing, E::Nothing, E::Normal, E::Normal}},
        {{"--fault", "silent@4+"}, {}, {E::Normal, E::Normal, E::Normal, E::Nothing, E::Nothing}},
        {{"--silent-after", "2"}, {}, {E::Normal, E::Normal, E::Nothing, E::Nothing, E::Nothing}},
        {{"--fault", "opcode:0x0401@all"}, {}, {E::Nak, E::Nak, E::Nak, E::Nak, E::Nak}},
        {{"--fault", "noise:7@2", "--fault", "silent@4"}, {}, {E::Normal, E::Noise7, E::Normal, E::Nothing, E::Normal}},
        // Garbage and a message for another address are not requests.
        {{"--fault", "silent@2"}, garbage, {E::Normal, E::Nothing, E::Normal, E::Normal, E::Normal}},
    };
    for (const auto& c : cases)
    {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name + (c.prelude.empty() ? "" : "(after garbage)"));
        SimProcess sim(c.args);
        Port port(sim.devicePath());
        if (!c.prelude.empty())
        {
            port.SendRaw(c.prelude);
            EXPECT_FALSE(port.Receive(QUIET_MS).replied);
        }
        for (int i = 0; i < 5; ++i)
        {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            CheckOne(port, c.expect[i]);
        }
    }
}

// A copy sent later comes that long after its reply, whole, while the
// device answers the next request in the meantime: the copy of a reply that
// a host may take for the answer to a later request.
TEST(SimFaults, ALaterCopyComesAfterTheReplyWhileTheDeviceGoesOnAnswering)
{
    for (const char* pszBaud : {"0", "115200"})
    {
        SCOPED_TRACE(std::string("baud ") + pszBaud);
        std::vector<std::string> args = {"--fault", "duplicate:150@1"};
        if (std::string(pszBaud) != "0")
            args.insert(args.end(), {"--baud", pszBaud});
        SimProcess sim(args);
        Port port(sim.devicePath());
        port.Send(EKO_GET_MODEL_NUMBER);
        const Received model = port.Receive(1000);
        const auto modelTaken = Clock::now();
        ASSERT_TRUE(model.replied);
        EXPECT_EQ(model.trailingBytes, 0u) << "the copy came with the reply";

        // The next request is answered before the copy comes.
        port.Send(EKO_GET_FIRMWARE_VERSION);
        const Received version = port.Receive(1000);
        ASSERT_TRUE(version.replied);
        EXPECT_EQ(EkompOpcode(version.Reply()->data()), EKO_FIRMWARE_VERSION);
        EXPECT_EQ(version.messages.size(), 1u) << "the copy came first";
        EXPECT_EQ(version.strayBytes, 0u);

        const Received copy = port.Receive(2000);
        ASSERT_TRUE(copy.replied);
        EXPECT_GE(Clock::now() - modelTaken, std::chrono::milliseconds(145));
        EXPECT_EQ(Hex(*copy.Reply()), Hex(*model.Reply()));
        EXPECT_EQ(copy.messages.size(), 1u);
        EXPECT_FALSE(port.Receive(QUIET_MS).replied) << "one copy only";
    }
}

TEST(SimFaults, CloseHangsUpTheLineAtTheChosenRequestAndExits)
{
    for (const char* option : {"--fault=close@3", "--close-after=2"})
    {
        SCOPED_TRACE(option);
        TempConfigHome home;
        SimProcess sim({"--com", "4", option});
        EXPECT_NE(home.readFile("517Utility/ports.conf").find("COM4=" + sim.devicePath()), std::string::npos);
        Port port(sim.devicePath());
        EXPECT_EQ(port.Transact(EKO_GET_MODEL_NUMBER, {}), EKO_MODEL_NUMBER);
        EXPECT_EQ(port.Transact(EKO_GET_FIRMWARE_VERSION, {}), EKO_FIRMWARE_VERSION);
        port.Send(EKO_GET_SERIAL_NUMBER);
        Received got = port.Receive(1000);
        EXPECT_TRUE(got.hangup);
        EXPECT_FALSE(got.replied);
        std::string how;
        EXPECT_TRUE(EndsCleanlyWithin(sim.pid(), 2000, how)) << how;
        EXPECT_NE(sim.output().find("line closed at request 3"), std::string::npos) << sim.output();
        EXPECT_EQ(home.readFile("517Utility/ports.conf"), "AutoDetect=0\n") << "pin not removed";
    }
}

// ---------------------------------------------------------------------------

TEST(SimLine, PacesRequestsAndRepliesAtTheBaudRate)
{
    // At 2400 bits/s a byte takes 4.17 ms: the 9-byte request needs 37.5 ms
    // on the wire and the 11-byte reply 45.8 ms after it.
    SimProcess sim({"--baud", "2400"});
    Port port(sim.devicePath());
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        const auto sent = Clock::now();
        port.Send(EKO_GET_MODEL_NUMBER);
        pollfd p{port.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        Received got = port.Receive(2000);
        ASSERT_TRUE(got.replied);
        const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        EXPECT_GE(first, 41) << "a reply byte came before the request and that byte had crossed the line";
        EXPECT_GE(total, 83) << "faster than the line";
        // A reader woken late on a busy machine sees less of the spread
        // (the first bytes have piled up) but never more: half the reply's
        // line time still tells it from a reply sent in one burst.
        EXPECT_GE(total - first, 18) << "the reply was not spread over its line time";
        // A line eight times too slow (300 bits/s) would take 667 ms.
        EXPECT_LT(total, 83 + 500) << "far slower than the line";
    }
}

TEST(SimLine, ReplyDelayHoldsEveryReplyWholeUntilTheAdaptersTimerFires)
{
    // The first byte of each reply may come no earlier than the request's and
    // the reply's line time plus the hold: the adapter passes the reply on
    // whole. At 2400 bits/s the 9-byte request takes 37.5 ms, the 11-byte
    // reply 45.8 ms. Only the lower bounds are tight; the upper ones merely
    // say that the reply came at all.
    struct
    {
        std::vector<std::string> args;
        int earliestMs;
    } const cases[] = {
        {{"--reply-delay", "40"}, 40},
        {{"--reply-delay", "16", "--baud", "2400"}, 37 + 45 + 16},
        {{"--reply-delay", "30", "--delay", "50"}, 80},
    };
    for (const auto& c : cases)
    {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        SimProcess sim(c.args);
        Port port(sim.devicePath());
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(round);
            const auto sent = Clock::now();
            port.Send(EKO_GET_MODEL_NUMBER);
            pollfd p{port.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 3000), 1);
            const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
            Received got = port.Receive(3000);
            ASSERT_TRUE(got.replied);
            EXPECT_GE(first, c.earliestMs) << "a reply byte came before the adapter's timer had fired";
        }
    }
}

// ---------------------------------------------------------------------------

TEST(SimPorts, PinsTheComNumberAndRemovesThePinAtExit)
{
    struct
    {
        const char* name;
        const char* before;   // nullptr: no 517Utility directory yet
        const char* kept;     // the file without the simulator's pin
    } const cases[] = {
        {"replaces an earlier pin, keeps other lines",
         "AutoDetect=0\nCOM3=/dev/old\n# note\nCOM12=/dev/pts/99\ncom3 = /dev/older\n",
         "AutoDetect=0\n# note\nCOM12=/dev/pts/99\n"},
        {"adds the pin to a file without one", "AutoDetect=1\nCOM30=/x\n", "AutoDetect=1\nCOM30=/x\n"},
        {"creates the directory and file", nullptr, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempConfigHome home;
        if (c.before)
            home.writeFile("517Utility/ports.conf", c.before);
        else
            testsupport::RemoveTree(home.path() + "/517Utility");
        {
            SimProcess sim({"--com", "3"});
            const std::string pinned = home.readFile("517Utility/ports.conf");
            std::string expected = c.kept;
            if (c.before && std::string(c.before).find("COM3=") != std::string::npos)
                expected.insert(std::string("AutoDetect=0\n").size(), "COM3=" + sim.devicePath() + "\n");
            else
                expected += "COM3=" + sim.devicePath() + "\n";
            EXPECT_EQ(pinned, expected);
            EXPECT_EQ(sim.stop(), 0);
        }
        EXPECT_EQ(home.readFile("517Utility/ports.conf"), c.kept);
    }
}

TEST(SimPorts, LeavesAPinThatSomeoneElseRewrote)
{
    TempConfigHome home;
    SimProcess sim({"--com", "3"});
    home.writeFile("517Utility/ports.conf", "AutoDetect=0\nCOM3=/dev/pts/77\n");
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(home.readFile("517Utility/ports.conf"), "AutoDetect=0\nCOM3=/dev/pts/77\n");
}

// The simulator reads the ports file as the program does: a pin behind a
// byte-order mark is one to replace, and a line that makes the file unusable
// for the program is kept but named, since the program then probes no port.
TEST(SimPorts, ReadsThePortsFileAsTheProgramDoes)
{
    struct
    {
        const char* name;
        const char* before;
        const char* kept;       // the file without the simulator's pin
        bool pinnedAtEnd;       // else in the first line's place
        const char* warning;    // nullptr: none
    } const cases[] = {
        {"pin after a byte-order mark", "\xEF\xBB\xBF" "COM3=/dev/old\nAutoDetect=0\n", "AutoDetect=0\n", false,
         nullptr},
        {"a mistyped pin", "AutoDetect=0\nCOM03=/dev/typo\n", "AutoDetect=0\nCOM03=/dev/typo\n", true,
         "cannot be used (line 2: no port name before ="},
        {"Latin-1 in a comment", "# Pr\xFC" "fstand\nAutoDetect=0\n", "# Pr\xFC" "fstand\nAutoDetect=0\n", true,
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempConfigHome home;
        home.writeFile("517Utility/ports.conf", c.before);
        // The simulator's standard error into a file: it inherits the
        // descriptor while this process has it there.
        const std::string errFile = home.path() + "/sim-stderr";
        const int savedErr = dup(STDERR_FILENO);
        const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errFd, 0);
        dup2(errFd, STDERR_FILENO);
        std::unique_ptr<SimProcess> sim(new SimProcess({"--com", "3"}));
        dup2(savedErr, STDERR_FILENO);
        close(savedErr);
        close(errFd);

        const std::string pin = "COM3=" + sim->devicePath() + "\n";
        EXPECT_EQ(home.readFile("517Utility/ports.conf"), c.pinnedAtEnd ? c.kept + pin : pin + c.kept);
        EXPECT_EQ(sim->stop(), 0);
        sim.reset();
        EXPECT_EQ(home.readFile("517Utility/ports.conf"), c.kept);
        const std::string err = ReadWholeFile(errFile);
        if (c.warning)
        {
            EXPECT_NE(err.find("517sim: warning: COM3 is pinned, but " + home.portsFile() + " " + c.warning),
                      std::string::npos) << err;
        }
        else
            EXPECT_EQ(err, "");
    }
}

// The simulator keeps only the master side of its pseudo-terminal, so the
// program does not take it for a holder of the line and lists the port. A
// pin that a killed simulator leaves behind names a number the kernel hands
// out again, typically to a terminal window: that terminal is in use, and
// the program leaves it alone.
TEST(SimPorts, TheSimulatorHoldsNoLineAndItsLeftoverPinReachesNoTerminal)
{
    TempConfigHome home;
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--com", "3"});
    SerialInterface serial;
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);
    EXPECT_EQ(serial.GetSerialPortName(0), "COM3");

    const std::string strOld = sim->devicePath();
    kill(sim->pid(), SIGKILL);
    sim.reset();
    ASSERT_NE(home.readFile("517Utility/ports.conf").find("COM3=" + strOld), std::string::npos)
        << "a killed simulator cannot remove its pin";

    // A terminal opens next; where the kernel gave it another number, the
    // pin is pointed at it, as if it had got the old one.
    testsupport::PtyPair terminalPty;
    if (terminalPty.slavePath() != strOld)
        home.writeFile("517Utility/ports.conf", "AutoDetect=0\nCOM3=" + terminalPty.slavePath() + "\n");
    testsupport::PortHolderProcess::Options shell;
    shell.name = "bash";
    testsupport::PortHolderProcess terminal(terminalPty.slavePath(), shell);
    termios before{};
    ASSERT_EQ(tcgetattr(terminalPty.master(), &before), 0);

    EXPECT_EQ(serial.EnumerateSerialPorts(true), 0u);
    ASSERT_EQ(serial.GetProbeFailures().size(), 1u);
    EXPECT_EQ(serial.GetProbeFailures()[0].strHolder, "bash");
    termios after{};
    ASSERT_EQ(tcgetattr(terminalPty.master(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// ---------------------------------------------------------------------------

TEST(SimOptions, BadOptionsExitWithStatus2AndNameTheOption)
{
    struct
    {
        std::vector<std::string> args;
        const char* named;
    } const cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--com"}, "--com"},
        {{"--com", "0"}, "--com"},
        {{"--com", "255"}, "--com"},
        {{"--com", "007"}, "--com"},   // the window and 517cli read no COM007
        {{"--com", "0x7"}, "--com"},
        {{"--model", "65536"}, "--model"},
        {{"--model", "-1"}, "--model"},
        {{"--version", "1.2"}, "--version"},
        {{"--version", "1.2.256"}, "--version"},
        {{"--serial", "ELEVENCHARS"}, "--serial"},
        {{"--baud", "fast"}, "--baud"},
        {{"--image-out="}, "--image-out"},
        {{"--fault", "silent"}, "--fault"},
        {{"--fault", "loud@3"}, "--fault"},
        {{"--fault", "silent@0"}, "--fault"},
        {{"--fault", "silent@5-3"}, "--fault"},
        {{"--fault", "opcode@3"}, "--fault"},
        {{"--fault", "opcode:0x10000@3"}, "--fault"},
        {{"--fault", "noise:0@3"}, "--fault"},
        {{"--fault", "foreign:24@3"}, "--fault"},
        {{"--fault", "silent:1@3"}, "--fault"},
        {{"--fault", "duplicate:soon@3"}, "--fault"},
        {{"--reply-opcode", "3"}, "--reply-opcode"},
        {{"--silent-after", "x"}, "--silent-after"},
        {{"--log=1"}, "--log"},
        {{"--units", "A,SIM0000517X"}, "--units"},
        {{"--units", "SIM0000517X"}, "--units"},
        {{"--swap-ms", "soon"}, "--swap-ms"},
        {{"--restart-ms", "-1"}, "--restart-ms"},
        {{"--keep-version=1"}, "--keep-version"},
        {{"--reply-delay", "-1"}, "--reply-delay"},
        {{"--reply-delay", "soon"}, "--reply-delay"},
        {{"--tty", "ttyGS0"}, "--tty"},
    };
    TempConfigHome home;   // an option taken by mistake must not pin the user's ports
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult r = RunToEnd(c.args);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 2);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a device path was printed";
    }
    RunResult help = RunToEnd({"--help"});
    EXPECT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0);
    for (const char* word : {"--fault", "silent", "close", "opcode:", "noise:", "foreign", "badsum", "delay:",
                             "duplicate", "--com", "--baud", "--image-out", "--log", "--model", "--version",
                             "--serial", "--units", "SIGUSR1", "--swap-ms", "--restart-ms", "--keep-version",
                             "--reply-delay", "--tty"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST(SimLine, StopsCleanlyOnSigtermAndSigintEvenWhileDelayingAReply)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        TempConfigHome home;
        SimProcess sim({"--com", "9", "--fault", "delay:10000@1"});
        Port port(sim.devicePath());
        port.Send(EKO_GET_MODEL_NUMBER);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(sim.pid(), signal);
        std::string how;
        // Ends in the middle of the 10 s delay, not after it.
        EXPECT_TRUE(EndsCleanlyWithin(sim.pid(), 5000, how)) << how;
        EXPECT_EQ(home.readFile("517Utility/ports.conf"), "AutoDetect=0\n") << "pin not removed";
    }
}

} // namespace
