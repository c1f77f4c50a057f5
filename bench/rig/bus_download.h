// Benchmark rig: a 256 KB application image downloaded in real time through the real access
// library and the bus service, measured against the protocol's floor. Every block's answer is
// read once and followed by the mandated 10 ms pause, so 256 blocks of 1024 bytes cannot go
// faster than 2.56 s.
//
// The rig is a downloader of the benchmark's own: a platform root, the program context, the
// bootloader layer with the library loaded (which starts the bus service on first use) and the
// bootloader target found on it. Its end stops the service it started.
#pragma once

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bootloader/download.h"
#include "bootloader/module.h"
#include "bootloader/state.h"
#include "bus1394/access_library.h"
#include "bus1394/bus_reset.h"
#include "bus1394/state.h"
#include "bus1394/transactions.h"
#include "clock/clock.h"
#include "support/program_context.h"
#include "testing/temp_folder.h"
#include "user/user.h"

namespace benchrig {

constexpr size_t kImageBytes = 256 * 1024;
constexpr double kBlockBytes = 1024;
constexpr double kBlocks = double(kImageBytes) / kBlockBytes;
constexpr double kPauseAfterReadMs = 10;
constexpr double kFloorMs = kBlocks * kPauseAfterReadMs;

// The image: its bytes differ from block to block.
inline std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + i / 1024);
    return image;
}

class BusDownloader {
public:
    // `open` gives the device handle of a target of the target list (0 for none); the last
    // target that has one is the benchmark's.
    template <class Open>
    BusDownloader(const std::string& name, Open open) : root(name) {
        ::setenv("LUMAREL_ROOT", root.str().c_str(), 1);
        ::setenv("LUMAREL_BUS_IDLE_MS", "3000", 1);
        const char* bin = std::getenv("LUMAREL_BIN");
        ctx.App.Path = bin ? bin : LUMAREL_BIN_DIR;
        ::setenv("LUMAREL_BIN", ctx.App.Path.c_str(), 0);
        ctx.MainChildForm = &main_;
        ctx.DebugLoggingLevel = 17;
        imagelift::InstallContext(&ctx);
        basBootloader::Initialize();
        if (bas1394::LoadVsk1394Dll(user::CreateWindow("ThunderRT6TextBox", "")) == 0) return;
        for (int pass = 0; pass < 3 && handle == 0; ++pass) {
            bas1394::State.BusResetPending = false;
            bas1394::BusResetHandler();
            for (const auto& t : basBootloader::State.TargetList) {
                if (t.Device.NodeNumber != 128)
                    if (const int32_t h = open(t)) handle = h;
            }
        }
    }

    ~BusDownloader() {
        basBootloader::Terminate();
        // Stop the service this benchmark started.
        if (void* lib = ::dlopen((ctx.App.Path + "/" + bas1394::kAccessLibraryFile).c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            using Control = int32_t (*)(const char*, char*, int32_t);
            if (auto control = reinterpret_cast<Control>(::dlsym(lib, "Vsk1394Control"))) {
                char reply[256];
                control(R"({"cmd":"shutdown"})", reply, sizeof reply);
            }
            ::dlclose(lib);
        }
        bas1394::UnloadVsk1394Dll();
        imagelift::InstallContext(nullptr);
    }
    BusDownloader(const BusDownloader&) = delete;
    BusDownloader& operator=(const BusDownloader&) = delete;

    testing_support::TempFolder root;
    imagelift::ProgramContext ctx;
    int32_t handle = 0;

private:
    class QuietMainWindow : public imagelift::IMainChildForm {
    public:
        void IEEE1394Bus_NodesChanged() override {}
        void IEEE1394Bus_ResetComplete() override {}
        void IEEE1394IncomingDataHandler() override {}
    };
    QuietMainWindow main_;
};

// Runs `download` (its result: 1 for a download done) once per iteration and reports the speed
// against the floor: "of_floor_pct" is the floor against the mean run; min_pct, median_pct and
// max_pct the same for single runs; with `perBlock`, also the mean milliseconds a block.
template <class Download>
void MeasureAgainstFloor(benchmark::State& state, const BusDownloader& d, Download&& download, bool perBlock) {
    if (d.handle == 0) {
        state.SkipWithError("no bootloader target on the bus service");
        return;
    }
    double totalMs = 0;
    std::vector<double> pct;  // of the floor, each run
    for (auto _ : state) {
        const int64_t start = clk::QueryPerformanceCounter();
        const int32_t result = download();
        const double runMs = clk::ElapsedMsFloat(start);
        totalMs += runMs;
        pct.push_back(100.0 * kFloorMs / runMs);
        if (result != 1) {
            state.SkipWithError("download failed");
            return;
        }
    }
    const double ms = totalMs / double(state.iterations());
    // kB/sec as the downloader reports it: bytes per millisecond.
    state.counters["kB_per_s"] = double(kImageBytes) / ms;
    state.counters["floor_kB_per_s"] = double(kImageBytes) / kFloorMs;
    state.counters["of_floor_pct"] = 100.0 * kFloorMs / ms;
    if (perBlock) state.counters["ms_per_block"] = ms / kBlocks;
    std::sort(pct.begin(), pct.end());
    state.counters["min_pct"] = pct.front();
    state.counters["median_pct"] = pct[pct.size() / 2];
    state.counters["max_pct"] = pct.back();
}

}  // namespace benchrig
