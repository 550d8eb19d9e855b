// Writes a sample firmware archive for trying the program without real
// firmware: a zip holding one Intel HEX file of a generated image that carries
// a valid tag. Usage: make_sample_firmware OUT.zip [SIZE [MAJOR MINOR BUILD]]
#include <wx/init.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Needs a size of at least 0x200 + 31 = 543 bytes: the tag is copied in unchecked, and main
// refuses less. The fixed seed makes equal arguments give equal images.
std::vector<unsigned char> MakeImage(size_t size, unsigned char major, unsigned char minor,
                                     unsigned char build)
{
    std::vector<unsigned char> image(size);
    uint32_t seed = 0x517u;
    for (auto& b : image)
    {
        seed = seed * 1664525u + 1013904223u;   // any fixed filler will do
        b = static_cast<unsigned char>(seed >> 24);
    }
    // The tag: marker, product, processor family, version.
    unsigned char tag[31] = {};
    // The lengths 10, 4 and 6 include each text's closing zero byte, which ValidateFirmwareImage
    // compares too.
    std::memcpy(tag, "*FiLeTaG*", 10);
    std::memcpy(tag + 10, "517", 4);
    std::memcpy(tag + 18, "Xmega", 6);
    tag[28] = major;
    tag[29] = minor;
    tag[30] = build;
    std::memcpy(image.data() + 0x200, tag, sizeof tag);
    return image;
}

// Cuts the image into records of up to 16 data bytes; each checksum brings the sum of its record's
// bytes to 0 modulo 256.
std::string ToHex(const std::vector<unsigned char>& image)
{
    std::string out;
    char line[64];
    uint32_t upper = 0;
    for (size_t address = 0; address < image.size(); address += 16)
    {
        // A data record holds only the low 16 address bits. At address 0x10000 this writes
        // :020000040001F9, since 2 + 4 + 0 + 1 = 7 and 0x100 - 7 = 0xF9; the first 64 KiB need no
        // such record because upper starts at 0.
        if ((address >> 16) != upper)
        {
            upper = static_cast<uint32_t>(address >> 16);
            unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
            std::snprintf(line, sizeof line, ":02000004%04X%02X\r\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
            out += line;
        }
        size_t n = std::min<size_t>(16, image.size() - address);
        unsigned sum = static_cast<unsigned>(n + ((address >> 8) & 0xFF) + (address & 0xFF));
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n),
                      static_cast<unsigned>(address & 0xFFFF));
        out += line;
        for (size_t i = 0; i < n; ++i)
        {
            std::snprintf(line, sizeof line, "%02X", image[address + i]);
            out += line;
            sum += image[address + i];
        }
        // The outer mask matters when the low byte of sum is 0: 0x100 would otherwise print as
        // three digits.
        std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
    }
    out += ":00000001FF\r\n";
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3 && argc != 6)
    {
        std::fprintf(stderr, "usage: %s OUT.zip [SIZE [MAJOR MINOR BUILD]]\n", argv[0]);
        return 2;
    }
    wxInitializer init;
    // Base 0 also takes hex such as 0x6000; text that is no number gives 0, which the range check
    // refuses.
    size_t size = argc >= 3 ? std::strtoul(argv[2], nullptr, 0) : 24576;
    if (size < 0x200 + 31 || size > 131072)
    {
        std::fprintf(stderr, "size must be between %d and 131072\n", 0x200 + 31);
        return 2;
    }
    unsigned char major = 1, minor = 2, build = 3;
    if (argc == 6)
    {
        major = static_cast<unsigned char>(std::atoi(argv[3]));
        minor = static_cast<unsigned char>(std::atoi(argv[4]));
        build = static_cast<unsigned char>(std::atoi(argv[5]));
    }
    std::string hex = ToHex(MakeImage(size, major, minor, build));

    wxFFileOutputStream file(argv[1], "wb");
    if (!file.IsOk())
        return 1;
    wxZipOutputStream zip(file);
    zip.PutNextEntry("517_sample_firmware.hex", wxDateTime(1, wxDateTime::Jan, 2026));
    zip.Write(hex.data(), hex.size());
    // The zip must close first, as that writes its central directory into file.
    return zip.Close() && file.Close() ? 0 : 1;
}
