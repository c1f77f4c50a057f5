// A 256 KB application image downloaded through the download window, through the real access
// library and the bus service, in real time; beside it the same image through the bootloader
// layer's own download, and the protocol's floor: every block's answer is read once and followed
// by the mandated 10 ms pause, so 256 blocks of 1024 bytes cannot go faster than 2.56 s. The
// window's procedure should reach the floor as closely as the bootloader layer does: its labels,
// progress bar and repaints cost nothing measurable per block.
//
// "of_floor_pct" is the floor against the mean run; min_pct, median_pct and max_pct the same
// for single runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bootloader/download.h"
#include "bootloader/module.h"
#include "bootloader/target_list.h"
#include "firmware/select_firmware.h"
#include "forms/form.h"
#include "fwpbuild/package_builder.h"
#include "rig/bus_download.h"

namespace {

namespace fsys = std::filesystem;

// The rig, a packages folder in its root, and one download window on the target inside a frame.
struct Downloader : benchrig::BusDownloader {
    Downloader()
        : BusDownloader("firmware-bench", [](const basBootloader::BootloaderTarget& t) {
              return basBootloader::OpenBootloaderDevice(t.Device);
          }) {
        folder = (root / "packages").string();
        fsys::create_directories(folder);
        fwp::PackageBuilder().Image1(benchrig::Image(), 0x10000000).WriteTo(fsys::path(folder) / "bench.fwp");

        frame = std::make_unique<forms::MDIForm>("frmBenchFrame");
        frame->Show();
        window = std::make_shared<frmSelectFirmware>();
        window->Load();
        window->FirmwareType(basBootloader::kImageApplication);
        window->hDevice(handle);
        window->Show();
        window->Dir1.Path = folder;
    }

    ~Downloader() {
        if (window) window->Unload();
        window.reset();
        if (frame) frame->Unload();
        frame.reset();
    }

    std::string folder;
    std::unique_ptr<forms::MDIForm> frame;
    std::shared_ptr<frmSelectFirmware> window;
};

// Made on first use and ended by main while the window system is still there: its window and
// frame cannot be torn down by a static destructor after the application object is gone.
std::unique_ptr<Downloader>& downloaderSlot() {
    static std::unique_ptr<Downloader> d;
    return d;
}
Downloader& downloader() {
    auto& d = downloaderSlot();
    if (!d) d = std::make_unique<Downloader>();
    return *d;
}

// The download window's own procedure (what its download commands run).
void WindowDownload256K(benchmark::State& state) {
    Downloader& d = downloader();
    const auto download = [&] {
        return d.window->DownloadImage(basBootloader::kImageApplication, d.folder, "bench.fwp");
    };
    benchrig::MeasureAgainstFloor(state, d, download, true);
}

// The bootloader layer's download of the same package, for the per-block comparison.
void BootloaderDownload256K(benchmark::State& state) {
    Downloader& d = downloader();
    const std::string package = d.folder + "/bench.fwp";
    const auto download = [&] {
        return basBootloader::DownloadImage(d.handle, basBootloader::kImageApplication, package);
    };
    benchrig::MeasureAgainstFloor(state, d, download, true);
}

BENCHMARK(WindowDownload256K)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BootloaderDownload256K)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    downloaderSlot().reset();  // stops the bus service it started
    return 0;
}
