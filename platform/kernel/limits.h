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

// Makes a file that cannot grow past the file-size limit (ulimit -f) fail its write with EFBIG,
// as a full disk does, instead of killing the process with SIGXFSZ: the writer says which file
// could not grow and nothing stored is left half done. Called first thing in main.
void WritesPastTheFileSizeLimitFail();

}  // namespace kernel
