// What the process's surroundings give it, checked before the program leans on it.
//
// A shell's `ulimit` lowers a process's limits for it and every process it starts. Too few file
// descriptors, or too little address space for the window system's threads and their stacks,
// does not fail in one place with a message: a library that cannot open its wake-up pipe stops
// the process with a trap, a thread that cannot start leaves another waiting for it for good,
// the access library "is not found". So a program checks its limits once, at start, against what
// it needs, and ends at once with the real cause where they are too tight.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace kernel {

// What a program needs of its limits.
struct Needs {
    rlim_t openFiles = 0;         // file descriptors open at once
    rlim_t addressSpaceMiB = 0;   // virtual memory, in MiB
};

// Why the process's limits cannot carry a program with these needs (the limit, the ulimit
// that set it and what is needed), or nothing when they can. Only soft limits are read: the
// program never raises a limit it was given.
std::optional<std::string> LimitProblem(const Needs& needs);

// Keeps what the process reserves of its address space small, so that a limit on it (ulimit -v)
// is spent on what the program uses: at most two malloc arenas (glibc gives each thread that
// meets a busy arena one of its own, up to eight per core, and each reserves 64 MiB) and 2 MiB
// stacks for the threads started from here on that ask for no size of their own (the default
// follows the stack limit, 8 MiB; the threads of these programs pass messages and run shallow
// calls). Called first thing in main, before any thread starts.
void KeepReservationsSmall();

// Makes a file that cannot grow past the file-size limit (ulimit -f) fail its write with EFBIG,
// as a full disk does, instead of killing the process with SIGXFSZ: the writer says which file
// could not grow and nothing stored is left half done. Called first thing in main.
void WritesPastTheFileSizeLimitFail();

}  // namespace kernel
