// The update dialog in this process, as its tests run it: a stand-in downloader as
// ".\Imagelift.app", two buses hosted in this process (a Lumarel 460 on bus 0), the device store
// under a root of its own, which follows the buses as the dialog has it, and the manual clock.
// The downloader runs in real time, so the waits for it are bounded in real time.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/config_rom.h"
#include "device/lumarel_node.h"
#include "clock/clock.h"
#include "devices/bus_devices.h"
#include "testing/store_fixture.h"
#include "forms/dialogs.h"
#include "setup/setup_dialog.h"
#include "testing/real_time.h"

namespace setup::testing_support {

namespace fsys = std::filesystem;

class DialogTest : public devices::fixture::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        old_ = fsys::current_path();
        folder_ = fsys::path(root_) / "update";
        fsys::create_directories(folder_);
        fsys::current_path(folder_);
        const char* fake = std::getenv("SETUP_FAKE_DOWNLOADER");
        ASSERT_NE(fake, nullptr);
        fsys::copy_file(fake, "Imagelift.app");
        std::ofstream("1394vdev.inf") << devices::fixture::InfListing({"V1394\\1394_VIRTUAL_DEVICE"});
        std::ofstream("vsk1394api.log") << "log\n";
        bus0_.AddNode("host", std::make_unique<sim::PlainNode>("host", sim::MinimalRom(0x123456)));
        bus0_.SetLocalHost("host");
        bus0_.AddNode("dev", std::make_unique<sim::lumarel::Lumarel460Node>());
        // The virtual devices the worker adds bring their interface at once, so the worker ends
        // after its first wait.
        busdev::HostBuses({&bus0_, &bus1_});
    }
    void TearDown() override {
        dialog_.reset();
        busdev::HostBuses({});
        fsys::current_path(old_);
        StoreTest::TearDown();
    }

    void Shape(const std::string& text) { std::ofstream("fake-downloader.txt") << text; }

    SetupDialog& Open() {
        dialog_ = std::make_unique<SetupDialog>();
        dialog_->Show();
        return *dialog_;
    }
    // Moves time by one timer period and lets the dialog's events run.
    void Pump() {
        clock_.Advance(100);
        forms::DoEvents();
        ::testing_support::Breathe(1);
    }
    template <class Pred>
    bool WaitUntil(Pred pred, int realMs = 30000) {
        const int64_t start = ::testing_support::RealNow();
        while (!pred()) {
            if (::testing_support::RealMsSince(start) > realMs) return false;
            Pump();
        }
        return true;
    }
    bool ButtonEnabled() { return dialog_->cmdUpdate.Enabled(); }

    std::vector<std::string> Launches() {
        std::vector<std::string> lines;
        std::ifstream in("launches.txt");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t VirtualDevices() { return bus0_.VirtualDevices().size() + bus1_.VirtualDevices().size(); }

    clk::ManualClock clock_;
    clk::ScopedClock scoped_{clock_};
    forms::ScriptedPresenter boxes_;
    forms::ScopedPresenter presenter_{boxes_};
    fsys::path old_, folder_;
    sim::Bus bus0_{0}, bus1_{1};
    std::unique_ptr<SetupDialog> dialog_;
};

}  // namespace setup::testing_support
