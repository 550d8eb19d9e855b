// Times the Intel HEX loader on a full-size tagged image (131072 bytes, 16
// data bytes a record, about 370 KB of text) beside binutils' objcopy
// converting the same file, and the raw loader on the same image.
//
//   firmware_bench [repetitions]     (default 30; best time of each is shown)
#include "firmware/firmware_image.h"

#include <wx/init.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Builds the same pseudo-random bytes on each run from a fixed seed, so timings compare like with
// like and main can check the CRC against a constant. The tag overwrites 31 of them at 0x1F000, so
// the image must reach at least that far.
std::vector<uint8_t> MakeImage()
{
    std::vector<uint8_t> image(FIRMWARE_IMAGE_LIMIT);
    uint32_t x = 12345;
    for (auto& b : image)
    {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods; bits 16 to 23 vary better.
        b = static_cast<uint8_t>(x >> 16);
    }
    static const uint8_t tag[31] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0,
                                    '5', '1', '7', 0, 0, 0, 0, 0,
                                    'X', 'm', 'e', 'g', 'a', 0, 0, 0, 0, 0,
                                    1, 2, 0};
    std::memcpy(image.data() + 0x1F000, tag, sizeof tag);
    return image;
}

// Formats one Intel HEX record. The last byte makes all the record's bytes add up to 0 modulo 256:
// type 4 at address 0 with data 00 01 sums to 2 + 4 + 1 = 7, giving F9 and the line
// :020000040001F9. The count has two digits, so n must not exceed 255.
std::string Record(unsigned type, unsigned address, const uint8_t* data, size_t n)
{
    char buf[16];
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), address & 0xFFFF, type);
    std::string s = buf;
    for (size_t i = 0; i < n; ++i)
    {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        s += buf;
        sum += data[i];
    }
    // The outer mask turns 0x100 into 00 when the sum is already a multiple of 256.
    std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + buf;
}

std::string MakeHex(const std::vector<uint8_t>& image)
{
    std::string s;
    // Each step reads a full 16 bytes, so the image size must be a multiple of 16.
    for (size_t a = 0; a < image.size(); a += 16)
    {
        // A data record holds only 16 address bits, so every 64 KB a type 4 record supplies the
        // upper ones. Offset 0x1F000 is written as upper part 1 and address F000.
        if (a % 65536 == 0)
        {
            const uint8_t hi[2] = {0, static_cast<uint8_t>(a >> 16)};
            s += Record(4, 0, hi, 2);
        }
        s += Record(0, static_cast<unsigned>(a & 0xFFFF), image.data() + a, 16);
    }
    return s + ":00000001FF\r\n";
}

bool WriteFile(const std::string& path, const void* data, size_t n)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose() comes first so that the file is closed after a short write too; its result counts
    // because buffered data may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Best wall-clock time of `reps` runs, in milliseconds; negative on failure.
double Best(int reps, const std::function<bool()>& run)
{
    // Any real time is smaller, but with no runs this value would be returned, so reps must be at
    // least 1.
    double best = 1e300;
    for (int i = 0; i < reps; ++i)
    {
        const auto t0 = Clock::now();
        if (!run())
            return -1;
        // The minimum is the run least disturbed by other processes and cold caches.
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

// Runs objcopy once; `cpuMs` receives the child's own user + system time.
bool RunObjcopy(const std::string& in, const std::string& out, double& cpuMs)
{
    const char* argv[] = {"objcopy", "-I", "ihex", "-O", "binary", in.c_str(), out.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "objcopy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    struct rusage usage;
    // wait4() reports the usage of this child alone, without adding up earlier repetitions. A
    // missing objcopy fails either in the spawn or here through its exit status.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    // Text that is not a number gives 0 from atoi() and so one run.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    char dirTemplate[] = "/tmp/fwbenchXXXXXX";
    if (!mkdtemp(dirTemplate))
        return 2;
    const std::string dir = dirTemplate;
    const std::string hexPath = dir + "/fw.hex", binPath = dir + "/fw.bin", outPath = dir + "/objcopy.bin";

    const std::vector<uint8_t> image = MakeImage();
    const std::string hex = MakeHex(image);
    if (!WriteFile(hexPath, hex.data(), hex.size()) || !WriteFile(binPath, image.data(), image.size()))
        return 2;
    std::printf("image %zu bytes, HEX text %zu bytes, best of %d runs\n", image.size(), hex.size(), reps);

    FirmwareImage fw;
    wxString strError;
    // Opening the file and comparing the result are inside the timed run, so the figure includes
    // both.
    const double hexMs = Best(reps, [&] {
        wxFFileInputStream in(hexPath, "rb");
        return LoadFirmwareFromHexFile(fw, &in, "fw.hex", strError) &&
               std::memcmp(fw.m_pucBuffer, image.data(), image.size()) == 0;
    });
    const double binMs = Best(reps, [&] {
        wxFFileInputStream in(binPath, "rb");
        return LoadFirmwareFromBinFile(fw, &in, "fw.bin", strError);
    });
    double objcopyCpuMs = 1e300;
    const double objcopyMs = Best(reps, [&] {
        double cpu = 0;
        const bool ok = RunObjcopy(hexPath, outPath, cpu);
        // Kept apart from the wall-clock minimum, so the two figures may come from different runs.
        // A failed run puts 0 here, but the negative objcopyMs then keeps it from being printed.
        objcopyCpuMs = std::min(objcopyCpuMs, cpu);
        return ok;
    });
    // The expected value belongs to the bytes MakeImage produces; a change there calls for a new
    // constant here.
    const double crcMs = Best(reps, [&] { return CalculateFirmwareCrc(image.data(), 0) == 0x99CF; });

    if (hexMs < 0)
        std::printf("HEX loader failed: %s\n", static_cast<const char*>(strError.utf8_str()));
    else
        std::printf("LoadFirmwareFromHexFile   %8.3f ms\n", hexMs);
    if (binMs >= 0)
        std::printf("LoadFirmwareFromBinFile   %8.3f ms\n", binMs);
    std::printf("CalculateFirmwareCrc      %8.3f ms (131072 bytes)\n", crcMs);
    if (objcopyMs < 0)
        std::printf("objcopy -I ihex -O binary: not available\n");
    else
    {
        std::printf("objcopy -I ihex -O binary %8.3f ms wall clock, process start included\n", objcopyMs);
        std::printf("                          %8.3f ms its own CPU time (user + system)\n", objcopyCpuMs);
        if (hexMs > 0)
        {
            std::printf("HEX loader / objcopy      %8.3f (wall clock)\n", hexMs / objcopyMs);
            // CPU time can be reported as 0 for a very short process, which must not become a
            // divisor.
            if (objcopyCpuMs > 0)
                std::printf("HEX loader / objcopy      %8.3f (against its CPU time)\n", hexMs / objcopyCpuMs);
        }
    }
    if (hexMs > 0 && binMs > 0)
        std::printf("HEX loader / raw loader   %8.3f\n", hexMs / binMs);

    // The files go first because rmdir() removes only an empty directory.
    std::remove(hexPath.c_str());
    std::remove(binPath.c_str());
    std::remove(outPath.c_str());
    rmdir(dir.c_str());
    // Only the two loaders decide between 0 and 1, so a machine without objcopy still succeeds; 2
    // means the setup failed.
    return hexMs < 0 || binMs < 0 ? 1 : 0;
}
