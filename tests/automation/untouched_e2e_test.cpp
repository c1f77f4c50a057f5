// What an unattended run leaves as it was, whatever it was asked to do: the installed program's
// own files, and a device given an identity no device can carry. Each case runs the built
// downloader on a bus of its own, in a fresh copy of the whole program folder as the build made
// it (the programs, their libraries, the access library, the help pages, the clean store,
// pictures and the update's packages), or of the update folder. Before the run every one of those
// files is checksummed; after it each is still there, a regular file with the same checksum. Each
// case has its exit code and its status lines in order, and may prepare files (a batch, a planted
// link or FIFO, identity files), add to the program's environment (a log asked for) and look at
// what is left (the report, the device, whether the programs still start). The run has a time
// limit: a case that hangs fails. Registered as a test of its own each, so the cases run side by
// side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/imagelift_process.h"
#include "automation/bus_run.h"
#include "build_folders.h"
#include "bus/service_fixture.h"
#include "fwpbuild/package_builder.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;
using nlohmann::json;

using autotest::Checksum;
using autotest::ReadFile;

class Untouched;

struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> statusLines = {};
    // Files of the case, made after the program's files were checksummed.
    std::function<void(Untouched&)> prepare = nullptr;
    std::function<void(Untouched&)> check = nullptr;
    // The bus; by default the host and one Lumarel 460 in its bootloader with a SERIAL key.
    json nodes = nullptr;
    // More of the program's environment ("NAME=value").
    std::vector<std::string> env = {};
    // The run takes place in a copy of the update folder (the downloader as "Imagelift.app")
    // instead of the program folder.
    bool updateFolder = false;
};

class Untouched : public autotest::ServiceRun {
public:
    explicit Untouched(const Case& c) : case_(c) {}

    void SetUp() override {
        StartRoot("untouched");
        // The installed program: the files the build put into its program folder (never what a
        // user's own runs left there), and the update's packages; or the update folder.
        ASSERT_FALSE(buildtest::ProgramFolder().empty()) << "LUMAREL_BIN names the program folder";
        if (case_.updateFolder) {
            ASSERT_EQ(buildtest::CopyBuiltFolder(buildtest::UpdateFolder(), "LUMAREL_UPDATE_FILES", folder_), "");
        } else {
            ASSERT_EQ(buildtest::CopyBuiltFolder(buildtest::ProgramFolder(), "LUMAREL_PROGRAM_FILES", folder_), "");
            for (const std::string& name : buildtest::BuiltFiles("LUMAREL_UPDATE_FILES"))
                if (fsys::path(name).extension() == ".fwp")
                    fsys::copy_file(buildtest::UpdateFolder() / name, folder_ / name);
        }
    }
    void TestBody() override;

