// The 1394 access library. Every export checks its arguments, forwards to the bus (hosted in this
// process or reached through the bus service) and answers with the codes its callers rely on.
// No exception leaves an export.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/bus.h"
#include "bus/description.h"
#include "bus/json_codec.h"
#include "busconnect/bus_connection.h"
#include "clock/clock.h"
#include "fs/fs.h"
#include "vbrt/skipped_failure.h"
#include "vsk1394/hosting.h"
#include "service/host.h"
#include "user/user.h"
#include "vsk1394/vsk1394api.h"

namespace {

// Together with CsrHigh 0xFFFF, this is the only CSR address GetLocalHostInformation accepts, and
// only at kTopologyLevel.
constexpr uint32_t kTopologyCsr = 0xF0001000u;
constexpr int32_t kTopologyLevel = 6;
// Returned by GetLocalHostInformation when the topology map is longer than the caller's
// BufferSize.
constexpr int32_t kErrorInsufficientBuffer = 122;

// Debug text levels (SetDebugSpew): 1 bus events and virtual devices, 2 failed transactions,
// 3 every transaction.
constexpr int kSpewEvents = 1, kSpewFailures = 2, kSpewAll = 3;

// A null pointer gives an empty string; otherwise at most max bytes are read, so an unterminated
// buffer is cut at max.
std::string boundedText(const char* p, size_t max) { return p ? std::string(p, strnlen(p, max)) : std::string(); }

// Upper-case hex with no prefix; a width pads with zeros, so hex(0x1A, 4) gives "001A" and
// hex(0x1A) gives "1A".
std::string hex(uint32_t v, int width = 0) {
    char b[16];
    if (width)
        std::snprintf(b, sizeof b, "%0*X", width, v);
    else
        std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// One process-wide object holding the bus connection, the registered client windows, the debug
// text window and level, hooked module names and the log settings read from the environment when
// it is built.
class Library {
public:
    // The window table is made first, so that it is destroyed after this object at exit: the
    // notice thread, joined by the destructor, may be posting a notice until then.
    Library() { user::IsWindow(0); }
    ~Library() { bus_.Host(nullptr); }

    // The bus access, made on first use.
    std::shared_ptr<bussvc::Access> Access() {
        // On failure the connection's reason is written as an event line and null is returned, so
        // callers answer without reaching the bus.
        std::string why;
        if (auto a = bus_.Get(&why)) return a;
        line(kSpewEvents, "no bus: " + why);
        return nullptr;
    }

    // Asks the connection to open the hosted bus at once (Open::Now) instead of waiting for the
    // first Access.
    void HostBus(sim::Bus* bus) { bus_.Host(bus, busconnect::BusConnection::Open::Now); }

    // Why the last try to reach the bus failed.
    std::string BusError() { return bus_.Failure(); }

    // The bus reached as it stands now (the connection checks again whenever it reconnects).
    std::string BusMismatch() {
        // A null current access yields an empty text, the same answer as no mismatch.
        auto a = bus_.Current();
        return a ? a->DescriptionMismatch() : std::string();
    }

    sim::Bus* Hosted() { return bus_.Hosted(); }

    // A handle user::IsWindow rejects is refused; a window already registered is not added again,
    // so it gets each notice once.
    bool Register(int32_t hwnd) {
        if (!user::IsWindow(hwnd)) return false;
        {
            std::lock_guard<std::mutex> lock(clientsM_);
            if (std::find(clients_.begin(), clients_.end(), hwnd) == clients_.end()) clients_.push_back(hwnd);
        }
        line(kSpewEvents, "client window " + std::to_string(hwnd) + " registered");
        Access();  // the bus (and the service) from now on, so notices flow
        return true;
    }

    void Deregister(int32_t hwnd) {
        std::lock_guard<std::mutex> lock(clientsM_);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), hwnd), clients_.end());
        // Deregistering the debug text window stops text being posted to it, though spewLevel_
        // keeps its value.
        if (spewWindow_ == hwnd) spewWindow_ = 0;
    }

    void SetSpew(int32_t hwnd, int32_t level) {
        std::lock_guard<std::mutex> lock(clientsM_);
        // Handle and level are replaced together; with a zero handle line() posts nothing but may
        // still write the log file.
        spewWindow_ = hwnd;
        spewLevel_.store(level);
    }

    void Hook(const std::string& module) {
        std::lock_guard<std::mutex> lock(clientsM_);
        hooked_.push_back(module);
    }

    // True when either the spew level or the log level reaches level, so callers can skip building
    // text that nobody would receive.
    bool Wants(int level) const { return spewLevel_.load(std::memory_order_relaxed) >= level || logLevel_ >= level; }

    // One line of debug text: to the spew window when its level asks for it, and to the log file
    // "vsk1394api.log" in the current folder when VSK1394API_LOG asks for it.
    void line(int level, const std::string& text) {
        int32_t window = 0;
        // The level is read without the lock first; the window handle is read under clientsM_
        // because SetSpew and Deregister change it.
        if (spewLevel_.load(std::memory_order_relaxed) >= level) {
            std::lock_guard<std::mutex> lock(clientsM_);
            window = spewWindow_;
        }
        if (window != 0) user::PostMessageText(window, kEditReplaceSel, 0, text + "\r\n");
        if (logLevel_ >= level) {
            std::lock_guard<std::mutex> lock(logM_);
            // Once an open has failed, no later line tries to open the log again.
            if (logRefused_) return;
            // Opened as a file the library knows by name: whatever else a user left at that name
            // (a FIFO, whose open would wait for a reader for ever; a folder; a link to another
            // file) is not written, and the log stops, said once on standard error. The library
            // makes it for itself: its owner's to read whatever the umask, nobody else's to write.
            const fs::KnownFile log =
                fs::OpenKnownFile(kLogName, O_WRONLY | O_CREAT | O_APPEND, 0600, fs::NewFileMode::Exact);
            if (!log) {
                logRefused_ = true;
                std::fprintf(stderr, "Vsk1394api: the log '%s/%s' %s: nothing more is logged.\n", fs::CurDir().c_str(),
                             kLogName, fs::KnownFileProblemText(log).c_str());
                return;
            }
            char stamp[32];
            // Each entry starts with the milliseconds since the Library was built: 1234.5678 ms
            // becomes "  1234.568 " (width 10, three decimals, then a space).
            std::snprintf(stamp, sizeof stamp, "%10.3f ", double(clk::ElapsedMsFloat(start_)));
            const std::string entry = stamp + text + "\r\n";
            // A partial write continues from where it stopped and an interrupted write is retried;
            // any other failure, or a write of zero bytes, drops the rest of the entry.
            for (size_t at = 0; at < entry.size();) {
                const ssize_t n = ::write(log.fd, entry.data() + at, entry.size() - at);
                if (n > 0) at += size_t(n);
                else if (n < 0 && errno == EINTR) continue;
                else break;
            }
            ::close(log.fd);
        }
    }

