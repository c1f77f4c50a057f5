/*
 * Tests the drvkit shared library only through its exported C functions. The checks cover which
 * symbols the library exports, how its log file is written, refused and flushed, and how the
 * device-node, INF, driver-update, rescan and kill-process calls behave against the temporary
 * store of the StoreTest base. Most tests use the Drvkit fixture. A test opens the log with
 * StartLog, makes its calls, then reads the file back through CloseLog, which turns logging off,
 * strips each time stamp and checks its shape. Results are judged by return values and by whole
 * log lines, each with tag and line feed, looked up with Has wherever order is not the point.
 */
#include "drvkit/drvkit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "devices/install_calls.h"
#include "testing/store_fixture.h"

// Handed to posix_spawn so the spawned copy of sleep runs with this process's environment.
extern char** environ;

namespace {

namespace fsys = std::filesystem;
using devices::fixture::InfListing;

// The doubled backslash in the literal is one backslash in the ID, so the ID is "1394\" followed
// by the rest.
const char* const kLuma = "1394\\Halvorin_Inc&LUMA_Rel";

// Compared as a set against nm's output, so order is irrelevant here. The dlsym loop also walks
// it, so every name must resolve at run time as well.
const std::vector<std::string> kExports = {
    "DRVKIT_CopyOEMInf",        "DRVKIT_DeleteDevNodes",
    "DRVKIT_DeleteDevNodesByHardwareIDs", "DRVKIT_DeleteInfFiles",
    "DRVKIT_DeleteInfFilesByHardwareIDs", "DRVKIT_EnableLogging",
    "DRVKIT_EnumerateDevNodes", "DRVKIT_EnumerateDevNodesByHardwareIDs",
    "DRVKIT_GetVersion",        "DRVKIT_KillProcess",
    "DRVKIT_Rescan",            "DRVKIT_UpdateDriver",
    "DRVKIT_UpdateDriverByHardwareIDs"};

// The library file this program is linked with.
std::string LibraryPath() {
    // dladdr on an exported function gives the file that holds it, which is the library this test
    // binary was linked against.
    Dl_info info{};
    // An empty result makes the file-name assertion below fail, rather than running nm or dlopen
    // on an empty path.
    if (::dladdr(reinterpret_cast<void*>(&DRVKIT_GetVersion), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

TEST(DrvkitSurface, ExportsExactlyItsThirteenFunctions) {
    // nm and dlopen both use this path, so this check keeps them from inspecting some other copy
    // of the library.
    ASSERT_EQ(fsys::path(LibraryPath()).filename(), "libXDRVKIT.so");
    // --defined-only drops the undefined symbols the library imports, leaving only what it
    // provides.
    std::string command = "nm -D --defined-only '" + LibraryPath() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // A line such as "0000000000001234 T DRVKIT_Rescan\n" keeps the text after its last blank,
        // "DRVKIT_Rescan\n", and the next line drops the feed.
        std::string name = text.substr(text.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        names.insert(name);
    }
    // pclose gives nm's exit status, so a failed nm cannot pass off as a library that exports
    // nothing.
    ASSERT_EQ(::pclose(pipe), 0);
    // Set equality fails on a missing export and equally on any extra defined dynamic symbol.
    EXPECT_EQ(names, std::set<std::string>(kExports.begin(), kExports.end()));

    void* library = ::dlopen(LibraryPath().c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const std::string& name : kExports) EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
    auto version = reinterpret_cast<int32_t (*)()>(::dlsym(library, "DRVKIT_GetVersion"));
    // The version is read through the dlopen handle, so the symbol found by name must be the
    // working function.
    EXPECT_EQ(version(), 65537);
    ::dlclose(library);
}

// A temporary store and INF folder, a log file in the root and the manual clock at a known
// local time. The library's log stays open across calls; each test closes it at the end.
class Drvkit : public devices::fixture::StoreTest {
protected:
    // TZ=UTC0 is set before any call so that the local time the log stamps show equals the manual
    // clock's time. The exact stamps in LogLinesCarryTimeTagAndTextAsWritten rely on this.
    void SetUp() override {
        StoreTest::SetUp();
        ::setenv("TZ", "UTC0", 1);
        log_ = root_ + "/drvkit.log";
    }
    void TearDown() override {
        // The library's log is turned off before the base teardown runs, so no open stream into
        // root_ outlives the test.
        DRVKIT_EnableLogging(nullptr);
        StoreTest::TearDown();
    }
    // An ASSERT in a helper returns only from the helper, so after a failure here the test goes on
    // with logging off.
    void StartLog() { ASSERT_EQ(DRVKIT_EnableLogging(log_.c_str()), 1); }
    // Closes the log (which writes out the stream) and gives its lines without their time
    // stamps, each with its line feed.
    std::vector<std::string> CloseLog(const std::string& path = {}) {
        // Closing first makes the library write out its buffered text, so the file read below is
        // complete.
        DRVKIT_EnableLogging(nullptr);
        std::ifstream in(path.empty() ? log_ : path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> lines;
        // Splits at each line feed and keeps the feed; a last piece without one is kept as it is.
        for (size_t i = 0; i < text.size();) {
            size_t j = text.find('\n', i);
            j = j == std::string::npos ? text.size() : j + 1;
            std::string line = text.substr(i, j - i);
            // "HH:MM:SS:mmm" is 12 characters plus two blanks, 14 in all, which is why 14
            // characters are cut off below.
            EXPECT_TRUE(std::regex_search(line, std::regex("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  "))) << line;
            lines.push_back(line.substr(14));
            i = j;
        }
        return lines;
    }
    // Matches a whole line exactly, tag and feed included, anywhere in the log and however often.
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string log_;
    clk::ManualClock clock_;
    // Declared after clock_, so the clock is built before the scope that installs it and is
    // destroyed after that scope ends.
    clk::ScopedClock scoped_{clock_};
};

// The first line is the leave of EnableLogging, because its enter was logged before the file was
// open. GetVersion writes nothing. After Advance(45) the stamps read 045 milliseconds. The closing
// call logs its enter line, with null shown as '', before the log shuts, and writes no leave line.
TEST_F(Drvkit, LogLinesCarryTimeTagAndTextAsWritten) {
    StartLog();
    clock_.Advance(45);
    EXPECT_EQ(DRVKIT_GetVersion(), 65537);
    EXPECT_EQ(DRVKIT_Rescan(), 1);
    DRVKIT_EnableLogging(nullptr);
    std::ifstream in(log_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "12:00:00:000  INFO:   \tleave DRVKIT_EnableLogging returning 1\n"
              "12:00:00:045  INFO:   \tenter DRVKIT_Rescan()\n"
              "12:00:00:045  INFO:   \tleave DRVKIT_Rescan returning 1\n"
              "12:00:00:045  INFO:   \tenter DRVKIT_EnableLogging('')\n");
}

// Traces the on/off states. The second open appends, so the first lines survive. The failing open
// logs its enter line and then no leave line, because the log is already off. The Rescan that
// follows is not logged at all. The third open's enter line is likewise lost, leaving six lines.
TEST_F(Drvkit, EnableLoggingAppendsReopensAndTurnsOffOnFailure) {
    EXPECT_EQ(DRVKIT_Rescan(), 1);  // works with no log at all
    EXPECT_FALSE(fsys::exists(log_));
    StartLog();
    StartLog();  // the same file again: its enter line lands before the reopen
    EXPECT_EQ(DRVKIT_EnableLogging((root_ + "/missing/x.log").c_str()), 0);
    EXPECT_EQ(DRVKIT_Rescan(), 1);  // logging is off now
    StartLog();
    EXPECT_EQ(CloseLog(), (std::vector<std::string>{
                              "INFO:   \tleave DRVKIT_EnableLogging returning 1\n",
                              "INFO:   \tenter DRVKIT_EnableLogging('" + log_ + "')\n",
                              "INFO:   \tleave DRVKIT_EnableLogging returning 1\n",
                              "INFO:   \tenter DRVKIT_EnableLogging('" + root_ + "/missing/x.log')\n",
                              "INFO:   \tleave DRVKIT_EnableLogging returning 1\n",
                              "INFO:   \tenter DRVKIT_EnableLogging('')\n",
                          }));
}

// A log named where something other than a file of the user's own stands: a FIFO (whose open
// would wait for a reader for ever), a folder, a symbolic or hard link to another file. The call
// returns 0 at once, logging is off, standard error says why, and the other file is unchanged.
TEST_F(Drvkit, ALogThatIsNoFileOfTheUsersOwnIsRefusedAtOnceAndSaid) {
    // Each case checks afterwards that this file still holds only its known text.
    const std::string other = root_ + "/other.txt";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* said;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, "is not a regular file"},
        {"folder", [&] { fsys::create_directory(log_); }, "is not a regular file"},
        {"symbolic link", [&] { fsys::create_symlink(other, log_); }, "is a symbolic link"},
        {"hard link", [&] { ASSERT_EQ(::link(other.c_str(), log_.c_str()), 0); }, "has other names (hard links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(other, std::ios::binary | std::ios::trunc) << "another file\n";
        // remove_all clears whatever the previous case planted, the folder included.
        fsys::remove_all(log_);
        c.plant();
        ::testing::internal::CaptureStderr();
        // The library's refusal text is captured from standard error and compared with the exact
        // message LogFile::open prints.
        EXPECT_EQ(DRVKIT_EnableLogging(log_.c_str()), 0);
        EXPECT_EQ(DRVKIT_Rescan(), 1);  // logging is off
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "drvkit: the log file '" + log_ + "' " + c.said + ": logging is off.\n");
        std::ifstream in(other, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "another file\n");
    }
    fsys::remove_all(log_);
}

// The child uses std::exit, not _exit, so exit handlers run and the library is unloaded; that path
// alone must write out the buffered lines.
TEST_F(Drvkit, UnloadWritesOutWhatTheStreamStillHolds) {
    // A child process logs and ends normally, which unloads the library; nothing else closes
    // the log there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DRVKIT_EnableLogging(log_.c_str());
        DRVKIT_Rescan();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal would skip the unload path this test is about.
    ASSERT_TRUE(WIFEXITED(status));
    // The parent never opened the log, so its CloseLog adds no enter line of its own; only the
    // child's three lines are read.
    EXPECT_EQ(CloseLog(), (std::vector<std::string>{"INFO:   \tleave DRVKIT_EnableLogging returning 1\n",
                                                    "INFO:   \tenter DRVKIT_Rescan()\n",
                                                    "INFO:   \tleave DRVKIT_Rescan returning 1\n"}));
}

// Each null argument is logged as '', and "%s%n%d" appears verbatim in its enter line, so argument
// text never reaches the formatter as a format.
TEST_F(Drvkit, NullAndPercentArgumentsAreTextNotFormats) {
    StartLog();
    EXPECT_EQ(DRVKIT_DeleteDevNodes(nullptr, 0), 0);
    EXPECT_EQ(DRVKIT_EnumerateDevNodes(nullptr, 0), -1);
    EXPECT_EQ(DRVKIT_UpdateDriver(nullptr, nullptr), 0);
    EXPECT_EQ(DRVKIT_CopyOEMInf(nullptr), 0);
    EXPECT_EQ(DRVKIT_EnumerateDevNodesByHardwareIDs(nullptr, 0), -1);
    EXPECT_EQ(DRVKIT_DeleteInfFiles("%s%n%d", 0), 1);
    EXPECT_EQ(DRVKIT_KillProcess(nullptr), 1);
    auto lines = CloseLog();
    EXPECT_TRUE(Has(lines, "INFO:   \tenter DRVKIT_DeleteDevNodes('',0)\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \thardware ID is empty\n"));
    EXPECT_TRUE(Has(lines, "INFO:   \tenter DRVKIT_EnumerateDevNodes('','0')\n"));
    EXPECT_TRUE(Has(lines, "INFO:   \tenter DRVKIT_DeleteInfFiles('%s%n%d',0)\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tDRVKIT_CopyOEMInf: SetupCopyOEMInf failed, error=0x00000057\n"));
}

TEST_F(Drvkit, ACutMessageStillEndsItsLine) {
    StartLog();
    // At 3000 characters, the enter message is longer than LogMessage's buffer and gets cut.
    const std::string id(3000, 'X');
    EXPECT_EQ(DRVKIT_EnumerateDevNodes(id.c_str(), 0), 0);
    auto lines = CloseLog();
    ASSERT_GE(lines.size(), 3u);
    const std::string& enter = lines[1];
    // The 9 is the length of "INFO:   \t" (five letters, three blanks, a tab). The 2047 is the
    // most vsnprintf leaves room for ahead of the NUL, with the last kept character turned into
    // the line feed.
    EXPECT_EQ(enter.size(), 9 + 2047u);  // tag and the cut text, its last character the line feed
    EXPECT_TRUE(enter.starts_with("INFO:   \tenter DRVKIT_EnumerateDevNodes('XXX"));
    EXPECT_EQ(enter.back(), '\n');
    EXPECT_EQ(lines[2], "INFO:   \tleave DRVKIT_EnumerateDevNodes returning 0\n");
    EXPECT_EQ(lines.back(), "INFO:   \tenter DRVKIT_EnableLogging('')\n");
}

TEST_F(Drvkit, TwoThreadsNeverInterleaveTheirCalls) {
    StartLog();
    auto worker = [](const char* id) {
        for (int i = 0; i < 200; ++i) DRVKIT_EnumerateDevNodes(id, 0);
    };
    std::thread first(worker, "T1\\A"), second(worker, "T2\\B");
    first.join();
    second.join();
    auto lines = CloseLog();
    // Two threads times 200 calls times an enter and a leave line give 800 lines, plus the opening
    // leave and closing enter of EnableLogging.
    ASSERT_EQ(lines.size(), 2 + 800u);
    // Every call's enter line must be followed at once by its own leave line, so no other thread's
    // lines fall between them.
    for (size_t i = 1; i + 1 < lines.size(); i += 2) {
        ASSERT_TRUE(lines[i].starts_with("INFO:   \tenter DRVKIT_EnumerateDevNodes('T")) << i << lines[i];
        ASSERT_EQ(lines[i + 1], "INFO:   \tleave DRVKIT_EnumerateDevNodes returning 0\n") << i;
    }
}

TEST_F(Drvkit, DeviceNodesMatchTrimmedWithoutCaseByScanMode) {
    AddNode({"  1394\\halvorin_inc&luma_rel  ", "1394\\A02D&10001"});
    AddNode({kLuma}, false);
    AddNode({});                 // no hardware-ID property
    devices::DeviceNode binary;  // a property of the wrong type
    binary.hardwareIds = {kLuma};
    binary.hardwareIdType = devices::REG_BINARY;
    devices::WriteNode(binary);
    devices::DeviceNode unterminated;  // a value without its closing NUL
    unterminated.hardwareIdBytes = std::vector<uint8_t>(kLuma, kLuma + std::strlen(kLuma));
    devices::WriteNode(unterminated);

    StartLog();
    // The search ID is trimmed and upper-cased before comparing; the log below shows "
    // 1394\HALVORIN_INC&luma_rel " compared as "1394\HALVORIN_INC&LUMA_REL".
    EXPECT_EQ(DRVKIT_EnumerateDevNodes(" 1394\\HALVORIN_INC&luma_rel ", 0), 3);
    EXPECT_EQ(DRVKIT_EnumerateDevNodes(kLuma, 1), 2);
    EXPECT_EQ(DRVKIT_EnumerateDevNodes("1394\\Nobody", 1), 0);
    const uint64_t sets = devices::Counter("sets");
    // A scan mode of 2 is rejected. The unchanged "sets" counter shows that the delete with mode
    // -1 returns 0 without opening any device information set.
    EXPECT_EQ(DRVKIT_EnumerateDevNodes(kLuma, 2), -1);
    EXPECT_EQ(DRVKIT_DeleteDevNodes(kLuma, -1), 0);
    EXPECT_EQ(devices::Counter("sets"), sets);
    // Every device information set opened by the calls above has been released.
    EXPECT_EQ(devices::OpenDeviceInfoSets(), 0);

    auto lines = CloseLog();
    EXPECT_TRUE(Has(lines, "ERROR:  \tCompare device ID: [  1394\\halvorin_inc&luma_rel  ]\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tstrPropertyValue = 1394\\HALVORIN_INC&LUMA_REL\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tcouldn't get hardware ID of the device information element from registry\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tvalue 2 is an unexpected scan mode for device nodes\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tsearching device nodes for hardware ID " + std::string(kLuma) +
                               " and scan mode 2 failed\n"));
    EXPECT_TRUE(Has(lines, "INFO:   \tleave DRVKIT_DeleteDevNodes returning 0\n"));
}

TEST_F(Drvkit, DeleteDevNodesGoesOnPastAFailedRemoval) {
    AddNode({kLuma});
    AddNode({kLuma}, false);
    AddNode({"1394\\Other"});
    // The fault gives error 5 on the first node's removal only. The call still returns 1, and the
    // other matching node is removed.
    devices::AddFault("SetupDiCallClassInstaller:" + devices::ListNodes()[0].instanceId + "=5");
    StartLog();
    EXPECT_EQ(DRVKIT_DeleteDevNodes(kLuma, 0), 1);
    EXPECT_EQ(HardwareIdsOfNodes(), (std::vector<std::string>{kLuma, "1394\\Other"}));
    auto lines = CloseLog();
    EXPECT_TRUE(Has(lines, "ERROR:  \tSetupDiCallClassInstaller(DIF_REMOVE) failed for \"" + std::string(kLuma) +
                               "\": error code 5\n"));
    // Both kLuma nodes are attempted, including the one added with false, so scan mode 0 covers
    // it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO:   \tdeleting device node with hardware ID \"" + std::string(kLuma) + "\" ...\n"),
              2);
}

TEST_F(Drvkit, DeleteInfFilesByNameModeAndWithTheirCompanions) {
    const std::string listing = InfListing({kLuma});
    for (const char* name : {"oem7.inf", "oem7.pnf", "OEM8.INF", "oem9.inf", "oem9.pnf", "foo.inf"})
        WriteInf(name, listing);
    WriteInf("oem3.inf", InfListing({"1394\\Other"}));
    devices::AddFault("DeleteFile:oem9.inf=5");
    StartLog();
    // Mode 1 deletes oem7.inf and then its .pnf. OEM8.INF is refused by name. oem9.inf fails
    // through the fault, and its .pnf stays too. foo.inf is left alone until the mode 0 call below
    // deletes it.
    EXPECT_EQ(DRVKIT_DeleteInfFiles(" 1394\\HALVORIN_INC&LUMA_REL", 1), 1);
    EXPECT_FALSE(InfExists("oem7.inf") || InfExists("oem7.pnf"));
    EXPECT_TRUE(InfExists("OEM8.INF") && InfExists("oem9.inf") && InfExists("oem9.pnf"));
    EXPECT_TRUE(InfExists("foo.inf") && InfExists("oem3.inf"));
    EXPECT_EQ(DRVKIT_DeleteInfFiles(kLuma, 0), 1);
    EXPECT_FALSE(InfExists("foo.inf"));
    EXPECT_EQ(DRVKIT_DeleteInfFiles(kLuma, 2), 0);
    // An empty hardware ID gives 0, as does the unknown mode 2 above.
    EXPECT_EQ(DRVKIT_DeleteInfFiles("", 0), 0);
    auto lines = CloseLog();
    EXPECT_TRUE(Has(lines, "INFO:   \tfile C:\\WINDOWS\\inf\\oem7.inf deleted\n"));
    EXPECT_TRUE(Has(lines, "INFO:   \tfile C:\\WINDOWS\\inf\\oem7.pnf deleted\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \t\"C:\\WINDOWS\\inf\\OEM8.INF\" is not an INF file and therefore will not deleted\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tcouldn\xB4t delete file \"C:\\WINDOWS\\inf\\oem9.inf\"\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tvalue 2 is an unexpected inf scan mode\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \terror while seeking INF files that should be deleted\n"));
}

TEST_F(Drvkit, OperationsByInfWalkItsIdsAndGoOnPastFailures) {
    AddNode({"1394\\A"});
    AddNode({"1394\\A"}, false);
    // The models list 1394\A, a line with no ID and 1394\B with a compatible ID. The line with no
    // ID must not produce the "invalid line context" error checked at the end.
    const std::string inf = WriteFile("pkg/two.inf", "[Version]\nSignature=$Chicago$\n[Manufacturer]\nM=Models\n"
                                                     "[Models]\nd=i,1394\\A\nnoid=i\nd=i,1394\\B,compat\n");
    const std::string empty = WriteFile("pkg/empty.inf", "[Version]\nSignature=$Chicago$\n");
    const std::string missing = root_ + "/pkg/none.inf";
    StartLog();
    EXPECT_EQ(DRVKIT_EnumerateDevNodesByHardwareIDs(inf.c_str(), 0), 2);
    EXPECT_EQ(DRVKIT_UpdateDriverByHardwareIDs(inf.c_str()), 0);  // B has no present node

    struct {
        const char* path;
        int32_t count, others;
    } cases[] = {{empty.c_str(), -1, 1}, {missing.c_str(), -1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DRVKIT_EnumerateDevNodesByHardwareIDs(c.path, 0), c.count) << c.path;
        EXPECT_EQ(DRVKIT_UpdateDriverByHardwareIDs(c.path), c.others) << c.path;
        EXPECT_EQ(DRVKIT_DeleteDevNodesByHardwareIDs(c.path, 0), c.others) << c.path;
        EXPECT_EQ(DRVKIT_DeleteInfFilesByHardwareIDs(c.path, 0), c.others) << c.path;
    }
    // Scan mode 1 deletes only one of the two 1394\A nodes, so the next count drops from 2 to 1.
    EXPECT_EQ(DRVKIT_DeleteDevNodesByHardwareIDs(inf.c_str(), 1), 1);
    EXPECT_EQ(DRVKIT_EnumerateDevNodesByHardwareIDs(inf.c_str(), 0), 1);
    EXPECT_EQ(DRVKIT_EnumerateDevNodesByHardwareIDs(inf.c_str(), 5), -1);

    auto lines = CloseLog();
    for (const char* line : {
             "INFO:   \tstart enumerating device nodes with hardware ID \"1394\\A\" ...\n",
             "INFO:   \t2 device nodes found for 1394\\A\n",
             "INFO:   \t0 device nodes found for 1394\\B\n",
             "INFO:   \tstart updating drivers for hardware ID \"1394\\B\" ...\n",
             "ERROR:  \tUpdateDriverForPlugAndPlayDevices failed for 1394\\B, error=0xE000020B\n",
             "INFO:   \tdone  updating drivers for hardware ID \"1394\\B\" ...\n",
             "INFO:   \tdone  searching for device nodes with hardware ID \"1394\\A\" ...\n",
         })
        EXPECT_TRUE(Has(lines, line)) << line;
    EXPECT_TRUE(Has(lines, "ERROR:  \terror while opening '" + missing + "': error code 0x00000002\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tcouldn\xB4t open INF file \"" + missing + "\"\n"));
    EXPECT_TRUE(Has(lines, "INFO:   \tenter DRVKIT_DeleteInfFilesByHardwareIDs('" + missing + "')\n"));
    // Only the prefix is matched, so any error code in the rest of the line passes.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("ERROR:  \tenumerating device nodes failed for 1394\\A, error=0x");
    }));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("invalid line context") != std::string::npos; }));
}

