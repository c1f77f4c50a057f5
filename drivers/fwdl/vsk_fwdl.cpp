/*
 * Lists the audio units on the bus and copies one unit's details into a caller's fixed-layout
 * record, through two C entry points that share one process-wide state under a mutex.
 * VSKFWDL_EnumerateDevices refills the stored unit list, and VSKFWDL_GetDeviceInfo reads only what
 * the latest enumeration stored. An index stays valid until the next enumeration or
 * VSKFWDL_HostBus call clears the list. VSKFWDL_HostBus also changes which bus the shared
 * connection uses.
 */
#include "fwdl/vsk_fwdl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "busconnect/bus_connection.h"
#include "vbrt/convert.h"

namespace {

constexpr const char* kAudioClassText = "{006902CB-E626-45B4-8A62-2EAAD63F8D12}";

struct State {
    std::mutex m;
    busconnect::BusConnection bus;
    std::vector<bussvc::AudioUnitInfo> units;
};

State& state() {
    static State* s = new State;  // never destroyed: callers may still ask during exit
    return *s;
}

// The class a caller names, read no further than one byte past the audio class's text.
bool namesAudioClass(const char* guidText) {
    const size_t most = std::strlen(kAudioClassText) + 1;
    return vb::StrEqual(std::string_view(guidText, strnlen(guidText, most)), kAudioClassText, vb::Compare::Text);
}

void putText(uint8_t* record, int at, int size, const std::string& text) {
    // One byte is kept for the terminator: a 10-byte field given a 12-character text gets 9
    // characters and a zero at offset at+9.
    size_t n = std::min(text.size(), size_t(size - 1));
    std::memcpy(record + at, text.data(), n);
    record[at + int(n)] = 0;
}

}  // namespace

extern "C" {

int32_t VSKFWDL_EnumerateDevices(const char* guidText, int32_t* count) {
    if (!guidText || !count) return 87;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // The list is emptied before any check, so after a failed or non-audio enumeration no index is
    // valid for VSKFWDL_GetDeviceInfo.
    s.units.clear();
    *count = 0;
    if (!namesAudioClass(guidText)) return 0;  // no unit exposes another class
    auto access = s.bus.Get();
    if (!access) return 2;
    if (access->AudioUnits(s.units) != 0) {
        s.units.clear();
        return 2;
    }
    *count = int32_t(s.units.size());
    return 0;
}

int32_t VSKFWDL_GetDeviceInfo(int32_t index, void* record) {
    if (!record) return 87;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (index < 0 || size_t(index) >= s.units.size()) return 259;
    const bussvc::AudioUnitInfo& u = s.units[size_t(index)];
    auto* r = static_cast<uint8_t*>(record);
    using namespace vskfwdl;
    putText(r, kIdentifierAt, kIdentifierSize, u.identifier);
    putText(r, kInterfacePathAt, kInterfacePathSize, u.interfacePath);
    // A fixed 8 bytes of the guid are copied, with no terminator.
    std::memcpy(r + kGuidAt, u.guid.data(), 8);
    putText(r, kSoftwareDateAt, kDateTimeSize, u.softwareDate);
    putText(r, kSoftwareTimeAt, kDateTimeSize, u.softwareTime);
    putText(r, kBootloaderDateAt, kDateTimeSize, u.bootloaderDate);
    putText(r, kBootloaderTimeAt, kDateTimeSize, u.bootloaderTime);
    return 0;
}

int32_t VSKFWDL_HostBus(void* bus) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.units.clear();
    s.bus.Host(static_cast<sim::Bus*>(bus));
    return 1;
}

}  // extern "C"
