// A 256 KB application image downloaded through the real access library and the bus service,
// in real time, beside the protocol's own floor (see rig/bus_download.h).
//
// "of_floor_pct" is the floor against the mean run; min_pct, median_pct and max_pct the same
// for single runs.
#include <benchmark/benchmark.h>

#include <string>

#include "bootloader/download.h"
#include "fwpbuild/package_builder.h"
#include "rig/bus_download.h"

namespace {

// The rig and a package of the image in its root.
struct Downloader : benchrig::BusDownloader {
    Downloader()
        : BusDownloader("bootloader-bench",
                        [](const basBootloader::BootloaderTarget& t) { return t.Handle >= 63 ? t.Handle : 0; }) {
        package = (root / "bench.fwp").string();
        fwp::PackageBuilder().Image1(benchrig::Image(), 0x10000000).WriteTo(package);
    }
    std::string package;
};

Downloader& downloader() {
    static Downloader d;
    return d;
}

void DownloadImage256K(benchmark::State& state) {
    Downloader& d = downloader();
    benchrig::MeasureAgainstFloor(
        state, d, [&] { return basBootloader::DownloadImage(d.handle, basBootloader::kImageApplication, d.package); },
        false);
}
BENCHMARK(DownloadImage256K)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
