// Running the built 517cli from a test, and reading what it left behind.
#ifndef U517_TESTS_CLI_TEST_SUPPORT_H
#define U517_TESTS_CLI_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace clitest {

struct CliRun
{
    int code = -1;   // exit status, or 1000 + the signal that ended it
    std::string out;
    std::string err;
};

// A 517cli started with pipes for its output and /dev/null as its input.
struct CliChild
{
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
};

// Starts 517cli with args; env entries (NAME=value) are added to its
// environment.
CliChild StartCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Collects a started 517cli's output until it ends; onOutput sees what came
// so far each time more arrives, and at least every 100 ms, and may act
// (signal the simulator or the program). A program that has not finished
// after timeoutMs is killed and the test fails.
CliRun FinishCli(const CliChild& child, const std::function<void(pid_t, const CliRun&)>& onOutput = nullptr,
                 int timeoutMs = 90000);

// StartCli and FinishCli in one; onOutput sees standard output so far.
CliRun RunCli(const std::vector<std::string>& args,
              const std::function<void(pid_t, const std::string&)>& onOutput = nullptr, int timeoutMs = 90000);

// How often part occurs in text.
size_t Count(const std::string& text, const std::string& part);

// The service record's lines after its header, each with every column (a
// line that does not parse, or has another number of values, fails the test).
std::vector<std::vector<std::string>> RecordLines(const std::string& file);

} // namespace clitest

#endif
