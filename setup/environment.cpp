#include "setup/environment.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "devices/store.h"
#include "fs/fs.h"
#include "user/window_registry.h"

namespace setup {

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> parts;
    std::istringstream in(commandLine);
    for (std::string word; in >> word;) parts.push_back(word);
    if (!parts.empty() && parts[0].rfind(".\\", 0) == 0) parts[0] = "./" + parts[0].substr(2);
    return parts;
}

MachineEnvironment::~MachineEnvironment() {
    // Reap what has ended; runs still going are left to finish on their own.
    for (int64_t pid : children_) ::waitpid(pid_t(pid), nullptr, WNOHANG);
}

bool MachineEnvironment::CaptionWindowExists() {
    return user::FindTopWindow(std::nullopt, std::string(kDownloaderCaption)).has_value();
}

bool MachineEnvironment::HiddenWindowExists() {
    return user::FindTopWindow(std::string(kHiddenWindowClass), std::nullopt).has_value();
}

bool MachineEnvironment::MoveFile(const std::string& from, const std::string& to) {
    // Unlike rename(2), a move never replaces an existing target.
    const auto src = fs::ToNativePath(from), dst = fs::ToNativePath(to);
    return ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0;
}

bool MachineEnvironment::DeleteFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::remove(fs::ToNativePath(path), ec);
}

StatusFileClear MachineEnvironment::ClearStatusFile(std::string& detail) {
    detail.clear();
    const std::filesystem::path path = fs::ToNativePath(kStatusFile);
    // Opened as every file of a known name, only to take its lock: without waiting, never
    // through a link, and only a regular file. A run holds that lock from its start to its end.
    const fs::KnownFile known = fs::OpenKnownFile(path, O_RDONLY | O_NOFOLLOW);
    if (known) {
        int locked = -1;
        while ((locked = ::flock(known.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno == EWOULDBLOCK) {
            detail = fs::LockHolders(known.fd);
            ::close(known.fd);
            return StatusFileClear::Held;
        }
        // Removed while this process holds the lock: no run takes it meanwhile.
        const bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
        const int error = errno;
        ::close(known.fd);
        if (removed) return StatusFileClear::Cleared;
        detail = std::string(kStatusFile) + " cannot be removed (" + std::strerror(error) + ").";
        return StatusFileClear::Blocked;
    }
    if (known.problem == fs::KnownFileProblem::CannotOpen && known.error == ENOENT) return StatusFileClear::Cleared;
    // A file this user may not open can still be held by a run of another user: the system's
    // table of locks tells.
    detail = fs::LockHoldersOfName(path);
    if (!detail.empty()) return StatusFileClear::Held;
    // No run's file: a folder, a FIFO, a device, a link or a file of another user. It is moved
    // aside (nothing of it is lost), and the run makes its own file.
    const std::string what = known.problem == fs::KnownFileProblem::NotRegular
                                 ? "is not a regular file (a folder, a FIFO or a device stands at its name)"
                                 : fs::KnownFileProblemText(known);
    errno = 0;
    const std::filesystem::path aside = fs::SetAside(path);
    if (aside.empty()) {
        const int error = errno;
        detail = std::string(kStatusFile) + " " + what + ", and it cannot be moved aside" +
                 (error ? std::string(" (") + std::strerror(error) + ")" : std::string()) + ".";
        return StatusFileClear::Blocked;
    }
    Log(std::string(kStatusFile) + " " + what + "; moved aside to " + aside.string() + ".");
    return StatusFileClear::Cleared;
}

int64_t MachineEnvironment::StartProcess(const std::string& commandLine) {
    std::vector<std::string> parts = SplitCommandLine(commandLine);
    if (parts.empty()) return 0;
    std::vector<char*> argv;
    for (auto& p : parts) argv.push_back(p.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    children_.insert(pid);
    return pid;
}

bool MachineEnvironment::ProcessRunning(int64_t pid) {
    if (!children_.count(pid)) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_t(pid), &status, WNOHANG);
    if (r == 0) return true;
    children_.erase(pid);
    return false;
}

std::optional<std::string> MachineEnvironment::ReadStatusFile() {
    return devices::ReadBoundedFile(fs::ToNativePath(kStatusFile), kMaxStatusFileBytes);
}

void MachineEnvironment::Log(const std::string& line) { std::fprintf(stderr, "setup: %s\n", line.c_str()); }

uint16_t MachineEnvironment::NextRandom() {
    static std::random_device source;
    return uint16_t(std::uniform_int_distribution<int>(0, 32767)(source));
}

}  // namespace setup
