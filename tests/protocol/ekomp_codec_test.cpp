// The EKOMP codec against byte vectors: builders, validation, allocation, and
// the receive machine fed byte by byte, including broken and hostile streams.
#include "protocol/ekomp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Eight header bytes and a checksum: two start bytes 0x1E, destination 0x17 (23), source 7, then
// opcode and data length, each low byte first and here 0. The checksum is the XOR of all bytes
// before it: the start bytes cancel out and 0x17 ^ 0x07 = 0x10.
const Bytes kIdentityRequest = {0x1E, 0x1E, 0x17, 0x07, 0x00, 0x00, 0x00, 0x00, 0x10};
// Model number 517 (0x0205) from the device to the host.
const Bytes kModelReply = {0x1E, 0x1E, 0x07, 0x17, 0x00, 0x01, 0x02, 0x00, 0x05, 0x02, 0x14};

// A parser over a heap buffer of exactly the protocol's 256 bytes, so that the
// address sanitizer sees any write past its end.
struct HeapParser
{
    // Must stay declared before the parser: members are initialised in order of declaration, and
    // the parser takes its pointer from here.
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[EKOMP_MAX_MESSAGE_LENGTH]()};
    EkompParser parser{0, 0, 0, buffer.get()};

    // Gives one result per byte, so a test can compare the whole sequence and see at which byte a
    // result came. The parser's state carries over from call to call, so a message may be split
    // over several calls.
    std::vector<int> Feed(const Bytes& bytes, bool bValidate = true)
    {
        std::vector<int> results;
        for (uint8_t b : bytes)
            results.push_back(ParseEkompByte(b, &parser, bValidate));
        return results;
    }
    // Reads the raw buffer, whatever state the parser is in; n may be at most 256.
    Bytes Message(size_t n) const { return Bytes(buffer.get(), buffer.get() + n); }
};

std::vector<int> Pending(size_t n) { return std::vector<int>(n, EKOMP_RX_PENDING); }

std::vector<int> Then(std::vector<int> v, std::initializer_list<int> tail)
{
    v.insert(v.end(), tail);
    return v;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 247 data bytes plus 9 others make the full 256. Stepping by 7 modulo 256 gives every data byte a
// different value, so a shifted or swapped byte shows up, and the start byte 0x1E occurs among
// them: 77 * 7 + 3 = 542, which is 0x1E in the low byte.
Bytes MaxLengthMessage()
{
    Bytes data(EKOMP_MAX_DATA_LENGTH);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes out(EKOMP_MAX_MESSAGE_LENGTH);
    // EXPECT, because the fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(EKOMP_MAX_MESSAGE_LENGTH,
              BuildEkompMessage(7, 23, 0x0304, data.data(), EKOMP_MAX_DATA_LENGTH, out.data(), true));
    return out;
}

// ---------------------------------------------------------------- building

TEST(EkompBuild, IdentityRequestAndModelReplyBytes)
{
    uint8_t out[EKOMP_MAX_MESSAGE_LENGTH];
    // ASSERT, since after a refusal the comparison below would read uninitialised bytes.
    ASSERT_EQ(9, BuildEkompMessage(EKOMP_ADDRESS_DEVICE, EKOMP_ADDRESS_HOST, EKO_GET_MODEL_NUMBER,
                                   nullptr, 0, out, false));
    EXPECT_EQ(kIdentityRequest, Bytes(out, out + 9));

    const uint8_t model[] = {0x05, 0x02};
    ASSERT_EQ(11, BuildCheckedEkompMessage(EKOMP_ADDRESS_HOST, EKOMP_ADDRESS_DEVICE, EKO_MODEL_NUMBER,
                                           model, 2, out));
    EXPECT_EQ(kModelReply, Bytes(out, out + 11));
}

