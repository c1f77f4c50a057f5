// The real access library hosting a simulated bus inside this process, for tests and benchmarks.
// The bus starts with the local host and the virtual device the program's own bus has; the caller
// adds Lumarel 460s (or loads a description over it) and reaches their device models under the
// bus lock. The library is loaded from a program folder the way the program loads it, and told
// to serve this bus instead of connecting to a bus service, so the layers above run their real
// calls on the caller's clock.
//
// Every step says what went wrong instead of asserting, so that a benchmark can use it as well;
// tests take it through hosted_bus.h, which fails the test on those answers.
#pragma once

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

class InProcessBus {
public:
    InProcessBus() {
        bus.AddNode("host", std::make_unique<sim::PlainNode>("host", sim::MinimalRom(0x123456)));
        bus.SetLocalHost("host");
        bus.AddVirtualDevice(bas1394::kVirtualDeviceName);
    }
    ~InProcessBus() { Stop(); }
    InProcessBus(const InProcessBus&) = delete;
    InProcessBus& operator=(const InProcessBus&) = delete;

    // Loads the access library from `programFolder` and hands it this bus. What went wrong;
    // empty when the library serves the bus.
    std::string Host(const std::string& programFolder) {
        if (library_) return "the access library is loaded already";
        const std::string file = programFolder + "/" + bas1394::kAccessLibraryFile;
        library_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) {
            const char* why = ::dlerror();
            return "cannot load " + file + ": " + (why ? why : "no reason given");
        }
        hostBus_ = reinterpret_cast<int32_t (*)(void*)>(::dlsym(library_, "Vsk1394HostBus"));
        if (!hostBus_) {
            Stop();
            return file + " cannot host a bus (no Vsk1394HostBus)";
        }
        if (hostBus_(&bus) != 1) {
            Stop();
            return file + " did not take the bus";
        }
        return {};
    }

    // Host, then loads the library into the bus layer as the program does. Its notices go to
    // `notices`, or to a window of this object's own when none is given. What went wrong; empty
    // when the bus layer is ready.
    std::string Start(const std::string& programFolder, user::HWND notices = 0) {
        std::string problem = Host(programFolder);
        if (!problem.empty()) return problem;
        if (!notices) notices = window_ = user::CreateWindow("ThunderRT6TextBox", "");
        if (bas1394::LoadVsk1394Dll(notices) == 0)
            return "the bus layer did not load " + programFolder + "/" + bas1394::kAccessLibraryFile;
        return {};
    }

    // Lets go of the bus and the library. The program unloads the library from the bus layer
    // first (bas1394::UnloadVsk1394Dll): the library may let go of the bus only after that.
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

    // Runs `f` on the device model of node `id` (a Lumarel 460 this object added) under the bus
    // lock; false when there is no node `id`.
    template <class F>
    bool WithDevice(const std::string& id, F&& f) {
        return bus.WithNode(id, [&](sim::Node& n) { f(static_cast<sim::lumarel::Lumarel460Node&>(n).device()); });
    }
    // The device's shell console: what it says next, what it has been sent so far.
    bool Emit(const std::string& id, const std::string& text) {
        return WithDevice(id, [&](sim::lumarel::Lumarel460& d) { d.console().Emit(text); });
    }
    std::string Received(const std::string& id) {
        std::string r;
        WithDevice(id, [&](sim::lumarel::Lumarel460& d) { r = d.console().Received(); });
        return r;
    }
    // How many protocol requests the device has taken.
    uint64_t Requests(const std::string& id) {
        uint64_t n = 0;
        WithDevice(id, [&](sim::lumarel::Lumarel460& d) { n = d.RequestsTaken(); });
        return n;
    }

    sim::Bus bus;

private:
    void* library_ = nullptr;
    int32_t (*hostBus_)(void*) = nullptr;
    user::HWND window_ = 0;
};

}  // namespace bustest
