// The simulated 517's behaviour: what it answers to each request, and the
// firmware upload it accepts. No I/O here except writing the received image.
#ifndef U517_SIM_DEVICE_H
#define U517_SIM_DEVICE_H

#include "sim/sim_options.h"

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t
{
    SIM_NAK = 0x0401,                   // refusal: the opcode after EKO_ACK
    SIM_IMAGE_LIMIT = 131072,
    SIM_BLOCK_SIZE = 128,
    SIM_MAX_BLOCKS = SIM_IMAGE_LIMIT / SIM_BLOCK_SIZE,
};

// CRC-16/XMODEM (polynomial 0x1021, initial 0) of the bytes followed by 0xFF
// up to 131072 bytes: what the program announces for an image.
uint16_t SimImageCrc(const uint8_t* pucData, uint32_t ulLength);

struct SimReply
{
    bool bAnswer = false;               // false: the device stays silent
    uint16_t usOpcode = 0;
    std::vector<uint8_t> data;
    std::string strNote;                // for the user, printed always (may be empty)
    std::string strIgnored;             // why there is no reply, printed with --log
    bool bRestart = false;              // an upload was accepted: the device restarts
};

class SimDevice
{
public:
    explicit SimDevice(const SimOptions& options);

    SimReply Handle(uint16_t usOpcode, const uint8_t* pucData, uint16_t usLength);

    // The next unit of --units takes the line: its serial number, the
    // starting version, no upload in progress. False after the last unit.
    bool NextUnit();
    const std::string& Serial() const { return m_strSerial; }

private:
    SimReply Ack() const;
    SimReply Refuse(const std::string& strWhy) const;
    SimReply StartUpload(const uint8_t* pucData, uint16_t usLength);
    SimReply StoreBlock(const uint8_t* pucData, uint16_t usLength);
    SimReply EndUpload();

    const SimOptions& m_options;
    std::string m_strSerial;
    uint8_t m_aucVersion[3];
    size_t m_uiUnit = 0;
    bool m_bUploading = false;
    uint16_t m_usCrc = 0;
    uint16_t m_usBlocks = 0;
    std::vector<uint8_t> m_image;
    std::vector<bool> m_received;
};

#endif
