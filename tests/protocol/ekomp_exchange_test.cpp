// The request/reply exchange over a pseudo-terminal, the test playing the
// device on the master side: what goes on the wire, which reply is taken,
// the events the window would get, the debug traces, and the reply holder.
#include "protocol/ekomp_exchange.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include "SerialInterface/serial_interface.h"
#include "event_recorder.h"
#include "test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::PtyPair;
using testsupport::TempConfigHome;

namespace {

using Bytes = std::vector<uint8_t>;

const int kEventId = 5170;
const unsigned kComNumber = 6;

Bytes Message(uint8_t ucDst, uint8_t ucSrc, uint16_t usOpcode, const Bytes& data = {})
{
    uint8_t out[EKOMP_MAX_MESSAGE_LENGTH];
    const uint16_t n = BuildEkompMessage(ucDst, ucSrc, usOpcode, data.data(),
                                         static_cast<uint16_t>(data.size()), out, false);
    EXPECT_NE(0, n);
    return Bytes(out, out + n);
}

Bytes FromDevice(uint16_t usOpcode, const Bytes& data = {})
{
    return Message(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, usOpcode, data);
}

Bytes ToDevice(uint16_t usOpcode, const Bytes& data = {})
{
    return Message(EKOMP_ADDRESS_DEVICE, EKOMP_ADDRESS_HOST, usOpcode, data);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Held(const uint8_t* p)
{
    return p ? Bytes(p, p + EkompMessageLength(p)) : Bytes();
}

// A heap block standing for the reply of an earlier transaction; the
// exchange must release it (the leak checker complains otherwise).
uint8_t* OldReply()
{
    const Bytes old = FromDevice(EKO_ACK);
    uint8_t* p = static_cast<uint8_t*>(std::malloc(old.size()));
    std::memcpy(p, old.data(), old.size());
    return p;
}

// Simple wildcard match: '*' stands for any run of characters.
bool Glob(const char* pattern, const char* text)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*')
        return Glob(pattern + 1, text) || (*text != '\0' && Glob(pattern, text + 1));
    return *pattern == *text && Glob(pattern + 1, text + 1);
}

// Collects the debug traces written on this thread while it lives.
class TraceCapture : public wxLog
{
public:
    TraceCapture() : m_pOld(wxLog::SetActiveTarget(this)), m_OldLevel(wxLog::GetLogLevel())
    {
        wxLog::SetLogLevel(wxLOG_Max);
    }
    ~TraceCapture() override
    {
        wxLog::SetActiveTarget(m_pOld);
        wxLog::SetLogLevel(m_OldLevel);
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.clear();
    }
    // True when every pattern matches a trace, in this order (other traces
    // may come between).
    ::testing::AssertionResult HasInOrder(const std::vector<std::string>& patterns) const
    {
        const std::vector<std::string> lines = Lines();
        size_t next = 0;
        for (const std::string& line : lines)
            if (next < patterns.size() && Glob(patterns[next].c_str(), line.c_str()))
                ++next;
        if (next == patterns.size())
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "no trace matching \"" << patterns[next]
                                                     << "\" in order; traces were:";
        for (const std::string& line : lines)
            failure << "\n  " << line;
        return failure;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only debug-level traces of the program's source are collected; a
        // trace at another level or under another name would not match.
        if (level == wxLOG_Debug && std::strcmp(info.filename, "wx517UtilityMain") == 0)
            m_Lines.push_back(msg.utf8_string());
    }

private:
    wxLog* m_pOld;
    wxLogLevel m_OldLevel;
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

// An open port on a pseudo-terminal pinned to COM6 of a private ports file.
class ExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Config.pin({{kComNumber, m_Pty.slavePath()}});
        ASSERT_EQ(1u, m_Serial.EnumerateSerialPorts(true));
        ASSERT_TRUE(m_Serial.OpenSelectedSerialPort());
    }
    void TearDown() override
    {
        m_Serial.Close(true);
    }

    // The device side: wait for a request of the given length, then answer.
    std::future<Bytes> Device(size_t requestLength, const Bytes& reply)
    {
        return std::async(std::launch::async, [this, requestLength, reply] {
            Bytes request = m_Pty.read(requestLength, 2000);
            if (!reply.empty())
                m_Pty.write(reply);
            return request;
        });
    }

