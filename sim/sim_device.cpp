/*
 * Answers requests for model, version and serial number, and takes in a firmware image through a
 * start, block and end exchange. Handle picks the branch by opcode; the upload steps share the
 * announced CRC and block count, the image buffer and one received flag per block. A start must
 * come first, blocks may then follow in any order, and the end checks that they are complete
 * before it compares the CRC. A malformed start or block gets silence, while a well-formed one
 * that cannot be accepted gets a SIM_NAK.
 */
#include "sim/sim_device.h"

#include "protocol/ekomp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

uint16_t SimImageCrc(const uint8_t* pucData, uint32_t ulLength)
{
    uint16_t usCrc = 0;
    for (uint32_t k = 0; k < SIM_IMAGE_LIMIT; ++k)
    {
        // Past ulLength the padding value stands in, so pucData is read only within its length and
        // a length of 0 never touches it.
        const uint8_t ucByte = k < ulLength ? pucData[k] : 0xFF;
        usCrc ^= static_cast<uint16_t>(ucByte << 8);
        // Most significant bit first: the bit about to be shifted out decides whether the
        // polynomial is applied.
        for (int iBit = 0; iBit < 8; ++iBit)
            usCrc = static_cast<uint16_t>(usCrc & 0x8000 ? (usCrc << 1) ^ 0x1021 : usCrc << 1);
    }
    return usCrc;
}

namespace {

// Each argument arrives as unsigned long, so conversions in pszFormat must be %lu or %lx. Text
// beyond 159 characters is cut off.
std::string Format(const char* pszFormat, unsigned long a, unsigned long b = 0, unsigned long c = 0)
{
    char szText[160];
    std::snprintf(szText, sizeof szText, pszFormat, a, b, c);
    return szText;
}

uint32_t ReadLe(const uint8_t* pucBytes, int iCount)
{
    uint32_t ulValue = 0;
    // Starts at the highest byte, so the first byte ends up lowest: 80 01 gives 0x0180, which is
    // 384.
    for (int i = iCount - 1; i >= 0; --i)
        ulValue = ulValue << 8 | pucBytes[i];
    return ulValue;
}

} // namespace

SimDevice::SimDevice(const SimOptions& options)
    : m_options(options), m_strSerial(options.strSerial), m_image(SIM_IMAGE_LIMIT, 0xFF),
      m_received(SIM_MAX_BLOCKS, false)
{
    std::memcpy(m_aucVersion, options.aucVersion, sizeof m_aucVersion);
}

bool SimDevice::NextUnit()
{
    // Entry 0 counts as the unit already in place, so with two units the first call selects entry
    // 1 and the second returns false, changing nothing. An empty list also returns false.
    if (m_uiUnit + 1 >= m_options.units.size())
        return false;
    m_strSerial = m_options.units[++m_uiUnit];
    std::memcpy(m_aucVersion, m_options.aucVersion, sizeof m_aucVersion);
    m_bUploading = false;
    return true;
}

SimReply SimDevice::Handle(uint16_t usOpcode, const uint8_t* pucData, uint16_t usLength)
{
    SimReply reply;
    switch (usOpcode)
    {
    case EKO_GET_MODEL_NUMBER:
        reply.bAnswer = true;
        reply.usOpcode = EKO_MODEL_NUMBER;
        reply.data = {static_cast<uint8_t>(m_options.usModel & 0xFF),
                      static_cast<uint8_t>(m_options.usModel >> 8)};
        return reply;
    case EKO_GET_FIRMWARE_VERSION:
        reply.bAnswer = true;
        reply.usOpcode = EKO_FIRMWARE_VERSION;
        reply.data.assign(m_aucVersion, m_aucVersion + 3);
        return reply;
    case EKO_GET_SERIAL_NUMBER:
        reply.bAnswer = true;
        reply.usOpcode = EKO_SERIAL_NUMBER;
        // The reply has ten bytes even for a shorter serial number; the rest stay zero.
        reply.data.assign(10, 0);
        std::memcpy(reply.data.data(), m_strSerial.data(), m_strSerial.size());
        return reply;
    case EKO_SET_PROG_START:
        return StartUpload(pucData, usLength);
    case EKO_SET_PROG_FLASH:
        return StoreBlock(pucData, usLength);
    case EKO_SET_PROG_END:
        return EndUpload();
    default:
        reply.strIgnored = "unknown opcode";
        return reply;
    }
}

SimReply SimDevice::Ack() const
{
    SimReply reply;
    reply.bAnswer = true;
    reply.usOpcode = EKO_ACK;
    return reply;
}

// The reason goes into strNote only; the refusal itself carries no data bytes.
SimReply SimDevice::Refuse(const std::string& strWhy) const
{
    SimReply reply;
    reply.bAnswer = true;
    reply.usOpcode = SIM_NAK;
    reply.strNote = strWhy;
    return reply;
}

