#include "cli/cli_test_support.h"

#include "record/service_record.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clitest {

CliChild StartCli(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    const std::string program = testsupport::BuiltProgram("517cli");
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int nullIn = open("/dev/null", O_RDONLY);
        dup2(nullIn, STDIN_FILENO);
        for (const std::string& entry : env)
            putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    return {pid, outPipe[0], errPipe[0]};
}

CliRun FinishCli(const CliChild& child, const std::function<void(pid_t, const CliRun&)>& onOutput, int timeoutMs)
{
    CliRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool open[2] = {true, true};
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline)
    {
        pollfd fds[2] = {{child.outFd, POLLIN, 0}, {child.errFd, POLLIN, 0}};
        if (poll(fds, 2, 100) > 0)
        {
            char buffer[4096];
            for (int i = 0; i < 2; ++i)
            {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0)
                    open[i] = false;
                else
                    (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
            }
        }
        if (onOutput)
            onOutput(child.pid, run);
    }
    if (open[0] || open[1])
    {
        ADD_FAILURE() << "517cli did not finish in time; output so far:\n" << run.out << run.err;
        kill(child.pid, SIGKILL);
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    close(child.outFd);
    close(child.errFd);
    return run;
}

CliRun RunCli(const std::vector<std::string>& args, const std::function<void(pid_t, const std::string&)>& onOutput,
              int timeoutMs)
{
    if (!onOutput)
        return FinishCli(StartCli(args), nullptr, timeoutMs);
    return FinishCli(
        StartCli(args), [&onOutput](pid_t pid, const CliRun& run) { onOutput(pid, run.out); }, timeoutMs);
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<std::vector<std::string>> RecordLines(const std::string& file)
{
    const size_t uiColumns = ServiceRecordColumns().size();
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);   // header
    while (std::getline(in, line))
    {
        std::vector<std::string> fields;
        EXPECT_TRUE(ParseServiceRecordLine(line, fields)) << line;
        EXPECT_EQ(fields.size(), uiColumns) << line;
        fields.resize(uiColumns);
        lines.push_back(fields);
    }
    return lines;
}

} // namespace clitest