private:
    // Notices go to every registered window; posted, never delivered by calling in.
    void notice(uint32_t message) {
        // The client list is copied under the lock and posted outside it; line() at the end locks
        // clientsM_ itself, and std::mutex cannot be locked twice by one thread.
        std::vector<int32_t> to;
        {
            std::lock_guard<std::mutex> lock(clientsM_);
            to = clients_;
        }
        for (int32_t w : to) user::PostMessage(w, message, 0, 0);
        line(kSpewEvents, "notice 0x" + hex(message) + " posted to " + std::to_string(to.size()) + " window(s)");
    }

    // LUMAREL_BUS_INPROCESS, read on every try to reach the bus: "default" hosts the default bus
    // in this process, any other value names a bus description to host; unset, the service.
    static busconnect::BusConnection::LoadOwnBus inProcessBus() {
        const char* e = std::getenv("LUMAREL_BUS_INPROCESS");
        if (!e || !*e) return nullptr;
        // The name is captured by value, so the loader can run after this call returns; a
        // description that cannot be read throws DescriptionError carrying the reader's reason.
        return [named = std::string(e)](bussvc::BusHost& host) {
            if (named == "default") return host.Load(nullptr);
            std::string unread;
            nlohmann::json d = sim::ReadJsonFile(named, &unread);
            if (d.is_discarded())
                throw sim::DescriptionError("cannot read the bus description " + named + ": " + unread);
            host.Load(&d);
        };
    }

    static int logLevelFromEnvironment() {
        const char* e = std::getenv("VSK1394API_LOG");
        // Unset, empty or "0" turns the log off; a positive number is the level; any other text,
        // such as "yes" or "-1", gives kSpewAll.
        if (!e || !*e || std::string(e) == "0") return 0;
        int v = std::atoi(e);
        return v > 0 ? v : kSpewAll;
    }

    // The connection calls notice for each message it reports, which posts it to every registered
    // window; inProcessBus is handed over as a function, not called here.
    busconnect::BusConnection bus_{[this](uint32_t message) { notice(message); }, inProcessBus};
    std::mutex clientsM_;  // registered windows, debug text window, hooked modules
    std::vector<int32_t> clients_;
    int32_t spewWindow_ = 0;
    std::atomic<int32_t> spewLevel_{0};
    std::vector<std::string> hooked_;
    // Read once, when the Library is built; later changes to VSK1394API_LOG have no effect.
    const int logLevel_ = logLevelFromEnvironment();
    std::mutex logM_;
    static constexpr char kLogName[] = "vsk1394api.log";
    bool logRefused_ = false;  // under logM_
    // Reference point for the millisecond stamps in the log.
    const int64_t start_ = clk::QueryPerformanceCounter();
};