TEST(EkompBuild, ValidationAndLimitsTable)
{
    // One byte longer than the limit, so that the "one too long" row points at data that really
    // exists.
    const uint8_t data[EKOMP_MAX_DATA_LENGTH + 1] = {};
    struct Case
    {
        const char* name;
        uint8_t dst, src;
        uint16_t opcode;
        const uint8_t* pData;
        uint16_t length;
        bool validate;
        uint16_t expected;   // 0: refused, output untouched
    };
    // The validate flag governs addresses and opcodes only. Null data with a length and data over
    // 247 bytes are refused even when it is off, as both of those rows show.
    const Case cases[] = {
        {"valid edges", 23, 0, 0x0401, nullptr, 0, true, 9},
        {"destination 24 checked", 24, 7, 0x0000, nullptr, 0, true, 0},
        {"source 24 checked", 23, 24, 0x0000, nullptr, 0, true, 0},
        {"bad opcode checked", 23, 7, 0x0062, nullptr, 0, true, 0},
        {"destination 24 unchecked", 24, 7, 0x0000, nullptr, 0, false, 9},
        {"bad opcode unchecked", 23, 7, 0xFFFF, nullptr, 0, false, 9},
        {"null data ignored when empty", 23, 7, 0x0002, nullptr, 0, true, 9},
        {"null data with length", 23, 7, 0x0304, nullptr, 4, false, 0},
        {"largest data", 23, 7, 0x0304, data, EKOMP_MAX_DATA_LENGTH, false, 256},
        {"data one too long", 23, 7, 0x0304, data, EKOMP_MAX_DATA_LENGTH + 1, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Eight bytes more than the longest message: a write past the end shows as a changed 0xAA,
        // and out[result] exists even when result is 256.
        Bytes out(EKOMP_MAX_MESSAGE_LENGTH + 8, 0xAA);
        const uint16_t result = BuildEkompMessage(c.dst, c.src, c.opcode, c.pData, c.length,
                                                  out.data(), c.validate);
        EXPECT_EQ(c.expected, result);
        if (c.expected == 0)
        {
            EXPECT_EQ(Bytes(out.size(), 0xAA), out);
            continue;
        }
        EXPECT_EQ(c.dst, out[2]);
        EXPECT_EQ(c.src, out[3]);
        EXPECT_EQ(c.opcode, EkompOpcode(out.data()));
        EXPECT_EQ(c.length, EkompDataLength(out.data()));
        // The checksum equals the XOR of everything before it, so folding it in as well must
        // cancel to 0, as in 0x17 ^ 0x07 ^ 0x10.
        uint8_t x = 0;
        for (size_t i = 0; i < result; ++i)
            x ^= out[i];
        EXPECT_EQ(0, x) << "XOR over a whole message is 0";
        EXPECT_EQ(0xAA, out[result]) << "nothing written after the checksum";
    }
    // A missing output buffer is refused with validation off too.
    EXPECT_EQ(0, BuildEkompMessage(23, 7, 0, nullptr, 0, nullptr, false));
}

TEST(EkompBuild, SetChecksumXorsAllButLastByte)
{
    // The last byte starts with a stale 0xEE, which must not enter the sum: including it would
    // give 0x14 ^ 0xEE = 0xFA.
    uint8_t msg[] = {0x1E, 0x1E, 0x07, 0x17, 0x00, 0x01, 0x02, 0x00, 0x05, 0x02, 0xEE};
    EXPECT_EQ(0x14, SetEkompChecksum(msg, sizeof msg));
    EXPECT_EQ(0x14, msg[10]);
    // Too short to be a message: nothing is written.
    uint8_t shortMsg[] = {1, 2, 3};
    EXPECT_EQ(0, SetEkompChecksum(shortMsg, 0));
    EXPECT_EQ(3, shortMsg[2]);
}

TEST(EkompValidation, OpcodeRangeEdges)
{
    struct Case { uint16_t opcode; bool valid; };
    // The high byte selects a range and the low byte has its own limit in each: 0x61, 0x62, 0x43,
    // 0x1A and 0x01 for high bytes 0 to 4. Each limit is tested together with the value just above
    // it.
    const Case cases[] = {
        {0x0000, true},  {0x0061, true},  {0x0062, false}, {0x00FF, false},
        {0x0100, true},  {0x0162, true},  {0x0163, false}, {0x01FF, false},
        {0x0200, true},  {0x0243, true},  {0x0244, false},
        {0x0300, true},  {0x031A, true},  {0x031B, false},
        {0x0400, true},  {0x0401, true},  {0x0402, false},
        {0x0500, false}, {0x0501, false}, {0x1000, false}, {0xFFFF, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.valid, IsValidEkompOpcode(c.opcode)) << std::hex << c.opcode;

    // The five ranges hold 98 + 99 + 68 + 27 + 2 opcodes and nothing else.
    unsigned uiValid = 0;
    // The counter is wider than 16 bits on purpose; a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (unsigned op = 0; op <= 0xFFFF; ++op)
        uiValid += IsValidEkompOpcode(static_cast<uint16_t>(op));
    EXPECT_EQ(294u, uiValid);
}

TEST(EkompValidation, AddressUpTo23)
{
    EXPECT_TRUE(IsValidEkompAddress(0));
    EXPECT_TRUE(IsValidEkompAddress(23));
    EXPECT_FALSE(IsValidEkompAddress(24));
    EXPECT_FALSE(IsValidEkompAddress(0x0107));   // low byte alone would pass
}

// ---------------------------------------------------------------- allocation

TEST(EkompAllocate, EmptyHolderGetsExactlyTheMessage)
{
    const uint8_t model[] = {0x05, 0x02};
    uint8_t* pBuffer = nullptr;
    // A stale value: while the buffer pointer is null the recorded capacity does not count, and
    // the call replaces it with the 11 bytes of the new message.
    uint16_t usCapacity = 77;
    ASSERT_EQ(1, AllocateEkompMessage(7, 23, EKO_MODEL_NUMBER, model, 2, &pBuffer, &usCapacity));
    ASSERT_NE(nullptr, pBuffer);
    EXPECT_EQ(11, usCapacity);
    EXPECT_EQ(kModelReply, Bytes(pBuffer, pBuffer + 11));

    // Longer than the recorded capacity: refused, buffer and capacity kept.
    const uint8_t three[] = {1, 2, 3};
    uint8_t* const pKept = pBuffer;
    // Three data bytes need 12 bytes, one more than the 11 held. The call does not grow the
    // buffer.
    EXPECT_EQ(0, AllocateEkompMessage(7, 23, EKO_MODEL_NUMBER, three, 3, &pBuffer, &usCapacity));
    EXPECT_EQ(pKept, pBuffer);
    EXPECT_EQ(11, usCapacity);
    EXPECT_EQ(kModelReply, Bytes(pBuffer, pBuffer + 11));

    // Shorter fits and leaves the capacity as recorded.
    EXPECT_EQ(1, AllocateEkompMessage(23, 7, EKO_GET_MODEL_NUMBER, nullptr, 0, &pBuffer, &usCapacity));
    EXPECT_EQ(pKept, pBuffer);
    EXPECT_EQ(11, usCapacity);
    EXPECT_EQ(kIdentityRequest, Bytes(pBuffer, pBuffer + 9));

    // Validation applies to a held buffer too.
    EXPECT_EQ(0, AllocateEkompMessage(24, 7, EKO_GET_MODEL_NUMBER, nullptr, 0, &pBuffer, &usCapacity));
    EXPECT_EQ(kIdentityRequest, Bytes(pBuffer, pBuffer + 9));
    // The caller owns the buffer and must release it with free, not delete.
    std::free(pBuffer);
}

TEST(EkompAllocate, RefusalsAllocateNothing)
{
    uint8_t* pBuffer = nullptr;
    uint16_t usCapacity = 99;
    EXPECT_EQ(0, AllocateEkompMessage(23, 7, 0x0062, nullptr, 0, &pBuffer, &usCapacity));
    EXPECT_EQ(nullptr, pBuffer);
    // With no buffer held, a refusal also resets the capacity, so the old 99 cannot be taken for
    // the size of a block that does not exist.
    EXPECT_EQ(0, usCapacity);
    EXPECT_EQ(0, AllocateEkompMessage(23, 24, 0x0000, nullptr, 0, &pBuffer, &usCapacity));
    EXPECT_EQ(0, AllocateEkompMessage(23, 7, 0x0304, nullptr, 4, &pBuffer, &usCapacity));
    const uint8_t data[EKOMP_MAX_DATA_LENGTH + 1] = {};
    EXPECT_EQ(0, AllocateEkompMessage(23, 7, 0x0304, data, EKOMP_MAX_DATA_LENGTH + 1, &pBuffer, &usCapacity));
    EXPECT_EQ(nullptr, pBuffer);
    // Either holder pointer being null is refused, even though the message itself is valid.
    EXPECT_EQ(0, AllocateEkompMessage(23, 7, 0x0000, nullptr, 0, &pBuffer, nullptr));
    EXPECT_EQ(nullptr, pBuffer);
    EXPECT_EQ(0, AllocateEkompMessage(23, 7, 0x0000, nullptr, 0, nullptr, &usCapacity));
}

// ---------------------------------------------------------------- receiving

TEST(EkompReceive, ModelReplyByteByByte)
{
    HeapParser p;
    EXPECT_EQ(Then(Pending(10), {EKOMP_RX_COMPLETE}), p.Feed(kModelReply));
    EXPECT_EQ(kModelReply, p.Message(kModelReply.size()));
    // Completion returns the parser to idle without clearing the buffer, so the message can still
    // be read until more bytes are fed.
    EXPECT_EQ(0, p.parser.ucState);
}

TEST(EkompReceive, EverySingleBitFlipOfDataAndChecksumIsCaught)
{
    // Begins at the first data byte. A flip in the header could fail earlier as a bad start,
    // address, opcode or length, or change how many bytes are awaited; from offset 8 on, the error
    // can only appear at the eleventh byte.
    for (size_t i = 8; i < kModelReply.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
        {
            Bytes flipped = kModelReply;
            flipped[i] ^= static_cast<uint8_t>(1u << bit);
            HeapParser p;
            EXPECT_EQ(Then(Pending(10), {EKOMP_RX_BAD_CHECKSUM}), p.Feed(flipped))
                << "byte " << i << " bit " << bit;
            EXPECT_EQ(0, p.parser.ucState);
        }
}

struct StreamCase
{
    const char* name;
    Bytes bytes;
    bool validate;
    std::vector<int> expected;
};

TEST(EkompReceive, StreamsTable)
{
    const Bytes badDst = {0x1E, 0x1E, 0x18};
    // 0xF8 is 248, one above the data limit. The refusal comes with the eighth byte, the high half
    // of the length, so seven pending results precede it.
    Bytes hugeLength = {0x1E, 0x1E, 0x07, 0x17, 0x00, 0x01, 0xF8, 0x00};
    Bytes maxLength = {0x1E, 0x1E, 0x07, 0x17, 0x00, 0x01, 0xFF, 0x00};
    // Plain numbers are result codes: 0 pending, 1 complete, 2 a byte that is not the start byte
    // expected, 3 a bad address. In the stray start row the third 0x1E falls on the destination,
    // and 30 is above 23, so it gives 3; the seven bytes left each give 2 because none of them is
    // a start byte.
    const StreamCase cases[] = {
        {"identity request (no data)", kIdentityRequest, true, Then(Pending(8), {EKOMP_RX_COMPLETE})},
        {"destination above 23", badDst, true, Then(Pending(2), {EKOMP_RX_BAD_ADDRESS})},
        {"source above 23", {0x1E, 0x1E, 0x07, 0x18}, true, Then(Pending(3), {EKOMP_RX_BAD_ADDRESS})},
        {"stray start byte loses the message", Concat({0x1E}, kIdentityRequest), true,
         Then(Pending(2), {3, 2, 2, 2, 2, 2, 2, 2})},
        {"start then other byte", {0x1E, 0x55, 0x00}, true, {0, 2, 2}},
        {"rejected byte is not a new start", {0x1E, 0x1E, 0x1E, 0x1E, 0x07}, true, {0, 0, 3, 0, 2}},
        {"noise before a message", Concat({0x00, 0xFF, 0x1D}, kIdentityRequest), true,
         Then(Then(Pending(0), {2, 2, 2}), {0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"opcode 0x0062 validated", {0x1E, 0x1E, 0x07, 0x17, 0x62, 0x00}, true,
         Then(Pending(5), {EKOMP_RX_BAD_OPCODE})},
        {"opcode 0x0062 not validated", {0x1E, 0x1E, 0x07, 0x17, 0x62, 0x00, 0x00, 0x00, 0x72}, false,
         Then(Pending(8), {EKOMP_RX_COMPLETE})},
        {"length high byte set", {0x1E, 0x1E, 0x07, 0x17, 0x00, 0x01, 0x02, 0x01}, true,
         Then(Pending(7), {EKOMP_RX_BAD_LENGTH})},
        {"length low byte 248", hugeLength, true, Then(Pending(7), {EKOMP_RX_BAD_LENGTH})},
        {"length low byte 255", maxLength, true, Then(Pending(7), {EKOMP_RX_BAD_LENGTH})},
        {"longest message", MaxLengthMessage(), true, Then(Pending(255), {EKOMP_RX_COMPLETE})},
    };
    for (const StreamCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        HeapParser p;
        EXPECT_EQ(c.expected, p.Feed(c.bytes, c.validate));
        // Every row ends idle, either by completing or by a rejection, which the next check relies
        // on: a parser still inside a message would swallow the good one.
        EXPECT_EQ(0, p.parser.ucState);
        // Whatever happened, the next good message is received.
        EXPECT_EQ(Then(Pending(10), {EKOMP_RX_COMPLETE}), p.Feed(kModelReply));
    }
}

TEST(EkompReceive, LongestMessageLandsInBuffer)
{
    const Bytes msg = MaxLengthMessage();
    HeapParser p;
    // The checksum lands at offset 255, the last byte of the heap block, so an index one too high
    // would write outside it.
    p.Feed(msg);
    EXPECT_EQ(msg, p.Message(msg.size()));
}

TEST(EkompReceive, NoBufferAndBadState)
{
    // State and checksum start at odd values so that any write to the record would be noticed.
    EkompParser noBuffer{3, 0x55, 0, nullptr};
    EXPECT_EQ(EKOMP_RX_NO_BUFFER, ReceiveEkompByte(0x1E, &noBuffer));
    EXPECT_EQ(3, noBuffer.ucState) << "state kept without a buffer";
    EXPECT_EQ(0x55, noBuffer.ucChecksum);
    EXPECT_EQ(EKOMP_RX_NO_BUFFER, ReceiveEkompByte(0x1E, nullptr));

    // Valid states are 0 to 9. With any other the byte is dropped and the state reset, although a
    // buffer is present; the 0x1E fed here does not count as a start, so the state ends at 0.
    for (uint8_t state : {uint8_t(10), uint8_t(11), uint8_t(255)})
    {
        HeapParser p;
        p.parser.ucState = state;
        EXPECT_EQ(EKOMP_RX_NO_BUFFER, p.Feed({0x1E})[0]) << int(state);
        EXPECT_EQ(0, p.parser.ucState);
        EXPECT_EQ(Then(Pending(10), {EKOMP_RX_COMPLETE}), p.Feed(kModelReply));
    }
}

// A message cut after each of its bytes, followed by good messages: the
// machine stays inside its buffer and is back in step within a message or two
// after the cut message's declared length has been used up.
TEST(EkompReceive, CutMessageThenGoodMessages)
{
    for (const Bytes& whole : {kModelReply, MaxLengthMessage()})
        for (size_t cut = 1; cut < whole.size(); ++cut)
        {
            SCOPED_TRACE("message of " + std::to_string(whole.size()) + " cut after " + std::to_string(cut));
            HeapParser p;
            // A proper prefix of a valid message can give nothing but pending.
            EXPECT_EQ(Pending(cut), p.Feed(Bytes(whole.begin(), whole.begin() + cut)));
            // Enough good messages to use up what the cut message still expects.
            const size_t goodCount = whole.size() / kModelReply.size() + 2;
            // For the long message this is 256 / 11 + 2 = 25 copies, 275 bytes, more than the 255
            // it can still lack. Which results appear while the parser is out of step depends on
            // the cut, so only their range is checked here.
            for (size_t i = 0; i < goodCount; ++i)
                for (int r : p.Feed(kModelReply))
                {
                    ASSERT_LE(r, EKOMP_RX_BAD_CHECKSUM);
                    ASSERT_LE(p.parser.ucState, 9);
                }
            // By now the parser must be in step, so two messages in a row have to arrive whole.
            for (int i = 0; i < 2; ++i)
            {
                EXPECT_EQ(Then(Pending(10), {EKOMP_RX_COMPLETE}), p.Feed(kModelReply));
                EXPECT_EQ(kModelReply, p.Message(kModelReply.size()));
            }
        }
}

// A random stream of noise, whole messages, truncated messages and messages
// with one byte changed (fixed seed): the machine's record never leaves its
// range, every result code shows up, and whatever it reports as complete is a
// well-formed message.
TEST(EkompReceive, RandomStreamKeepsParserInRange)
{
    std::mt19937 rng(517);
    // Gives 0 to n - 1; n must not be zero. All draws share one generator, so adding or removing a
    // call changes the rest of the stream.
    auto Below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    Bytes stream;
    while (stream.size() < 400000)
    {
        // 0 is noise, 1 a whole message, 2 a truncated one, 3 one with a byte replaced.
        const unsigned uiKind = Below(4);
        if (uiKind == 0)
        {
            // Zero to five bytes, about a third of them start bytes, so that noise often leads the
            // parser into a message instead of being dropped while idle.
            for (unsigned n = Below(6); n > 0; --n)
                stream.push_back(static_cast<uint8_t>(Below(3) == 0 ? 0x1E : rng()));
            continue;
        }
        // One message in eight may have up to 247 data bytes, the others at most 11, which keeps
        // the number of messages high and still reaches long ones.
        Bytes data(Below(8) == 0 ? Below(EKOMP_MAX_DATA_LENGTH + 1) : Below(12));
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        uint8_t msg[EKOMP_MAX_MESSAGE_LENGTH];
        // Addresses go up to 25 and opcodes up to 0x051F, so some are invalid; validation is off
        // to let them through. The length is never 0, because the data always fits, and so it can
        // be passed to Below.
        const uint16_t usLength = BuildEkompMessage(
            static_cast<uint8_t>(Below(26)), static_cast<uint8_t>(Below(26)),
            static_cast<uint16_t>(Below(0x0520)), data.data(), static_cast<uint16_t>(data.size()), msg, false);
        Bytes m(msg, msg + usLength);
        // Keeps 1 to usLength bytes, so now and then nothing is cut; likewise the replacement byte
        // below may equal the old one.
        if (uiKind == 2)
            m.resize(1 + Below(usLength));
        else if (uiKind == 3)
            m[Below(usLength)] = static_cast<uint8_t>(rng());
        stream.insert(stream.end(), m.begin(), m.end());
    }

    HeapParser p;
    unsigned auiSeen[8] = {};
    for (size_t i = 0; i < stream.size(); ++i)
    {
        // Changes every 50000 bytes, starting with validation on, so a stream of 400000 or more
        // runs through both modes several times.
        const bool bValidate = (i / 50000) % 2 == 0;
        const int r = ParseEkompByte(stream[i], &p.parser, bValidate);
        const EkompParser& s = p.parser;
        ASSERT_GE(r, EKOMP_RX_PENDING);
        ASSERT_LE(r, EKOMP_RX_BAD_CHECKSUM);
        // The two range checks above must come first, since the result is used as an array index.
        ++auiSeen[r];
        ASSERT_LE(s.ucState, 9);
        ASSERT_EQ(r == EKOMP_RX_PENDING, s.ucState != 0) << "any result but pending leaves it idle";
        // From state 8 on the length has been accepted. The index then runs from the first data
        // byte to the checksum: 8 to 10 for two data bytes, and at most 8 + 247 = 255.
        if (s.ucState >= 8)
        {
            ASSERT_EQ(0, p.buffer[7]);
            ASSERT_LE(p.buffer[6], EKOMP_MAX_DATA_LENGTH);
            ASSERT_GE(s.ucIndex, EKOMP_HEADER_LENGTH);
            ASSERT_LE(s.ucIndex, p.buffer[6] + EKOMP_HEADER_LENGTH);
        }
        if (r == EKOMP_RX_COMPLETE)
        {
            const uint8_t* m = p.buffer.get();
            ASSERT_EQ(0x1E, m[0]);
            ASSERT_EQ(0x1E, m[1]);
            // Checked in both modes, because bad addresses are rejected even with validation off;
            // only the opcode check depends on it.
            ASSERT_TRUE(IsValidEkompAddress(m[2]) && IsValidEkompAddress(m[3]));
            if (bValidate)
            {
                ASSERT_TRUE(IsValidEkompOpcode(EkompOpcode(m)));
            }
            ASSERT_LE(EkompMessageLength(m), EKOMP_MAX_MESSAGE_LENGTH);
            uint8_t x = 0;
            // The length check above keeps this loop inside the 256 bytes.
            for (unsigned k = 0; k < EkompMessageLength(m); ++k)
                x ^= m[k];
            ASSERT_EQ(0, x);
        }
    }
    // Guards the generator as well: without it, a stream that no longer produced some kind of
    // error would pass unnoticed.
    for (int r = EKOMP_RX_PENDING; r <= EKOMP_RX_BAD_CHECKSUM; ++r)
        EXPECT_GT(auiSeen[r], 0u) << "result " << r << " never reached";
}

} // namespace
