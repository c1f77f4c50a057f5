/*
 * Checks that ResumeNext runs every step after a failure, hands the handler each failure as a
 * vb::Error with its standard description, and keeps the count and the last error.
 */
#include "vbrt/resume_next.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/skipped_failures.h"

namespace {

TEST(ResumeNext, HandsEachFailureOverAndGoesOn) {
    // What any exception becomes; that the programming errors among them fail a test is the
    // hook's concern (skipped_failure_test.cpp).
    testing_support::ScopedSkippedFailureHook quiet(nullptr);
    std::vector<std::string> lines;
    std::vector<int> ran;
    vb::ResumeNext steps([&](const vb::Error& e) {
        lines.push_back("ERROR #" + std::to_string(e.Number()) + ": " + e.Description() + "  Resuming next...");
    });
    EXPECT_FALSE(steps.Run([&] { vb::Raise(13, "basX"); }));
    EXPECT_TRUE(steps.Run([&] { ran.push_back(2); }));
    EXPECT_FALSE(steps.Run([&] { throw std::out_of_range("index"); }));
    // A thrown int is no std::exception, so it becomes error 5, which is also the last error
    // checked below.
    EXPECT_FALSE(steps.Run([&] { throw 7; }));
    EXPECT_TRUE(steps.Run([&] { ran.push_back(5); }));

    EXPECT_EQ(ran, (std::vector<int>{2, 5}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR #13: Type mismatch  Resuming next...",
                         "ERROR #9: Subscript out of range  Resuming next...",
                         "ERROR #5: Invalid procedure call or argument  Resuming next...",
                     }));
    // Three of the five steps failed; the two that completed are the ones recorded in ran.
    EXPECT_EQ(steps.Failures(), 3);
    ASSERT_TRUE(steps.LastError().has_value());
    EXPECT_EQ(steps.LastError()->Number(), 5);
}

TEST(ResumeNext, RunsAListOfStepsWithoutAHandler) {
    int ran = 0;
    // The empty braces give no handler, so the two raised errors are only counted.
    int failures = vb::RunResumingNext({[&] { vb::Raise(53); }, [&] { ++ran; }, [&] { vb::Raise(6); }, [&] { ++ran; }}, {});
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(ran, 2);
}

}  // namespace