TEST_F(Drvkit, InstallCopiesTheInfAndUpdatesPresentDevices) {
    AddNode({kLuma});
    const std::string inf = WriteFile("pkg/luma.inf", InfListing({kLuma}));
    StartLog();
    // The copy lands as oem0.inf with its .pnf, and the present node's driver now names it.
    EXPECT_EQ(DRVKIT_CopyOEMInf(inf.c_str()), 1);
    EXPECT_TRUE(InfExists("oem0.inf") && InfExists("oem0.pnf"));
    EXPECT_EQ(devices::ListNodes()[0].driver, "oem0.inf");
    EXPECT_EQ(DRVKIT_CopyOEMInf((root_ + "/pkg/none.inf").c_str()), 0);
    EXPECT_EQ(DRVKIT_UpdateDriver("1394\\Nobody", inf.c_str()), 0);
    EXPECT_EQ(DRVKIT_UpdateDriver(kLuma, inf.c_str()), 1);
    EXPECT_EQ(DRVKIT_UpdateDriverByHardwareIDs(inf.c_str()), 1);
    auto lines = CloseLog();
    EXPECT_TRUE(Has(lines, "ERROR:  \tDRVKIT_CopyOEMInf: SetupCopyOEMInf failed, error=0x00000002\n"));
    // An update for an ID with no node is logged at INFO, not ERROR, although the call returns 0.
    EXPECT_TRUE(Has(lines, "INFO:   \tDRVKIT_UpdateDriver: UpdateDriverForPlugAndPlayDevices failed, error=0xE000020B\n"));
    EXPECT_TRUE(Has(lines, "INFO:   \tenter DRVKIT_UpdateDriver('" + std::string(kLuma) + "','" + inf + "')\n"));
}