    // Nothing more arrives on the device side.
    void ExpectLineQuiet()
    {
        EXPECT_EQ(Bytes(), m_Pty.read(1, 150)) << "unexpected bytes on the line";
    }

    TraceCapture m_Traces;
    TempConfigHome m_Config;
    PtyPair m_Pty;
    SerialInterface m_Serial;
    EventRecorder m_Sink;
    EkompExchange m_Exchange{m_Serial, &m_Sink, kEventId};
};

struct TransactionCase
{
    const char* name;
    uint16_t usTxOpCode;
    Bytes request;
    uint16_t usRxOpCode;
    Bytes line;        // what the device sends after the request
    int iExpected;
    Bytes held;        // the reply left in the holder
    const char* failure;   // text of the failure event, null when none
    std::vector<std::string> traces;
};

TEST_F(ExchangeTest, TransactionsTable)
{
    const Bytes model = FromDevice(EKO_MODEL_NUMBER, {0x05, 0x02});
    // Bytes that a text conversion would mangle: NUL, 0x80..0xFF, a start byte.
    const Bytes serial = FromDevice(EKO_SERIAL_NUMBER, {'A', 0x00, 0x80, 0xE9, 0xFF, 0x1E, 0x0A, 0x0D, 0});
    const Bytes ack = FromDevice(EKO_ACK);
    Bytes badChecksum = FromDevice(EKO_MODEL_NUMBER, {0x06, 0x02});
    badChecksum.back() ^= 0x01;

    const TransactionCase cases[] = {
        {"expected reply", EKO_GET_MODEL_NUMBER, {}, EKO_MODEL_NUMBER, model, 2, model, nullptr,
         {"SendAndGeEkompMessage(TxOpCode [0x0000] 0x0000, 0, RxOpCode [0x0100]",
          "SendEkompMessage([0x0000], 0x0000, 0)", "SendEkompMessage() - returning 9",
          "GetNextEkompMessage(0x*, 0x*, 3)", "GetNextEkompMessage() - returning 0x*",
          "SendAndGetEkompMessage() - returning [2]"}},
        {"every byte value survives the line", EKO_GET_SERIAL_NUMBER, {}, EKO_SERIAL_NUMBER, serial, 2,
         serial, nullptr, {}},
        {"request with data", EKO_SET_PROG_START, {0x00, 0xFF, 0x1E, 0x80}, EKO_ACK, ack, 2, ack, nullptr,
         {"SendEkompMessage([0x0306], 0x*, 4)", "SendEkompMessage() - returning 13"}},
        {"any reply accepted", EKO_SET_PROG_END, {}, 0, model, 1, model, nullptr,
         {"SendAndGetEkompMessage() - returning [1]"}},
        {"unexpected opcode", EKO_SET_PROG_END, {}, EKO_ACK, FromDevice(0x0401, {9}), 1,
         FromDevice(0x0401, {9}), "Unexpected Response (Code: 3:0401)",
         {"Got unexpected response [0x0401]", "SendAndGetEkompMessage() - returning [1]"}},
        {"message for another address first", EKO_GET_MODEL_NUMBER, {}, EKO_MODEL_NUMBER,
         Concat({Message(5, 23, EKO_MODEL_NUMBER, {0x99, 0x99}), model}), 2, model, nullptr,
         {"Got a message not intended for us -- DST [5] Opcode [0x0100]",
          "SendAndGetEkompMessage() - returning [2]"}},
        {"message from another source first", EKO_GET_MODEL_NUMBER, {}, EKO_MODEL_NUMBER,
         Concat({Message(7, 22, EKO_ACK), model}), 2, model, nullptr,
         {"Got a message not intended for us -- DST [7] Opcode [0x0400]"}},
        {"bad checksum then good", EKO_GET_MODEL_NUMBER, {}, EKO_MODEL_NUMBER,
         Concat({badChecksum, model}), 2, model, nullptr, {}},
        {"noise, a cut message and an invalid opcode first", EKO_GET_MODEL_NUMBER, {}, EKO_MODEL_NUMBER,
         Concat({{0x00, 0xFF, 0x1E, 0x42}, Bytes(model.begin(), model.begin() + 7),
                 FromDevice(0x0062), model}),
         2, model, nullptr, {}},
    };
    for (const TransactionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Sink.Clear();
        m_Traces.Clear();
        const Bytes request = ToDevice(c.usTxOpCode, c.request);
        auto device = Device(request.size(), c.line);
        uint8_t* pHolder = OldReply();
        const int iResult = m_Exchange.SendAndGetEkompMessage(
            c.usTxOpCode, c.request.empty() ? nullptr : c.request.data(),
            static_cast<uint16_t>(c.request.size()), &pHolder, "Step", c.usRxOpCode, 42, 77);
        EXPECT_EQ(request, device.get()) << "bytes on the wire";
        EXPECT_EQ(c.iExpected, iResult);
        EXPECT_EQ(c.held, Held(pHolder));
        std::vector<RecordedEvent> expected = {{kEventId, "Step", 42, 77}};
        if (c.failure)
            expected.push_back({kEventId, c.failure, 42, -1});
        const std::vector<RecordedEvent> events = m_Sink.Events();
        EXPECT_EQ(expected, events);
        for (const RecordedEvent& e : events)
            EXPECT_EQ(kEventId, e.id);
        EXPECT_TRUE(m_Traces.HasInOrder(c.traces));
        std::free(pHolder);
        ExpectLineQuiet();
    }
}

