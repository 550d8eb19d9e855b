// The paced upload from the Windows program's own code: a full 131072-byte
// image (1024 blocks) through the real device worker and the Win32 serial
// layer to the one COM port there is. Run under Wine by bench/windows/run.py,
// which maps 517sim (pacing its line at 115200 bits per second) as that port
// and compares what the device received with the image written here.
//
//   upload_bench_windows.exe IMAGE_OUT [runs]
//
// First the Read of the device information (model number, version, serial
// number: the worker's Read from opening the port to closing it), nine
// times; then the uploads. Prints "read N: MS ms" and "read median: MS ms",
// one line an upload, "run N: S s", and "median: S s".
#include "SerialInterface/serial_interface.h"
#include "device/device_worker.h"
#include "firmware/firmware_image.h"

#include <wx/event.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Stands where the window would be: counts failures, keeps the last progress.
class Sink : public wxEvtHandler
{
public:
    void QueueEvent(wxEvent* pEvent) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
        {
            m_iLastProgress = pThreadEvent->GetInt();
            if (pThreadEvent->GetExtraLong() == -1)
                ++m_uiFailures;
        }
        delete pEvent;
    }
    unsigned m_uiFailures = 0;
    int m_iLastProgress = 0;
    std::mutex m_Mutex;
};

// A full image of pseudo-random bytes with a valid tag for product 517.
bool MakeFullImage(FirmwareImage& image)
{
    ClearFirmwareImage(image);
    image.m_ulImageLength = FIRMWARE_IMAGE_LIMIT;
    image.m_ulBufferLength = FIRMWARE_IMAGE_LIMIT;
    image.m_pucBuffer = static_cast<uint8_t*>(std::malloc(FIRMWARE_IMAGE_LIMIT));
    if (!image.m_pucBuffer)
        return false;
    uint32_t ulState = 0x517u;
    for (uint32_t i = 0; i < FIRMWARE_IMAGE_LIMIT; ++i)
    {
        ulState ^= ulState << 13;
        ulState ^= ulState >> 17;
        ulState ^= ulState << 5;
        image.m_pucBuffer[i] = static_cast<uint8_t>(ulState);
    }
    const char acTag[] = "*FiLeTaG*\0" "517\0\0\0\0\0" "Xmega\0\0\0\0\0\x01\x02";
    std::memcpy(image.m_pucBuffer + 0x200, acTag, sizeof acTag);
    return ValidateFirmwareImage(image);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: upload_bench_windows IMAGE_OUT [runs]\n");
        return 2;
    }
    const int iRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    wxInitializer init;
    FirmwareImage image;
    if (!init.IsOk() || !MakeFullImage(image))
    {
        std::fprintf(stderr, "cannot build the test image\n");
        return 1;
    }
    FILE* pOut = std::fopen(argv[1], "wb");
    if (!pOut || std::fwrite(image.m_pucBuffer, 1, image.m_ulBufferLength, pOut) != image.m_ulBufferLength)
        return 1;
    std::fclose(pOut);

    SerialInterface serial;
    if (serial.EnumerateSerialPorts(true) != 1)
    {
        std::fprintf(stderr, "expected exactly one COM port, found %u\n", serial.GetNumberOfAvailableSerialPorts());
        return 1;
    }
    std::vector<double> reads;
    for (int i = 0; i < 9; ++i)
    {
        DeviceInfo info;
        ClearDeviceInfo(info);
        Sink sink;
        const auto t0 = std::chrono::steady_clock::now();
        RunDeviceOperation(serial, image, OPERATION_READ_DEVICE_INFO, info, &sink, 1);
        const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (sink.m_uiFailures != 0 || sink.m_iLastProgress != 100)
        {
            std::fprintf(stderr, "read %d failed (last progress %d)\n", i + 1, sink.m_iLastProgress);
            return 1;
        }
        std::printf("read %d: %.3f ms\n", i + 1, dMs);
        reads.push_back(dMs);
    }
    std::sort(reads.begin(), reads.end());
    std::printf("read median: %.3f ms\n", reads[reads.size() / 2]);
    std::fflush(stdout);

    std::vector<double> seconds;
    for (int i = 0; i < iRuns; ++i)
    {
        DeviceInfo info;
        ClearDeviceInfo(info);
        Sink sink;
        const auto t0 = std::chrono::steady_clock::now();
        RunDeviceOperation(serial, image, OPERATION_UPLOAD_FIRMWARE, info, &sink, 1);
        const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (sink.m_uiFailures != 0 || sink.m_iLastProgress != 100)
        {
            std::fprintf(stderr, "run %d failed (last progress %d)\n", i + 1, sink.m_iLastProgress);
            return 1;
        }
        std::printf("run %d: %.3f s\n", i + 1, dSeconds);
        std::fflush(stdout);
        seconds.push_back(dSeconds);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("median: %.3f s\n", seconds[seconds.size() / 2]);
    ClearFirmwareImage(image);
    return 0;
}
