// EKOMP message codec. Everything here works on caller-provided memory; only
// AllocateEkompMessage allocates, and then on the caller's behalf.
#include "protocol/ekomp.h"

#include <cstdlib>
#include <cstring>

namespace {

// Parser states, in the order the bytes of a message arrive.
enum : uint8_t
{
    RX_FIRST_START = 0,
    RX_SECOND_START = 1,
    RX_DESTINATION = 2,
    RX_SOURCE = 3,
    RX_OPCODE_LOW = 4,
    RX_OPCODE_HIGH = 5,
    RX_LENGTH_LOW = 6,
    RX_LENGTH_HIGH = 7,
    RX_DATA = 8,
    RX_CHECKSUM = 9,
    RX_LAST_STATE = RX_CHECKSUM,
};

uint8_t XorBytes(const uint8_t* pucBytes, unsigned uiCount)
{
    uint8_t ucXor = 0;
    for (unsigned i = 0; i < uiCount; ++i)
        ucXor ^= pucBytes[i];
    return ucXor;
}

} // namespace

bool IsValidEkompAddress(uint16_t usAddress)
{
    return usAddress <= EKOMP_MAX_ADDRESS;
}

bool IsValidEkompOpcode(uint16_t usOpcode)
{
    // One contiguous range per high byte; everything above 0x04FF is invalid.
    static const uint8_t aucLastLowByte[] = {0x61, 0x62, 0x43, 0x1A, 0x01};
    const unsigned uiHigh = usOpcode >> 8;
    if (uiHigh >= sizeof aucLastLowByte)
        return false;
    return (usOpcode & 0xFF) <= aucLastLowByte[uiHigh];
}

uint16_t BuildEkompMessage(uint8_t ucDestination, uint8_t ucSource, uint16_t usOpcode,
                           const uint8_t* pData, uint16_t usDataLength,
                           uint8_t* pucOutput, bool bValidate)
{
    if (!pucOutput)
        return 0;
    // Positions inside a message are 8-bit on both ends of the line: a longer
    // message could not be received, and its length would not fit the result.
    if (usDataLength > EKOMP_MAX_DATA_LENGTH)
        return 0;
    if (usDataLength != 0 && !pData)
        return 0;
    if (bValidate && (!IsValidEkompAddress(ucDestination) || !IsValidEkompAddress(ucSource) ||
                      !IsValidEkompOpcode(usOpcode)))
        return 0;

    pucOutput[0] = EKOMP_START_BYTE;
    pucOutput[1] = EKOMP_START_BYTE;
    pucOutput[2] = ucDestination;
    pucOutput[3] = ucSource;
    pucOutput[4] = static_cast<uint8_t>(usOpcode & 0xFF);
    pucOutput[5] = static_cast<uint8_t>(usOpcode >> 8);
    pucOutput[6] = static_cast<uint8_t>(usDataLength & 0xFF);
    pucOutput[7] = static_cast<uint8_t>(usDataLength >> 8);
    if (usDataLength != 0)
        std::memcpy(pucOutput + EKOMP_HEADER_LENGTH, pData, usDataLength);
    const uint16_t usMessageLength = static_cast<uint16_t>(usDataLength + EKOMP_OVERHEAD);
    SetEkompChecksum(pucOutput, usMessageLength);
    return usMessageLength;
}

uint16_t BuildCheckedEkompMessage(uint8_t ucDestination, uint8_t ucSource, uint16_t usOpcode,
                                  const uint8_t* pData, uint16_t usDataLength,
                                  uint8_t* pucOutput)
{
    return BuildEkompMessage(ucDestination, ucSource, usOpcode, pData, usDataLength, pucOutput, true);
}

int AllocateEkompMessage(uint8_t ucDestination, uint8_t ucSource, uint16_t usOpcode,
                         const uint8_t* pData, uint16_t usDataLength,
                         uint8_t** ppucBuffer, uint16_t* pusCapacity)
{
    if (!pusCapacity || !ppucBuffer)
        return 0;
    if (!*ppucBuffer)
        *pusCapacity = 0;
    // Refuse before allocating, so that a refused message leaves an empty
    // holder empty.
    if (usDataLength > EKOMP_MAX_DATA_LENGTH || (usDataLength != 0 && !pData) ||
        !IsValidEkompAddress(ucDestination) || !IsValidEkompAddress(ucSource) ||
        !IsValidEkompOpcode(usOpcode))
        return 0;

    const uint16_t usMessageLength = static_cast<uint16_t>(usDataLength + EKOMP_OVERHEAD);
    if (!*ppucBuffer)
    {
        uint8_t* pucNew = static_cast<uint8_t*>(std::calloc(usMessageLength, 1));
        if (!pucNew)
            return 0;
        *ppucBuffer = pucNew;
        *pusCapacity = usMessageLength;
    }
    else if (usMessageLength > *pusCapacity)
    {
        return 0;
    }
    return BuildCheckedEkompMessage(ucDestination, ucSource, usOpcode, pData, usDataLength,
                                    *ppucBuffer) != 0 ? 1 : 0;
}

