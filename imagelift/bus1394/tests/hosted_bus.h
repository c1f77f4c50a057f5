// Test support: the real access library hosting a simulated bus inside the test process. The
// bus starts with the local host and the virtual device the program's own bus has; the test adds
// Lumarel 460s and reaches their device models under the bus lock. The library is loaded from
// the program folder the way the program loads it, and told to serve this bus instead of
// connecting to a bus service, so the layers above run their real calls on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bus/bus.h"
#include "bus/config_rom.h"
#include "bus1394/access_library.h"
#include "bus1394/host_resources.h"
#include "bus1394/transactions.h"
#include "device/lumarel_node.h"
#include "user/user.h"

namespace bustest {

// A Lumarel 460 in its bootloader, speaking `protocol`, whose factory GUID ends in `guidTail`.
inline sim::lumarel::DeviceConfig LumarelConfig(
    sim::lumarel::ProtocolVariant protocol = sim::lumarel::ProtocolVariant::V1, uint8_t guidTail = 1) {
    sim::lumarel::DeviceConfig c;
    c.protocol = protocol;
    c.factoryGuid = {0x0A, 0x3C, 0x7E, 0x10, 0x00, 0x01, 0x00, guidTail};
    return c;
}

class HostedBus {
public:
    HostedBus() {
        bus.AddNode("host", std::make_unique<sim::PlainNode>("host", sim::MinimalRom(0x123456)));
        bus.SetLocalHost("host");
        bus.AddVirtualDevice(bas1394::kVirtualDeviceName);
    }
    ~HostedBus() { Stop(); }
    HostedBus(const HostedBus&) = delete;
    HostedBus& operator=(const HostedBus&) = delete;

    // Loads the access library from `programFolder`, hands it this bus and loads it into the bus
    // layer as the program does, with a window of its own for the library's notices.
    void Start(const std::string& programFolder) {
        library_ = ::dlopen((programFolder + "/" + bas1394::kAccessLibraryFile).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        hostBus_ = reinterpret_cast<int32_t (*)(void*)>(::dlsym(library_, "Vsk1394HostBus"));
        ASSERT_NE(hostBus_, nullptr);
        hostBus_(&bus);
        window_ = user::CreateWindow("ThunderRT6TextBox", "");
        ASSERT_NE(bas1394::LoadVsk1394Dll(window_), 0);
    }

    // Lets go of the bus and the library. The program unloads the library first: the library may
    // let go of the bus only after that.
    void Stop() {
        if (hostBus_) hostBus_(nullptr);
        hostBus_ = nullptr;
        if (library_) ::dlclose(library_);
        library_ = nullptr;
        if (window_) user::DestroyWindow(window_);
        window_ = 0;
    }

    // Adds a Lumarel 460 under `id` (a bus reset follows on the simulated bus).
    int32_t AddLumarel(const std::string& id, sim::lumarel::DeviceConfig config = LumarelConfig(), int position = -1) {
        return bus.AddNode(id, std::make_unique<sim::lumarel::Lumarel460Node>(std::move(config)), position);
    }

    // Runs `f` on the device model of node `id` under the bus lock.
    template <class F>
    void Dev(const std::string& id, F&& f) {
        ASSERT_TRUE(bus.WithNode(id, [&](sim::Node& n) { f(static_cast<sim::lumarel::Lumarel460Node&>(n).device()); }));
    }
    // The device's shell console: what it says next, what it has been sent so far.
    void Emit(const std::string& id, const std::string& text) {
        Dev(id, [&](sim::lumarel::Lumarel460& d) { d.console().Emit(text); });
    }
    std::string Received(const std::string& id) {
        std::string r;
        Dev(id, [&](sim::lumarel::Lumarel460& d) { r = d.console().Received(); });
        return r;
    }
    // How many protocol requests the device has taken.
    uint64_t Requests(const std::string& id) {
        uint64_t n = 0;
        Dev(id, [&](sim::lumarel::Lumarel460& d) { n = d.RequestsTaken(); });
        return n;
    }

    sim::Bus bus;

private:
    void* library_ = nullptr;
    int32_t (*hostBus_)(void*) = nullptr;
    user::HWND window_ = 0;
};

}  // namespace bustest
