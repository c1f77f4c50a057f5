/*
 * Stands in for a Windows-style device API (interface enumeration, CreateFile, events,
 * DeviceIoControl and overlapped results) on top of the bus. Every object lives in one
 * process-wide handle table, and each call looks its handle up and checks the object's kind before
 * acting. Interface sets are filled from the audio units the bus reports. A device remembers its
 * unit's node, and its I/O control requests go to that node through the bus connection. Errors
 * land in a per-thread last-error value, and test hooks make requests pend or make event creation
 * and device closes fail.
 */
#include "audiodrv/audiodrv.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "busconnect/bus_connection.h"
#include "vbrt/convert.h"

namespace audiodrv {

namespace {

// The control device's name as the driver publishes it.
constexpr const char* kControlDeviceName = "\\\\.\\{006902CB-E626-45b4-8A62-2EAAD63F8D12}";

struct InterfaceSet {
    std::vector<std::string> paths;
};
struct Device {
    std::string node;
    bool overlapped = false;
};
struct Event {
    bool manualReset = false;
    bool set = false;
};
using Object = std::variant<InterfaceSet, Device, Event>;

// An answer held back in pending mode. It is already complete, and it is kept with the handle that
// asked for it and with the caller's output buffer that GetOverlappedResult fills later, so that
// buffer must stay valid until then.
struct Pending {
    Handle device = 0;
    uint32_t error = 0;
    std::vector<uint8_t> reply;
    void* out = nullptr;
};

// Handles start at 0x100 and only count up, so none is 0, the value CreateEvent returns on
// failure.
struct State {
    std::mutex m;
    std::map<Handle, Object> objects;
    Handle next = 0x100;
    std::map<uint32_t, Pending> pending;
    uint32_t nextPending = 1;
    busconnect::BusConnection bus;
    bool pendingMode = false;
    int failEvents = 0;
    bool failCloses = false;
};

State& state() {
    static State* s = new State;  // outlives every static object that may still close handles
    return *s;
}

// Each thread keeps its own last error, as the platform call does.
thread_local uint32_t lastError = 0;

// Lets failing paths end in one statement, `return fail(code)`.
bool fail(uint32_t error) {
    lastError = error;
    return false;
}

// The way to the bus: the bus hosted here, else the bus service (started when none runs).
std::shared_ptr<bussvc::Access> access() { return state().bus.Get(); }

// An unreachable bus or a nonzero AudioUnits result both give an empty list, so callers see no
// units rather than part of a list.
std::vector<bussvc::AudioUnitInfo> units() {
    std::vector<bussvc::AudioUnitInfo> list;
    auto a = access();
    if (!a || a->AudioUnits(list) != 0) list.clear();
    return list;
}

Handle add(Object o) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Handle h = s.next++;
    s.objects.emplace(h, std::move(o));
    return h;
}

}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t error) { lastError = error; }

// A set is created even when empty, so every call yields a handle that must be destroyed. Another
// class, or flags without kDigcfDeviceInterface, gives an empty set.
Handle GetClassDevs(const Guid& classGuid, uint32_t flags) {
    InterfaceSet set;
    // Only the audio driver's class has interfaces here, and only present devices have them.
    if (classGuid == kAudioInterfaceClass && (flags & kDigcfDeviceInterface))
        for (const auto& u : units()) set.paths.push_back(u.interfacePath);
    return add(std::move(set));
}

bool EnumDeviceInterface(Handle set, const Guid& classGuid, uint32_t index, std::string& devicePath) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.objects.find(set);
    if (it == s.objects.end() || !std::holds_alternative<InterfaceSet>(it->second)) return fail(kErrorInvalidHandle);
    const auto& paths = std::get<InterfaceSet>(it->second).paths;
    // Another class, or an index past the end, ends enumeration with no-more-items. With two
    // units, indexes 0 and 1 give paths and index 2 fails.
    if (!(classGuid == kAudioInterfaceClass) || index >= paths.size()) return fail(kErrorNoMoreItems);
    devicePath = paths[index];
    return true;
}

bool DestroyDeviceInfoList(Handle set) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.objects.find(set);
    if (it == s.objects.end() || !std::holds_alternative<InterfaceSet>(it->second)) return fail(kErrorInvalidHandle);
    s.objects.erase(it);
    return true;
}

