// A millisecond trace of where an operation's time goes: the serial layer's
// calls, the worker's start and end, the window's handling of the worker's
// events and the close sequence. It answers "which call took the time" on a
// system we cannot step through (the Windows program under Wine, a
// technician's machine) without a debugger or a debug build.
//
// Off unless the environment variable U517_TIMING_TRACE names a file when
// the first trace point is reached; then every trace point appends one line:
//
//   <monotonic ms since the first line> <wall-clock s since 1970> t<thread> <text>
//
// The monotonic figure times the steps; the wall clock lines them up with
// another program's log (a test driver, the simulator). Each line is written
// and flushed under a lock, so lines of the worker and the window never mix.
// Plain C++ in one header: the serial layer, the worker and the window of
// every platform use it without another library.
#ifndef U517_COMMON_TIMING_TRACE_H
#define U517_COMMON_TIMING_TRACE_H

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace u517_timing {

struct Sink
{
    std::FILE* pFile = nullptr;
    std::mutex mutex;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int> iNextThread{0};
};

// The trace's one file, opened at the first use; null when tracing is off.
inline Sink* TheSink()
{
    static Sink* const pSink = []() -> Sink* {
        const char* pszPath = std::getenv("U517_TIMING_TRACE");
        if (!pszPath || !*pszPath)
            return nullptr;
        std::FILE* pFile = std::fopen(pszPath, "a");
        if (!pFile)
            return nullptr;
        // Lives until the process ends: trace points run up to the very end
        // of the close sequence, after static destructors may have begun.
        Sink* pNew = new Sink;
        pNew->pFile = pFile;
        return pNew;
    }();
    return pSink;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void Trace(const char* pszFormat, ...)
{
    Sink* pSink = TheSink();
    if (!pSink)
        return;
    const auto now = std::chrono::steady_clock::now();
    const double dWall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    thread_local const int iThread = pSink->iNextThread++;
    char szText[512];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szText, sizeof szText, pszFormat, args);
    va_end(args);
    const double dMs = std::chrono::duration<double, std::milli>(now - pSink->start).count();
    std::lock_guard<std::mutex> lock(pSink->mutex);
    std::fprintf(pSink->pFile, "%10.3f %.3f t%d %s\n", dMs, dWall, iThread, szText);
    std::fflush(pSink->pFile);
}

// Traces how long its scope took, when tracing is on: "<what>: <ms> ms".
// A scope that is passed through a thousand times a second (an empty read
// of the polling loop) names a threshold, so that only its slow passes show.
class Span
{
public:
    explicit Span(const char* pszWhat, double dReportFromMs = 0.0)
        : m_pszWhat(TheSink() ? pszWhat : nullptr), m_dReportFromMs(dReportFromMs),
          m_start(std::chrono::steady_clock::now())
    {
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span()
    {
        if (!m_pszWhat)
            return;
        const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
        if (dMs >= m_dReportFromMs)
            Trace("%s: %.3f ms", m_pszWhat, dMs);
    }

private:
    const char* m_pszWhat;
    double m_dReportFromMs;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace u517_timing

#define U517_TIMING(...) ::u517_timing::Trace(__VA_ARGS__)

#endif