Library& lib() {
    // Built on the first call and destroyed at exit; every export reaches the library through
    // here.
    static Library l;
    return l;
}

bool validTransfer(const Address48* address, int32_t byteCount, const void* buffer) {
    // Counts must be whole quadlets from 4 to 2048 bytes: 8 passes, 6 and 4096 fail; a null
    // address or buffer fails as well.
    return address && buffer && byteCount >= 4 && byteCount <= 2048 && byteCount % 4 == 0;
}

void transactionLine(const char* what, int32_t node, const Address48* a, int32_t count, int32_t code) {
    Library& l = lib();
    // A successful transaction is logged only from level 3, a failed one from level 2; Wants is
    // checked before any text is built.
    int level = code == sim::kResultSuccess ? kSpewAll : kSpewFailures;
    if (!l.Wants(level)) return;
    // The address is shown as 4-digit high and 8-digit low hex, such as FFFF:F0001000, or "(none)"
    // for a null address.
    std::string where = a ? hex(uint16_t(a->OffsetHigh), 4) + ":" + hex(uint32_t(a->OffsetLow), 8) : "(none)";
    l.line(level, std::string(what) + " node " + std::to_string(node) + " 0x" + where + " " +
                      std::to_string(count) + " bytes: code 0x" + hex(uint32_t(code)));
}

// Runs f and turns any exception into the export's failure value; only a std::exception's text is
// logged, at the failures level.
template <typename F>
int32_t guarded(int32_t failure, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        vb::PassOverFailure();
        // A log that fails itself has nowhere left to say so, and nothing may leave a C export.
        vb::IgnoreFailure([&] { lib().line(kSpewFailures, std::string("internal error: ") + e.what()); });
        return failure;
    } catch (...) {
        vb::PassOverFailure();
        return failure;
    }
}

}  // namespace

