// Built into every test program (lumarel_test): sets the hook before any test runs.
#include "testing/skipped_failures.h"

#include <gtest/gtest.h>

namespace testing_support {

void FailOnProgrammingError(const std::exception_ptr& failure) {
    if (!vb::IsProgrammingError(failure)) return;
    ADD_FAILURE() << "a failure passed over is a programming error: " << vb::DescribeFailure(failure);
}

namespace {

[[maybe_unused]] const bool g_hookSet = (vb::SetSkippedFailureHook(&FailOnProgrammingError), true);

}  // namespace

}  // namespace testing_support
