// The EKOMP receive machine fed arbitrary byte streams, one byte at a time as
// the exchange does. Input: one control byte (bit 0: opcode validation, bit
// 1: start from a state number above 9, as a damaged record would), then the
// stream. The message buffer is exactly 256 bytes on the heap, so any write
// past it is caught by the address sanitizer.
#include "protocol/ekomp.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool bValidate = (data[0] & 1) != 0;
    const bool bDamagedState = (data[0] & 2) != 0;
    const uint8_t* const stream = data + 1;
    const size_t length = size - 1;

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[EKOMP_MAX_MESSAGE_LENGTH]());
    EkompParser parser = {};
    parser.pucMessage = buffer.get();
    if (bDamagedState)
        parser.ucState = static_cast<uint8_t>(10 + (data[0] >> 2));

    size_t messageStart = 0;   // stream offset of the current message's first start byte
    uint8_t ucXor = 0;         // XOR of the stream from messageStart on
    for (size_t i = 0; i < length; ++i)
    {
        const uint8_t b = stream[i];
        const uint8_t before = parser.ucState;
        // The exchange's form is opcode validation on.
        const int result = bValidate ? ReceiveEkompByte(b, &parser) : ParseEkompByte(b, &parser, false);

        FUZZ_CHECK(result >= EKOMP_RX_PENDING && result <= EKOMP_RX_NO_BUFFER);
        FUZZ_CHECK(parser.ucState <= 9);
        FUZZ_CHECK(parser.pucMessage == buffer.get());
        if (before > 9)
        {
            FUZZ_CHECK(result == EKOMP_RX_NO_BUFFER && parser.ucState == 0);
            continue;
        }
        FUZZ_CHECK(result != EKOMP_RX_NO_BUFFER);
        if (result != EKOMP_RX_PENDING)
            FUZZ_CHECK(parser.ucState == 0);
        if (before == 0 && result == EKOMP_RX_PENDING)
        {
            messageStart = i;
            ucXor = 0;
        }
        ucXor ^= b;

        // In the data and checksum states the write index stays inside the
        // declared message, which itself fits the buffer.
        if (parser.ucState == 8 || parser.ucState == 9)
        {
            const unsigned n = buffer[6];
            FUZZ_CHECK(n <= EKOMP_MAX_DATA_LENGTH);
            FUZZ_CHECK(parser.ucIndex >= EKOMP_HEADER_LENGTH);
            FUZZ_CHECK(parser.ucIndex <= EKOMP_HEADER_LENGTH + n);
            if (parser.ucState == 9)
                FUZZ_CHECK(parser.ucIndex == EKOMP_HEADER_LENGTH + n);
            // The running checksum is the XOR of the bytes taken so far.
            FUZZ_CHECK(ucXor == parser.ucChecksum);
        }

        if (result == EKOMP_RX_COMPLETE || result == EKOMP_RX_BAD_CHECKSUM)
        {
            const uint8_t* m = buffer.get();
            const unsigned n = EkompDataLength(m);
            const size_t messageLength = n + EKOMP_OVERHEAD;
            FUZZ_CHECK(n <= EKOMP_MAX_DATA_LENGTH);
            // The message is the last N + 9 bytes of the stream, as received.
            FUZZ_CHECK(i + 1 >= messageLength);
            FUZZ_CHECK(messageStart == i + 1 - messageLength);
            FUZZ_CHECK(std::memcmp(m, stream + messageStart, messageLength) == 0);
            FUZZ_CHECK(m[0] == EKOMP_START_BYTE && m[1] == EKOMP_START_BYTE);
            FUZZ_CHECK(IsValidEkompAddress(EkompDestination(m)) && IsValidEkompAddress(EkompSource(m)));
            FUZZ_CHECK(parser.ucIndex == messageLength - 1);
            if (bValidate)
                FUZZ_CHECK(IsValidEkompOpcode(EkompOpcode(m)));
            uint8_t x = 0;
            for (size_t k = 0; k < messageLength; ++k)
                x ^= m[k];
            FUZZ_CHECK((x == 0) == (result == EKOMP_RX_COMPLETE));

            if (result == EKOMP_RX_COMPLETE)
            {
                // The builder writes the same bytes for the same fields.
                uint8_t rebuilt[EKOMP_MAX_MESSAGE_LENGTH];
                const uint16_t built = BuildEkompMessage(EkompDestination(m), EkompSource(m), EkompOpcode(m),
                                                         EkompData(m), static_cast<uint16_t>(n), rebuilt, bValidate);
                FUZZ_CHECK(built == messageLength);
                FUZZ_CHECK(std::memcmp(rebuilt, m, messageLength) == 0);
            }
        }
    }

    // A parser without a buffer refuses every byte and keeps its state.
    EkompParser none = parser;
    none.pucMessage = nullptr;
    const uint8_t state = none.ucState;
    FUZZ_CHECK(ParseEkompByte(EKOMP_START_BYTE, &none, bValidate) == EKOMP_RX_NO_BUFFER);
    FUZZ_CHECK(none.ucState == state);
    return 0;
}