    // What the steps of a case use.
    using ServiceRun::folder_;
    using ServiceRun::Kept;
    using ServiceRun::service_;
    using ServiceRun::State;
    using ServiceRun::Text;
    std::string Program() const { return case_.updateFolder ? "Imagelift.app" : "Imagelift"; }
    std::string Errors() const { return ReadFile(service_->Root() / "stderr.txt"); }
    std::string All() const {
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

    std::vector<std::string> lines_;
    json device_;  // a device as the case found it before the run
    std::map<fsys::path, uint32_t> before_;  // the program's files before the run, with their checksums

private:
    const Case& case_;
};

void Untouched::TestBody() {
    before_ = autotest::Checksums(folder_);
    const std::map<fsys::path, uint32_t>& before = before_;
    for (const std::string& file : {Program(), std::string("Vsk1394api.dll"), std::string("db1_clean.mdb"),
                                   std::string("shell_connected.xpm"), std::string("lib/liblumarel_support.so")})
        ASSERT_TRUE(before.count(file)) << file << " is in the program folder";

    json dev = autotest::Device("dev", "0A3C7E1000010002");
    dev["keys"] = json{{"SERIAL", "534E2D30303432"}};  // "SN-0042"
    autotest::DescribeBus(*service_, case_.nodes.is_null() ? json::array({autotest::Host(), dev}) : case_.nodes);
    if (HasFatalFailure()) return;
    if (case_.prepare) {
        case_.prepare(*this);
        if (HasFatalFailure()) return;
    }

    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    env.insert(env.end(), case_.env.begin(), case_.env.end());
    ImageliftProcess program(folder_, case_.args, env, Program(), service_->Root() / "stderr.txt");
    const std::optional<int> exitCode = program.WaitExit(120000);
    ASSERT_TRUE(exitCode.has_value()) << "the program did not end";
    // "/A" (or "/F") alone keeps its status file in a folder of its own.
    const bool identityRun = case_.args.size() == 1 && (case_.args[0] == "/A" || case_.args[0] == "/F");
    std::istringstream status(
        ReadFile(folder_ / (identityRun ? "1394_WRITE_STATUS" : "script-data") / "1394_write_status.txt"));
    for (std::string line; std::getline(status, line);) lines_.push_back(line.substr(0, line.find('\r')));
    EXPECT_EQ(exitCode, case_.exitCode) << All() << ReadFile(service_->Root() / "stderr.txt");

    size_t at = 0;
    for (const auto& part : case_.statusLines) {
        while (at < lines_.size() && lines_[at].find(part) == std::string::npos) ++at;
        ASSERT_LT(at, lines_.size()) << "missing in order: " << part << "\n" << All();
        ++at;
    }
    for (const auto& [file, sum] : before) {
        const fsys::path path = folder_ / file;
        EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(path))) << file << " is gone";
        EXPECT_EQ(Checksum(path), sum) << file << " was written over";
    }
    if (case_.check) case_.check(*this);
}

// The report's rows ("Read </td><td> ... </td><td> SUCCESS </td><td> "), one a line.
std::vector<std::string> ReportRows(const fsys::path& report) {
    std::vector<std::string> rows;
    std::istringstream in(ReadFile(report));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Read </td><td> ") || line.starts_with("Write </td><td> "))
            rows.push_back(line.substr(0, line.find('\r')));
    return rows;
}

const std::string kRow = "Read </td><td> 0A 3C 7E 10 00 01 00 02 </td><td> SERIAL </td><td> ";
const std::string kFailedRow = kRow + "FAILED OPERATION </td><td> FAILED </td><td> ";
std::string SuccessRow(const std::string& file) {
    return kRow + "<A HREF=\"" + file + "\">" + file + "</A> </td><td> SUCCESS </td><td> ";
}

// A batch in the program folder whose read names `file`: refused, a FAILED row, exit 1.
Case ReadInto(const char* name, std::string file) {
    return {name,
            {"/R", "keys.txt"},
            1,
            {"ERROR, basAutomation, DumpKeyBatchOutput: '" + file + "' is a file of the installed program in '"},
            [file](Untouched& f) { f.Text("keys.txt", "read --single SERIAL " + file + "\r\n"); },
            [](Untouched& f) { EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{kFailedRow}); }};
}

// A run that would give the device an identity no device can carry (from the command line, or
// from "/A"'s identity files beside its package): refused before anything is sent, exit 1, the
// device as it was.
Case Uncarried(const char* name, std::vector<std::string> args, const char* guidFile, const char* macFile,
               std::string statusLine) {
    return {name,
            std::move(args),
            1,
            {"ERROR, basAutomation, ERROR: invalid " + statusLine + ").  Can't perform operation!"},
            [guidFile, macFile](Untouched& f) {
                fsys::create_directories(f.folder_ / "DTCP" / "GUID" / "MACID");
                std::vector<uint8_t> image(2048);
                for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31 + 5);
                fwp::PackageBuilder().Image1(image, 0x10000000).WriteTo(f.folder_ / "DTCP/GUID/MACID/Config_Image.fwp");
                f.Text("DTCP/GUID/MACID/GUID.txt", guidFile ? guidFile : "0A3C7E100001ABCD\r\n");
                f.Text("DTCP/GUID/MACID/MACID.txt", macFile ? macFile : "00A0DE123456\r\n");
                f.device_ = f.Kept("dev");
            },
            [](Untouched& f) {
                EXPECT_EQ(f.All().find("Successfully"), std::string::npos) << f.All();
                EXPECT_EQ(f.Kept("dev"), f.device_);
            }};
}

