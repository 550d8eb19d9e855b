#include "fuzz_support.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstring>

namespace fuzzsupport {

namespace {

void AbortOnAssert(const wxString& file, int line, const wxString& func,
                   const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "wx assertion failed: %s:%d in %s: %s %s\n", file.utf8_str().data(), line,
                 func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
    std::abort();
}

} // namespace

void InitToolkit()
{
    // Lives for the whole process: libFuzzer never returns to a point where
    // it could be cleaned up.
    static wxInitializer* s_pInit = nullptr;
    if (s_pInit != nullptr)
        return;
    s_pInit = new wxInitializer;
    if (!s_pInit->IsOk())
    {
        std::fprintf(stderr, "cannot initialise wxBase\n");
        std::abort();
    }
    wxSetAssertHandler(AbortOnAssert);
    // The loaders report through their message; toolkit log output would
    // only flood the fuzzer's console.
    wxLog::EnableLogging(false);
}

void Fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", what, file, line);
    std::abort();
}

void CheckLoaderResult(const FirmwareImage& image, bool bResult, const wxString& strMessage)
{
    if (bResult)
    {
        FUZZ_CHECK(strMessage.empty());
        FUZZ_CHECK(image.m_pucBuffer != nullptr);
        FUZZ_CHECK(image.m_ulBufferLength > 0);
        FUZZ_CHECK(image.m_ulBufferLength <= FIRMWARE_IMAGE_LIMIT);
        FUZZ_CHECK(image.m_ulBufferLength % FIRMWARE_BUFFER_GRANULE == 0);
        FUZZ_CHECK(image.m_ulImageLength <= image.m_ulBufferLength);
        FUZZ_CHECK(image.m_ulBufferLength - image.m_ulImageLength < FIRMWARE_BUFFER_GRANULE);
        FUZZ_CHECK(image.m_strProduct == "517");
        FUZZ_CHECK(image.m_strProcessor == "Xmega");
        FUZZ_CHECK(image.m_usCrc == CalculateFirmwareCrc(image.m_pucBuffer, image.m_ulBufferLength));
        // Padding past the image is the fill byte; touching every byte also
        // lets the address sanitizer check the buffer's whole length.
        for (uint32_t i = image.m_ulImageLength; i < image.m_ulBufferLength; ++i)
            FUZZ_CHECK(image.m_pucBuffer[i] == FIRMWARE_FILL_BYTE);
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < image.m_ulImageLength; ++i)
            sink = sink ^ image.m_pucBuffer[i];
        (void)sink;
    }
    else
    {
        FUZZ_CHECK(image.m_pucBuffer == nullptr);
        FUZZ_CHECK(image.m_ulBufferLength == 0);
        FUZZ_CHECK(image.m_ulImageLength == 0);
        FUZZ_CHECK(image.m_strProduct.empty());
        FUZZ_CHECK(image.m_strProcessor.empty());
    }
}

} // namespace fuzzsupport