// The one multi-second wait of the suite: a silent device.
TEST_F(ExchangeTest, SilentDeviceGivesNoResponseAfterTwoToThreeSeconds)
{
    auto device = Device(9, {});
    uint8_t* pHolder = OldReply();
    const auto start = std::chrono::steady_clock::now();
    const int iResult = m_Exchange.SendAndGetEkompMessage(EKO_GET_FIRMWARE_VERSION, nullptr, 0, &pHolder,
                                                          "Retrieving Firmware Version...",
                                                          EKO_FIRMWARE_VERSION, -1, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, iResult);
    EXPECT_EQ(nullptr, pHolder);
    EXPECT_GE(seconds, 2.0);
    // A busy machine may add a good part of a second; a second wait would
    // add three.
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(ToDevice(EKO_GET_FIRMWARE_VERSION), device.get());
    const std::vector<RecordedEvent> expected = {{kEventId, "Retrieving Firmware Version...", -1, 0},
                                                 {kEventId, "No Response (Code: 4:001e)", -1, -1}};
    EXPECT_EQ(expected, m_Sink.Events());
    EXPECT_TRUE(m_Traces.HasInOrder({"GetNextEkompMessage() - returning 0x0000", "No response",
                                     "SendAndGetEkompMessage() - returning [0]"}));
}

// The port dies while a reply is awaited (the adapter is pulled; here the
// far end of the pseudo-terminal closes): the wait ends at once instead of
// running out its time-out, and the failure says the port stopped working
// under the usual first line. Then the next request fails at once too.
TEST_F(ExchangeTest, PortThatStopsWorkingEndsTheWaitAndSaysSo)
{
    m_Exchange.SetReplyTimeoutSeconds(20);
    auto unplug = std::async(std::launch::async, [this] {
        Bytes request = m_Pty.read(9, 2000);
        m_Pty.closeMaster();
        return request;
    });
    uint8_t* pHolder = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, m_Exchange.SendAndGetEkompMessage(EKO_GET_FIRMWARE_VERSION, nullptr, 0, &pHolder,
                                                   "Retrieving Firmware Version...", EKO_FIRMWARE_VERSION, -1, 0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_EQ(ToDevice(EKO_GET_FIRMWARE_VERSION), unplug.get());
    const std::string strPortLine = "The serial port stopped working; the cable or USB adapter was likely unplugged.";
    std::vector<RecordedEvent> expected = {{kEventId, "Retrieving Firmware Version...", -1, 0},
                                           {kEventId, "No Response (Code: 4:001e)\n" + strPortLine, -1, -1}};
    EXPECT_EQ(expected, m_Sink.Events());

    m_Sink.Clear();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_LT(m_Exchange.SendAndGetEkompMessage(EKO_GET_SERIAL_NUMBER, nullptr, 0, &pHolder,
                                                "Retrieving Serial Number...", EKO_SERIAL_NUMBER, -1, 0), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 10.0);
    const std::vector<RecordedEvent> events = m_Sink.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].text.find("\n" + strPortLine), std::string::npos) << events[1].text;
    std::free(pHolder);
}