// The access library asked for its log (every line), with something other than a file of the
// user's own at the log's name in the program folder: a FIFO (whose open would wait for a reader
// for ever), a folder, a second name of the access library, a symbolic link to the program. The
// batch runs as always; nothing is written there, and standard error says why, once.
Case AtTheLogsName(const char* name, std::function<void(Untouched&)> plant, std::string reason) {
    return {name,
            {"/R", "keys.txt"},
            0,
            {},
            [plant](Untouched& f) {
                f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
                plant(f);
            },
            [reason](Untouched& f) {
                EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{SuccessRow("serial.txt")});
                const std::string said = ReadFile(f.service_->Root() / "stderr.txt");
                const std::string line =
                    "Vsk1394api: the log '" + (f.folder_ / "vsk1394api.log").string() + "' " + reason + ": nothing more is logged.\n";
                EXPECT_NE(said.find(line), std::string::npos) << said;
                EXPECT_EQ(said.find(line), said.rfind(line)) << said;
            },
            nullptr,
            {"VSK1394API_LOG=3"}};
}

// What the loader makes of a program or library of the folder: `ldd`'s lines, and its exit code.
std::pair<int, std::string> Loaded(const fsys::path& file) {
    std::string out;
    FILE* pipe = ::popen(("ldd '" + file.string() + "' 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    char piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, pipe)) > 0;) out.append(piece, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The programs of the folder still start after files of these names were made beside them: the
// loader finds every library each of them (and the two libraries loaded by name) links, none of
// them from the program folder itself; and the downloader runs its batch once more.
void ProgramsStart(Untouched& f, const std::vector<std::string>& planted) {
    std::vector<std::string> files{f.Program(), "Vsk1394api.dll", "libXDRVKIT.so", "setup", "lumarel-bus"};
    if (f.Program() == "Imagelift")
        for (const char* more : {"Dorvik", "buscontrol", "fwpbuild"}) files.push_back(more);
    for (const std::string& file : files) {
        const auto [code, lines] = Loaded(f.folder_ / file);
        EXPECT_EQ(code, 0) << file << ":\n" << lines;
        EXPECT_EQ(lines.find("not found"), std::string::npos) << file << ":\n" << lines;
        for (const std::string& name : planted)
            EXPECT_EQ(lines.find((f.folder_ / name).string()), std::string::npos) << file << " loads " << name << ":\n" << lines;
    }
    ImageliftProcess again(f.folder_, {"/R", "keys.txt"}, {"QT_QPA_PLATFORM=offscreen"}, f.Program());
    EXPECT_EQ(again.WaitExit(120000), std::optional<int>(0)) << "the downloader does not start again";
}

// Reads into names the loader looks for, made beside the programs: they are the user's files
// (SUCCESS), and the programs start as before.
Case PlantedLibraries(const char* name, bool updateFolder) {
    static const std::vector<std::string> kLibraries{"libstdc++.so.6", "libc.so.6", "libQt6Core.so.6"};
    Case c{name,
           {"/R", "keys.txt"},
           0,
           {},
           [](Untouched& f) {
               std::string batch;
               for (const std::string& lib : kLibraries) batch += "read --single SERIAL " + lib + "\r\n";
               f.Text("keys.txt", batch);
           },
           [](Untouched& f) {
               std::vector<std::string> rows;
               for (const std::string& lib : kLibraries) rows.push_back(SuccessRow(lib));
               EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), rows);
               ProgramsStart(f, kLibraries);
           }};
    c.updateFolder = updateFolder;
    return c;
}

// A batch in the program (or update) folder whose read names `file`, refused with `what`: a
// FAILED row, exit 1, and nothing made under that name.
Case ReadRefused(const char* name, std::string file, std::string what, bool updateFolder = false) {
    Case c{name,
           {"/R", "keys.txt"},
           1,
           {"ERROR, basAutomation, DumpKeyBatchOutput: '" + file + "' " + what},
           [file](Untouched& f) { f.Text("keys.txt", "read --single SERIAL " + file + "\r\n"); },
           [file](Untouched& f) {
               EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{kFailedRow});
               // A name that no file had is still free (the program's own files are checked
               // with the others).
               std::string lower = file;
               std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
               for (const std::string& made : {file, lower}) {
                   if (!f.before_.count(made)) {
                       EXPECT_FALSE(fsys::exists(fsys::symlink_status(f.folder_ / made))) << made << " was made";
                   }
               }
           }};
    c.updateFolder = updateFolder;
    return c;
}
const std::string kLibraryFolder = "is in the folder of the installed program's libraries '";
const std::string kProgramName = "is a name the installed programs use in their folder";
const std::string kStoreFile = "is a file of this program's settings and status log store";

