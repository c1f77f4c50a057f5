// How an unattended run of the built downloader ends, seen from the script that started it:
// the exit code, the status file's last line and, for a key batch, the report's rows. A run
// ended from outside (SIGTERM, SIGINT, SIGHUP) during a download or a batch says that it was
// stopped, by which signal, and what it leaves undone; a start refused for another instance, or
// for what stands at its status file's name, replaces an earlier run's success with its reason
// or says on standard error why it cannot. Each case runs on a bus service of its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/imagelift_process.h"
#include "app/x_server.h"
#include "automation/bus_run.h"
#include "bus/service_fixture.h"
#include "fwpbuild/package_builder.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;
using nlohmann::json;

using autotest::ReadFile;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) { return autotest::Pattern(n, seed, 37, 239); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find('\r')));
    return lines;
}

// The report's rows, one line each.
std::vector<std::string> ReportRows(const fsys::path& report) {
    std::vector<std::string> rows;
    for (const std::string& line : Lines(ReadFile(report)))
        if (line.starts_with("Read </td>") || line.starts_with("Write </td>")) rows.push_back(line);
    return rows;
}

const char kSuccessCell[] = " </td><td> SUCCESS </td><td> ";
const char kFailedCells[] = " </td><td> FAILED OPERATION </td><td> FAILED </td><td> ";
constexpr int kBatchReads = 300;

class Ending;

struct EndCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // The status file's last line ends with this (after "H:MM:SS.mmm, "); empty: no check.
    std::string lastLine = {};
    // Files of the case, made before the run.
    std::function<void(Ending&)> prepare = nullptr;
    // Acts on the running program (a signal once it works, another run beside it).
    std::function<void(Ending&, ImageliftProcess&)> during = nullptr;
    std::function<void(Ending&)> check = nullptr;
    // Said on standard error, in this order.
    std::vector<std::string> errorLines = {};
    // Prepares the program's process before it starts (a mount namespace of its own).
    std::function<bool(Ending&)> inChild = nullptr;
    std::function<const char*()> absent = nullptr;
    // How long the device takes to erase its flash.
    int eraseMs = 1500;
    // Shown on an X server of the case's own (which `during` may kill), not offscreen.
    bool onScreen = false;
};

class Ending : public autotest::ServiceRun {
public:
    explicit Ending(const EndCase& c) : case_(c) {}

    void SetUp() override {
        StartRoot("end");
        imagelifttest::MakeProgramFolder(folder_);
    }
    void TestBody() override;

    void Package(const fwp::PackageBuilder& b, const std::string& name) const { b.WriteTo(folder_ / name); }
    fsys::path StatusPath() const { return folder_ / "script-data" / "1394_write_status.txt"; }
    std::string StandardError() const { return ReadFile(service_->Root() / "stderr.txt"); }

    // Waits (real time, bounded) until the device's download has begun: its start command came.
    bool WaitForDownload(ImageliftProcess& program) {
        const int64_t start = imagelifttest::RealNow();
        while (imagelifttest::RealMsSince(start) < 60000 && !program.WaitExit(0)) {
            if (State("dev").contains("download")) return true;
            imagelifttest::Breathe(20);
        }
        return false;
    }
    // Waits until the batch has read a key.
    bool WaitForBatch() {
        return imagelifttest::WaitForLogLine(folder_ / "db1.mdb", "PerformKeyOperations: received", 60000, 20);
    }

    // The store was closed: no journal beside it, and its status log reads.
    void ExpectStoreClosed() {
        for (const char* side : {"db1.mdb-wal", "db1.mdb-shm"})
            EXPECT_FALSE(fsys::exists(folder_ / side)) << side << " was left beside the store";
        EXPECT_TRUE(imagelifttest::FindRow(imagelifttest::ReadStatusLog(folder_ / "db1.mdb"), "Started Imagelift"))
            << "the store does not open";
    }

    // The case's X server (onScreen cases).
    std::unique_ptr<imagelifttest::XServer> screen_;

    // What the steps of a case use.
    using ServiceRun::folder_;
    using ServiceRun::service_;
    using ServiceRun::State;
    using ServiceRun::Text;

private:
    const EndCase& case_;
};

