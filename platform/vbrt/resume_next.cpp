/*
 * Runs each step under a catch-all; a failure is shown to the passed-over hook, made a vb::Error,
 * counted, kept as the last error and given to any handler.
 */
#include "vbrt/resume_next.h"

#include <exception>

#include "vbrt/skipped_failure.h"

namespace vb {

ResumeNext::ResumeNext(Handler onError) : onError_(std::move(onError)) {}

bool ResumeNext::Run(const std::function<void()>& step) {
    std::optional<Error> failure;
    try {
        step();
        return true;
    } catch (...) {
        PassOverFailure();
        failure = CurrentException();
    }
    ++failures_;
    last_ = *failure;
    // Called after the catch block has ended, so a handler that throws sends its exception to the
    // caller.
    if (onError_) onError_(*failure);
    return false;
}

int RunResumingNext(std::initializer_list<std::function<void()>> steps,
                    const ResumeNext::Handler& onError) {
    ResumeNext runner(onError);
    for (const auto& step : steps) runner.Run(step);
    return runner.Failures();
}

}  // namespace vb