// A store's side name (or the store's own) planted before the run as a hard link or a symbolic
// link to a program file, or as a FIFO; with a store in place or none. The run ends as usual
// (exit 0), the program file keeps its bytes (checked with every program file), and what stood
// at the name is kept aside under "<name>.bad", said on standard error.
enum class Planted { HardLink, SymbolicLink, Fifo };
Case StoreName(const char* name, std::string file, Planted planted, std::string target, bool storeThere) {
    return {name,
            {"/R", "keys.txt"},
            0,
            {},
            [=](Untouched& f) {
                f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
                if (storeThere) fsys::copy_file(f.folder_ / "db1_clean.mdb", f.folder_ / "db1.mdb");
                const fsys::path at = f.folder_ / file;
                switch (planted) {
                case Planted::HardLink: ASSERT_EQ(::link((f.folder_ / target).c_str(), at.c_str()), 0); break;
                case Planted::SymbolicLink: fsys::create_symlink(f.folder_ / target, at); break;
                case Planted::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
                }
            },
            [=](Untouched& f) {
                EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{SuccessRow("serial.txt")});
                const std::string errors = f.Errors();
                EXPECT_NE(errors.find("It was kept as '" + file + ".bad'"), std::string::npos) << errors;
                EXPECT_TRUE(fsys::exists(fsys::symlink_status(f.folder_ / (file + ".bad"))));
                // The store works: it was made again, or kept, as a file of its own.
                const auto store = fsys::symlink_status(f.folder_ / "db1.mdb");
                EXPECT_TRUE(fsys::is_regular_file(store));
                EXPECT_EQ(fsys::hard_link_count(f.folder_ / "db1.mdb"), 1u);
            }};
}

// The window program `program` of the folder starts: it is still up after a moment (or has
// ended by itself with exit code 0), not aborted for a window-system plugin it could not load.
void WindowProgramStarts(Untouched& f, const std::string& program) {
    ImageliftProcess started(f.folder_, {}, {"QT_QPA_PLATFORM=offscreen"}, program, f.service_->Root() / (program + ".txt"));
    const std::optional<int> ended = started.WaitExit(3000);
    if (ended) {
        EXPECT_EQ(*ended, 0) << program << ":\n" << ReadFile(f.service_->Root() / (program + ".txt"));
    }
}

