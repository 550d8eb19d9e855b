// Linux sets the low-latency flag on every port it opens, which an FTDI
// adapter's driver turns into a 1 ms timer: there is nothing to tell.
#include "SerialInterface/adapter_latency.h"

std::optional<unsigned> ReadAdapterLatencyTimer(const std::string&)
{
    return std::nullopt;
}
