#include "bus1394/state.h"

#include <mutex>

#include "vbrt/skipped_failure.h"

namespace bas1394 {

namespace {
// Held while the waker is called, so that its removal waits for a call under way.
std::mutex g_wakerMutex;
const void* g_wakerOwner = nullptr;
std::function<void()> g_waker;
}  // namespace

void PendingFlag::store(bool value) noexcept {
    value_.store(value);
    if (!value) return;
    std::lock_guard<std::mutex> lock(g_wakerMutex);
    if (!g_waker) return;
    // Nothing may leave a flag's raise; the waker only schedules a tick, which fails only for
    // want of memory.
    vb::IgnoreFailure([&] { g_waker(); });
}

void SetPendingWaker(const void* owner, std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(g_wakerMutex);
    g_wakerOwner = owner;
    g_waker = std::move(waker);
}

void RemovePendingWaker(const void* owner) {
    std::lock_guard<std::mutex> lock(g_wakerMutex);
    if (g_wakerOwner != owner) return;
    g_wakerOwner = nullptr;
    g_waker = nullptr;
}

ModuleState State;

void ResetModuleState() { State = ModuleState{}; }

}  // namespace bas1394
