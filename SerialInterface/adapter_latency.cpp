/*
 * Turns a port's latency timer reading into advice for the user, given out once per port. Take
 * gets the reading from its lookup, the advice function applies the threshold, and an empty string
 * means there is nothing to say.
 */
#include "SerialInterface/adapter_latency.h"

#include <mutex>

namespace {

// At 1 or 2 ms the timer costs an upload a few percent; from 3 ms on it is
// worth the trip to the Device Manager.
constexpr unsigned kHighestHarmlessMs = 2;

} // namespace

bool AdapterLatencyTooLong(std::optional<unsigned> timerMs)
{
    // An unknown timer counts as harmless: nullopt and 2 give false, 3 gives true.
    return timerMs && *timerMs > kHighestHarmlessMs;
}

std::string AdapterLatencyAdvice(const std::string& strPortName, std::optional<unsigned> timerMs)
{
    if (!AdapterLatencyTooLong(timerMs))
        return std::string();
    // Dereferencing is safe here, since nullopt has already returned above.
    const std::string strMs = std::to_string(*timerMs);
    return strPortName + " is an FTDI USB serial adapter whose latency timer is " + strMs +
           " ms: it holds every short reply of the device that long, so a firmware upload takes "
           "much longer than it needs to. To set the timer to 1 ms (administrator rights needed): "
           "Device Manager > Ports (COM & LPT) > " + strPortName +
           " > Properties > Port Settings > Advanced > Latency Timer (msec) = 1, then OK.";
}

std::string AdapterLatencyNotices::Take(const std::string& strPortName)
{
    if (strPortName.empty() || m_said.count(strPortName))
        return std::string();
    const std::string strAdvice = AdapterLatencyAdvice(strPortName, m_lookup(strPortName));
    if (!strAdvice.empty())
        m_said.insert(strPortName);
    return strAdvice;
}

std::string TakeAdapterLatencyNotice(const std::string& strPortName)
{
    static std::mutex mutex;
    static AdapterLatencyNotices notices;
    // Held across the lookup too, so two threads asking about one port cannot both find it missing
    // from m_said.
    std::lock_guard<std::mutex> lock(mutex);
    return notices.Take(strPortName);
}