SimReply SimDevice::StartUpload(const uint8_t* pucData, uint16_t usLength)
{
    if (usLength != 4)
    {
        SimReply reply;
        reply.strIgnored = Format("upload start with %lu data bytes instead of 4", usLength);
        return reply;
    }
    // A new start abandons whatever an earlier upload left behind.
    m_bUploading = false;
    m_usCrc = static_cast<uint16_t>(ReadLe(pucData, 2));
    m_usBlocks = static_cast<uint16_t>(ReadLe(pucData + 2, 2));
    std::fill(m_image.begin(), m_image.end(), 0xFF);
    std::fill(m_received.begin(), m_received.end(), false);
    // m_bUploading is still false here, so after a refused start the blocks are refused too.
    if (m_usBlocks == 0 || m_usBlocks > SIM_MAX_BLOCKS)
        return Refuse(Format("upload refused: block count %lu is not 1 to 1024", m_usBlocks));
    m_bUploading = true;
    SimReply reply = Ack();
    reply.strNote = Format("upload started: %lu blocks, crc 0x%04lx", m_usBlocks, m_usCrc);
    return reply;
}

SimReply SimDevice::StoreBlock(const uint8_t* pucData, uint16_t usLength)
{
    if (usLength != 4 + SIM_BLOCK_SIZE)
    {
        SimReply reply;
        reply.strIgnored = Format("upload block with %lu data bytes instead of 132", usLength);
        return reply;
    }
    const uint32_t ulOffset = ReadLe(pucData, 4);
    if (!m_bUploading)
        return Refuse(Format("block refused: offset %lu arrived without an upload start", ulOffset));
    // This check also bounds the copy below. With 8 blocks announced, offset 896 is the last
    // accepted; 1024 is too far and 100 is not a multiple of 128. A repeated block overwrites the
    // earlier one and is acknowledged again.
    if (ulOffset % SIM_BLOCK_SIZE != 0 || ulOffset / SIM_BLOCK_SIZE >= m_usBlocks)
        return Refuse(Format("block refused: offset %lu is not a block of the %lu announced",
                             ulOffset, m_usBlocks));
    std::memcpy(m_image.data() + ulOffset, pucData + 4, SIM_BLOCK_SIZE);
    m_received[ulOffset / SIM_BLOCK_SIZE] = true;
    return Ack();
}

SimReply SimDevice::EndUpload()
{
    if (!m_bUploading)
        return Refuse("upload refused: upload end without an upload start");
    // Cleared before the checks, so a failed end cannot be retried without a new start.
    m_bUploading = false;
    for (uint32_t ulBlock = 0; ulBlock < m_usBlocks; ++ulBlock)
        if (!m_received[ulBlock])
            return Refuse(Format("upload refused: block %lu (offset %lu) of %lu missing", ulBlock,
                                 ulBlock * SIM_BLOCK_SIZE, m_usBlocks));
    const uint32_t ulLength = static_cast<uint32_t>(m_usBlocks) * SIM_BLOCK_SIZE;
    const uint16_t usCrc = SimImageCrc(m_image.data(), ulLength);
    if (usCrc != m_usCrc)
        return Refuse(Format("upload refused: crc 0x%04lx announced, image has 0x%04lx",
                             m_usCrc, usCrc));

    SimReply reply = Ack();
    reply.strNote = Format("upload complete: %lu blocks, crc 0x%04lx ok", m_usBlocks, usCrc);
    reply.bRestart = true;
    if (!m_options.bKeepVersion)
    {
        // The new firmware reports the version of its tag: the last marker
        // in the image, as the program finds it.
        static const uint8_t aucMarker[10] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0};
        // The version sits 28 bytes after the marker's start, hence 28 + 3 = 31 bytes must remain.
        // Later matches overwrite earlier ones; with no match the old version stays.
        for (uint32_t i = 0; i + 31 <= ulLength; ++i)
            if (std::memcmp(m_image.data() + i, aucMarker, sizeof aucMarker) == 0)
                std::memcpy(m_aucVersion, m_image.data() + i + 28, 3);
        reply.strNote += Format("\nnow reporting version %lu.%lu.%lu", m_aucVersion[0], m_aucVersion[1], m_aucVersion[2]);
    }
    if (!m_options.strImageOut.empty())
    {
        // Written before the acknowledgement leaves, so whoever sees the ACK
        // finds the whole file.
        std::FILE* pFile = std::fopen(m_options.strImageOut.c_str(), "wb");
        const bool bWritten = pFile && std::fwrite(m_image.data(), 1, ulLength, pFile) == ulLength;
        // Saved before fclose, which may change errno. A failed write only adds to the note; the
        // upload is still acknowledged.
        const int iError = errno;
        if ((pFile && std::fclose(pFile) != 0) || !bWritten)
            reply.strNote += "\ncannot write the image to " + m_options.strImageOut + ": " +
                             std::strerror(iError);
    }
    return reply;
}
