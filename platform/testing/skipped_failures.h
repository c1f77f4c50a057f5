// Test support: failures passed over (vbrt/skipped_failure.h) are seen by the tests. Every test
// program runs with FailOnProgrammingError as the process's hook (lumarel_test builds
// skipped_failures.cpp into each): a programming error that a program would pass over without
// a word fails the running case instead, with the exception's type and text.
#pragma once

#include <exception>

#include "vbrt/skipped_failure.h"

namespace testing_support {

// The test programs' hook: a programming error (vb::IsProgrammingError) fails the running case;
// a run-time error, which the programs pass over where they are meant to, is let go.
void FailOnProgrammingError(const std::exception_ptr& failure);

// Another hook for as long as the object lives, for a test that looks at what is passed over.
class ScopedSkippedFailureHook {
public:
    explicit ScopedSkippedFailureHook(vb::SkippedFailureHook hook) : previous_(vb::SetSkippedFailureHook(hook)) {}
    ~ScopedSkippedFailureHook() { vb::SetSkippedFailureHook(previous_); }
    ScopedSkippedFailureHook(const ScopedSkippedFailureHook&) = delete;
    ScopedSkippedFailureHook& operator=(const ScopedSkippedFailureHook&) = delete;

private:
    vb::SkippedFailureHook previous_;
};

}  // namespace testing_support
