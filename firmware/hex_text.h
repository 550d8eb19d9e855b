// Text handling under the Intel HEX loader: a line reader over a toolkit
// stream and the conversion of the hexadecimal fields of a record.
#ifndef U517_FIRMWARE_HEX_TEXT_H
#define U517_FIRMWARE_HEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <memory>

class wxInputStream;

namespace hextext {

// Converts the `count` characters at `pos` (fewer where the line ends first)
// as one base-16 number, accepting what the toolkit's wxString::ToLong(16)
// accepts in the C locale: leading blanks, a sign, a "0x" prefix, upper- and
// lower-case digits, and nothing left over. A position at or past the end of
// the line fails. Unlike ToLong, a zero character is an ordinary (non-digit)
// character, not the end of the text.
bool ConvertHexField(const char32_t* pLine, size_t length, size_t pos, size_t count, long& value);

// Value of an ASCII hexadecimal digit, -1 for every other ASCII character.
extern const int8_t kHexDigitValue[128];

// ConvertHexField for a pair (count 2), with the common case of two plain
// digits decided inline.
inline bool ConvertHexPair(const char32_t* pLine, size_t length, size_t pos, long& value)
{
    if (pos + 1 < length)
    {
        const char32_t a = pLine[pos], b = pLine[pos + 1];
        if (a < 128 && b < 128)
        {
            const int hi = kHexDigitValue[a], lo = kHexDigitValue[b];
            if ((hi | lo) >= 0)
            {
                value = hi * 16 + lo;
                return true;
            }
        }
    }
    return ConvertHexField(pLine, length, pos, 2, value);
}

// Reads text lines from a stream the way the toolkit's text input stream with
// automatic conversion does: a byte-order mark selects UTF-8, UTF-16 or
// UTF-32 (little or big endian); without one the text is UTF-8 until the first
// byte that cannot be UTF-8, and ISO-8859-1 from there on. A line ends at LF,
// CR or CR LF; the end of the stream ends the last line, and a line end
// followed by nothing starts no further line.
//
// Memory stays bounded whatever the input: only the first kKeptChars
// characters of a line are kept (a HEX record never looks further), the rest
// is only counted.
class LineReader
{
public:
    static const size_t kKeptChars = 1024;

    explicit LineReader(wxInputStream& stream);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads the next line; false when the stream holds no further character.
    bool ReadLine();

    // The line's characters; valid up to min(Length(), kKeptChars).
    const char32_t* Chars() const { return m_pLine.get(); }
    // The line's full length in characters.
    size_t Length() const { return m_length; }

private:
    enum class Encoding { Unknown, Utf8, Latin1, Utf16LE, Utf16BE, Utf32LE, Utf32BE };
    static const size_t kBufferSize = 65536;

    bool Fill(size_t need);
    void DetectEncoding();
    long NextChar();
    void Append(char32_t c)
    {
        if (m_length < kKeptChars)
            m_pLine[m_length] = c;
        ++m_length;
    }

    wxInputStream& m_stream;
    std::unique_ptr<uint8_t[]> m_pBuffer;
    size_t m_pos = 0;
    size_t m_end = 0;
    bool m_bStreamEnded = false;
    std::unique_ptr<char32_t[]> m_pLine;
    size_t m_length = 0;
    Encoding m_encoding = Encoding::Unknown;
    long m_pending = -1;   // the character after a lone CR, read ahead
};

} // namespace hextext

#endif