// The control device name matches the first unit with controlOpenable set, and any other path must
// equal a unit's interface path. With no match, including when no bus is reachable, the node stays
// empty and the call fails with file-not-found.
Handle CreateFile(const std::string& path, uint32_t flags) {
    Device d;
    d.overlapped = (flags & kFileFlagOverlapped) != 0;
    for (const auto& u : units()) {
        // Device names compare without regard to case.
        if (vb::StrEqual(path, kControlDeviceName, vb::Compare::Text)
                ? u.controlOpenable
                : vb::StrEqual(path, u.interfacePath, vb::Compare::Text)) {
            d.node = u.node;
            break;
        }
    }
    if (d.node.empty()) {
        lastError = kErrorFileNotFound;
        return kInvalidHandle;
    }
    return add(std::move(d));
}

Handle CreateEvent(bool manualReset, bool initialState) {
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        // FailEventCreations(2) makes the next two calls return 0 and lets the third succeed. The
        // lock is released before add, which takes the same non-recursive mutex.
        if (s.failEvents > 0) {
            --s.failEvents;
            lastError = kErrorNotEnoughMemory;
            return 0;
        }
    }
    return add(Event{manualReset, initialState});
}

bool CloseHandle(Handle h) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.objects.find(h);
    if (it == s.objects.end()) return fail(kErrorInvalidHandle);
    // While failCloses is set, device handles stay open, but other kinds still close. Closing a
    // device drops any answers it left uncollected, so a later GetOverlappedResult for them fails.
    if (std::holds_alternative<Device>(it->second)) {
        if (s.failCloses) return fail(kErrorGenFailure);
        for (auto p = s.pending.begin(); p != s.pending.end();)
            p = p->second.device == h ? s.pending.erase(p) : std::next(p);
    }
    s.objects.erase(it);
    return true;
}

bool DeviceIoControl(Handle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* bytesReturned, Overlapped* overlapped) {
    Device d;
    bool pendingMode = false;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.objects.find(h);
        if (it == s.objects.end() || !std::holds_alternative<Device>(it->second)) return fail(kErrorInvalidHandle);
        // The device is copied out so the bus request runs without the lock held.
        d = std::get<Device>(it->second);
        pendingMode = s.pendingMode;
    }
    if (d.overlapped && !overlapped) return fail(kErrorInvalidParameter);
    // A zero size may come with a null buffer. A nonzero size may not.
    if (inSize > bussvc::kMaxAudioBytes || (inSize && !in) || (outSize && !out)) return fail(kErrorInvalidParameter);
    std::vector<uint8_t> input(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
    std::vector<uint8_t> reply;
    uint32_t error = 0;
    auto a = access();
    // Both an unreachable bus and a failed AudioRequest report device-not-connected. A device's
    // own error comes back separately in `error`.
    if (!a || a->AudioRequest(d.node, code, input, outSize, error, reply) != 0) return fail(kErrorDeviceNotConnected);
    // A longer reply is cut to the caller's buffer without any error.
    if (reply.size() > outSize) reply.resize(outSize);
    // In pending mode the call fails with io-pending, and nothing reaches `out` until
    // GetOverlappedResult.
    if (d.overlapped && pendingMode) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        uint32_t id = s.nextPending++;
        s.pending[id] = Pending{h, error, std::move(reply), out};
        overlapped->pendingId = id;
        return fail(kErrorIoPending);
    }
    if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
    // The byte count and data are set even when the device reported an error, so a failing call
    // can still return data.
    if (bytesReturned) *bytesReturned = uint32_t(reply.size());
    if (error) return fail(error);
    return true;
}

bool GetOverlappedResult(Handle h, Overlapped* overlapped, uint32_t* bytesReturned, bool wait) {
    (void)wait;  // a pending request here has its answer already: waiting costs nothing
    if (!overlapped) return fail(kErrorInvalidParameter);
    Pending p;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.pending.find(overlapped->pendingId);
        // The id must belong to this handle. The entry is erased and pendingId reset to 0, so
        // collecting it a second time fails with invalid-parameter.
        if (it == s.pending.end() || it->second.device != h) return fail(kErrorInvalidParameter);
        p = std::move(it->second);
        s.pending.erase(it);
        overlapped->pendingId = 0;
    }
    if (!p.reply.empty()) std::memcpy(p.out, p.reply.data(), p.reply.size());
    if (bytesReturned) *bytesReturned = uint32_t(p.reply.size());
    if (p.error) return fail(p.error);
    return true;
}

void HostBus(sim::Bus* bus) { state().bus.Host(bus); }

// This only changes requests made later, and only on overlapped handles.
void SetPendingCompletion(bool pending) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.pendingMode = pending;
}

void FailEventCreations(int n) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.failEvents = n;
}

void FailCloses(bool fail) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.failCloses = fail;
}

// Counts live objects of every kind: sets, devices and events.
int OpenHandles() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    return int(s.objects.size());
}

}  // namespace audiodrv
