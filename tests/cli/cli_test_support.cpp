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

CliRun RunCli(const std::vector<std::string>& args, const std::function<void(pid_t, const std::string&)>& onOutput,
              int timeoutMs)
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
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    CliRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline)
    {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
        {
            if (onOutput)
                onOutput(pid, run.out);
            continue;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i)
        {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
                (i == 0 ? outOpen : errOpen) = false;
            else
            {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
                if (i == 0 && onOutput)
                    onOutput(pid, run.out);
            }
        }
    }
    if (outOpen || errOpen)
    {
        ADD_FAILURE() << "517cli did not finish in time; output so far:\n" << run.out << run.err;
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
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

void WriteZip(const std::string& path, const std::string& entry, const std::vector<unsigned char>& content)
{
    wxFFileOutputStream file(path, "wb");
    wxZipOutputStream zip(file);
    zip.PutNextEntry(entry);
    zip.Write(content.data(), content.size());
    zip.Close();
    file.Close();
}

} // namespace clitest