void Ending::TestBody() {
    if (case_.absent && *case_.absent()) GTEST_SKIP() << case_.absent();
    json dev = autotest::Device("dev", "0A3C7E1000010002");
    dev["keys"] = json{{"SERIAL", "534E2D30303432"}};  // "SN-0042"
    // The flash's erase takes a while: a download that began is still under way when the signal
    // comes.
    dev["timing"] = json{{"erase_time_ms", case_.eraseMs}};
    autotest::DescribeBus(*service_, json::array({autotest::Host(), dev}));
    if (HasFatalFailure()) return;
    Package(fwp::PackageBuilder().Image1(Pattern(1024, 1), 0x10000000), "app.fwp");
    Package(fwp::PackageBuilder().Image1(Pattern(64 * 1024, 2), 0x10000000), "big.fwp");
    Package(fwp::PackageBuilder().Image1(Pattern(3000, 3), 0x00000000), "boot.fwp");
    if (case_.prepare) {
        case_.prepare(*this);
        if (HasFatalFailure()) return;
    }
    std::function<bool()> inChild;
    if (case_.inChild) inChild = [this] { return case_.inChild(*this); };
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    if (case_.onScreen) {
        screen_ = std::make_unique<imagelifttest::XServer>();
        ASSERT_FALSE(screen_->Display().empty()) << "no X server (Xvfb) came up";
        env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen_->Display()};
    }
    ImageliftProcess program(folder_, case_.args, env, "Imagelift", service_->Root() / "stderr.txt", inChild);
    if (case_.during) {
        case_.during(*this, program);
        if (HasFatalFailure()) return;
    }
    const std::optional<int> exitCode = program.WaitExit(120000);
    ASSERT_TRUE(exitCode.has_value()) << "the program did not end";
    if (inChild && exitCode == ImageliftProcess::kNotStarted) GTEST_SKIP() << "no mount namespace here";
    // (Only a file is read: a FIFO left at the name would wait for a writer.)
    const std::vector<std::string> lines =
        fsys::is_regular_file(fsys::symlink_status(StatusPath())) ? Lines(ReadFile(StatusPath())) : std::vector<std::string>{};
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(exitCode, case_.exitCode) << all << StandardError();
    if (!case_.lastLine.empty()) {
        ASSERT_FALSE(lines.empty()) << StandardError();
        const std::string& last = lines.back();
        EXPECT_TRUE(last.size() > case_.lastLine.size() && last.ends_with(", " + case_.lastLine) &&
                    last.starts_with("0:"))
            << "last line: " << last << "\nexpected: " << case_.lastLine << "\n" << all;
    }
    autotest::ExpectSaidInOrder(StandardError(), case_.errorLines);
    if (case_.check) case_.check(*this);
}

// A signal once the download of the application image has begun: the flash is erased then,
// the bootloader image not yet begun.
EndCase StoppedDownload(const char* name, int signal, const char* signalName) {
    const std::string line = std::string("ERROR, basAutomation, The run was stopped by ") + signalName +
                             " before it ended; left undone: the application image from 'BIG.FWP' (its download had "
                             "begun: erased on the device and not written), the bootloader image from 'BOOT.FWP'.";
    return {.name = name,
            .args = {"/O", "/B", "boot.fwp", "/D", "big.fwp"},
            .exitCode = 1,
            .lastLine = line,
            .during =
                [signal](Ending& f, ImageliftProcess& program) {
                    ASSERT_TRUE(f.WaitForDownload(program)) << "the download did not begin";
                    ::kill(program.Pid(), signal);
                    // Ended at once, not after the image.
                    EXPECT_TRUE(program.WaitExit(10000).has_value()) << "it went on after the signal";
                },
            .check =
                [](Ending& f) {
                    const json d = f.State("dev");
                    EXPECT_EQ(d["slots"][0]["length"], 0) << "the application image was written";
                    EXPECT_EQ(d["slots"][3]["length"], 0) << "the bootloader image was written";
                    f.ExpectStoreClosed();
                },
            .errorLines = {"Imagelift: " + line.substr(line.find("The run was stopped"))}};
}