TEST_F(Drvkit, RescanReportsTheConfigurationManagersResult) {
    StartLog();
    EXPECT_EQ(DRVKIT_Rescan(), 1);
    EXPECT_EQ(devices::Counter("rescans"), 1u);
    // The fault code 0x13 is logged in decimal as 19.
    devices::AddFault("CM_Reenumerate_DevNode=0x13");
    EXPECT_EQ(DRVKIT_Rescan(), 0);
    devices::AddFault("CM_Locate_DevNode=0x5");
    EXPECT_EQ(DRVKIT_Rescan(), 0);
    auto lines = CloseLog();
    EXPECT_TRUE(Has(lines, "ERROR:  \tCM_Reenumerate_DevNode failed with error code 19 (defined in cfgmgr32.h)\n"));
    EXPECT_TRUE(Has(lines, "ERROR:  \tCM_Locate_DevNode failed with error code 5 (defined in cfgmgr32.h)\n"));
}

// Starts a copy of a harmless long-running program under a name of its own.
pid_t StartVictim(const std::string& path) {
    // A copy under a unique name means a kill by name can reach only this test's process.
    // owner_all makes the copy executable.
    fsys::copy_file("/bin/sleep", path);
    fsys::permissions(path, fsys::perms::owner_all);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

TEST_F(Drvkit, KillProcessEndsEveryProcessOfThatNameForGood) {
    // The test's pid in the name keeps concurrent runs apart.
    const std::string name = "drvkit_victim_" + std::to_string(::getpid());
    const pid_t a = StartVictim(root_ + "/" + name);
    StartLog();
    EXPECT_EQ(DRVKIT_KillProcess("no_such_program.exe"), 1);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // The upper-cased name with ".EXE" still ends the process, so the library's name match ignores
    // case and that extension.
    EXPECT_EQ(DRVKIT_KillProcess((upper + ".EXE").c_str()), 1);
    ::kill(a, SIGTERM);  // only reached when the call above failed to end it
    int status = 0;
    // Until it is waited for, the child's pid stays reserved, so the SIGTERM above cannot reach
    // any other process.
    ASSERT_EQ(::waitpid(a, &status, 0), a);
    EXPECT_TRUE(WIFSIGNALED(status));
    // SIGKILL as the ending signal shows the library ended the process itself; the test's own
    // SIGTERM did not.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The two lines are the opening leave and the closing enter of EnableLogging.
    EXPECT_EQ(CloseLog().size(), 2u);  // it takes no part in the log
}

}  // namespace
