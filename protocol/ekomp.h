// EKOMP message codec: building messages with their checksum and parsing a
// received byte stream one byte at a time. Plain C++, no toolkit types.
#ifndef U517_PROTOCOL_EKOMP_H
#define U517_PROTOCOL_EKOMP_H

#include <cstdint>

enum : uint8_t
{
    EKOMP_START_BYTE = 0x1E,
    EKOMP_ADDRESS_HOST = 7,
    EKOMP_ADDRESS_DEVICE = 23,
    EKOMP_MAX_ADDRESS = 23,
};

enum : uint16_t
{
    EKOMP_HEADER_LENGTH = 8,           // start bytes, addresses, opcode, length
    EKOMP_OVERHEAD = 9,                // header plus checksum
    EKOMP_MAX_MESSAGE_LENGTH = 256,
    EKOMP_MAX_DATA_LENGTH = 247,
};

// Receive results of ParseEkompByte.
enum EkompRxResult : int
{
    EKOMP_RX_PENDING = 0,
    EKOMP_RX_COMPLETE = 1,
    EKOMP_RX_NO_START = 2,
    EKOMP_RX_BAD_ADDRESS = 3,
    EKOMP_RX_BAD_OPCODE = 4,
    EKOMP_RX_BAD_LENGTH = 5,
    EKOMP_RX_BAD_CHECKSUM = 6,
    EKOMP_RX_NO_BUFFER = 7,
};

// Opcodes the program sends and expects.
enum : uint16_t
{
    EKO_GET_MODEL_NUMBER = 0x0000,
    EKO_GET_SERIAL_NUMBER = 0x0002,
    EKO_GET_FIRMWARE_VERSION = 0x001E,
    EKO_MODEL_NUMBER = 0x0100,
    EKO_SERIAL_NUMBER = 0x0102,
    EKO_FIRMWARE_VERSION = 0x011E,
    EKO_SET_PROG_FLASH = 0x0304,
    EKO_SET_PROG_START = 0x0306,
    EKO_SET_PROG_END = 0x0307,
    EKO_ACK = 0x0400,
};

// One message as bytes on the wire (N + 9 bytes are used).
typedef uint8_t EkompMessage[EKOMP_MAX_MESSAGE_LENGTH];

// Receive state machine record; the caller owns it and the buffer it points to
// (at least EKOMP_MAX_MESSAGE_LENGTH bytes).
struct EkompParser
{
    uint8_t ucState;
    uint8_t ucChecksum;
    uint8_t ucIndex;
    uint8_t* pucMessage;
};

bool IsValidEkompAddress(uint16_t usAddress);
bool IsValidEkompOpcode(uint16_t usOpcode);

// Builders return the whole message length N + 9, or 0 (nothing written) when
// the output is missing, N exceeds EKOMP_MAX_DATA_LENGTH, pData is null while
// N is not 0, or (with bValidate) an address or the opcode is invalid.
uint16_t BuildEkompMessage(uint8_t ucDestination, uint8_t ucSource, uint16_t usOpcode,
                           const uint8_t* pData, uint16_t usDataLength,
                           uint8_t* pucOutput, bool bValidate);
uint16_t BuildCheckedEkompMessage(uint8_t ucDestination, uint8_t ucSource, uint16_t usOpcode,
                                  const uint8_t* pData, uint16_t usDataLength,
                                  uint8_t* pucOutput);
// Builds (validated) into *ppucBuffer, allocating N + 9 zeroed bytes with calloc
// when the holder is empty (the caller frees it with free). Into a held buffer
// only when N + 9 fits the recorded capacity, which is left as it is. Returns 1
// when the message stands in the buffer, else 0; a refused message allocates
// nothing.
int AllocateEkompMessage(uint8_t ucDestination, uint8_t ucSource, uint16_t usOpcode,
                         const uint8_t* pData, uint16_t usDataLength,
                         uint8_t** ppucBuffer, uint16_t* pusCapacity);
// Stores the XOR of bytes 0 .. length - 2 in the last byte and returns it; a
// length below EKOMP_OVERHEAD (or no buffer) writes nothing and returns 0.
uint8_t SetEkompChecksum(uint8_t* pucMessage, uint16_t usMessageLength);

// Feeds one received byte to the state machine (states 0..9) and returns an
// EkompRxResult. A declared length above EKOMP_MAX_DATA_LENGTH (low byte 248
// or more) is refused with EKOMP_RX_BAD_LENGTH at the length's high byte, so
// the machine never writes past its 256-byte buffer.
int ParseEkompByte(uint8_t ucByte, EkompParser* pParser, bool bValidateOpcode);
int ReceiveEkompByte(uint8_t ucByte, EkompParser* pParser);

// Field accessors for a complete message.
inline uint8_t EkompDestination(const uint8_t* m) { return m[2]; }
inline uint8_t EkompSource(const uint8_t* m) { return m[3]; }
inline uint16_t EkompOpcode(const uint8_t* m) { return static_cast<uint16_t>(m[4] | (m[5] << 8)); }
inline uint16_t EkompDataLength(const uint8_t* m) { return static_cast<uint16_t>(m[6] | (m[7] << 8)); }
inline const uint8_t* EkompData(const uint8_t* m) { return m + EKOMP_HEADER_LENGTH; }
inline uint16_t EkompMessageLength(const uint8_t* m) { return static_cast<uint16_t>(EkompDataLength(m) + EKOMP_OVERHEAD); }

#endif
