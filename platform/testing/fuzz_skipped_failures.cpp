// Built into every fuzz target and its replay (lumarel_fuzz): a programming error that the code
// passes over (vbrt/skipped_failure.h) ends the run as a crash, with the exception's type and
// text, so that the fuzzer keeps the input that found it and the replay test fails on it.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "vbrt/skipped_failure.h"

namespace {

void CrashOnProgrammingError(const std::exception_ptr& failure) {
    if (!vb::IsProgrammingError(failure)) return;
    std::fprintf(stderr, "a failure passed over is a programming error: %s\n", vb::DescribeFailure(failure).c_str());
    std::abort();
}

[[maybe_unused]] const bool g_hookSet = (vb::SetSkippedFailureHook(&CrashOnProgrammingError), true);

}  // namespace