// A time-out below one second reads nothing; each wait starts with a fresh
// parser, so the start of a message left from one wait is never joined to
// the bytes of the next.
TEST_F(ExchangeTest, WaitsReadNothingBelowOneSecondAndStartFresh)
{
    const Bytes waiting = FromDevice(EKO_ACK);
    m_Pty.write(waiting);
    for (long lTimeout : {0L, -5L})
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, m_Exchange.GetNextEkompMessage(&m_Sink, nullptr, lTimeout));
        // At once, not after the shortest wait there is (one second): half
        // of that leaves a busy machine room and still tells the two apart.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    uint8_t* pReply = m_Exchange.GetNextEkompMessage(&m_Sink, nullptr, 3);
    EXPECT_EQ(waiting, Held(pReply)) << "the waiting message was not touched";
    std::free(pReply);

    // Six bytes of a message are read by a wait that then ends without a
    // message within its one second (plus one read). The bound catches a
    // wait that goes on for the rest of the message, not a slow machine.
    const Bytes first = FromDevice(EKO_FIRMWARE_VERSION, {1, 2, 3});
    const Bytes second = FromDevice(EKO_FIRMWARE_VERSION, {4, 5, 6});
    m_Pty.write(Bytes(first.begin(), first.begin() + 6));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, m_Exchange.GetNextEkompMessage(&m_Sink, nullptr, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

    m_Pty.write(Concat({Bytes(first.begin() + 6, first.end()), second}));
    pReply = m_Exchange.GetNextEkompMessage(&m_Sink, nullptr, 3);
    EXPECT_EQ(second, Held(pReply));
    std::free(pReply);
    EXPECT_TRUE(m_Sink.Events().empty()) << "GetNextEkompMessage posts nothing";
}

// With no request outstanding, a message from the device to us is a reply
// nobody asked for, already waiting or arriving within the guard; what forms
// no such message does not count. The failure carries the set detail.
TEST_F(ExchangeTest, QuietLineGuardFailsOnAReplyNobodyAskedFor)
{
    const Bytes ack = FromDevice(EKO_ACK);
    const struct
    {
        const char* name;
        Bytes waiting;   // on the line before the guard starts
        Bytes later;     // written 100 ms into a 400-ms guard
        const char* failure;
    } cases[] = {
        {"quiet", {}, {}, nullptr},
        {"noise, a cut message, one for another address", {0x00, 0xFF, 0x1E},
         Concat({Bytes(ack.begin(), ack.begin() + 5), Message(5, 23, EKO_ACK)}),
         nullptr},
        {"a copy already waiting", ack, {}, "Device Replies Out of Step (Code: 7:0400)"},
        {"a late refusal", {}, FromDevice(0x0401), "Device Replies Out of Step (Code: 7:0401)"},
    };
    m_Exchange.SetFailureDetail("What now.");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Sink.Clear();
        m_Pty.write(c.waiting);
        auto device = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_Pty.write(c.later);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.failure == nullptr, m_Exchange.ExpectQuietLine(400, 99));
        const auto waited = std::chrono::steady_clock::now() - start;
        device.get();
        if (c.failure)
            EXPECT_EQ(m_Sink.Events(),
                      (std::vector<RecordedEvent>{{kEventId, std::string(c.failure) + "\nWhat now.", 99, -1}}));
        else
        {
            EXPECT_TRUE(m_Sink.Events().empty());
            EXPECT_GE(waited, std::chrono::milliseconds(400)) << "a quiet line is waited for in full";
        }
        ExpectLineQuiet();
    }
}