extern "C" {

int32_t RegisterClient(int32_t hwnd) {
    // Answers 1 when the window is registered, 0 for a rejected handle or an exception.
    return guarded(0, [&] { return lib().Register(hwnd) ? 1 : 0; });
}

int32_t DeRegisterClient(int32_t hwnd) {
    return guarded(0, [&] {
        lib().Deregister(hwnd);
        return 1;
    });
}

int32_t SetDebugSpew(int32_t hwnd, int32_t level) {
    return guarded(0, [&] {
        lib().SetSpew(hwnd, level);
        // Written after the new level is set, so with level 0 and no log file it goes nowhere.
        lib().line(kSpewEvents, "debug text level " + std::to_string(level));
        return 1;
    });
}

int32_t AsyncReadWrapper(int32_t node, const Address48* address, int32_t byteCount,
                         uint8_t* destination, int32_t timeoutMs) {
    return guarded(sim::kResultUnknownError, [&] {
        // Kept when validTransfer rejects the arguments, so the bus is not asked; a missing bus
        // gives kResultNoResponse instead.
        int32_t code = sim::kResultInvalidParameter;
        if (validTransfer(address, byteCount, destination)) {
            auto a = lib().Access();
            code = a ? a->Read(node, uint16_t(address->OffsetHigh), uint32_t(address->OffsetLow), uint32_t(byteCount),
                               timeoutMs, destination)
                     : sim::kResultNoResponse;
        }
        // Logged whether or not the bus was reached, with the code the caller gets.
        transactionLine("read", node, address, byteCount, code);
        return code;
    });
}

int32_t AsyncWriteWrapper(int32_t node, const Address48* address, int32_t byteCount,
                          const uint8_t* source, int32_t timeoutMs) {
    return guarded(sim::kResultUnknownError, [&] {
        int32_t code = sim::kResultInvalidParameter;
        if (validTransfer(address, byteCount, source)) {
            auto a = lib().Access();
            code = a ? a->Write(node, uint16_t(address->OffsetHigh), uint32_t(address->OffsetLow), source,
                                uint32_t(byteCount), timeoutMs)
                     : sim::kResultNoResponse;
        }
        transactionLine("write", node, address, byteCount, code);
        return code;
    });
}

int32_t AsyncTransferSequence(AsyncTransfer* transfers, int32_t count) {
    return guarded(0, [&]() -> int32_t {
        // Count must be from 1 to kMaxTransferSequence; otherwise no entry is touched and 0 is
        // returned.
        if (!transfers || count < 1 || count > kMaxTransferSequence) return 0;
        // The transactions up to the first with bad arguments go to the bus; that one fails as
        // a call of its own would, without reaching it.
        bussvc::Transfer sequence[kMaxTransferSequence];
        int32_t valid = 0;
        // valid ends as the number of leading entries that pass validTransfer; entries after the
        // first bad one are not examined.
        for (; valid < count; ++valid) {
            const AsyncTransfer& t = transfers[valid];
            if (!validTransfer(&t.Address, t.ByteCount, t.Buffer)) break;
            sequence[valid] = {.write = t.Write != 0,
                               .node = t.Node,
                               .offsetHigh = uint16_t(t.Address.OffsetHigh),
                               .offsetLow = uint32_t(t.Address.OffsetLow),
                               .count = uint32_t(t.ByteCount),
                               .data = t.Buffer,
                               .timeoutMs = t.TimeoutMs};
        }
        int32_t done = 0;
        if (valid > 0) {
            if (auto a = lib().Access()) {
                // Transfers answers how many entries of the sequence it ran, each carrying its own
                // code.
                done = int32_t(a->Transfers(sequence, size_t(valid)));
            } else {
                // With no bus only the first entry is reported, failing with kResultNoResponse, so
                // the caller sees the sequence stopped at its start.
                sequence[0].code = sim::kResultNoResponse;
                done = 1;
            }
        }
        for (int32_t i = 0; i < done; ++i) transfers[i].Result = sequence[i].code;
        // The first bad entry gets its own failure only if the bus ran every valid one and the
        // last of those succeeded: with count 3, entry 2 bad and entries 0 and 1 succeeding, done
        // goes from 2 to 3; had entry 1 failed, 2 is returned. With entry 0 bad, done becomes 1.
        if (done == valid && valid < count && (done == 0 || transfers[done - 1].Result == sim::kResultSuccess))
            transfers[done++].Result = sim::kResultInvalidParameter;
        for (int32_t i = 0; i < done; ++i) {
            const AsyncTransfer& t = transfers[i];
            transactionLine(t.Write ? "write" : "read", t.Node, &t.Address, t.ByteCount, t.Result);
        }
        // Only the first done entries hold a Result; the entries after them are left as they were.
        return done;
    });
}

int32_t GetLocalHostInformation(int32_t, const char* deviceName, HostInfoRequest* request, int32_t) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        if (!request || !deviceName) return sim::kResultInvalidParameter;
        if (request->Level != kTopologyLevel || uint16_t(request->CsrHigh) != 0xFFFF ||
            uint32_t(request->CsrLow) != kTopologyCsr)
            return sim::kResultInvalidParameter;  // only the topology map is offered
        // BufferSize must fit the request's Data array; it bounds the map and sets how many bytes
        // are written.
        if (request->BufferSize <= 0 || request->BufferSize > int32_t(sizeof request->Data))
            return sim::kResultInvalidParameter;
        auto a = lib().Access();
        if (!a) return sim::kResultNoResponse;
        std::vector<uint8_t> map;
        int32_t code = a->TopologyMap(boundedText(deviceName, kVirtualDeviceNameBytes), map);
        if (code != 0) return code;
        // A map longer than BufferSize is not cut: nothing is copied and kErrorInsufficientBuffer
        // is returned.
        if (map.size() > size_t(request->BufferSize)) return kErrorInsufficientBuffer;
        std::memcpy(request->Data, map.data(), map.size());
        // The rest of the buffer is zeroed, so a 40-byte map in a 64-byte buffer leaves bytes 40
        // to 63 at zero.
        std::memset(request->Data + map.size(), 0, size_t(request->BufferSize) - map.size());
        return 0;
    });
}

