#include "windows/open_windows.h"

#include <algorithm>

#include "vbrt/skipped_failure.h"
#include "windows/kit.h"
#include "forms/form.h"
#include "layout/layout_manager.h"

namespace basApp {

namespace {

std::vector<std::shared_ptr<forms::Form>>& kept() {
    // Never destroyed, as the window layer's tables are not: a window may go on any way out.
    static std::vector<std::shared_ptr<forms::Form>>& windows = *new std::vector<std::shared_ptr<forms::Form>>;
    return windows;
}

}  // namespace

void KeepOpenWindow(std::shared_ptr<forms::Form> window) {
    if (window) kept().push_back(std::move(window));
}

void ReleaseOpenWindow(const forms::Form* window) {
    auto& windows = kept();
    const auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.get() == window; });
    if (it == windows.end()) return;
    std::shared_ptr<forms::Form> held = std::move(*it);
    windows.erase(it);
    RetireWindow(std::move(held));
}

void UnloadOpenWindow(const forms::Form* window, std::unique_ptr<clsLayoutManager>& layout,
                      const std::function<void(const std::string& warning)>& warn) {
    // A window event: failures are passed over and nothing may leave it.
    vb::IgnoreFailure([&] {
        if (!layout)
            warn("clsLayoutMan terminated prior to form termination.");
        else
            layout.reset();
    });
    ReleaseOpenWindow(window);
}

void ForgetOpenWindows() {
    auto windows = std::move(kept());
    kept().clear();
    for (auto& w : windows) RetireWindow(std::move(w));
}

const std::vector<std::shared_ptr<forms::Form>>& OpenWindows() { return kept(); }

}  // namespace basApp
