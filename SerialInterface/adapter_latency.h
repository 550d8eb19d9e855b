// USB serial adapters that hold short replies. An FTDI adapter passes bytes
// from the line on to the computer when its packet is full or when its
// latency timer fires, 16 ms by default: every short reply of the device then
// waits that long, and a firmware upload of 1024 blocks takes about twice its
// line time. Linux lowers the timer itself when the port is opened (the
// low-latency flag); on Windows it is a setting of the adapter's driver that
// only the user may change, so the program reads it and says how.
#ifndef U517_ADAPTER_LATENCY_H
#define U517_ADAPTER_LATENCY_H

#include <functional>
#include <optional>
#include <set>
#include <string>

// The latency timer in milliseconds of the FTDI adapter behind a port
// ("COM5"); nothing when the port is no FTDI adapter or its timer cannot be
// read. Only read, never changed. One implementation file per operating
// system; outside Windows it is never known.
std::optional<unsigned> ReadAdapterLatencyTimer(const std::string& strPortName);

// True when a timer that long slows the exchange noticeably.
bool AdapterLatencyTooLong(std::optional<unsigned> timerMs);

// What to tell the user about the port's adapter: how to set the timer to
// 1 ms, in plain words; empty when nothing needs saying.
std::string AdapterLatencyAdvice(const std::string& strPortName, std::optional<unsigned> timerMs);

// Says the advice once for each port: the first time an operation starts on
// a port whose adapter is slow, never again in the same run.
class AdapterLatencyNotices
{
public:
    using Lookup = std::function<std::optional<unsigned>(const std::string&)>;

    explicit AdapterLatencyNotices(Lookup lookup = ReadAdapterLatencyTimer) : m_lookup(std::move(lookup)) {}

    // The advice the first time for a slow port, else empty. A port that
    // needed none is looked at again next time: the adapter may have been
    // swapped meanwhile.
    std::string Take(const std::string& strPortName);

private:
    Lookup m_lookup;
    std::set<std::string> m_said;
};

// The program's one set of notices: once per port and run, whichever thread
// asks (the window's, or each port's thread of a 517cli station).
std::string TakeAdapterLatencyNotice(const std::string& strPortName);

#endif
