// The downloader left open with nothing happening on the bus, as a process on the embedded
// default bus (the local host and one Lumarel 460 in its bootloader), in real time: once its
// device list is complete and its start-up has settled, how often its threads are switched in
// (voluntary and involuntary context switches, summed over all of them) and how much processor
// time it takes. A program at rest wakes only when something is pending, so both stay near zero;
// a timer that wakes it for nothing shows as fifty switches a second per timer.
//
// Each iteration is a window of two seconds; the counters give the switches per second and the
// share of one core over all windows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/imagelift_process.h"
#include "tests/bus/service_fixture.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;

constexpr int kWindowMs = 2000;
constexpr int kSettleMs = 3000;

// Context switches of every thread of `pid` so far.
long long Switches(pid_t pid) {
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Processor time of the process so far (user and system, all threads), in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

void IdleDownloader(benchmark::State& state) {
    ::setenv("LUMAREL_BIN", LUMAREL_BIN_DIR, 0);
    bustest::ServiceRoot service("imagelift-idle-bench", nullptr, 60000);
    const fsys::path folder = imagelifttest::MakeProgramFolder(service.Root() / "program");
    ImageliftProcess program(folder, {}, {"QT_QPA_PLATFORM=offscreen"});
    if (!imagelifttest::WaitForDeviceList(folder / "db1.mdb", imagelifttest::kLumarelInBootloader, 30000)) {
        state.SkipWithError("the program gave no device list");
        return;
    }
    imagelifttest::Breathe(kSettleMs);

    long long switches = 0, ticks = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long long switchesBefore = Switches(program.Pid());
        const long long ticksBefore = CpuTicks(program.Pid());
        const int64_t start = imagelifttest::RealNow();
        imagelifttest::Breathe(kWindowMs);
        const double window = double(imagelifttest::RealMsSince(start)) / 1000;
        switches += Switches(program.Pid()) - switchesBefore;
        ticks += CpuTicks(program.Pid()) - ticksBefore;
        seconds += window;
        state.SetIterationTime(window);
    }
    if (program.WaitExit(0)) {
        state.SkipWithError("the program ended while idle");
        return;
    }
    state.counters["switches_per_s"] = double(switches) / seconds;
    state.counters["core_percent"] = 100.0 * double(ticks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    program.Close();
    program.WaitExit(30000);
}
BENCHMARK(IdleDownloader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
