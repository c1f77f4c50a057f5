// What an unattended run leaves as it was, whatever it was asked to do: the installed program's
// own files, and a device given an identity no device can carry. Each case runs the built
// downloader on a bus of its own, in a fresh copy of the whole program folder (the programs, their
// libraries, the access library, the help pages, the clean store, pictures and the update's
// packages). Before the run every one of those files is checksummed; after it each is still
// there, a regular file with the same checksum. Each case has its exit code and its status lines
// in order, and may prepare files (a batch, a planted link or FIFO, identity files), add to the
// program's environment (a log asked for) and look at what is left (the report, the device). Registered as a test of its own each, so the cases run side by
// side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/imagelift_process.h"
#include "automation/bus_run.h"
#include "bus/service_fixture.h"
#include "fwpbuild/package_builder.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;
using nlohmann::json;

std::string ReadFile(const fsys::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

using autotest::Checksum;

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
};

class Untouched : public ::testing::Test {
public:
    explicit Untouched(const Case& c) : case_(c) {}

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        service_ = std::make_unique<bustest::ServiceRoot>("untouched-" + name, nullptr, 60000);
        folder_ = service_->Root() / "program";
        // The installed program: the build's program folder as it is, and the update's packages.
        const char* bin = std::getenv("LUMAREL_BIN");
        ASSERT_NE(bin, nullptr) << "LUMAREL_BIN names the program folder";
        fsys::copy(bin, folder_, fsys::copy_options::recursive);
        for (const auto& entry : fsys::directory_iterator(fsys::path(bin) / ".." / "update"))
            if (entry.path().extension() == ".fwp") fsys::copy_file(entry.path(), folder_ / entry.path().filename());
        autotest::InstallBusDrivers(service_->Root());
    }
    void TearDown() override {
        if (service_) service_->Stop();
    }
    void TestBody() override;

    // What the steps of a case use.
    void Text(const fsys::path& name, const std::string& content) {
        fsys::create_directories((folder_ / name).parent_path());
        std::ofstream(folder_ / name, std::ios::binary) << content;
    }
    json State(const std::string& id) { return autotest::DeviceState(*service_, id); }
    json Kept(const std::string& id) { return autotest::Kept(*service_, id); }
    std::string All() const {
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

    std::unique_ptr<bustest::ServiceRoot> service_;
    fsys::path folder_;
    std::vector<std::string> lines_;
    json device_;  // a device as the case found it before the run

private:
    const Case& case_;
};

void Untouched::TestBody() {
    const std::map<fsys::path, uint32_t> before = autotest::Checksums(folder_);
    for (const char* file : {"Imagelift", "Vsk1394api.dll", "db1_clean.mdb", "shell_connected.xpm"})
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
    ImageliftProcess program(folder_, case_.args, env, "Imagelift", service_->Root() / "stderr.txt");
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
    ReadInto("AProgramLibrary", "liblumarel_support.so"),
    ReadInto("AProgramLibraryInCapitals", "LIBLUMAREL_FS.SO"),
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

const bool kCasesRegistered = [] {
    for (const Case& c : kCases)
        ::testing::RegisterTest("Untouched", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test* { return new Untouched(c); });
    return true;
}();

}  // namespace
