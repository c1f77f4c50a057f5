/*
 * Lists running processes from the numeric folders of /proc, each with its executable name, and
 * ends a process with SIGKILL. ExeNameMatches compares a name given with or without ".exe" against
 * those listed names.
 */
#include "devices/processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "fs/fs.h"
#include "vbrt/convert.h"

namespace devices {

namespace fsys = std::filesystem;

namespace {

// The executable's name from /proc: the target of "exe" (which needs the right to look at the
// process), else the kernel's short command name.
std::string ExeNameOf(const fsys::path& procDir) {
    std::error_code ec;
    fsys::path exe = fsys::read_symlink(procDir / "exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        constexpr std::string_view deleted = " (deleted)";
        // Linux appends " (deleted)" to the link target when the executable was removed or
        // replaced. Stripping it keeps the name matchable.
        if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        return name;
    }
    std::string name;
    fs::ReadRegularFile(procDir / "comm", 64, name);  // 16 bytes at most; empty when unreadable
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> ListProcesses() {
    std::error_code ec;
    fsys::directory_iterator it("/proc", ec), end;
    if (ec) return std::nullopt;
    std::vector<ProcessEntry> processes;
    // An error while advancing ends the scan, and the processes found so far are returned.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Only names of 1 to 10 digits are process folders, which skips entries such as "self".
        if (name.empty() || name.size() > 10 ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        processes.push_back({pid_t(std::stol(name)), ExeNameOf(it->path())});
    }
    return processes;
}

bool ExeNameMatches(std::string_view exeName, std::string_view processExe) {
    if (exeName.empty()) return false;
    if (vb::StrEqual(exeName, processExe, vb::Compare::Text)) return true;
    std::string lower = vb::LCase(exeName);
    // "tool.exe" also matches a process listed as "tool". Both comparisons use Compare::Text.
    return lower.ends_with(".exe") &&
           vb::StrEqual(exeName.substr(0, exeName.size() - 4), processExe, vb::Compare::Text);
}

// Requiring pid > 0 keeps kill away from 0 and negative pids, which address process groups or
// every process.
bool EndProcess(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace devices