uint8_t SetEkompChecksum(uint8_t* pucMessage, uint16_t usMessageLength)
{
    if (!pucMessage || usMessageLength < EKOMP_OVERHEAD)
        return 0;
    const uint8_t ucChecksum = XorBytes(pucMessage, usMessageLength - 1u);
    pucMessage[usMessageLength - 1u] = ucChecksum;
    return ucChecksum;
}

int ParseEkompByte(uint8_t ucByte, EkompParser* pParser, bool bValidateOpcode)
{
    if (!pParser || !pParser->pucMessage)
        return EKOMP_RX_NO_BUFFER;
    if (pParser->ucState > RX_LAST_STATE)
    {
        pParser->ucState = RX_FIRST_START;
        return EKOMP_RX_NO_BUFFER;
    }

    EkompParser& p = *pParser;
    uint8_t* const m = p.pucMessage;
    switch (p.ucState)
    {
    case RX_FIRST_START:
        if (ucByte != EKOMP_START_BYTE)
            return EKOMP_RX_NO_START;
        p.ucChecksum = EKOMP_START_BYTE;
        m[0] = EKOMP_START_BYTE;
        p.ucState = RX_SECOND_START;
        return EKOMP_RX_PENDING;

    case RX_SECOND_START:
        if (ucByte != EKOMP_START_BYTE)
        {
            // The rejected byte is consumed, not taken as a new first start byte.
            p.ucState = RX_FIRST_START;
            return EKOMP_RX_NO_START;
        }
        p.ucChecksum ^= ucByte;
        m[1] = EKOMP_START_BYTE;
        p.ucState = RX_DESTINATION;
        return EKOMP_RX_PENDING;

    case RX_DESTINATION:
    case RX_SOURCE:
        if (!IsValidEkompAddress(ucByte))
        {
            p.ucState = RX_FIRST_START;
            return EKOMP_RX_BAD_ADDRESS;
        }
        m[p.ucState] = ucByte;   // offsets 2 and 3 equal the state numbers
        p.ucChecksum ^= ucByte;
        ++p.ucState;
        return EKOMP_RX_PENDING;

    case RX_OPCODE_LOW:
        m[4] = ucByte;
        p.ucChecksum ^= ucByte;
        p.ucState = RX_OPCODE_HIGH;
        return EKOMP_RX_PENDING;

    case RX_OPCODE_HIGH:
        if (bValidateOpcode && !IsValidEkompOpcode(static_cast<uint16_t>(ucByte << 8 | m[4])))
        {
            p.ucState = RX_FIRST_START;
            return EKOMP_RX_BAD_OPCODE;
        }
        m[5] = ucByte;
        p.ucChecksum ^= ucByte;
        p.ucState = RX_LENGTH_LOW;
        return EKOMP_RX_PENDING;

    case RX_LENGTH_LOW:
        m[6] = ucByte;
        p.ucChecksum ^= ucByte;
        p.ucState = RX_LENGTH_HIGH;
        return EKOMP_RX_PENDING;

    case RX_LENGTH_HIGH:
        // A length above the data limit (high byte set, or a low byte of 248
        // or more) cannot fit the 256-byte buffer: refuse it here, where the
        // whole length is known, instead of writing past the buffer's end.
        if (ucByte != 0 || m[6] > EKOMP_MAX_DATA_LENGTH)
        {
            p.ucState = RX_FIRST_START;
            return EKOMP_RX_BAD_LENGTH;
        }
        m[7] = 0;
        p.ucIndex = EKOMP_HEADER_LENGTH;
        p.ucState = m[6] != 0 ? RX_DATA : RX_CHECKSUM;
        return EKOMP_RX_PENDING;

    case RX_DATA:
        m[p.ucIndex] = ucByte;
        p.ucChecksum ^= ucByte;
        ++p.ucIndex;
        if (p.ucIndex > m[6] + (EKOMP_HEADER_LENGTH - 1))
            p.ucState = RX_CHECKSUM;
        return EKOMP_RX_PENDING;

    case RX_CHECKSUM:
    default:
        m[p.ucIndex] = ucByte;
        p.ucChecksum ^= ucByte;
        p.ucState = RX_FIRST_START;
        return p.ucChecksum == 0 ? EKOMP_RX_COMPLETE : EKOMP_RX_BAD_CHECKSUM;
    }
}

int ReceiveEkompByte(uint8_t ucByte, EkompParser* pParser)
{
    return ParseEkompByte(ucByte, pParser, true);
}
