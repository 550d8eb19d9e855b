// Start-up of the real 517utility, from launch to its main window shown (the
// X server reports the "517 Utility" window mapped), in two configurations
// measured alternately in the same run:
//   probing:  all 254 COM numbers pinned: COM1-32 to pseudo-terminals (where a
//             machine's default table has its /dev/ttyS0-31), COM101-103 to
//             three more, every other number to a path that does not exist;
//   pinned:   only the three pins COM101-COM103.
// Both run with AutoDetect=0: the benchmark never opens a serial device of
// the machine it runs on, only its own pseudo-terminals. The program is
// killed as soon as its window is shown. Needs an X display (bench/run.sh
// starts one with xvfb-run).
//
//   startup_bench [launches]      (default 9 of each; medians are reported)
//
// Lines beginning with "TABLE|" are collected by bench/run.sh.
#include "bench_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef U517_UTILITY_PATH
#error U517_UTILITY_PATH must name the built 517utility
#endif

namespace {

const char kTitle[] = "517 Utility";
const int kTimeoutMs = 30000;

bool IsMainWindow(Display* pDisplay, Window window)
{
    char* pszName = nullptr;
    const bool bMatch = XFetchName(pDisplay, window, &pszName) && pszName && std::strcmp(pszName, kTitle) == 0;
    if (pszName)
        XFree(pszName);
    return bMatch;
}

// Seconds from launch to the window being mapped; negative on failure.
double Launch(Display* pDisplay)
{
    // Drop whatever an earlier launch left queued.
    XSync(pDisplay, True);
    const auto t0 = bench::Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Quiet: the program's own diagnostics are not part of the figure.
        FILE* pNull = std::freopen("/dev/null", "w", stderr);
        (void)pNull;
        execl(U517_UTILITY_PATH, U517_UTILITY_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return -1;

    double dSeconds = -1;
    const int fd = ConnectionNumber(pDisplay);
    while (dSeconds < 0)
    {
        while (XPending(pDisplay) > 0 && dSeconds < 0)
        {
            XEvent event;
            XNextEvent(pDisplay, &event);
            if (event.type == MapNotify && IsMainWindow(pDisplay, event.xmap.window))
                dSeconds = bench::Seconds(bench::Clock::now() - t0);
        }
        if (dSeconds >= 0)
            break;
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(bench::Clock::now() - t0).count();
        int iStatus;
        if (elapsedMs > kTimeoutMs || waitpid(pid, &iStatus, WNOHANG) == pid)
        {
            std::fprintf(stderr, "517utility showed no window\n");
            break;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return dSeconds;
}

} // namespace

int main(int argc, char** argv)
{
    const int iLaunches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    Display* pDisplay = XOpenDisplay(nullptr);
    if (!pDisplay)
    {
        std::fprintf(stderr, "startup_bench: no X display (run it under xvfb-run)\n");
        return 2;
    }
    XSelectInput(pDisplay, DefaultRootWindow(pDisplay), SubstructureNotifyMask);

    bench::ConfigHome config;
    bench::Pty ptys[3];
    bench::Pty tableStandIns[32];
    std::vector<std::pair<unsigned, std::string>> pins, all;
    for (unsigned i = 0; i < 3; ++i)
    {
        if (!ptys[i].Ok())
            return 2;
        pins.push_back({101 + i, ptys[i].SlavePath()});
    }
    for (unsigned number = 1; number <= 254; ++number)
    {
        if (number <= 32)
        {
            if (!tableStandIns[number - 1].Ok())
                return 2;
            all.push_back({number, tableStandIns[number - 1].SlavePath()});
        }
        else if (number >= 101 && number <= 103)
            all.push_back(pins[number - 101]);
        else
            all.push_back({number, config.Path() + "/absent/ttyX" + std::to_string(number)});
    }

    std::vector<double> probing, pinned;
    // One launch of each first, not counted: the file caches fill.
    for (int i = -1; i < iLaunches; ++i)
    {
        config.WritePorts(false, all);
        const double dProbing = Launch(pDisplay);
        config.WritePorts(false, pins);
        const double dPinned = Launch(pDisplay);
        if (dProbing < 0 || dPinned < 0)
            return 1;
        if (i >= 0)
        {
            probing.push_back(dProbing);
            pinned.push_back(dPinned);
        }
    }
    XCloseDisplay(pDisplay);

    const bench::Stats a = bench::Summarise(probing), b = bench::Summarise(pinned);
    std::printf("launch to window shown, %d launches each (alternating), AutoDetect=0\n", iLaunches);
    std::printf("COM1-254 pinned (35 ptys):      median %7.1f ms  min %7.1f  max %7.1f\n", a.median * 1e3,
                a.min * 1e3, a.max * 1e3);
    std::printf("3 pins only:                    median %7.1f ms  min %7.1f  max %7.1f\n", b.median * 1e3,
                b.min * 1e3, b.max * 1e3);
    std::printf("TABLE|5 start-up, COM1-254 probed|%.1f ms|pins only %.1f ms|%.3f|\n", a.median * 1e3,
                b.median * 1e3, a.median / b.median);
    return 0;
}
