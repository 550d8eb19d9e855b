// The port of one fixture as a station or repeat run drives it: taken by the
// name it was given (resolved again each time it is taken, so that a USB
// adapter is followed to whatever name it comes back under), held open for
// the whole run so that no other program or run gets the line between two
// operations, and asked now and then whether a unit answers. Internal to
// 517cli.
#ifndef U517_CLI_FIXTURE_H
#define U517_CLI_FIXTURE_H

#include "SerialInterface/serial_interface.h"

#include <cstdint>
#include <string>

class FixturePort
{
public:
    // strArgument: a COM name, a device path or usb:SERIAL, as --port takes it.
    explicit FixturePort(const std::string& strArgument) : m_strArgument(strArgument) {}
    ~FixturePort() { m_Serial.HoldOpen(false); }
    FixturePort(const FixturePort&) = delete;
    FixturePort& operator=(const FixturePort&) = delete;

    // Why the port could not be taken: the whole message as a Read gives it,
    // the short reason for a line of the station's table, and whether
    // another program holds the port.
    struct TakeFailure
    {
        std::string strMessage;
        std::string strReason;
        bool bHeld = false;
    };
    // Opens and holds the port unless it is held already. False, with the
    // reason, when the name leads to no port or the port cannot be opened
    // (another program holds it, the adapter is gone).
    bool Take(TakeFailure& failure);
    // After the port stopped working (the adapter was pulled): closes it, and
    // the next Take looks for it afresh.
    void LetGo() { m_Serial.HoldOpen(false); }

    SerialInterface& Serial() { return m_Serial; }
    // The COM number the name led to when the port was last taken.
    unsigned Number() const { return SerialPortPathToNumber(m_Serial.GetSelectedSerialPortPath()); }

    enum class Presence
    {
        Nobody,      // no reply: no unit, or one that does not answer yet
        Answered,    // a device sent its model number (usModel)
        PortFailed,  // the port stopped working; let it go
    };
    // Asks for the model number and waits a short while for the reply: a
    // look at an empty fixture costs a fraction of the reply time-out of a
    // Read. Once the reply has begun it is waited for as long as a Read
    // would.
    Presence Look(uint16_t& usModel);

private:
    std::string m_strArgument;
    SerialInterface m_Serial;
};

#endif
