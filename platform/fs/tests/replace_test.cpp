// Replacing a file: the new content takes the name whole or not at all, nothing that stands at
// the name or at a temporary name is followed or waited on, and what killed runs leave is swept.
#include "fs/fs.h"
#include "testing/temp_root.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string Read(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line reads or replaces it.
void Write(const fsys::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The names in a folder, "." entries included.
std::set<std::string> Names(const fsys::path& folder) {
    std::set<std::string> names;
    // directory_iterator leaves out "." and ".." but lists hidden names, so any .replace.*
    // temporary left behind shows in the comparisons.
    for (const auto& entry : fsys::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The id of a process that has ended.
pid_t EndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // Returned after waitpid has reaped the child, so the id names neither a running process nor a
    // zombie.
    return child;
}

class Replace : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        dir_ = root_;
    }

    fsys::path dir_;
};

TEST_F(Replace, WhatStandsAtTheNameIsReplacedNeverWrittenThroughOrWaitedOn) {
    const fsys::path victim = dir_ / "victim";
    // Each case plants one kind of entry at the target name; plant gets the victim so the two link
    // cases can point at it, where writing through the link would change the victim.
    const struct {
        const char* kind;
        void (*plant)(const fsys::path& victim, const fsys::path& at);
    } cases[] = {
        {"a file", [](const fsys::path&, const fsys::path& at) { Write(at, "old content"); }},
        {"a symbolic link", [](const fsys::path& v, const fsys::path& at) { fsys::create_symlink(v, at); }},
        {"a hard link", [](const fsys::path& v, const fsys::path& at) { fsys::create_hard_link(v, at); }},
        {"a FIFO", [](const fsys::path&, const fsys::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"nothing", [](const fsys::path&, const fsys::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Write(victim, "the victim's own");
        const fsys::path target = dir_ / "target.txt";
        // With a FIFO planted, opening the name for writing would wait for a reader; the
        // replacement has to finish without that.
        c.plant(victim, target);
        ASSERT_TRUE(fs::ReplaceFileContent(target, "new content"));
        // symlink_status does not follow links, so a link left at the name fails here even if its
        // target reads right.
        EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(target)));
        EXPECT_EQ(Read(target), "new content");
        EXPECT_EQ(Read(victim), "the victim's own");
        EXPECT_EQ(Names(dir_), (std::set<std::string>{"target.txt", "victim"}));
        // Cleared so the next case can plant: a link or FIFO cannot be created where the name is
        // taken.
        fsys::remove(target);
    }
}

TEST_F(Replace, ALinkPlantedAtTheNextTemporaryNameIsPassedBy) {
    const fsys::path victim = dir_ / "victim";
    Write(victim, "the victim's own");
    std::string serial;
    {
        fs::FileReplacement probe(dir_ / "target.txt");
        ASSERT_TRUE(probe.IsOpen());
        const std::string name = probe.TemporaryPath().filename().string();
        // The temporary is named .replace.<pid>.<serial>; rfind from position 0 checks only the
        // prefix.
        EXPECT_EQ(name.rfind(".replace." + std::to_string(::getpid()) + ".", 0), 0u) << name;
        serial = name.substr(name.rfind('.') + 1);
    }
    // The next names this process would take lead to the victim.
    for (unsigned n = std::stoul(serial) + 1, last = n + 20; n <= last; ++n)
        fsys::create_symlink(victim, dir_ / (".replace." + std::to_string(::getpid()) + "." + std::to_string(n)));
    // The loop above planted links at serial+1 through serial+21, e.g. 6 through 26 after a probe
    // with serial 5; the replacement has to step past each of them.
    ASSERT_TRUE(fs::ReplaceFileContent(dir_ / "target.txt", "new content"));
    EXPECT_EQ(Read(dir_ / "target.txt"), "new content");
    EXPECT_EQ(Read(victim), "the victim's own");
}

TEST_F(Replace, TheNewFileHasTheModeTheCallerAsks) {
    // The first case gives 0644 under umask 022; ownerOnly gives 0600 even under umask 0277, which
    // applied to 0600 would leave 0400.
    const struct {
        fs::ReplaceOptions options;
        mode_t umask;
        mode_t expected;
    } cases[] = {
        {{}, 022, 0644},
        {{.mode = 0640}, 0, 0640},
        {{.ownerOnly = true}, 0277, 0600},
        {{.ownerOnly = true, .syncFile = true, .syncFolder = true}, 077, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.expected));
        // The umask is restored before any assertion, so a failing case cannot leave it changed
        // for later tests.
        const mode_t old = ::umask(c.umask);
        const bool replaced = fs::ReplaceFileContent(dir_ / "file", "x", c.options);
        ::umask(old);
        ASSERT_TRUE(replaced);
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "file").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

TEST_F(Replace, AReplacementThatFailsLeavesTheOldContentAndNoTemporary) {
    const fsys::path file = dir_ / "file";
    Write(file, "old content");
    {  // dropped before its commit
        fs::FileReplacement replacement(file);
        replacement.Write("half of the new");
    }
    {  // a writer of its own failed (a full disk)
        fs::FileReplacement replacement(file);
        replacement.Write("half of the new");
        // After Fail, later writes and the commit fail and Error reports the code given; no rename
        // was tried, so RenameFailed stays false.
        replacement.Fail(ENOSPC);
        EXPECT_FALSE(replacement.Write(" and more"));
        EXPECT_FALSE(replacement.Commit());
        EXPECT_EQ(replacement.Error(), ENOSPC);
        EXPECT_FALSE(replacement.RenameFailed());
    }
    {  // the copy of a file that cannot be read as one
        fs::FileReplacement replacement(file);
        EXPECT_FALSE(replacement.CopyFrom(dir_ / "missing"));
        EXPECT_FALSE(replacement.Commit());
    }
    EXPECT_EQ(Read(file), "old content");
    // A folder at the name cannot be replaced: it stays as it was.
    fsys::create_directory(dir_ / "folder");
    Write(dir_ / "folder" / "inside", "kept");
    fs::FileReplacement onFolder(dir_ / "folder");
    EXPECT_TRUE(onFolder.Write("new"));
    // Writing into the temporary works; only the rename over the folder fails, which RenameFailed
    // tells apart from a write failure.
    EXPECT_FALSE(onFolder.Commit());
    EXPECT_TRUE(onFolder.RenameFailed());
    EXPECT_EQ(Read(dir_ / "folder" / "inside"), "kept");
    // No new file can be made where there is no folder.
    errno = 0;
    EXPECT_FALSE(fs::ReplaceFileContent(dir_ / "no-folder" / "file", "x"));
    EXPECT_EQ(errno, ENOENT);
    // onFolder is still in scope here, yet no temporary of it or of the attempts above remains.
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"file", "folder"}));
}

