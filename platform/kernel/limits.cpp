/*
 * Reads soft limits with getrlimit and reports the first need they fall short of, caps glibc's
 * malloc arenas and the default pthread stack size, and sets SIGXFSZ to be ignored.
 */
#include "kernel/limits.h"

#include <malloc.h>
#include <pthread.h>

#include <csignal>

namespace kernel {

std::optional<std::string> LimitProblem(const Needs& needs) {
    rlimit files{};
    // A need of 0, an unlimited limit or a getrlimit failure skips the check; open files are
    // looked at before address space.
    if (needs.openFiles > 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < needs.openFiles) {
        return "Too many open files: the limit on open files is " + std::to_string(files.rlim_cur) + " (ulimit -n " +
               std::to_string(files.rlim_cur) + "), and the program needs at least " +
               std::to_string(needs.openFiles) + ".";
    }
    rlimit space{};
    if (needs.addressSpaceMiB > 0 && ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
        space.rlim_cur / (1024 * 1024) < needs.addressSpaceMiB) {
        // ulimit -v counts KiB: a 512 MiB limit reads "512 MiB (ulimit -v 524288)".
        return "Not enough memory: the limit on the address space is " + std::to_string(space.rlim_cur / (1024 * 1024)) +
               " MiB (ulimit -v " + std::to_string(space.rlim_cur / 1024) + "), too little to start the program's "
               "threads; it needs at least " + std::to_string(needs.addressSpaceMiB) + " MiB.";
    }
    return std::nullopt;
}

void KeepReservationsSmall() {
    constexpr int kArenas = 2;
    constexpr size_t kThreadStackBytes = 2u << 20;
    ::mallopt(M_ARENA_MAX, kArenas);
    pthread_attr_t attr;
    // Without the default attributes the stack size is left alone; the arena cap above already
    // holds.
    if (::pthread_getattr_default_np(&attr) != 0) return;
    size_t stack = 0;
    // A stack limit set lower than that (ulimit -s) stays the threads' size.
    if (::pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kThreadStackBytes &&
        ::pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0)
        ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}

void WritesPastTheFileSizeLimitFail() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace kernel