// Reads into the names the window system looked up beside the programs before its configuration
// was built in and its plugin folders left the program folder out (a configuration, plugin
// folders), of a key that holds a configuration sending the plugins elsewhere: they are the
// user's files now (SUCCESS), and every program of the folder starts as before.
Case WindowSystemNames(const char* name, bool updateFolder) {
    static const std::vector<std::string> kNames{"qt.conf", "qt6.conf", "platforms", "styles", "platformthemes",
                                                 "imageformats"};
    json dev = autotest::Device("dev", "0A3C7E1000010002");
    // "[Paths]" LF "Plugins=/nonexistent"
    dev["keys"] = json{{"SERIAL", "534E2D30303432"}, {"CONF", "5B50617468735D0A506C7567696E733D2F6E6F6E6578697374656E74"}};
    Case c{name,
           {"/R", "conf.txt"},
           0,
           {},
           [](Untouched& f) {
               std::string batch;
               for (const std::string& n : kNames) batch += "read --single CONF " + n + "\r\n";
               f.Text("conf.txt", batch);
               f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
           },
           [](Untouched& f) {
               const std::string row = "Read </td><td> 0A 3C 7E 10 00 01 00 02 </td><td> CONF </td><td> ";
               std::vector<std::string> rows;
               for (const std::string& n : kNames)
                   rows.push_back(row + "<A HREF=\"" + n + "\">" + n + "</A> </td><td> SUCCESS </td><td> ");
               EXPECT_EQ(ReportRows(f.folder_ / "CONF.out.txt"), rows);
               EXPECT_NE(ReadFile(f.folder_ / "qt.conf").find("Plugins=/nonexistent"), std::string::npos);
               ProgramsStart(f, kNames);
               WindowProgramStarts(f, "setup");
               if (f.Program() == "Imagelift") WindowProgramStarts(f, "Dorvik");
           },
           json::array({autotest::Host(), dev})};
    c.updateFolder = updateFolder;
    return c;
}

// A process id no process has: above the largest the system gives (at most 2^22), so that
// no process started meanwhile can take it, as one of an ended child could.
constexpr long kEndedPid = 99999999;

