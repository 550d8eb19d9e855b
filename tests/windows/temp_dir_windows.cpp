// The temporary-directory helpers of the shared test support, for the suites
// that also run as Windows programs (the rest of test_support.cpp is about
// pseudo-terminals and child processes, which only the Linux tests use).
#include "test_support.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

std::string MakeTempDir(const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int iTry = 0; iTry < 100; ++iTry)
    {
        const fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(dir, error))
            return dir.string();
    }
    throw std::runtime_error("cannot create a temporary directory for " + prefix);
}

void RemoveTree(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

} // namespace testsupport
