// Failures that are passed over: steps whose failure the procedure does not report (a window
// event that must not let anything out, a log that cannot log about itself, a courtesy step
// after the result is fixed) and C-linkage exports that turn any failure into their error code.
// They all go through here, so that one hook sees every failure that is passed over.
//
//   vb::IgnoreFailure([&] { LayoutManager->LayoutForm(*this); });   // the next step runs anyway
//
//   } catch (...) {                 // a catch block that must still return its own answer
//       vb::PassOverFailure();
//       return failure;
//   }
//
// The programs set no hook: a failure passed over goes without a word, as it always did. Every
// test program sets one that fails the running case on a programming error (a std::logic_error,
// a bad variant or optional access ...), which would otherwise vanish here unseen.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vb {

// Shown every failure that is passed over, on the thread that passed it over. It must not throw.
using SkippedFailureHook = void (*)(const std::exception_ptr& failure);

// Sets the process's hook (nullptr: none) and returns the one it replaces.
SkippedFailureHook SetSkippedFailureHook(SkippedFailureHook hook) noexcept;

// Shows the exception being handled to the hook. Call it only inside a catch block whose
// failure is then passed over.
void PassOverFailure() noexcept;

// Runs `step` and passes over its failure: the hook sees it, nothing leaves. True when the step
// completed.
template <class Step>
bool IgnoreFailure(Step&& step) noexcept {
    try {
        std::forward<Step>(step)();
        return true;
    } catch (...) {
        PassOverFailure();
        return false;
    }
}

// False for the failures the programs meet and handle as run-time errors: vb::Error and every
// other std::runtime_error (the bus service's and the bus description's errors, a system call's
// or the file system's error, an overflow) and a shortage of memory. True for anything else:
// std::logic_error and its kin (std::out_of_range from .at(), std::invalid_argument), a bad
// variant, optional, function or cast, and whatever is not a std::exception at all; each of
// these is a fault in the code, not in what it met.
bool IsProgrammingError(const std::exception_ptr& failure) noexcept;

// The failure's type and text, for a report: "std::out_of_range: vector::_M_range_check ...".
std::string DescribeFailure(const std::exception_ptr& failure);

}  // namespace vb