// Writes "many.txt", a batch of kBatchReads reads from the single device.
void ManyReads(Ending& f) {
    std::string batch;
    for (int i = 1; i <= kBatchReads; ++i) batch += "read --single SERIAL s" + std::to_string(i) + ".txt\r\n";
    f.Text("many.txt", batch);
}

// Sends `signal` to the program once its batch has begun.
std::function<void(Ending&, ImageliftProcess&)> SignalDuringTheBatch(int signal) {
    return [signal](Ending& f, ImageliftProcess& program) {
        ASSERT_TRUE(f.WaitForBatch()) << "the batch did not start";
        ::kill(program.Pid(), signal);
    };
}

// A signal during a long batch: the reads done are reported, the rest are FAILED rows, and the
// last line counts them.
EndCase StoppedBatch(const char* name, int signal, const char* signalName) {
    return {.name = name,
            .args = {"/R", "many.txt"},
            .exitCode = 1,
            .prepare = ManyReads,
            .during = SignalDuringTheBatch(signal),
            .check =
                [signalName](Ending& f) {
                    const auto rows = ReportRows(f.folder_ / "MANY.out.txt");
                    ASSERT_EQ(rows.size(), size_t(kBatchReads));
                    size_t done = 0;
                    while (done < rows.size() && rows[done].find(kSuccessCell) != std::string::npos) ++done;
                    EXPECT_GE(done, 1u);
                    EXPECT_LT(done, rows.size()) << "the batch ran to its end";
                    for (size_t i = done; i < rows.size(); ++i)
                        EXPECT_NE(rows[i].find(kFailedCells), std::string::npos) << rows[i];
                    // The reads done kept their data.
                    EXPECT_NE(ReadFile(f.folder_ / ("s" + std::to_string(done) + ".txt")).find("\r\nSN-0042\r\n"),
                              std::string::npos);
                    const auto lines = Lines(ReadFile(f.StatusPath()));
                    ASSERT_FALSE(lines.empty());
                    const std::string last = std::string("ERROR, basAutomation, The run was stopped by ") + signalName +
                                             " before it ended; left undone: " +
                                             std::to_string(kBatchReads - done) + " of " + std::to_string(kBatchReads) +
                                             " key operations of 'MANY.TXT' (FAILED rows of its report).";
                    EXPECT_TRUE(lines.back().ends_with(", " + last)) << lines.back() << "\n" << last;
                }};
}

// An earlier run's success at the status file's name.
const char kEarlierSuccess[] =
    "0:00:04.120, USER, basAutomation, Successfully programmed image from APP.FWP to the device.\r\n";

// Something that is not a file at the status file's name: refused at once, left where it is.
EndCase NotAFileAtTheStatusName(const char* name, std::function<void(const fsys::path&)> make) {
    return {.name = name,
            .args = {"/D", "app.fwp"},
            .exitCode = 1,
            .prepare =
                [make](Ending& f) {
                    fsys::create_directories(f.StatusPath().parent_path());
                    make(f.StatusPath());
                },
            .during =
                [](Ending&, ImageliftProcess& program) {
                    EXPECT_TRUE(program.WaitExit(20000).has_value()) << "the run waits on its status file";
                },
            .check =
                [](Ending& f) {
                    const auto kind = fsys::symlink_status(f.StatusPath()).type();
                    EXPECT_TRUE(kind == fsys::file_type::fifo || kind == fsys::file_type::directory);
                    EXPECT_EQ(f.State("dev")["slots"][0]["length"], 0);
                    const std::string said = f.StandardError();
                    EXPECT_NE(said.find("Imagelift: the status file '"), std::string::npos) << said;
                    EXPECT_NE(said.find("1394_write_status.txt' is not a regular file (a FIFO, a folder or a device "
                                        "stands at its name); this run has no status file.\n"),
                              std::string::npos)
                        << said;
                }};
}

// A limit of the program's own (set in its process only, before it starts), as `ulimit` sets it.
std::function<bool(Ending&)> Limited(int resource, rlim_t value) {
    return [resource, value](Ending&) {
        const rlimit limit{value, value};
        return ::setrlimit(resource, &limit) == 0;
    };
}

