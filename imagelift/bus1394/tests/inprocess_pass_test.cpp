// Bus-reset passes through the real access library on a simulated bus hosted in the test
// process, driven by the manual clock: the library's notices reach a notice window whose
// procedure sets the flags, and pending window events are let through as the program does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/bus.h"
#include "bus/description.h"
#include "bus1394/bus_reset.h"
#include "bus1394/config_rom_texts.h"
#include "bus1394/host_resources.h"
#include "bus1394/node_records.h"
#include "bus1394/state.h"
#include "bus1394/transactions.h"
#include "clock/clock.h"
#include "device/node_kinds.h"
#include "tests/in_process_bus.h"
#include "tests/rom_builder.h"
#include "support/program_context.h"
#include "testing/temp_root.h"
#include "user/user.h"

namespace {

namespace fsys = std::filesystem;
using namespace bas1394;

// Each posted message is kept as its text alone; the level and the other arguments are dropped, so
// the tests can match only on wording.
class Status : public imagelift::IStatusWindow {
public:
    void PostMessage(const std::string& message, float, int32_t&, const std::optional<std::string>&) override {
        lines.push_back(message);
    }
    // A substring search over every collected line, so a test can look for part of a line. It
    // returns false when nothing has been posted.
    bool Has(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<std::string> lines;
};

// Counts the two bus notifications the library layer raises; a finished pass must reach
// IEEE1394Bus_ResetComplete at least once.
class MainWindow : public imagelift::IMainChildForm {
public:
    void IEEE1394Bus_NodesChanged() override { ++nodesChanged; }
    void IEEE1394Bus_ResetComplete() override { ++resetComplete; }
    void IEEE1394IncomingDataHandler() override {}
    int nodesChanged = 0, resetComplete = 0;
};

// Each test gets a fresh temporary root, a manual clock, a program context and a notice window.
// SetUp installs them as process-wide globals, and TearDown removes them again in reverse order.
class InProcessPass : public ::testing::Test {
protected:
    void SetUp() override {
        scopedRoot_.emplace("bus1394-inproc");
        root_ = scopedRoot_->path();
        // With the manual clock installed, the library's waits and DoEvents calls run on this
        // test's clock rather than on real time.
        clk::Install(&clock_);
        ctx_.StatusWindow0 = &status_;
        ctx_.MainChildForm = &main_;
        ctx_.App.Path = std::getenv("LUMAREL_BIN");
        imagelift::InstallContext(&ctx_);
        // Clears the module State left by an earlier test before any notice can set its flags.
        ResetModuleState();
        notices_ = user::CreateWindow("ThunderRT6TextBox", "", [](user::HWND h, uint32_t m, user::WPARAM w,
                                                                  user::LPARAM l) {
            // Any of these three notices marks the table as stale. It sets the same two flags that
            // Settle loops on, so a notice that arrives during a tick forces another tick.
            if (m == 0x52E || m == 0x530 || m == 0x414) {
                State.BusResetPending = true;
                State.TopologyReady = false;
            }
            return user::DefWindowProc(h, m, w, l);
        });
        // The hook runs before the messages are pumped, so a test can act in the middle of a pass
        // at the moment the library lets events through. The previous handler is kept for
        // TearDown.
        previous_ = clk::SetDoEventsHandler([this] {
            if (onEvents_) onEvents_();
            user::PumpMessages();
        });
    }

    // Hosts a bus of these nodes and loads the library as the program does.
    void Start(const std::string& nodes) {
        // Registers the node kinds before the description is parsed, so that its kinds ("foreign",
        // "raw", the device kind) can be built.
        sim::lumarel::RegisterNodeKinds();
        sim::LoadDescription(bus_, nlohmann::json::parse(
                                       R"({"virtual_devices": ["1394_VIRTUAL_DEVICE"], "nodes": )" + nodes + "}"));
        // Passing notices_ sends the library's notices to the window whose procedure sets the
        // flags, not to a window of hosted_'s own.
        const std::string problem = hosted_.Start(std::getenv("LUMAREL_BIN"), notices_);
        ASSERT_EQ(problem, "");
    }

    // Ticks of the bus-reset timer until the table is complete and no reset is pending.
    void Settle() {
        // Forces the first tick to run a pass even if no notice has come in. The loop gives up
        // after 20 ticks.
        State.BusResetPending = true;
        for (int tick = 0; tick < 20 && (State.BusResetPending || !State.TopologyReady); ++tick) {
            BusResetHandlerThread();
            user::PumpMessages();
        }
        // ASSERT_TRUE leaves only this helper; the calling test goes on and checks its own
        // expectations.
        ASSERT_TRUE(State.TopologyReady);
    }