const Case kCases[] = {
    ReadInto("TheProgram", "Imagelift"),
    ReadInto("TheProgramInCapitals", "IMAGELIFT"),
    ReadInto("TheProgramInMixedCase", "imageLIFT"),
    ReadInto("TheAccessLibrary", "Vsk1394api.dll"),
    ReadInto("TheAccessLibraryInCapitals", "VSK1394API.DLL"),
    ReadInto("TheAccessLibraryThroughTheHelpFolder", "help/../Vsk1394api.dll"),
    ReadInto("TheAccessLibraryThroughTheHelpFolderTheWindowsWay", "HELP\\..\\vsk1394api.dll"),
    ReadInto("TheAccessLibraryFromHere", "./Vsk1394api.dll"),
    ReadInto("TheInstallLibrary", "libXDRVKIT.so"),
    ReadInto("TheBusService", "lumarel-bus"),
    ReadInto("TheUpdateUtility", "setup"),
    ReadInto("TheBusTool", "buscontrol"),
    ReadInto("TheMixer", "Dorvik"),
    ReadRefused("AProgramLibrary", "lib/liblumarel_support.so", kLibraryFolder),
    ReadRefused("AProgramLibraryInCapitals", "LIB/LIBLUMAREL_FS.SO", kLibraryFolder),
    ReadInto("TheHelpFolder", "help"),
    ReadInto("AHelpPage", "HELP/INDEX.V1.1.6.HTML"),
    ReadInto("APicture", "shell_connected.xpm"),
    ReadInto("APackage", "Lumarel_20040623_rc2_build2632.fwp"),
    // The clean store is a file of the store as well: it is refused as one.
    {"TheCleanStore",
     {"/R", "keys.txt"},
     1,
     {"ERROR, basAutomation, DumpKeyBatchOutput: 'DB1_CLEAN.MDB' is a file of"},
     [](Untouched& f) { f.Text("keys.txt", "read --single SERIAL DB1_CLEAN.MDB\r\n"); }},
    // A file of the program that a second name in the folder reaches.
    {"AHardLinkToTheProgram",
     {"/R", "keys.txt"},
     1,
     {"ERROR, basAutomation, DumpKeyBatchOutput: 'serial.txt' is a file of the installed program in '"},
     [](Untouched& f) {
         ASSERT_EQ(::link((f.folder_ / "Imagelift").c_str(), (f.folder_ / "serial.txt").c_str()), 0);
         f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
     }},
    // A new file in the program folder is the user's: the read makes it.
    {"ANewFileInTheProgramFolder",
     {"/R", "keys.txt"},
     0,
     {},
     [](Untouched& f) { f.Text("keys.txt", "read --single SERIAL serial.txt\r\n"); },
     [](Untouched& f) {
         EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{SuccessRow("serial.txt")});
         EXPECT_NE(ReadFile(f.folder_ / "serial.txt").find("\r\nSN-0042\r\n"), std::string::npos);
     }},
    // A folder below the program folder (other than its help folder) is the user's: a file
    // there is replaced as in any batch folder.
    {"AUsersFileInAFolderBelowTheProgramFolder",
     {"/R", "batch/keys.txt"},
     0,
     {"USER, basAutomation, Overwriting existing file 'BATCH/notes.txt'"},
     [](Untouched& f) {
         f.Text("batch/keys.txt", "read --single SERIAL notes.txt\r\n");
         f.Text("batch/notes.txt", "the user's notes\r\n");
     },
     [](Untouched& f) {
         EXPECT_NE(ReadFile(f.folder_ / "batch" / "notes.txt").find("\r\nSN-0042\r\n"), std::string::npos);
     }},
    // The batch run again: the data file an earlier read wrote there is replaced.
    {"AnEarlierReadsDataFileInTheProgramFolder",
     {"/R", "keys.txt"},
     0,
     {"USER, basAutomation, Overwriting existing file 'serial.txt'"},
     [](Untouched& f) {
         f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
         f.Text("serial.txt",
                "#-----------------------------------------------\r\n# serial.txt\r\n"
                "#-----------------------------------------------\r\nSN-OLD\r\n");
     },
     [](Untouched& f) {
         EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{SuccessRow("serial.txt")});
         const std::string data = ReadFile(f.folder_ / "serial.txt");
         EXPECT_NE(data.find("\r\nSN-0042\r\n"), std::string::npos) << data;
     }},
    // The report's name planted as a second name of the access library: the report takes the
    // name, the library keeps its bytes (checked with every program file) and its one name.
    {"AHardLinkedReport",
     {"/R", "keys.txt"},
     0,
     {},
     [](Untouched& f) {
         ASSERT_EQ(::link((f.folder_ / "Vsk1394api.dll").c_str(), (f.folder_ / "KEYS.out.txt").c_str()), 0);
         f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
     },
     [](Untouched& f) {
         EXPECT_EQ(ReportRows(f.folder_ / "KEYS.out.txt"), std::vector{SuccessRow("serial.txt")});
         EXPECT_EQ(fsys::hard_link_count(f.folder_ / "Vsk1394api.dll"), 1u);
     }},
    // A batch outside the program folder whose data file is a second name of the program: the
    // data takes the name, the program keeps its bytes.
    {"AHardLinkedDataFileOutsideTheProgramFolder",
     {"/R", "../batch/keys.txt"},
     0,
     {"USER, basAutomation, Overwriting existing file '../BATCH/serial.txt'"},
     [](Untouched& f) {
         const fsys::path batch = f.service_->Root() / "batch";
         fsys::create_directories(batch);
         ASSERT_EQ(::link((f.folder_ / "Imagelift").c_str(), (batch / "serial.txt").c_str()), 0);
         std::ofstream(batch / "keys.txt", std::ios::binary) << "read --single SERIAL serial.txt\r\n";
     },
     [](Untouched& f) {
         const fsys::path batch = f.service_->Root() / "batch";
         EXPECT_EQ(ReportRows(batch / "KEYS.out.txt"), std::vector{SuccessRow("serial.txt")});
         EXPECT_NE(ReadFile(batch / "serial.txt").find("\r\nSN-0042\r\n"), std::string::npos);
         EXPECT_EQ(fsys::hard_link_count(f.folder_ / "Imagelift"), 1u);
     }},
    // GUIDs and MAC addresses of all ones or all zeros: a device that took one could never be
    // found again.
    Uncarried("GuidOfAllOnesFromTheCommandLine", {"/G", "FFFFFFFF", "FFFFFFFF"}, nullptr, nullptr,
              "GUID text 'FFFFFFFFFFFFFFFF' (all ones: no device can carry that GUID"),
    Uncarried("GuidOfAllZerosFromTheCommandLine", {"/G", "00000000", "00000000"}, nullptr, nullptr,
              "GUID text '0000000000000000' (all zeros: no device can carry that GUID"),
    Uncarried("GuidOfAllOnesFromTheGuidFile", {"/A"}, "ff ff ff ff ff ff ff ff\r\n", nullptr,
              "GUID text 'ff ff ff ff ff ff ff ff' (all ones: no device can carry that GUID"),
    Uncarried("GuidOfAllZerosFromTheGuidFile", {"/A"}, "0000000000000000\r\n", nullptr,
              "GUID text '0000000000000000' (all zeros: no device can carry that GUID"),
    Uncarried("MacOfAllOnesFromTheMacFile", {"/A"}, nullptr, "FFFFFFFFFFFF\r\n",
              "MAC text 'FFFFFFFFFFFF' (all ones: no device can carry that MAC address"),
    Uncarried("MacOfAllZerosFromTheMacFile", {"/A"}, nullptr, "00 00 00 00 00 00\r\n",
              "MAC text '00 00 00 00 00 00' (all zeros: no device can carry that MAC address"),
    AtTheLogsName(
        "AFifoAtTheAccessLibrarysLog",
        [](Untouched& f) { ASSERT_EQ(::mkfifo((f.folder_ / "vsk1394api.log").c_str(), 0600), 0); }, "is not a regular file"),
    AtTheLogsName(
        "AFolderAtTheAccessLibrarysLog", [](Untouched& f) { fsys::create_directory(f.folder_ / "vsk1394api.log"); },
        "is not a regular file"),
    AtTheLogsName(
        "AHardLinkToTheAccessLibraryAtItsLog",
        [](Untouched& f) {
            ASSERT_EQ(::link((f.folder_ / "Vsk1394api.dll").c_str(), (f.folder_ / "vsk1394api.log").c_str()), 0);
        },
        "has other names (hard links)"),
    AtTheLogsName(
        "ASymbolicLinkToTheProgramAtTheAccessLibrarysLog",
        [](Untouched& f) { fsys::create_symlink(f.folder_ / "Imagelift", f.folder_ / "vsk1394api.log"); },
        "is a symbolic link"),
};