// Limits too tight for the program (file descriptors, address space) end the start at once, with
// the cause as the status file's last reason and on standard error; the device is not touched.
EndCase TooTight(const char* name, std::vector<std::string> args, int resource, rlim_t value, std::string cause) {
    return {.name = name,
            .args = std::move(args),
            .exitCode = 1,
            .lastLine = "ERROR, basApp, The unattended run could not start.",
            .prepare = [](Ending& f) { f.Text("keys.txt", "read --single SERIAL serial.txt\r\n"); },
            .during =
                [](Ending&, ImageliftProcess& program) {
                    EXPECT_TRUE(program.WaitExit(20000).has_value()) << "the run hangs under the limit";
                },
            .check =
                [cause](Ending& f) {
                    const auto lines = Lines(ReadFile(f.StatusPath()));
                    ASSERT_GE(lines.size(), 2u);
                    EXPECT_TRUE(lines[lines.size() - 2].ends_with(", ERROR, basApp, " + cause)) << lines[lines.size() - 2];
                    EXPECT_EQ(f.State("dev")["slots"][0]["length"], 0);
                    EXPECT_FALSE(fsys::exists(f.folder_ / "serial.txt"));
                },
            .errorLines = {"Imagelift: " + cause + "\n"},
            .inChild = Limited(resource, value)};
}

// A batch of 300 reads whose program was started with `signal` ignored (nohup, a shell's
// `trap '' INT`): the signal does not stop it, and the batch runs to its end.
EndCase IgnoredSignal(const char* name, int signal) {
    return {.name = name,
            .args = {"/R", "many.txt"},
            .exitCode = 0,
            .prepare = ManyReads,
            .during = SignalDuringTheBatch(signal),
            .check =
                [](Ending& f) {
                    const auto rows = ReportRows(f.folder_ / "MANY.out.txt");
                    ASSERT_EQ(rows.size(), size_t(kBatchReads));
                    for (const auto& row : rows) EXPECT_NE(row.find(kSuccessCell), std::string::npos) << row;
                    EXPECT_EQ(f.StandardError().find("stopped"), std::string::npos) << f.StandardError();
                },
            .inChild = [signal](Ending&) { return ::signal(signal, SIG_IGN) != SIG_ERR; }};
}

// The address sanitizer reserves its shadow memory before the program runs.
constexpr bool kAddressSanitizer =
#ifdef __SANITIZE_ADDRESS__
    true;
#else
    false;
#endif

// What the program's limits check asks for (ulimit -n, ulimit -v in MiB).
constexpr rlim_t kNeededFiles = 32;
constexpr rlim_t kNeededMiB = 128;

// A key batch of kBatchReads reads, and the bus service it starts (which takes its limits),
// under exactly the limits the check asks for: the batch runs to its end. The needs the check
// names are what a run takes, measured, so a run they let start never fails for want of them.
EndCase WithinTheNeededLimits() {
    return {.name = "AKeyBatchRunsToItsEndWithinTheLimitsTheCheckAsksFor",
            .args = {"/R", "many.txt"},
            .exitCode = 0,
            .prepare =
                [](Ending& f) {
                    ManyReads(f);
                    f.service_->Stop();  // the run starts the service, under its limits
                },
            .check =
                [](Ending& f) {
                    const auto rows = ReportRows(f.folder_ / "MANY.out.txt");
                    ASSERT_EQ(rows.size(), size_t(kBatchReads));
                    for (const auto& row : rows) EXPECT_NE(row.find(kSuccessCell), std::string::npos) << row;
                    EXPECT_NE(ReadFile(f.folder_ / ("s" + std::to_string(kBatchReads) + ".txt")).find("SN-0042"),
                              std::string::npos);
                },
            .inChild =
                [](Ending&) {
                    const rlimit files{kNeededFiles, kNeededFiles}, space{kNeededMiB << 20, kNeededMiB << 20};
                    return ::setrlimit(RLIMIT_NOFILE, &files) == 0 &&
                           (kAddressSanitizer || ::setrlimit(RLIMIT_AS, &space) == 0);
                }};
}

