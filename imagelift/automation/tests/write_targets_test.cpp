// Where a key batch's read may write its data: each target a table row, its refusal or none.
#include "automation/write_targets.h"
#include "testing/temp_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fsys = std::filesystem;
using basAutomation::BatchFiles;
using basAutomation::KeptFilesOfBatch;

// Creates the parent folders first, so one call can make nested files such as help/index.html;
// binary mode keeps the "\r\n" of earlier.txt as written.
void Write(const fsys::path& p, const std::string& text) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Builds a program folder and a user folder under the temporary root, with links and a hard link
// that reach the same files under other names.
class WriteTargets : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        TempRootTest::SetUp();
        dir_ = root_;
        program_ = dir_ / "program";
        user_ = dir_ / "user";
        Write(program_ / "Imagelift", "the program");
        Write(program_ / "db1.mdb", "the store");
        Write(program_ / "help" / "index.html", "a page");
        Write(program_ / "lib" / "libstdc++.so.6", "a library");
        // earlier.txt begins with kKeyDataRule, and the cases below expect it to stay writable
        // even though it lies in the program folder.
        Write(program_ / "earlier.txt", std::string(basAutomation::kKeyDataRule) + "\r\n# earlier.txt\r\n");
        Write(dir_ / "libraries" / "libQt6Core.so.6", "a library kept elsewhere");
        fsys::create_directory(program_ / "batches");
        fsys::create_directory_symlink(dir_ / "libraries", program_ / "lib" / "linked");
        Write(user_ / "keys.txt", "read --single SERIAL serial.txt");
        Write(user_ / "data.txt", "written to a key");
        Write(user_ / "status.txt", "the run's status");
        // keys.txt is also reachable by a symbolic link and by a hard link; both names are
        // expected to be refused as batch inputs, just like the file itself.
        fsys::create_symlink(user_ / "keys.txt", user_ / "link-to-keys.txt");
        fsys::create_hard_link(user_ / "keys.txt", user_ / "second-name.txt");
        // A folder link to the program folder, so program files can be reached by a path that
        // starts in the user folder.
        fsys::create_directory_symlink(program_, user_ / "program-link");
    }

    fsys::path dir_, program_, user_;
};

TEST_F(WriteTargets, AReadNeverReplacesTheRunsOwnFilesNorTheProgramsButMayMakeNewOnes) {
    // The store folder and the program folder are the same folder here, so store names and program
    // names are checked side by side.
    auto kept = KeptFilesOfBatch(BatchFiles{.batch = user_ / "keys.txt",
                                            .report = user_ / "keys.out.txt",
                                            .statusFile = user_ / "status.txt",
                                            .storeFolder = program_,
                                            .programFolder = program_,
                                            .writeInputs = {user_ / "data.txt"}});
    // The expected refusals that hold the folder's path are built from the same paths the fixture
    // used.
    const std::string program = "is a file of the installed program in '" + program_.string() + "'";
    const std::string library =
        "is in the folder of the installed program's libraries '" + (program_ / "lib").string() + "'";
    const std::string store = "is a file of this program's settings and status log store";
    const std::string name = "is a name the installed programs use in their folder";
    const struct {
        fsys::path target;
        std::string refusal;  // empty: may be written
    } cases[] = {
        {user_ / "keys.txt", "is an input of this batch"},
        {user_ / "link-to-keys.txt", "is an input of this batch"},
        {user_ / "second-name.txt", "is an input of this batch"},
        {user_ / "data.txt", "is an input of this batch"},
        {user_ / "keys.out.txt", "is the report of this batch"},
        {user_ / "status.txt", "is the status file of this run"},
        {user_ / "serial.txt", ""},
        {program_ / "db1.mdb", store},
        {program_ / "db1-compacted.mdb", store},
        {program_ / "DB1.MDB-WAL", store},
        {program_ / "Imagelift", program},
        {user_ / "program-link" / "Imagelift", program},
        {program_ / "help" / "index.html", program},
        {program_ / "lib" / "libnew.so", library},
        {program_ / "LIB" / "glibc-hwcaps" / "libc.so.6", library},
        {program_ / "lib" / "linked" / "libQt6Core.so.6", library},
        {user_ / "program-link" / "lib" / "libnew.so", library},
        {program_ / "imagelift.exe", name},
        {program_ / "1394VDEV.INF", name},
        {program_ / "earlier.txt", ""},
        {program_ / "serial.txt", ""},
        {program_ / "help" / "new.txt", ""},
        {program_ / "batches" / "serial.txt", ""},
    };
    // Each case is checked on its own: one wrong case does not hide the ones after it.
    for (const auto& c : cases) {
        // A null result means the target may be written; it becomes "" so it can be compared with
        // an empty refusal.
        const char* why = kept.Find(c.target);
        EXPECT_EQ(why ? std::string(why) : std::string(), c.refusal) << c.target;
    }
    // A data file this batch wrote is not written over by a later read of the same batch.
    kept.Add(user_ / "serial.txt", "was written by an earlier read of this batch");
    EXPECT_STREQ(kept.Find(user_ / "serial.txt"), "was written by an earlier read of this batch");
}

}  // namespace
