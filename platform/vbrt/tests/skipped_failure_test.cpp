/*
 * Checks the hook that sees failures passed over. With the test program's own hook, each
 * programming error must become one reported test failure naming the exception, and run-time
 * errors must pass silently; a recording hook must be reached by IgnoreFailure, a bare
 * PassOverFailure and ResumeNext::Run; with none, nothing is reported. ReportedWhile catches those
 * reports so an expected one does not fail the test.
 */
#include "vbrt/skipped_failure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "testing/skipped_failures.h"
#include "vbrt/resume_next.h"

namespace {

// programmingError says whether the test program's hook is expected to report the step's failure.
struct Case {
    const char* name;
    std::function<void()> step;
    bool programmingError;
};

// What a step may throw, and whether a test fails when it is passed over.
const std::vector<Case>& Cases() {
    // Several programming errors come from the library call itself (at, get, value, an empty
    // std::function, any_cast) rather than from a throw.
    static const std::vector<Case> cases = {
        {"vb::Error", [] { vb::Raise(53, "basFile"); }, false},
        {"runtime_error", [] { throw std::runtime_error("bus service gone"); }, false},
        {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); }, false},
        {"filesystem_error",
         [] { throw std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::permission_denied)); },
         false},
        {"overflow_error", [] { throw std::overflow_error("sum"); }, false},
        {"bad_alloc", [] { throw std::bad_alloc(); }, false},
        {"out_of_range from at()", [] { (void)std::vector<int>{}.at(3); }, true},
        {"logic_error", [] { throw std::logic_error("state"); }, true},
        {"invalid_argument", [] { throw std::invalid_argument("text"); }, true},
        {"bad_variant_access", [] { (void)std::get<int>(std::variant<int, std::string>(std::string("x"))); }, true},
        {"bad_optional_access", [] { (void)std::optional<int>().value(); }, true},
        {"bad_function_call", [] { std::function<void()>()(); }, true},
        {"bad_any_cast", [] { (void)std::any_cast<int>(std::any(std::string())); }, true},
        {"not a std::exception", [] { throw 7; }, true},
    };
    return cases;
}

// The failures this test program's own hook reported while `run` ran, on this thread.
std::vector<std::string> ReportedWhile(const std::function<void()>& run) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // The fake reporter catches only this thread's failures and only until the braces close,
        // so later expectations count as usual.
        run();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

TEST(SkippedFailure, AProgrammingErrorFailsTheTestOtherFailuresPassSilently) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        bool completed = true;
        // completed starts true, so the check below proves IgnoreFailure returned false for every
        // step, each of which throws.
        const auto reported = ReportedWhile([&] { completed = vb::IgnoreFailure(c.step); });
        EXPECT_FALSE(completed);
        if (c.programmingError) {
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_NE(reported[0].find("a failure passed over is a programming error: "), std::string::npos)
                << reported[0];
        } else {
            // The streamed front() is evaluated only when the check fails, that is when the vector
            // has an element.
            EXPECT_TRUE(reported.empty()) << reported.front();
        }
    }
}

TEST(SkippedFailure, TheReportNamesTheExceptionsTypeAndText) {
    const auto reported = ReportedWhile([] { vb::IgnoreFailure([] { throw std::out_of_range("slot 9"); }); });
    ASSERT_EQ(reported.size(), 1u);
    // The report carries DescribeFailure's text: the demangled type, a colon and what().
    EXPECT_NE(reported[0].find("std::out_of_range: slot 9"), std::string::npos) << reported[0];

    const auto odd = ReportedWhile([] { vb::IgnoreFailure([] { throw 7; }); });
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_NE(odd[0].find("int (not a std::exception)"), std::string::npos) << odd[0];
}

// A recording hook in place of the test programs' own: every route to "passed over" reaches it.
std::vector<std::string>* g_seen = nullptr;
// The hook is a plain function pointer and cannot capture, so Record reaches the vector through
// g_seen, which is set before the hook is.
void Record(const std::exception_ptr& failure) { g_seen->push_back(vb::DescribeFailure(failure)); }

TEST(SkippedFailure, EveryRouteShowsTheFailureToTheHookAndNothingLeaves) {
    std::vector<std::string> seen;
    g_seen = &seen;
    testing_support::ScopedSkippedFailureHook hook(&Record);

    int ran = 0;
    // A completed step is not shown to the hook, so seen ends with three entries, one per failing
    // route.
    EXPECT_TRUE(vb::IgnoreFailure([&] { ++ran; }));
    EXPECT_FALSE(vb::IgnoreFailure([] { throw std::logic_error("a"); }));
    try {
        throw std::runtime_error("b");
    } catch (...) {
        vb::PassOverFailure();
    }
    std::vector<int> lines;
    vb::ResumeNext steps([&](const vb::Error& e) { lines.push_back(e.Number()); });
    steps.Run([] { vb::Raise(13); });
    steps.Run([&] { ++ran; });

    EXPECT_EQ(ran, 2);
    EXPECT_EQ(lines, std::vector<int>{13});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "std::logic_error: a");
    EXPECT_EQ(seen[1], "std::runtime_error: b");
    EXPECT_EQ(seen[2], "vb::Error: Type mismatch");
    // Cleared before seen, which it points to, is destroyed at the end of the test.
    g_seen = nullptr;
}

TEST(SkippedFailure, WithoutAHookAFailureIsPassedOverWithoutAWord) {
    testing_support::ScopedSkippedFailureHook none(nullptr);
    // Even a logic_error, a programming error, goes unreported, and IgnoreFailure still returns
    // false.
    const auto reported = ReportedWhile([] { EXPECT_FALSE(vb::IgnoreFailure([] { throw std::logic_error("x"); })); });
    EXPECT_TRUE(reported.empty());
}

}  // namespace