    std::vector<int16_t> TableNodes() const {
        std::vector<int16_t> out;
        for (const auto& n : State.NodeTable) out.push_back(n.NodeNumber);
        return out;
    }

    // The library is unloaded from the bus layer before hosted_ releases the bus. The DoEvents
    // handler is restored before the window it pumps for is destroyed.
    void TearDown() override {
        // The program unloads the library before the library lets go of the bus.
        UnloadVsk1394Dll();
        hosted_.Stop();
        clk::SetDoEventsHandler(previous_);
        user::DestroyWindow(notices_);
        imagelift::InstallContext(nullptr);
        clk::Install(nullptr);
        scopedRoot_.reset();
    }

    std::optional<testing_support::ScopedRoot> scopedRoot_;
    fsys::path root_;
    clk::ManualClock clock_;
    imagelift::ProgramContext ctx_;
    Status status_;
    MainWindow main_;
    bustest::InProcessBus hosted_;
    // Declared after hosted_, so the reference binds to a bus that is already constructed.
    sim::Bus& bus_ = hosted_.bus;
    user::HWND notices_ = 0;
    clk::DoEventsHandler previous_;
    std::function<void()> onEvents_;
};

constexpr char kDevice[] =
    R"({"id": "dev", "kind": "lumarel460", "mode": "bootloader", "guid": "0A3C7E1000010002", "vendor": "NRX", "boot_model": "Lumarel 460 Boot"})";

// The nodes sit in the order cam, dev, host. The foreign node is left out, so the table holds 1
// and 2, the host is 2, and the device's record comes first, with PhyId 1.
TEST_F(InProcessPass, ForeignNodeBeforeTheMakersNodeAndTheHost) {
    Start(std::string("[") + R"({"id": "cam", "kind": "foreign"}, )" + kDevice + R"(, {"id": "host", "kind": "host"}])");
    Settle();
    ASSERT_EQ(TableNodes(), (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(State.LocalHostNode, 2);
    EXPECT_EQ(basConfigRom::GetGuidText(State.NodeTable[0].ConfigRom), "0A3C7E10 00010002");
    EXPECT_EQ(basConfigRom::GetModelText(State.NodeTable[0].ConfigRom), "Lumarel 460 Boot");
    EXPECT_EQ(State.NodeTable[0].Topology.PhyId, 1);
    EXPECT_EQ(State.NodeTable[0].Topology.LinkActive, 1);
    EXPECT_TRUE(status_.Has("Node #1: GUID='0A3C7E10 00010002', Manufacturer='NRX', Model='Lumarel 460 Boot'"));
    EXPECT_GE(main_.resetComplete, 1);
}

// Keeps only the first 7 quadlets of a full application ROM. The node still stays in the table
// (host 0, cut 1), but no identification line is posted for it.
TEST_F(InProcessPass, UnreadableDirectoryWithTheCompanyIdStays) {
    const auto full = romtest::Lumarel460App();
    nlohmann::json quadlets = nlohmann::json::array();
    for (size_t i = 0; i < 7; ++i) quadlets.push_back(full[i]);
    nlohmann::json cut = {{"id", "cut"}, {"kind", "raw"}, {"quadlets", quadlets}};
    Start(std::string(R"([{"id": "host", "kind": "host"}, )") + cut.dump() + "]");
    Settle();
    EXPECT_EQ(TableNodes(), (std::vector<int16_t>{0, 1}));
    EXPECT_FALSE(status_.Has("Node #1: GUID="));
}

// A first pass settles. During the second pass, the fifth DoEvents resets the bus and runs a tick
// inside the pass that is running. That pass reports the interruption, Settle ticks on, and the
// table ends as before.
TEST_F(InProcessPass, ResetDuringThePassStartsAnotherPass) {
    Start(std::string(R"([{"id": "host", "kind": "host"}, )") + kDevice + "]");
    Settle();
    // Clearing the lines keeps the interruption message from being matched against the first pass.
    status_.lines.clear();
    int events = 0;
    onEvents_ = [&] {
        if (++events == 5) {
            bus_.Reset();
            BusResetHandlerThread();  // a tick while the pass runs
        }
    };
    Settle();
    EXPECT_TRUE(status_.Has("BusResetHandlerThread: routine interrupted by another bus reset before completing."));
    EXPECT_EQ(TableNodes(), (std::vector<int16_t>{0, 1}));
    EXPECT_TRUE(State.TopologyReady);
}

}  // namespace
