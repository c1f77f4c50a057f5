// Test support: a folder of the test's own. Tests never share a folder with each other or with
// what a user's own runs left, and a folder named after the process id alone is not enough: a
// folder left by a crashed run of an earlier process with the same id would be taken over, and
// two fixtures of one process would meet. mkdtemp makes a new, unique folder (mode 700) instead.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

// A new folder "<prefix>-XXXXXX" in the system's temporary folder, removed with all it holds
// when the object goes. A folder that cannot be made throws (the test that wanted it fails).
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "lumarel_test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support
