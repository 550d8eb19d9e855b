// Line reading and field conversion for the Intel HEX loader. Written by hand
// rather than through wxTextInputStream and wxString::ToLong because those
// cost a character conversion per byte and a string per field; the rules
// they apply are kept (see hex_text.h).
#include "firmware/hex_text.h"

#include "common/utf8.h"

#include <wx/stream.h>

#include <algorithm>
#include <cstring>

namespace hextext {

const int8_t kHexDigitValue[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

namespace {

inline int HexDigit(char32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// White space as the C library's number conversion skips it in the C locale.
inline bool IsBlank(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

} // namespace

bool ConvertHexField(const char32_t* pLine, size_t length, size_t pos, size_t count, long& value)
{
    if (pos >= length)
        return false;
    const size_t end = std::min(length, pos + count);
    size_t i = pos;
    while (i < end && IsBlank(pLine[i]))
        ++i;
    bool bNegative = false;
    if (i < end && (pLine[i] == '+' || pLine[i] == '-'))
    {
        bNegative = pLine[i] == '-';
        ++i;
    }
    // "0x" is a prefix only when a digit follows it; otherwise the "0" is the
    // number and the "x" is left over.
    if (i + 2 < end && pLine[i] == '0' && (pLine[i + 1] == 'x' || pLine[i + 1] == 'X') &&
        HexDigit(pLine[i + 2]) >= 0)
        i += 2;
    long result = 0;
    size_t digits = 0;
    for (; i < end; ++i, ++digits)
    {
        const int d = HexDigit(pLine[i]);
        if (d < 0)
            break;
        result = result * 16 + d;
    }
    if (digits == 0 || i != end)
        return false;
    value = bNegative ? -result : result;
    return true;
}

LineReader::LineReader(wxInputStream& stream)
    : m_stream(stream),
      m_pBuffer(new uint8_t[kBufferSize]),
      m_pLine(new char32_t[kKeptChars])
{
}

// Makes at least `need` unread bytes available if the stream still has them.
bool LineReader::Fill(size_t need)
{
    if (m_end - m_pos >= need)
        return true;
    if (m_bStreamEnded)
        return false;
    std::memmove(m_pBuffer.get(), m_pBuffer.get() + m_pos, m_end - m_pos);
    m_end -= m_pos;
    m_pos = 0;
    while (m_end < need && !m_bStreamEnded)
    {
        m_stream.Read(m_pBuffer.get() + m_end, kBufferSize - m_end);
        const size_t got = m_stream.LastRead();
        if (got == 0)
            m_bStreamEnded = true;   // end of data or a read error: nothing more either way
        m_end += got;
    }
    return m_end - m_pos >= need;
}

void LineReader::DetectEncoding()
{
    Fill(4);
    const uint8_t* b = m_pBuffer.get() + m_pos;
    const size_t n = m_end - m_pos;
    m_encoding = Encoding::Utf8;
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        m_pos += 3;
    else if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0)
    {
        m_encoding = Encoding::Utf32LE;
        m_pos += 4;
    }
    else if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF)
    {
        m_encoding = Encoding::Utf32BE;
        m_pos += 4;
    }
    else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE)
    {
        m_encoding = Encoding::Utf16LE;
        m_pos += 2;
    }
    else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF)
    {
        m_encoding = Encoding::Utf16BE;
        m_pos += 2;
    }
}

// The next character, or -1 at the end of the stream. An incomplete code unit
// at the very end of a UTF-16 or UTF-32 stream is no character.
long LineReader::NextChar()
{
    switch (m_encoding)
    {
    case Encoding::Utf16LE:
    case Encoding::Utf16BE:
    {
        if (!Fill(2))
        {
            m_pos = m_end;
            return -1;
        }
        const bool bLittle = m_encoding == Encoding::Utf16LE;
        auto unit = [&](size_t at) {
            const uint8_t* p = m_pBuffer.get() + at;
            return bLittle ? static_cast<unsigned>(p[0] | (p[1] << 8))
                           : static_cast<unsigned>((p[0] << 8) | p[1]);
        };
        const unsigned first = unit(m_pos);
        if (first >= 0xD800 && first <= 0xDBFF && Fill(4))
        {
            const unsigned second = unit(m_pos + 2);
            if (second >= 0xDC00 && second <= 0xDFFF)
            {
                m_pos += 4;
                return 0x10000 + ((static_cast<long>(first) - 0xD800) << 10) + (second - 0xDC00);
            }
        }
        m_pos += 2;
        return static_cast<long>(first);
    }
    case Encoding::Utf32LE:
    case Encoding::Utf32BE:
    {
        if (!Fill(4))
        {
            m_pos = m_end;
            return -1;
        }
        const uint8_t* p = m_pBuffer.get() + m_pos;
        m_pos += 4;
        const uint32_t v = (m_encoding == Encoding::Utf32LE)
                               ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                               : (uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24);
        return static_cast<long>(v);
    }
    default:
        break;
    }

    if (!Fill(1))
        return -1;
    const uint8_t b0 = m_pBuffer[m_pos];
    if (b0 < 0x80 || m_encoding == Encoding::Latin1)
    {
        ++m_pos;
        return b0;
    }
    const Utf8Lead lead = Utf8LeadOf(b0);
    if (lead.uiLength != 0 && Fill(lead.uiLength))
    {
        const uint8_t* p = m_pBuffer.get() + m_pos;
        if (Utf8SequenceValid(lead, p))
        {
            long c = b0 & (0x7F >> lead.uiLength);
            for (size_t k = 1; k < lead.uiLength; ++k)
                c = (c << 6) | (p[k] & 0x3F);
            m_pos += lead.uiLength;
            return c;
        }
    }
    // Not UTF-8 after all: the rest of the text is read as ISO-8859-1.
    m_encoding = Encoding::Latin1;
    ++m_pos;
    return b0;
}

bool LineReader::ReadLine()
{
    if (m_encoding == Encoding::Unknown)
        DetectEncoding();
    m_length = 0;
    for (;;)
    {
        long c;
        if (m_pending >= 0)
        {
            c = m_pending;
            m_pending = -1;
        }
        else
        {
            if (m_encoding == Encoding::Utf8 || m_encoding == Encoding::Latin1)
            {
                // Plain ASCII is the same in both: take a run of it at once.
                const uint8_t* const buffer = m_pBuffer.get();
                size_t pos = m_pos;
                const size_t end = m_end;
                while (pos < end)
                {
                    const uint8_t b = buffer[pos];
                    if (b == '\n' || b == '\r' || b >= 0x80)
                        break;
                    Append(b);
                    ++pos;
                }
                m_pos = pos;
            }
            c = NextChar();
        }
        if (c < 0)
            return m_length > 0;
        if (c == '\n')
            return true;
        if (c == '\r')
        {
            const long next = NextChar();
            if (next >= 0 && next != '\n')
                m_pending = next;
            return true;
        }
        Append(static_cast<char32_t>(c));
    }
}

} // namespace hextext
