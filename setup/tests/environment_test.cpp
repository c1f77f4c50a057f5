/*
 * Tests for splitting a command line and for the machine environment: moving and deleting files,
 * reading the status file, starting and reaping processes, the range of random numbers, and
 * clearing the status file under each kind of thing that can stand at its name. MachineTest makes
 * a temporary root the current folder for each test and restores the old one afterwards, because
 * the tests put files where the environment's names for them resolve, relative to that folder. The
 * messages the environment would show are collected in `shown`.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "setup/environment.h"
#include "testing/temp_root.h"

namespace setup {
namespace {

TEST(SplitCommandLine, ProgramInTheCurrentFolderAndArguments) {
    // The ".\" prefix becomes "./" so that execv finds the program in the current folder; the
    // other words pass through unchanged.
    EXPECT_EQ(SplitCommandLine(".\\Imagelift.exe /G 0A3C7E10 00010ABC"),
              (std::vector<std::string>{"./Imagelift.exe", "/G", "0A3C7E10", "00010ABC"}));
    // Runs of blanks at either end or between words produce no empty parts.
    EXPECT_EQ(SplitCommandLine("  a  b "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(SplitCommandLine("   ").empty());
}

class MachineTest : public testing_support::TempRootTest {
protected:
    MachineTest() : TempRootTest("lumarel_setup") {}
    void SetUp() override {
        TempRootTest::SetUp();
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        TempRootTest::TearDown();
    }
    std::filesystem::path old_;
    std::vector<std::string> shown;
    // Declared after `shown`, so the vector the callback fills already exists when env is built.
    MachineEnvironment env{[this](const std::string& t) { shown.push_back(t); }};
};

TEST_F(MachineTest, MoveNeverReplacesAndNeedsItsSource) {
    // With no source file the move fails.
    EXPECT_FALSE(env.MoveFile(kDownloaderApp, kDownloaderExe));
    std::ofstream("Imagelift.app") << "app";
    std::ofstream("Imagelift.exe") << "old";
    // The target exists, and RENAME_NOREPLACE makes the move fail with both files left in place.
    EXPECT_FALSE(env.MoveFile(kDownloaderApp, kDownloaderExe));
    ASSERT_TRUE(env.DeleteFile(kDownloaderExe));
    EXPECT_TRUE(env.MoveFile(kDownloaderApp, kDownloaderExe));
    EXPECT_TRUE(std::filesystem::exists("Imagelift.exe"));
    EXPECT_FALSE(std::filesystem::exists("Imagelift.app"));
}

TEST_F(MachineTest, StatusFileAndProcesses) {
    EXPECT_FALSE(env.ReadStatusFile());
    std::filesystem::create_directories("script-data");
    std::ofstream("script-data/1394_write_status.txt") << "a line\r\n";
    EXPECT_EQ(env.ReadStatusFile(), "a line\r\n");

    // A blank command line starts nothing and yields 0.
    EXPECT_EQ(env.StartProcess("   "), 0);
    const int64_t pid = env.StartProcess("/bin/true");
    ASSERT_GT(pid, 0);
    // Polls every 5 ms for up to 2000 rounds (about 10 s); ProcessRunning reaps the child and
    // drops it from children_ once waitpid reports its end.
    for (int i = 0; i < 2000 && env.ProcessRunning(pid); ++i) ::poll(nullptr, 0, 5);
    EXPECT_FALSE(env.ProcessRunning(pid));
    // A pid this environment never started is not in children_, so it reads as not running without
    // any waitpid.
    EXPECT_FALSE(env.ProcessRunning(12345678));  // not ours
    // NextRandom draws from 0 to 32767.
    for (int i = 0; i < 20; ++i) EXPECT_LE(env.NextRandom(), 32767);
}

// What stands at the status file's name decides: an earlier run's file goes, one a run holds
// stays (and names its holder), and what no run could have written (a folder, a FIFO, a link) is
// moved aside whole and said, so the update goes on at once instead of waiting for a run that
// does not exist.
TEST_F(MachineTest, TheStatusFileIsClearedHeldOrSetAside) {
    namespace fsys = std::filesystem;
    const fsys::path root = root_;
    const fsys::path status = root / "script-data" / "1394_write_status.txt";
    const fsys::path aside = root / "script-data" / "1394_write_status.txt.bad";
    struct Case {
        const char* name;
        std::function<void()> plant;
        StatusFileClear result;
        bool setAside;
    };
    int held = -1;
    const Case cases[] = {
        {"nothing", [] {}, StatusFileClear::Cleared, false},
        {"an earlier run's file", [&] { std::ofstream(status) << "old\r\n"; }, StatusFileClear::Cleared, false},
        {"a file a run holds",
         [&] {
             std::ofstream(status) << "running\r\n";
             // This test process holds the lock itself, so the detail is expected to name its own
             // pid.
             held = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(::flock(held, LOCK_EX), 0);
         },
         StatusFileClear::Held, false},
        {"a folder", [&] { fsys::create_directories(status / "inside"); }, StatusFileClear::Cleared, true},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0); }, StatusFileClear::Cleared, true},
        {"a link", [&] { fsys::create_symlink(root / "elsewhere.txt", status); }, StatusFileClear::Cleared, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty script-data folder, so no earlier case's file or
        // set-aside copy remains.
        fsys::remove_all(root / "script-data");
        fsys::create_directories(status.parent_path());
        c.plant();
        std::string detail;
        EXPECT_EQ(env.ClearStatusFile(detail), c.result);
        if (c.result == StatusFileClear::Held) {
            EXPECT_NE(detail.find("process " + std::to_string(::getpid())), std::string::npos) << detail;
            EXPECT_TRUE(fsys::is_regular_file(status));
            ::close(held);
        } else {
            // symlink_status looks at a link itself, so a cleared case must leave nothing at the
            // name, not even a dangling link.
            EXPECT_FALSE(fsys::exists(fsys::symlink_status(status)));
        }
        // Only the folder, FIFO and link cases leave a ".bad" copy beside the name.
        EXPECT_EQ(fsys::exists(fsys::symlink_status(aside)), c.setAside);
    }
    // A folder that cannot be moved (its own folder may not be written): the update is told at
    // once what stands there, and it stays as it was.
    if (::geteuid() != 0) {
        // Skipped for root, whom the folder's mode would not stop.
        fsys::remove_all(root / "script-data");
        fsys::create_directories(status / "inside");
        ::chmod(status.parent_path().c_str(), 0500);
        std::string detail;
        // With the parent folder at 0500 the move aside fails with EACCES, so the result is
        // Blocked and the detail ends with strerror's text.
        EXPECT_EQ(env.ClearStatusFile(detail), StatusFileClear::Blocked);
        EXPECT_EQ(detail, std::string(kStatusFile) +
                              " is not a regular file (a folder, a FIFO or a device stands at its name), and it cannot "
                              "be moved aside (Permission denied).");
        // The folder stays where it was, with its contents.
        EXPECT_TRUE(fsys::is_directory(status / "inside"));
        ::chmod(status.parent_path().c_str(), 0700);
    }
}

}  // namespace
}  // namespace setup
