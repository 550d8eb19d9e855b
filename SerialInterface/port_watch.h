// Tells the program that the system's serial ports may have changed: an
// adapter plugged in or pulled, a /dev/serial/by-id link made or removed, the
// ports file edited. It says only "something changed"; which ports did is for
// the port list to find out (SerialInterface::UpdateSerialPorts).
//
// The watcher runs a thread of its own and calls back from it once a burst of
// changes has gone quiet (a USB adapter makes several nodes and links within
// a few milliseconds, and udev fixes their owner and mode after that), and no
// later than kLatestReportMs after the first change of a burst, so that a
// steady stream of changes is still reported. A change that happens while the
// callback runs is reported again afterwards: none is lost.
//
// Linux: inotify on /dev, /dev/serial and its by-id and by-path folders, the
// folder of the ports file, and the folders of the ports file's pins and of
// the devices they lead to. A folder that does not exist yet is watched
// through its nearest existing parent until it appears. Windows: device-
// change notifications for COM ports, received by a hidden window.
#ifndef U517_SERIAL_PORT_WATCH_H
#define U517_SERIAL_PORT_WATCH_H

#include <functional>
#include <memory>

class PortWatcher
{
public:
    using Callback = std::function<void()>;

    static constexpr int kQuietMs = 150;
    static constexpr int kLatestReportMs = 400;

    // onChange runs on the watcher's thread; it must not call Stop.
    explicit PortWatcher(Callback onChange);
    ~PortWatcher();   // stops the thread
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // Starts the thread; false when the system offers no notifications or
    // the thread cannot be started (the list then follows Refresh only).
    bool Start();
    // Ends and joins the thread. No callback runs once it has returned.
    void Stop();
    bool IsRunning() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_pImpl;
};

#endif