TEST_F(Replace, ACopyCommittedKeepingItsDescriptorGoesOnUnderTheName) {
    Write(dir_ / "source", "copied ");
    fs::FileReplacement replacement(dir_ / "log");
    ASSERT_TRUE(replacement.CopyFrom(dir_ / "source"));
    // The descriptor is the file now under the name, positioned after the copied bytes, so the
    // write below appends.
    const int fd = replacement.CommitKeepingOpen();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "and more", 8), 8);
    ::close(fd);
    EXPECT_EQ(Read(dir_ / "log"), "copied and more");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"log", "source"}));
}

TEST_F(Replace, TemporariesOfEndedProcessesAreSweptAndLiveOnesKept) {
    const std::string ended = std::to_string(EndedProcess());
    // The test process's parent runs for as long as the test does, so its temporaries count as
    // live.
    const std::string live = std::to_string(::getppid());
    const std::string mine = std::to_string(::getpid());
    Write(dir_ / "victim", "the victim's own");
    for (const std::string& name : std::vector<std::string>{".replace." + ended + ".0", ".replace." + ended + ".17", ".replace." + live + ".0",
                                                              ".replace." + mine + ".900", ".other." + ended + ".0", ".replace.x.0",
                                                              ".replace." + ended + ".0.new", "replace." + ended + ".0"})
        Write(dir_ / name, "left");
    // Only the ended process's replace temporaries with a numeric serial go, this link among them;
    // a folder with such a name stays.
    fsys::create_symlink(dir_ / "victim", dir_ / (".replace." + ended + ".3"));
    fsys::create_directory(dir_ / (".replace." + ended + ".4"));

    // The first replacement of this process in the folder sweeps it.
    ASSERT_TRUE(fs::ReplaceFileContent(dir_ / "file", "x"));
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"file", "victim", ".replace." + ended + ".4", ".replace." + live + ".0",
                                                                            ".replace." + mine + ".900", ".other." + ended + ".0", ".replace.x.0",
                                                                            ".replace." + ended + ".0.new", "replace." + ended + ".0"}));
    EXPECT_EQ(Read(dir_ / "victim"), "the victim's own");
    // Another tag is swept by its own callers, who may count what went.
    EXPECT_EQ(fs::SweepTemporaryFiles(dir_, "other"), 1u);
    EXPECT_EQ(fs::SweepTemporaryFiles(dir_, "other"), 0u);
}

}  // namespace
