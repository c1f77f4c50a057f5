#include "kernel/limits.h"

#include <csignal>

namespace kernel {

std::optional<std::string> LimitProblem(const Needs& needs) {
    rlimit files{};
    if (needs.openFiles > 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < needs.openFiles) {
        return "Too many open files: the limit on open files is " + std::to_string(files.rlim_cur) + " (ulimit -n " +
               std::to_string(files.rlim_cur) + "), and the program needs at least " +
               std::to_string(needs.openFiles) + ".";
    }
    rlimit space{};
    if (needs.addressSpaceMiB > 0 && ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
        space.rlim_cur / (1024 * 1024) < needs.addressSpaceMiB) {
        return "Not enough memory: the limit on the address space is " + std::to_string(space.rlim_cur / (1024 * 1024)) +
               " MiB (ulimit -v " + std::to_string(space.rlim_cur / 1024) + "), too little to start the program's "
               "threads; it needs at least " + std::to_string(needs.addressSpaceMiB) + " MiB.";
    }
    return std::nullopt;
}

void WritesPastTheFileSizeLimitFail() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace kernel
