// Steps of window procedures whose failures are skipped: the procedure goes on with its next
// step whatever this one did (unload, resize and the grid's fill work this way). The window
// procedures' name for vb::IgnoreFailure, which shows the failure to the hook of failures
// passed over.
#pragma once

#include <utility>

#include "vbrt/skipped_failure.h"

namespace basApp {

template <class Fn>
void ignoringFailure(Fn&& fn) {
    vb::IgnoreFailure(std::forward<Fn>(fn));
}

}  // namespace basApp