// Further cases: what a read may never make (a library the programs load, a name the programs
// use, a file of the store), what a planted link or FIFO at the store's names is met with, and
// the temporary files of runs killed half-way.
const Case kLoadedAndStoreCases[] = {
    WindowSystemNames("WindowSystemNamesBesideThePrograms", false),
    WindowSystemNames("WindowSystemNamesBesideTheProgramsOfTheUpdateFolder", true),
    ReadRefused("TheUpdatesDriverDescription", "1394vdev.inf", kProgramName),
    PlantedLibraries("LibraryNamesBesideThePrograms", false),
    PlantedLibraries("LibraryNamesBesideTheProgramsOfTheUpdateFolder", true),
    ReadRefused("ALibraryInTheLibraryFolder", "lib/libstdc++.so.6", kLibraryFolder),
    ReadRefused("ALibraryInTheLibraryFolderInCapitals", "LIB/libc.so.6", kLibraryFolder),
    ReadRefused("ALibraryBelowTheLibraryFolder", "lib/glibc-hwcaps/x86-64-v3/libQt6Core.so.6", kLibraryFolder),
    ReadRefused("ALibraryInTheLibraryFolderOfTheUpdateFolder", "lib/libstdc++.so.6", kLibraryFolder, true),
    ReadRefused("TheDownloadersOtherNameInTheUpdateFolder", "Imagelift.exe", kProgramName, true),
    ReadRefused("TheDownloadersOtherNameInCapitals", "IMAGELIFT.EXE", kProgramName, true),
    ReadRefused("TheDownloadersUpdateNameInTheProgramFolder", "imagelift.app", kProgramName),
    ReadRefused("TheStoresLog", "db1.mdb-wal", kStoreFile),
    ReadRefused("TheStoresIndexInCapitals", "DB1.MDB-SHM", kStoreFile),
    ReadRefused("TheStoresJournal", "db1.mdb-journal", kStoreFile),
    ReadRefused("TheStoresCompactedCopy", "db1-compacted.mdb", kStoreFile),
    ReadRefused("TheStoresTemplateCopy", "db1.mdb.tmp", kStoreFile),
    StoreName("TheTemplateCopyHardLinkedToTheAccessLibrary", "db1.mdb.tmp", Planted::HardLink, "Vsk1394api.dll", false),
    StoreName("TheIndexHardLinkedToTheDriverLibrary", "db1.mdb-shm", Planted::HardLink, "libXDRVKIT.so", true),
    StoreName("TheLogHardLinkedToTheProgram", "db1.mdb-wal", Planted::HardLink, "Imagelift", true),
    StoreName("TheJournalHardLinkedToALibrary", "db1.mdb-journal", Planted::HardLink, "lib/liblumarel_support.so", true),
    StoreName("TheCompactedCopyHardLinkedToTheUpdateUtility", "db1-compacted.mdb", Planted::HardLink, "setup", true),
    StoreName("TheStoreHardLinkedToTheMixer", "db1.mdb", Planted::HardLink, "Dorvik", false),
    StoreName("TheIndexAsASymbolicLinkToTheAccessLibrary", "db1.mdb-shm", Planted::SymbolicLink, "Vsk1394api.dll", true),
    StoreName("TheStoreAsAFifo", "db1.mdb", Planted::Fifo, "", false),
    StoreName("TheLogAsAFifo", "db1.mdb-wal", Planted::Fifo, "", true),
    StoreName("TheIndexAsAFifo", "db1.mdb-shm", Planted::Fifo, "", true),
    StoreName("TheTemplateCopyAsAFifo", "db1.mdb.tmp", Planted::Fifo, "", false),
    // A kill -9 between making and renaming a report or data file leaves ".keybatch.<pid>.<n>":
    // the next batch in that folder removes those of runs that have ended (a link among them
    // is removed, not followed), and keeps a live run's.
    {"TemporaryFilesOfEndedRuns",
     {"/R", "keys.txt"},
     0,
     {"USER, basAutomation, DumpKeyBatchOutput: removed 3 temporary files that ended runs left in '"},
     [](Untouched& f) {
         const std::string ended = std::to_string(kEndedPid);
         f.Text("keys.txt", "read --single SERIAL serial.txt\r\n");
         f.Text(".keybatch." + ended + ".0", "half a report");
         f.Text(".keybatch." + ended + ".7", "half a data file");
         fsys::create_symlink(f.folder_ / "Imagelift", f.folder_ / (".keybatch." + ended + ".8"));
         f.Text(".keybatch." + std::to_string(::getpid()) + ".0", "a live run's");
         f.Text(".keybatch.x.0", "not a run's");
     },
     [](Untouched& f) {
         std::vector<std::string> left;
         for (const auto& entry : fsys::directory_iterator(f.folder_))
             if (entry.path().filename().string().starts_with(".keybatch.")) left.push_back(entry.path().filename());
         std::sort(left.begin(), left.end());
         EXPECT_EQ(left, (std::vector<std::string>{".keybatch." + std::to_string(::getpid()) + ".0", ".keybatch.x.0"}));
     }},
};

const bool kCasesRegistered = [] {
    for (const Case& c : kCases)
        ::testing::RegisterTest("Untouched", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test* { return new Untouched(c); });
    for (const Case& c : kLoadedAndStoreCases)
        ::testing::RegisterTest("Untouched", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test* { return new Untouched(c); });
    return true;
}();

}  // namespace