// While unasked replies fail the transaction (an upload), nothing that began
// to arrive before the request is taken for its answer: a message complete
// before it (then the request is not sent at all) and one whose first bytes
// were there (it completes during the wait). Noise and a message for
// another address before the request stay harmless, and the reply after
// them is taken. Without the setting (a Read) a waiting message is dropped.
TEST_F(ExchangeTest, NothingThatBeganBeforeTheRequestAnswersIt)
{
    const Bytes ack = FromDevice(EKO_ACK);
    const Bytes refusal = FromDevice(0x0401);
    const struct
    {
        const char* name;
        bool bUnaskedFail;
        Bytes waiting;   // on the line before the transaction
        Bytes line;      // what the device sends after the request
        bool bSent;      // the request went out
        int iResult;
        Bytes held;
    } cases[] = {
        {"a refusal complete before the request", true, refusal, ack, false, EKOMP_EXCHANGE_OUT_OF_STEP, refusal},
        {"an acknowledgement begun before the request", true, Bytes(ack.begin(), ack.begin() + 5),
         Concat({Bytes(ack.begin() + 5, ack.end()), ack}), true, EKOMP_EXCHANGE_OUT_OF_STEP, ack},
        {"noise and a cut start before the request", true, {0x00, 0xFF, 0x1E, 0x1E, 0x07}, ack, true,
         EKOMP_EXCHANGE_EXPECTED_REPLY, ack},
        {"a message for another address before the request", true, Message(5, 23, EKO_ACK), ack, true,
         EKOMP_EXCHANGE_EXPECTED_REPLY, ack},
        {"a Read drops what came before", false, refusal, ack, true, EKOMP_EXCHANGE_EXPECTED_REPLY, ack},
    };
    m_Exchange.SetFailureDetail("What now.");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Sink.Clear();
        m_Exchange.SetUnaskedRepliesFail(c.bUnaskedFail);
        m_Pty.write(c.waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));   // arrived, not yet read
        const Bytes request = ToDevice(EKO_SET_PROG_END);
        std::future<Bytes> device;
        if (c.bSent)
            device = Device(request.size(), c.line);
        uint8_t* pHolder = nullptr;
        EXPECT_EQ(c.iResult,
                  m_Exchange.SendAndGetEkompMessage(EKO_SET_PROG_END, nullptr, 0, &pHolder, "End", EKO_ACK, 99, 0));
        if (c.bSent)
            EXPECT_EQ(device.get(), request) << "bytes on the wire";
        else
            ExpectLineQuiet();
        EXPECT_EQ(c.held, Held(pHolder));
        std::vector<RecordedEvent> expected = {{kEventId, "End", 99, 0}};
        if (c.iResult == EKOMP_EXCHANGE_OUT_OF_STEP)
            expected.push_back({kEventId,
                                "Device Replies Out of Step (Code: 7:" + std::string(c.held == ack ? "0400" : "0401") +
                                    ")\nWhat now.",
                                99, -1});
        EXPECT_EQ(expected, m_Sink.Events());
        std::free(pHolder);
        // What the device sent last is read, or dropped before the next case.
        m_Serial.DiscardInput();
        ExpectLineQuiet();
    }
}

// The time a reply took is measured from the request's write, and the
// longest wait for one counts the whole seconds of the time-out and the
// last read.
TEST_F(ExchangeTest, ReplyTimeIsMeasuredFromTheRequest)
{
    EXPECT_EQ(3125, m_Exchange.LongestReplyWaitMs());
    auto device = std::async(std::launch::async, [this] {
        Bytes request = m_Pty.read(9, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        m_Pty.write(FromDevice(EKO_ACK));
        return request;
    });
    uint8_t* pHolder = nullptr;
    EXPECT_EQ(EKOMP_EXCHANGE_EXPECTED_REPLY,
              m_Exchange.SendAndGetEkompMessage(EKO_SET_PROG_END, nullptr, 0, &pHolder, "End", EKO_ACK, 99, 0));
    device.get();
    EXPECT_GE(m_Exchange.GetLastReplyTime(), std::chrono::milliseconds(120));
    std::free(pHolder);
}

// A port that stops working during a guard (the adapter pulled; here the far
// end of the pseudo-terminal closes) ends it at once and says so, like every
// other wait, instead of waiting the guard out as if the line were quiet.
TEST_F(ExchangeTest, APortLostDuringAGuardEndsItAtOnce)
{
    m_Exchange.SetFailureDetail("What now.");
    auto unplug = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_Pty.closeMaster();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_Exchange.ExpectQuietLine(10000, 99));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    unplug.get();
    EXPECT_NE(m_Serial.GetTransferFault(), SerialFault::None);
    const std::vector<RecordedEvent> expected = {
        {kEventId, "The serial port stopped working; the cable or USB adapter was likely unplugged.\nWhat now.", 99,
         -1}};
    EXPECT_EQ(expected, m_Sink.Events());
}