const std::string kTooFewFiles =
    "Too many open files: the limit on open files is 16 (ulimit -n 16), and the program "
    "needs at least " +
    std::to_string(kNeededFiles) + ".";

const EndCase kCases[] = {
    TooTight("FewFileDescriptorsForABatchNameTheCause", {"/R", "keys.txt"}, RLIMIT_NOFILE, 16, kTooFewFiles),
    TooTight("FewFileDescriptorsForADownloadNameTheCause", {"/D", "app.fwp"}, RLIMIT_NOFILE, 16, kTooFewFiles),
    [] {
        // Enough for the libraries to load, too little for a run.
        EndCase c = TooTight("LittleAddressSpaceNamesTheCause", {"/R", "keys.txt"}, RLIMIT_AS, 102400 * rlim_t(1024),
                             "Not enough memory: the limit on the address space is 100 MiB (ulimit -v 102400), too "
                             "little to start the program's threads; it needs at least " +
                                 std::to_string(kNeededMiB) + " MiB.");
        c.absent = [] {
            return kAddressSanitizer
                       ? "an address space limit leaves the address sanitizer no room for its shadow memory"
                       : "";
        };
        return c;
    }(),
    WithinTheNeededLimits(),
    IgnoredSignal("AnIgnoredSighupStaysIgnored", SIGHUP),
    IgnoredSignal("AnIgnoredSigintStaysIgnored", SIGINT),
    // A file-size limit of one block (ulimit -f 1): the status file cannot grow past its first
    // block. The run is not killed; it ends with a failure and standard error names the file. The
    // store an earlier run left keeps its rows, and the next run, without the limit, succeeds.
    {.name = "AFileThatCannotGrowIsNamedAndNothingIsLost",
     .args = {"/R", "many.txt"},
     .exitCode = 1,
     .prepare =
         [](Ending& f) {
             f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
             std::string batch;
             for (int i = 1; i <= 20; ++i) batch += "read --single SERIAL s" + std::to_string(i) + ".txt\r\n";
             f.Text("many.txt", batch);
             ImageliftProcess earlier(f.folder_, {"/R", "keys.txt"}, {"QT_QPA_PLATFORM=offscreen"});
             ASSERT_EQ(earlier.WaitExit(60000), std::optional<int>(0));
             ASSERT_TRUE(imagelifttest::FindRow(imagelifttest::ReadStatusLog(f.folder_ / "db1.mdb"), "PerformKeyOperations: received"));
             fsys::remove(f.folder_ / "serial.txt");
         },
     .check =
         [](Ending& f) {
             const std::string said = f.StandardError();
             EXPECT_NE(said.find("Imagelift: the status file '" + f.StatusPath().string() +
                                 "' cannot be written (File too large)"),
                       std::string::npos)
                 << said;
             EXPECT_TRUE(imagelifttest::FindRow(imagelifttest::ReadStatusLog(f.folder_ / "db1.mdb"), "PerformKeyOperations: received"))
                 << "the store lost its rows";
             ImageliftProcess next(f.folder_, {"/R", "keys.txt"}, {"QT_QPA_PLATFORM=offscreen"});
             EXPECT_EQ(next.WaitExit(60000), std::optional<int>(0));
             EXPECT_NE(ReadFile(f.folder_ / "serial.txt").find("\r\nSN-0042\r\n"), std::string::npos);
         },
     .inChild = Limited(RLIMIT_FSIZE, 1024)},
    // A relative platform root, from a folder other than the program's (which the program makes
    // current): taken below the starting folder, said on standard error, and the whole run's
    // state, the bus service's included, is there.
    {.name = "ARelativeRootIsTakenBelowTheStartingFolder",
     .args = {"/R", "keys.txt"},
     .exitCode = 0,
     .prepare = [](Ending& f) { f.Text("keys.txt", "read --single SERIAL serial.txt\r\n"); },
     .check =
         [](Ending& f) {
             EXPECT_NE(ReadFile(f.folder_ / "serial.txt").find("\r\nSN-0042\r\n"), std::string::npos);
             const fsys::path root = f.service_->Root() / "start" / "rel";
             EXPECT_NE(f.StandardError().find("Imagelift: the platform root LUMAREL_ROOT='rel' is a relative path: it is "
                                              "taken as '" + root.string() + "', below the folder the program was "
                                              "started from."),
                       std::string::npos)
                 << f.StandardError();
             for (const char* part : {"bus", "windows"})
                 EXPECT_TRUE(fsys::is_directory(root / part)) << part;
             EXPECT_FALSE(fsys::exists(f.folder_ / "rel")) << "a part of the root went to the program folder";
             // The bus service the run started there ends with the test.
             std::ifstream lock(root / "bus" / "service.lock");
             long pid = 0;
             if (lock >> pid && pid > 0) ::kill(pid_t(pid), SIGKILL);
         },
     // Started from the folder "start" (the process helper would start it in the program folder).
     .inChild =
         [](Ending& f) {
             const fsys::path start = f.service_->Root() / "start";
             fsys::create_directories(start);
             ::setenv("LUMAREL_ROOT", "rel", 1);
             if (::chdir(start.c_str()) != 0) return false;
             const std::string program = (f.folder_ / "Imagelift").string();
             ::execl(program.c_str(), program.c_str(), "/R", "keys.txt", static_cast<char*>(nullptr));
             return false;
         }},

    StoppedDownload("SigtermDuringADownload", SIGTERM, "SIGTERM"),
    StoppedDownload("SigintDuringADownload", SIGINT, "SIGINT"),
    StoppedDownload("SighupDuringADownload", SIGHUP, "SIGHUP"),
    // An erase that takes longer than any fixed grace would: the run waits for the device's answer,
    // then stops between steps with its account, its store closed; nothing ends it by force.
    {.name = "SigtermDuringALongEraseEndsOnceTheDeviceHasAnswered",
     .args = {"/D", "big.fwp"},
     .exitCode = 1,
     .lastLine = "ERROR, basAutomation, The run was stopped by SIGTERM before it ended; left undone: the application "
                 "image from 'BIG.FWP' (its download had begun: erased on the device and not written).",
     .during =
         [](Ending& f, ImageliftProcess& program) {
             ASSERT_TRUE(f.WaitForDownload(program)) << "the download did not begin";
             ::kill(program.Pid(), SIGTERM);
         },
     .check =
         [](Ending& f) {
             EXPECT_EQ(f.StandardError().find("forced"), std::string::npos) << f.StandardError();
             EXPECT_EQ(f.State("dev")["slots"][0]["length"], 0);
             f.ExpectStoreClosed();
         },
     .eraseMs = 24000},
    // The display goes away (its X server is killed) in the middle of a download of a run that
    // shows its frame: the download finishes, the image is whole on the device, and the run ends
    // its way, its last line saying why, its store closed.
    {.name = "TheDisplayGoingAwayLetsTheDownloadFinishAndEndsTheRun",
     .args = {"/D", "big.fwp"},
     .exitCode = 1,
     .lastLine = "ERROR, basAutomation, The run was stopped by the display closing before it ended.",
     .during =
         [](Ending& f, ImageliftProcess& program) {
             ASSERT_TRUE(f.WaitForDownload(program)) << "the download did not begin";
             f.screen_->Kill();
         },
     .check =
         [](Ending& f) {
             const json slot = f.State("dev")["slots"][0];
             EXPECT_EQ(slot["length"], 64 * 1024) << slot;
             EXPECT_EQ(slot["valid"], true) << slot;
             f.ExpectStoreClosed();
         },
     .eraseMs = 3000,
     .onScreen = true},
    StoppedBatch("SigtermDuringABatch", SIGTERM, "SIGTERM"),
    StoppedBatch("SigintDuringABatch", SIGINT, "SIGINT"),
    StoppedBatch("SighupDuringABatch", SIGHUP, "SIGHUP"),
    // A second program folder on the same root: its earlier run succeeded; started again while
    // a batch runs from the first folder, it is refused for the other instance, and its status
    // file, which no run holds, says so in place of the earlier success.
    {.name = "ARefusedInstanceReplacesAnEarlierSuccessWithItsReason",
     .args = {"/R", "many.txt"},
     .exitCode = 1,
     .prepare =
         [](Ending& f) {
             std::string batch;
             for (int i = 1; i <= kBatchReads; ++i) batch += "read --single SERIAL s" + std::to_string(i) + ".txt\r\n";
             f.Text("many.txt", batch);
             const fsys::path second = imagelifttest::MakeProgramFolder(f.service_->Root() / "second");
             fwp::PackageBuilder().Image1(Pattern(1024, 1), 0x10000000).WriteTo(second / "app.fwp");
             fsys::create_directories(second / "script-data");
             std::ofstream(second / "script-data" / "1394_write_status.txt", std::ios::binary) << kEarlierSuccess;
         },
     .during =
         [](Ending& f, ImageliftProcess& program) {
             ASSERT_TRUE(f.WaitForBatch()) << "the batch did not start";
             const fsys::path second = f.service_->Root() / "second", errors = f.service_->Root() / "second.txt";
             ImageliftProcess refused(second, {"/D", "app.fwp"}, {"QT_QPA_PLATFORM=offscreen"}, "Imagelift", errors);
             EXPECT_EQ(refused.WaitExit(30000), 1);
             const std::string text = ReadFile(second / "script-data" / "1394_write_status.txt");
             EXPECT_EQ(text.find("Successfully"), std::string::npos) << text;
             const auto lines = Lines(text);
             ASSERT_FALSE(lines.empty());
             EXPECT_EQ(lines.back(), "0:00:00.000, ERROR, basApp, There is already an instance of Imagelift running.  "
                                     "Cannot run a second instance.");
             EXPECT_NE(ReadFile(errors).find("There is already an instance of Imagelift running.  Cannot run a second "
                                             "instance.\n"),
                       std::string::npos);
             // The batch beside it is not disturbed: it ends when asked to.
             ::kill(program.Pid(), SIGTERM);
         },
     .check = [](Ending& f) { EXPECT_EQ(ReportRows(f.folder_ / "MANY.out.txt").size(), size_t(kBatchReads)); }},
    NotAFileAtTheStatusName("AFifoAtTheStatusFilesNameIsRefusedAtOnce",
                            [](const fsys::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
    NotAFileAtTheStatusName("AFolderAtTheStatusFilesNameIsRefusedAtOnce",
                            [](const fsys::path& p) { fsys::create_directory(p); }),
    // A program folder that cannot be written (a read-only file system here): the run fails, and
    // standard error names the file it could not write, where, and why, and that the file there
    // still holds an earlier run's lines.
    {.name = "AReadOnlyProgramFolderNamesWhatCannotBeWritten",
     .args = {"/D", "app.fwp"},
     .exitCode = 1,
     .prepare = [](Ending& f) { f.Text("script-data/1394_write_status.txt", kEarlierSuccess); },
     .check =
         [](Ending& f) {
             EXPECT_EQ(ReadFile(f.StatusPath()), kEarlierSuccess);
             const std::string said = f.StandardError();
             EXPECT_NE(said.find("Imagelift: The database file '" + (f.folder_ / "db1.mdb").string() +
                                 "' cannot be made from db1_clean.mdb (Read-only file system).  The program runs "
                                 "without its settings and status log.\n"),
                       std::string::npos)
                 << said;
             EXPECT_NE(said.find("Imagelift: the status file '" + f.StatusPath().string() +
                                 "' cannot be opened (Read-only file system); it still holds an earlier run's lines, "
                                 "not this run's.\n"),
                       std::string::npos)
                 << said;
             EXPECT_EQ(f.State("dev")["slots"][0]["length"], 0);
         },
     .inChild =
         [](Ending& f) {
             const char* folder = f.folder_.c_str();
             return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount(folder, folder, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                    ::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
     .absent = [] { return ::geteuid() == 0 ? "" : "a folder is mounted read-only by an administrator only"; }},
};

const bool kCasesRegistered = [] {
    for (const EndCase& c : kCases)
        ::testing::RegisterTest("Ending", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test* { return new Ending(c); });
    return true;
}();

}  // namespace
