// The shape of a well-formed UTF-8 sequence, told by its first byte. Shared
// by the readers of text that must not guess: the ports file and the HEX
// loader's text detection.
#ifndef U517_COMMON_UTF8_H
#define U517_COMMON_UTF8_H

#include <cstddef>

struct Utf8Lead
{
    size_t uiLength;       // bytes in the sequence; 0 when b0 starts none
    unsigned char ucLow;   // range of the second byte: it rules out overlong
    unsigned char ucHigh;  // forms, surrogates and values past U+10FFFF
};

// For a first byte of 0x80 or above; ASCII is the caller's own case.
inline Utf8Lead Utf8LeadOf(unsigned char b0)
{
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return {2, 0x80, 0xBF};
    if (b0 == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b0 == 0xED)
        return {3, 0x80, 0x9F};
    if (b0 >= 0xE1 && b0 <= 0xEF)
        return {3, 0x80, 0xBF};
    if (b0 == 0xF0)
        return {4, 0x90, 0xBF};
    if (b0 >= 0xF1 && b0 <= 0xF3)
        return {4, 0x80, 0xBF};
    if (b0 == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Whether the lead.uiLength bytes at p (p[0] the first byte) form the
// sequence that lead describes.
inline bool Utf8SequenceValid(const Utf8Lead& lead, const unsigned char* p)
{
    if (lead.uiLength == 0 || p[1] < lead.ucLow || p[1] > lead.ucHigh)
        return false;
    for (size_t k = 2; k < lead.uiLength; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF)
            return false;
    return true;
}

#endif