int32_t Get1394AddressFromDeviceObject(int32_t, const char* deviceName, NodeAddressRequest* request) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        // Flags must be exactly 1; NodeAddress is written only when the bus answers 0.
        if (!request || !deviceName || request->Flags != 1) return sim::kResultInvalidParameter;
        auto a = lib().Access();
        if (!a) return sim::kResultNoResponse;
        uint16_t id = 0;
        int32_t code = a->LocalNodeAddress(boundedText(deviceName, kVirtualDeviceNameBytes), id);
        if (code == 0) request->NodeAddress = id;
        return code;
    });
}

namespace {

int32_t virtualDriver(bool add, const VirtualDeviceDescriptor* d) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        if (!d || !d->Name) return sim::kResultInvalidParameter;
        // The name is read up to kVirtualDeviceNameMax bytes, and an empty one, including a zero
        // first byte, is refused.
        std::string name = boundedText(d->Name, kVirtualDeviceNameMax);
        if (name.empty()) return sim::kResultInvalidParameter;
        // InstanceHigh supplies the upper 32 bits: high 1 and low 2 give 0x100000002.
        uint64_t instance = uint64_t(d->InstanceLow) | uint64_t(d->InstanceHigh) << 32;
        auto a = lib().Access();
        if (!a) return sim::kResultNoResponse;
        int32_t code = add ? a->AddVirtualDevice(d->Flags, instance, name)
                           : a->RemoveVirtualDevice(d->Flags, instance, name);
        lib().line(kSpewEvents, std::string(add ? "add" : "remove") + " virtual device \"" + name +
                                    "\": code " + std::to_string(code));
        return code;
    });
}

}  // namespace

// Only the descriptor is read; the first and last arguments are ignored, here and in
// RemoveVirtualDriver.
int32_t AddVirtualDriver(const int32_t*, VirtualDeviceDescriptor* device, int32_t) {
    return virtualDriver(true, device);
}

int32_t RemoveVirtualDriver(const int32_t*, VirtualDeviceDescriptor* device, int32_t) {
    return virtualDriver(false, device);
}

int32_t BusReset(const int32_t*, const char* deviceName, const int32_t*) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        if (!deviceName) return sim::kResultInvalidParameter;
        auto a = lib().Access();
        if (!a) return sim::kResultNoResponse;
        int32_t code = a->ResetBus(boundedText(deviceName, kVirtualDeviceNameBytes));
        lib().line(kSpewEvents, "bus reset requested: code " + std::to_string(code));
        return code;
    });
}

int32_t AllocateAddressRange(const int32_t*, const char* deviceName, AddressRangeRecord* range, int32_t) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        // Length must be positive; Handle is set only when the bus answers 0, and the range is
        // logged with its code either way.
        if (!range || !deviceName || range->Length <= 0) return sim::kResultInvalidParameter;
        auto a = lib().Access();
        if (!a) return sim::kResultNoResponse;
        uint32_t handle = 0;
        int32_t code = a->AllocateRange(boundedText(deviceName, kVirtualDeviceNameBytes),
                                        uint16_t(range->Address.OffsetHigh), uint32_t(range->Address.OffsetLow),
                                        uint32_t(range->Length), uint32_t(range->AccessFlags),
                                        uint32_t(range->NotifyFlags), handle);
        if (code == 0) range->Handle = int32_t(handle);
        lib().line(kSpewEvents, "allocate range 0x" + hex(uint16_t(range->Address.OffsetHigh), 4) + ":" +
                                    hex(uint32_t(range->Address.OffsetLow), 8) + " length " +
                                    std::to_string(range->Length) + ": code " + std::to_string(code));
        return code;
    });
}

