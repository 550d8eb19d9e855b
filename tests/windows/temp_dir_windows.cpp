// The temporary-directory helpers of the shared test support and the listing
// of a directory, for the suites that also run as Windows programs (the rest
// of test_support.cpp is about pseudo-terminals and child processes, which
// only the Linux tests use).
#include "test_support.h"

#include <algorithm>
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

std::vector<std::string> DirectoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