TEST_F(ExchangeTest, RequestSizeLimit)
{
    Bytes data(EKOMP_MAX_DATA_LENGTH + 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);

    EXPECT_EQ(-999, m_Exchange.SendEkompMessage(EKO_SET_PROG_FLASH, data.data(), 248));
    ExpectLineQuiet();

    EXPECT_EQ(256, m_Exchange.SendEkompMessage(EKO_SET_PROG_FLASH, data.data(), 247));
    const Bytes sent = m_Pty.read(300, 500);
    EXPECT_EQ(ToDevice(EKO_SET_PROG_FLASH, Bytes(data.begin(), data.begin() + 247)), sent);

    // Through a transaction the refusal is a send failure; nothing goes out.
    uint8_t* pHolder = OldReply();
    EXPECT_EQ(-1, m_Exchange.SendAndGetEkompMessage(EKO_SET_PROG_FLASH, data.data(), 248, &pHolder,
                                                    "Block", EKO_ACK, 10, 0));
    EXPECT_EQ(nullptr, pHolder);
    const std::vector<RecordedEvent> expected = {{kEventId, "Block", 10, 0},
                                                 {kEventId, "Unexpected Error (Code: 5:0304:-999)", 10, -1}};
    EXPECT_EQ(expected, m_Sink.Events());
    ExpectLineQuiet();
}

// Calls refused before anything is sent: only the failure event, and the
// holder is not touched.
TEST_F(ExchangeTest, RefusedCallsSendNothing)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t* pHolder = OldReply();
    uint8_t* const pOld = pHolder;

    EXPECT_EQ(-2, m_Exchange.SendAndGetEkompMessage(EKO_SET_PROG_START, nullptr, 4, &pHolder, "Start",
                                                    EKO_ACK, 5, 6));
    EXPECT_EQ(pOld, pHolder);
    int iResult = m_Exchange.SendAndGetEkompMessage(EKO_SET_PROG_START, data, 4, nullptr, "Start",
                                                    EKO_ACK, 5, 6);
    EXPECT_LT(iResult, 0);
    EXPECT_EQ(EKOMP_EXCHANGE_NO_HOLDER, iResult);

    const std::vector<RecordedEvent> expected = {{kEventId, "Unexpected Error (Code: 2)", 5, -1},
                                                 {kEventId, "Unexpected Error (Code: 1)", 5, -1}};
    EXPECT_EQ(expected, m_Sink.Events());
    EXPECT_TRUE(m_Traces.HasInOrder({"SendAndGetEkompMessage() - returning [-2]",
                                     "SendAndGetEkompMessage() - returning [-3]"}));
    // SendEkompMessage alone: no data behind the pointer, nothing written.
    EXPECT_EQ(-1013, m_Exchange.SendEkompMessage(EKO_SET_PROG_START, nullptr, 4));
    ExpectLineQuiet();
    std::free(pHolder);
}

// A port that writes nothing (a closed one) makes the send fail with the
// shortfall encoded, and the transaction report it.
TEST(ExchangeClosedPort, WriteThatTransfersNothing)
{
    SerialInterface closed;
    EventRecorder sink;
    EkompExchange exchange(closed, &sink, kEventId);
    TraceCapture traces;

    EXPECT_EQ(-1009, exchange.SendEkompMessage(EKO_GET_MODEL_NUMBER, nullptr, 0));
    const uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(-1012, exchange.SendEkompMessage(EKO_SET_PROG_START, data, 3));

    uint8_t* pHolder = OldReply();
    EXPECT_EQ(-1, exchange.SendAndGetEkompMessage(EKO_GET_MODEL_NUMBER, nullptr, 0, &pHolder,
                                                  "Checking", EKO_MODEL_NUMBER, -1, 0));
    EXPECT_EQ(nullptr, pHolder) << "the old reply is released before the send";
    const std::vector<RecordedEvent> expected = {{kEventId, "Checking", -1, 0},
                                                 {kEventId, "Unexpected Error (Code: 5:0000:-1009)", -1, -1}};
    EXPECT_EQ(expected, sink.Events());
    EXPECT_TRUE(traces.HasInOrder({"SendEkompMessage() - returning -1009",
                                   "Error from SendEkompMessage() - returned -1009",
                                   "SendAndGetEkompMessage() - returning [-1]"}));
}

} // namespace