int32_t FreeAddressRange(const int32_t*, const char* deviceName, int32_t handle) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        // Handle 0 is refused before the bus is asked.
        if (!deviceName || handle == 0) return sim::kResultInvalidParameter;
        auto a = lib().Access();
        if (!a) return sim::kResultNoResponse;
        return a->FreeRange(boundedText(deviceName, kVirtualDeviceNameBytes), uint32_t(handle));
    });
}

int32_t GetVirtualDeviceList(VirtualDeviceList* list) {
    return guarded(sim::kResultInvalidParameter, [&]() -> int32_t {
        if (!list) return sim::kResultInvalidParameter;
        auto a = lib().Access();
        std::vector<std::string> names = a ? a->VirtualDevices() : std::vector<std::string>();
        // Zeroing the whole list first keeps each name, copied with at most
        // kVirtualDeviceNameBytes - 1 bytes, terminated and leaves unused slots empty.
        std::memset(list, 0, sizeof *list);
        // Never claim more names than the slots hold.
        size_t n = std::min(names.size(), size_t(kVirtualDeviceSlots));
        for (size_t i = 0; i < n; ++i)
            std::memcpy(list->Names[i], names[i].data(), std::min(names[i].size(), size_t(kVirtualDeviceNameBytes - 1)));
        list->Count = int32_t(n);
        // With no bus the list comes back empty, with kResultNoResponse.
        return a ? 0 : sim::kResultNoResponse;
    });
}

int32_t QueryElapsedTimeMsLongInt(const int64_t* start) {
    // A null start gives 0.
    return guarded(0, [&] { return start ? clk::ElapsedMsSince(*start) : 0; });
}

int32_t HookSystemModule(const char* moduleName) {
    return guarded(0, [&] {
        if (!moduleName) return 0;
        // Module names are cut at 256 bytes and only stored in the library's list and logged.
        std::string name = boundedText(moduleName, 256);
        lib().Hook(name);
        lib().line(kSpewEvents, "system module \"" + name + "\" hooked");
        return 1;
    });
}

int32_t Vsk1394HostBus(void* bus) {
    return guarded(0, [&] {
        lib().HostBus(static_cast<sim::Bus*>(bus));
        return 1;
    });
}

void* Vsk1394InProcessBus() {
    // Not wrapped by guarded because the answer is a pointer; any exception gives null.
    try {
        return lib().Hosted();
    } catch (...) {
        vb::PassOverFailure();
        return nullptr;
    }
}

int32_t Vsk1394Control(const char* request, char* reply, int32_t replySize) {
    return guarded(bussvc::kControlFailed, [&]() -> int32_t {
        std::string answer;
        int32_t code = bussvc::kControlFailed;
        // Without a request or a bus the reply is a small JSON error text and the code stays
        // kControlFailed; otherwise both come from the bus.
        if (!request) {
            answer = R"({"error":"no command"})";
        } else if (auto a = lib().Access()) {
            code = a->Control(request, answer);
        } else {
            answer = R"({"error":"no bus"})";
        }
        if (reply && replySize > 0) {
            // The reply is cut to replySize - 1 bytes and terminated: replySize 8 and a 20-byte
            // answer give 7 bytes and a zero.
            size_t n = std::min(answer.size(), size_t(replySize - 1));
            std::memcpy(reply, answer.data(), n);
            reply[n] = 0;
        }
        return code;
    });
}

namespace {
// A text handed out like a reply: cut to size - 1 bytes and zero-terminated; its whole length.
int32_t copyText(const std::string& why, char* text, int32_t size) {
    if (text && size > 0) {
        size_t n = std::min(why.size(), size_t(size - 1));
        std::memcpy(text, why.data(), n);
        text[n] = 0;
    }
    // Returning the whole length lets a caller see that the text was cut: size 8 and a 20-byte
    // reason copy 7 bytes and return 20.
    return int32_t(why.size());
}
}  // namespace

int32_t Vsk1394BusError(char* text, int32_t size) {
    try {
        return copyText(lib().BusError(), text, size);
    } catch (...) {
        vb::PassOverFailure();
        return 0;
    }
}

int32_t Vsk1394BusMismatch(char* text, int32_t size) {
    try {
        return copyText(lib().BusMismatch(), text, size);
    } catch (...) {
        vb::PassOverFailure();
        return 0;
    }
}

}  // extern "C"
