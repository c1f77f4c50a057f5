#include "fs/fs.h"

#include "clock/clock.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

// Sets or clears an environment variable for the lifetime of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void WriteFile(const fsys::path& p, const std::string& bytes) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every test gets its own platform root with drive C, and a current folder inside it.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("lumarel-fs");
        root_ = folder_->path();
        env_.emplace("LUMAREL_ROOT", root_.c_str());
        oldCwd_ = fsys::current_path();
        drive_ = root_ / "drives" / "c";
        cwd_ = root_ / "work";
        fsys::create_directories(cwd_);
        fsys::current_path(cwd_);
        WriteFile(drive_ / "Data" / "Fw" / "App.fwp", "12345");
        WriteFile(cwd_ / "Sub" / "File.txt", "x");
    }
    void TearDown() override {
        fsys::current_path(oldCwd_);
        env_.reset();
        folder_.reset();
    }

    std::optional<testing_support::TempFolder> folder_;
    fsys::path root_, drive_, cwd_, oldCwd_;
    std::optional<ScopedEnv> env_;
};

TEST_F(FsTest, WindowsPathsMapToNativeOnes) {
    WriteFile(cwd_ / "caf\xC3\xA9.txt", "x");  // a native UTF-8 name
    const std::pair<std::string, fsys::path> cases[] = {
        {"C:\\Data\\Fw\\App.fwp", drive_ / "Data/Fw/App.fwp"},
        {"c:/DATA\\fw/APP.FWP", drive_ / "Data/Fw/App.fwp"},          // mixed separators, wrong case
        {"C:\\DATA\\\\FW\\", drive_ / "Data/Fw"},                      // doubled and trailing separators
        {"C:\\DATA\\New\\OUT.TXT", drive_ / "Data/New/OUT.TXT"},       // missing tail kept as given
        {"SUB\\FILE.TXT", cwd_ / "Sub/File.txt"},                      // relative to the current folder
        {"sub\\..\\SUB\\.\\file.txt", cwd_ / "Sub/File.txt"},
        {"CAF\xC9.TXT", cwd_ / "caf\xC3\xA9.txt"},                     // 8-bit text, upper-cased
        {(cwd_ / "Sub").string() + "\\File.txt", cwd_ / "Sub/File.txt"},  // native absolute folder
        {"\\\\server\\share\\x.txt", root_ / "unc/server/share/x.txt"},
        {"D:", root_ / "drives/d"},
        {"", cwd_},
    };
    for (const auto& [text, native] : cases) EXPECT_EQ(fs::ToNativePath(text), native) << text;
}

TEST_F(FsTest, AnExactNameWinsOverOneThatDiffersInCase) {
    WriteFile(cwd_ / "README", "upper");
    WriteFile(cwd_ / "Readme", "mixed");
    EXPECT_EQ(fs::ToNativePath("Readme"), cwd_ / "Readme");
    EXPECT_EQ(fs::ToNativePath("README"), cwd_ / "README");
    EXPECT_EQ(fs::ToNativePath("readme"), cwd_ / "README");  // first in name order
}

// Names resolved in one folder read it once, and agree with ToNativePath: the exact name, else
// the first that differs only in case, else the name as given; files the caller makes count.
TEST_F(FsTest, FolderNamesResolveAsNativePathsDoWhileTheFolderFills) {
    WriteFile(cwd_ / "Sub" / "README", "upper");
    WriteFile(cwd_ / "Sub" / "Readme", "mixed");
    fs::FolderNames names(fs::ToNativePath("SUB"));
    for (const char* name : {"Readme", "README", "readme", "file.TXT", "new.txt", "Inner\\X.TXT", "..\\sub\\FILE.txt"}) {
        EXPECT_EQ(names.Resolve(name), fs::ToNativePath(std::string("SUB\\") + name)) << name;
    }
    // Made after the folder was read: the caller tells of it, and it is found in any case.
    WriteFile(cwd_ / "Sub" / "Added.txt", "x");
    names.Added(cwd_ / "Sub" / "Added.txt");
    EXPECT_EQ(names.Resolve("ADDED.TXT"), cwd_ / "Sub" / "Added.txt");
    EXPECT_EQ(names.Resolve("added.txt"), cwd_ / "Sub" / "Added.txt");
}

TEST_F(FsTest, FileExistsStripsAsterisksInTheCallersText) {
    struct Case {
        std::string in, after;
        bool exists;
    };
    const Case cases[] = {
        {"C:\\DATA\\FW\\*APP.FWP", "C:\\DATA\\FW\\APP.FWP", true},
        {"C:\\DATA\\*.FWP", "C:\\DATA\\.FWP", false},
        {"C:\\Data\\Fw", "C:\\Data\\Fw", true},  // a folder counts
        {"C:\\Data\\Fw\\Missing.fwp", "C:\\Data\\Fw\\Missing.fwp", false},
        {"**", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        std::string path = c.in;
        EXPECT_EQ(fs::FileExists(path), c.exists) << c.in;
        EXPECT_EQ(path, c.after);
    }
    EXPECT_TRUE(fs::FileExists(std::string_view("C:\\DATA\\FW\\*APP.FWP")));
    EXPECT_TRUE(fs::FileExists(std::string("C:\\DATA") + "\\FW"));
    EXPECT_TRUE(fs::DirExists("C:\\DATA\\FW\\APP.FWP"));  // a plain file answers too
    EXPECT_TRUE(fs::DirExists("c:\\data"));
    EXPECT_FALSE(fs::DirExists("C:\\Nothing"));
}

// Only a regular file is one to read: a FIFO would block its reader until a writer came.
TEST_F(FsTest, OnlyRegularFilesAnswerAsRegularFiles) {
    WriteFile(cwd_ / "Data.txt", "x");
    ASSERT_EQ(::mkfifo((cwd_ / "pipe").c_str(), 0600), 0);
    fsys::create_symlink(cwd_ / "Data.txt", cwd_ / "link.txt");
    const std::pair<const char*, bool> cases[] = {
        {"Data.txt", true}, {"DATA.TXT", true}, {"link.txt", true}, {"pipe", false},
        {"Missing.txt", false}, {".", false}, {"", false},
    };
    for (const auto& [path, regular] : cases) EXPECT_EQ(fs::IsRegularFile(path), regular) << path;
}

TEST_F(FsTest, FileSizeInTwoHalves) {
    auto small = fs::GetFileSize64("c:\\data\\fw\\app.fwp");
    EXPECT_EQ(small.Low, 5);
    EXPECT_EQ(small.High, 0);
    EXPECT_EQ(small.Value(), 5);

    fsys::resize_file(drive_ / "Data" / "Fw" / "App.fwp", (int64_t(1) << 32) + 0x80000000LL);  // sparse
    auto big = fs::GetFileSize64("C:\\Data\\Fw\\App.fwp");
    EXPECT_EQ(big.High, 1);
    EXPECT_EQ(big.Low, INT32_MIN);  // low half 0x80000000 as a signed value
    EXPECT_EQ(big.Value(), (int64_t(1) << 32) + 0x80000000LL);

    auto missing = fs::GetFileSize64("C:\\missing.bin");
    EXPECT_EQ(missing.Low, -1);
    EXPECT_EQ(missing.High, -1);
    EXPECT_EQ(missing.Value(), -1);
    EXPECT_EQ(fs::GetFileSize64("C:\\Data").Value(), 0);
}

TEST_F(FsTest, LastWriteTimeIsAFileTime) {
    // 2024-02-03 07:05:09.5 UTC, a Saturday.
    timespec times[2] = {{1706943909, 500'000'000}, {1706943909, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (drive_ / "Data/Fw/App.fwp").c_str(), times, 0), 0);
    fs::FILETIME ft = fs::GetFileLastWriteTime("C:\\DATA\\FW\\APP.FWP");
    EXPECT_EQ(ft.Value(), 1706943909ULL * 10'000'000 + 5'000'000 + 116444736000000000ULL);
    fs::SYSTEMTIME st;
    ASSERT_TRUE(fs::FileTimeToSystemTime(ft, st));
    EXPECT_EQ(st, (fs::SYSTEMTIME{2024, 2, 6, 3, 7, 5, 9, 500}));

    fs::FILETIME missing = fs::GetFileLastWriteTime("C:\\missing.bin");
    EXPECT_TRUE(missing.IsMissing());
    EXPECT_EQ(missing.LowDateTime, 0xFFFFFFFFu);
    fs::SYSTEMTIME untouched{1999, 1, 5, 1, 0, 0, 0, 0};
    EXPECT_FALSE(fs::FileTimeToSystemTime(missing, untouched));
    EXPECT_EQ(untouched.Year, 1999);
}

// Folders and files for the owner only, whatever the umask: new folders 0700 (existing ones
// keep their mode), files created (or opened for writing) 0600.
TEST_F(FsTest, PrivateFoldersAndFilesIgnoreTheUmask) {
    const mode_t before = ::umask(0);
    const auto mode = [](const fsys::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    ::chmod(root_.c_str(), 0755);
    const fsys::path deep = root_ / "fresh" / "bus" / "state";
    EXPECT_TRUE(fs::CreatePrivateFolders(deep));
    EXPECT_TRUE(fs::CreatePrivateFolders(deep));  // already there
    for (const auto& p : {root_ / "fresh", root_ / "fresh" / "bus", deep}) EXPECT_EQ(mode(p), 0700u) << p;
    EXPECT_EQ(mode(root_), 0755u);
    WriteFile(root_ / "file", "x");
    EXPECT_FALSE(fs::CreatePrivateFolders(root_ / "file" / "below"));

    int fd = fs::OpenPrivateFile(deep / "state.json", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode(deep / "state.json"), 0600u);
    EXPECT_LT(fs::OpenPrivateFile(deep / "state.json", O_WRONLY | O_CREAT | O_EXCL), 0);
    ::chmod((root_ / "file").c_str(), 0666);  // an older file, made before
    fd = fs::OpenPrivateFile(root_ / "file", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode(root_ / "file"), 0600u);

    // Written whole, for the owner; an older file of a wider mode is narrowed, a link not followed.
    ASSERT_TRUE(fs::WritePrivateFile(deep / "list.json", "[]"));
    EXPECT_EQ(mode(deep / "list.json"), 0600u);
    ::chmod((deep / "list.json").c_str(), 0644);
    ASSERT_TRUE(fs::WritePrivateFile(deep / "list.json", "[1]", true));
    EXPECT_EQ(mode(deep / "list.json"), 0600u);
    std::string text;
    ASSERT_EQ(fs::ReadRegularFile(deep / "list.json", 100, text), fs::ReadResult::Ok);
    EXPECT_EQ(text, "[1]");
    fsys::create_symlink(root_ / "file", deep / "link");
    EXPECT_FALSE(fs::WritePrivateFile(deep / "link", "x"));
    EXPECT_LT(fs::OpenPrivateFile(deep / "link", O_RDWR | O_CREAT), 0);  // a lock file in its place
    EXPECT_EQ(errno, ELOOP);
    ::umask(before);
}

// A file the program makes for itself has the mode it asks for whatever the umask (and an older
// one of a wider mode is narrowed); a file a user asked for is made by the umask.
TEST_F(FsTest, AKnownFileOfTheProgramsOwnHasItsModeWhateverTheUmask) {
    const auto mode = [](const fsys::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    for (const mode_t umask : {mode_t(0), mode_t(0777)}) {
        SCOPED_TRACE("umask " + std::to_string(umask));
        const mode_t before = ::umask(umask);
        const fsys::path own = root_ / ("own" + std::to_string(umask)),
                         asked = root_ / ("asked" + std::to_string(umask));
        for (const auto& [file, how] :
             {std::pair{own, fs::NewFileMode::Exact}, std::pair{asked, fs::NewFileMode::LessUmask}}) {
            const fs::KnownFile made = fs::OpenKnownFile(file, O_WRONLY | O_CREAT | O_APPEND, 0600, how);
            ASSERT_TRUE(made) << fs::KnownFileProblemText(made);
            ::close(made.fd);
        }
        EXPECT_EQ(mode(own), 0600u);
        EXPECT_EQ(mode(asked), 0600u & ~umask);
        ::chmod(own.c_str(), 0666);  // left by an earlier version under umask 000
        const fs::KnownFile again = fs::OpenKnownFile(own, O_WRONLY | O_APPEND, 0600, fs::NewFileMode::Exact);
        ASSERT_TRUE(again);
        ::close(again.fd);
        EXPECT_EQ(mode(own), 0600u);
        ::umask(before);
    }
}

// A folder that cannot be made says why in the errno of the step that failed: the mkdir, not a
// look at the folder afterwards.
TEST_F(FsTest, AFolderThatCannotBeMadeGivesTheErrnoOfTheStepThatFailed) {
    // Folders outside the platform root: no judgement of their owner comes before the mkdir.
    const ScopedEnv elsewhere("LUMAREL_ROOT", (root_ / "elsewhere").c_str());
    ::chmod(root_.c_str(), 0755);
    WriteFile(root_ / "home", "a file where a home folder should be");
    fsys::create_directory(root_ / "readonly");
    ::chmod((root_ / "readonly").c_str(), 0555);
    struct Case {
        const char* name;
        fsys::path asked;
        int error;
        bool unprivileged;  // as a user without an administrator's rights
    };
    const Case cases[] = {
        {"a file in the folder's place", root_ / "home", ENOTDIR, false},
        {"a file above it (HOME a file)", root_ / "home" / ".local" / "state" / "lumarel", ENOTDIR, false},
        {"a parent this user may not write", root_ / "readonly" / "script-data", EACCES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.unprivileged || ::geteuid() != 0) {
            errno = 0;
            EXPECT_FALSE(fs::CreatePrivateFolders(c.asked));
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            continue;
        }
        // An administrator may write anywhere: the step is taken by a child as an ordinary user.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            errno = 0;
            const bool made = fs::CreatePrivateFolders(c.asked);
            ::_exit(made ? 101 : errno);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.error) << std::strerror(WEXITSTATUS(status));
    }
    EXPECT_FALSE(fsys::exists(root_ / "readonly" / "script-data"));
}

// The platform root and the folders in it hold one user's sockets, locks, keys and drivers: a
// folder there that another user owns or may write is refused (and not widened or narrowed),
// with the folder and what to do about it; nothing is made below it. Folders elsewhere are the
// caller's business.
TEST_F(FsTest, AFolderOfTheRootThatAnotherUserOwnsOrMayWriteIsRefused) {
    const mode_t before = ::umask(0);
    const fsys::path bus = root_ / "bus";
    struct Case {
        const char* name;
        mode_t rootMode;
        mode_t busMode;       // 0: no bus folder yet
        uid_t busOwner;       // -1: this user
        fsys::path asked;    // the folder asked for
        const char* refused;  // the refused folder, below root_ ("" for root_ itself); null: accepted
        std::string mend;
    };
    const uid_t me = ::geteuid();
    const Case cases[] = {
        {"a fresh folder of a private root", 0700, 0, uid_t(-1), bus / "state", nullptr, ""},
        {"the user's own choice of a readable root", 0755, 0755, uid_t(-1), bus / "state", nullptr, ""},
        {"a root made wide by hand", 0777, 0, uid_t(-1), bus / "state", "", "chmod go-w '" + root_.string() + "'"},
        {"a root its group may write", 0770, 0700, uid_t(-1), bus, "", "chmod go-w '" + root_.string() + "'"},
        {"a folder below with the sticky bit", 0700, 01777, uid_t(-1), bus / "state", "bus",
         "chmod go-w '" + bus.string() + "'"},
        {"a folder of another user", 0700, 0700, 65534, bus / "state", "bus",
         "chown -R " + std::to_string(me) + " '" + bus.string() + "'"},
        {"a folder outside the root", 0777, 0, uid_t(-1), fsys::path("/tmp") / ("lumarel-outside-" + std::to_string(::getpid())),
         nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.busOwner != uid_t(-1) && me != 0) continue;  // only an administrator gives a folder away
        std::error_code ec;
        fsys::remove_all(bus, ec);
        ::chmod(root_.c_str(), c.rootMode);
        if (c.busMode != 0) {
            fsys::create_directory(bus);
            ::chmod(bus.c_str(), c.busMode);
            if (c.busOwner != uid_t(-1)) {
                ASSERT_EQ(::chown(bus.c_str(), c.busOwner, c.busOwner), 0);
            }
        }
        std::string problem;
        errno = 0;
        const bool made = fs::CreatePrivateFolders(c.asked, &problem);
        const auto judged = fs::PrivateFolderProblem(c.asked);
        if (!c.refused) {
            EXPECT_TRUE(made) << problem;
            EXPECT_TRUE(fsys::is_directory(c.asked));
            EXPECT_FALSE(judged.has_value());
        } else {
            const fsys::path folder = *c.refused ? root_ / c.refused : root_;
            EXPECT_FALSE(made);
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(problem.rfind("The folder '" + folder.string() + "' of the platform root ", 0), 0u) << problem;
            EXPECT_NE(problem.find(c.mend), std::string::npos) << problem;
            EXPECT_EQ(judged, problem);
            EXPECT_FALSE(fsys::exists(bus / "state"));
            if (c.busMode != 0) {
                struct stat st {};
                ::stat(bus.c_str(), &st);
                EXPECT_EQ(st.st_mode & 07777, c.busMode) << "a refused folder keeps its mode";
            }
        }
        if (c.asked.parent_path() == "/tmp") fsys::remove(c.asked, ec);
    }
    ::chmod(root_.c_str(), 0700);
    ::umask(before);
}

// A file named from outside is read only when it is a regular file, and never past its bound:
// a FIFO is refused at once instead of waiting for a writer, a device or folder is no file.
TEST_F(FsTest, OnlyBoundedRegularFilesAreReadAndAFifoNeverWaits) {
    WriteFile(cwd_ / "ten", "0123456789");
    ASSERT_EQ(::mkfifo((cwd_ / "pipe").c_str(), 0600), 0);
    fsys::create_symlink(cwd_ / "pipe", cwd_ / "to-pipe");
    struct Case {
        fsys::path file;
        size_t limit;
        fs::ReadResult result;
        const char* text;
    };
    const Case cases[] = {
        {cwd_ / "ten", 10, fs::ReadResult::Ok, "0123456789"},
        {cwd_ / "ten", 9, fs::ReadResult::TooLarge, ""},
        {cwd_ / "pipe", 10, fs::ReadResult::NotRegular, ""},
        {cwd_ / "to-pipe", 10, fs::ReadResult::NotRegular, ""},
        {"/dev/zero", 10, fs::ReadResult::NotRegular, ""},
        {cwd_, 10, fs::ReadResult::NotRegular, ""},
        {cwd_ / "missing", 10, fs::ReadResult::CannotOpen, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = "old";
        EXPECT_EQ(fs::ReadRegularFile(c.file, c.limit, bytes), c.result) << c.file;
        EXPECT_EQ(bytes, c.text) << c.file;
    }
    EXPECT_EQ(fs::ReadResultText(fs::ReadResult::NotRegular, 10), "is not a regular file");
    EXPECT_EQ(fs::ReadResultText(fs::ReadResult::TooLarge, 9), "is larger than 9 bytes");
}

// A file opened by a name the program knows: a FIFO, a folder or a device is refused at once
// (never waited on), and a file to be written must be the user's own, with no other name. A
// refused file is left exactly as it was, whatever O_TRUNC asked.
TEST_F(FsTest, KnownFilesAreRegularOwnUnlinkedFilesAndNothingElseIsWaitedOnOrWritten) {
    WriteFile(cwd_ / "plain", "keep");
    WriteFile(cwd_ / "target", "program");
    ASSERT_EQ(::link((cwd_ / "target").c_str(), (cwd_ / "hard").c_str()), 0);
    fsys::create_symlink(cwd_ / "target", cwd_ / "soft");
    ASSERT_EQ(::mkfifo((cwd_ / "pipe").c_str(), 0600), 0);
    using P = fs::KnownFileProblem;
    struct Case {
        fsys::path file;
        int flags;
        P problem;
        const char* text;
    };
    const int write = O_WRONLY | O_CREAT | O_TRUNC;
    const Case cases[] = {
        {cwd_ / "plain", O_RDONLY, P::None, ""},
        {cwd_ / "new", write, P::None, ""},
        {cwd_ / "hard", O_RDONLY, P::None, ""},  // read only: another name changes nothing
        {cwd_ / "hard", write, P::HardLinked, "has other names (hard links)"},
        {cwd_ / "target", O_RDWR, P::HardLinked, "has other names (hard links)"},
        {cwd_ / "soft", write, P::SymbolicLink, "is a symbolic link"},
        {cwd_ / "soft", O_RDONLY, P::None, ""},  // read through a link, unless the caller says not to
        {cwd_ / "soft", O_RDONLY | O_NOFOLLOW, P::SymbolicLink, "is a symbolic link"},
        {cwd_ / "pipe", O_RDONLY, P::NotRegular, "is not a regular file"},
        {cwd_ / "pipe", write, P::NotRegular, "is not a regular file"},
        {cwd_ / "pipe", O_RDWR | O_APPEND, P::NotRegular, "is not a regular file"},
        {cwd_, O_RDONLY, P::NotRegular, "is not a regular file"},
        {"/dev/null", O_WRONLY | O_APPEND, P::NotRegular, "is not a regular file"},
        {cwd_ / "missing", O_RDONLY, P::CannotOpen, "cannot be opened (No such file or directory)"},
    };
    for (const Case& c : cases) {
        const fs::KnownFile file = fs::OpenKnownFile(c.file, c.flags);
        EXPECT_EQ(file.problem, c.problem) << c.file;
        EXPECT_EQ(bool(file), c.problem == P::None) << c.file;
        EXPECT_EQ(fs::KnownFileProblemText(file), c.text) << c.file;
        if (file) ::close(file.fd);
    }
    EXPECT_EQ(ReadFile(cwd_ / "target"), "program");
    EXPECT_EQ(ReadFile(cwd_ / "plain"), "keep");
    const fs::KnownFile plain = fs::OpenKnownFile(cwd_ / "plain", write);
    ASSERT_TRUE(plain);
    ::close(plain.fd);
    EXPECT_EQ(ReadFile(cwd_ / "plain"), "");

    // The user's private files are opened the same way: refused with errno set, never waited on.
    const std::pair<const char*, int> privateCases[] = {{"pipe", EINVAL}, {"hard", EMLINK}, {"soft", ELOOP}, {".", EISDIR}};
    for (const auto& [name, error] : privateCases) {
        errno = 0;
        EXPECT_EQ(fs::OpenPrivateFile(cwd_ / name, O_WRONLY | O_CREAT | O_TRUNC), -1) << name;
        EXPECT_EQ(errno, error) << name;
        EXPECT_FALSE(fs::WritePrivateFile(cwd_ / name, "x")) << name;
    }
    EXPECT_EQ(ReadFile(cwd_ / "target"), "program");

    // Set aside beside itself under the first free ".bad" name; a link is moved, not followed.
    WriteFile(cwd_ / "key.bad", "older");
    EXPECT_EQ(fs::SetAside(cwd_ / "pipe"), cwd_ / "pipe.bad");
    WriteFile(cwd_ / "key", "damaged");
    EXPECT_EQ(fs::SetAside(cwd_ / "key"), cwd_ / "key.bad2");
    EXPECT_EQ(ReadFile(cwd_ / "key.bad"), "older");
    EXPECT_EQ(fs::SetAside(cwd_ / "soft"), cwd_ / "soft.bad");
    EXPECT_EQ(ReadFile(cwd_ / "target"), "program");
    EXPECT_EQ(fs::SetAside(cwd_ / "missing"), fsys::path());
}

TEST(FileTime, RoundTripsThroughSystemTime) {
    const std::pair<uint64_t, fs::SYSTEMTIME> cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                       // a Monday
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},    // a Thursday
        {125963423999990000ULL, {2000, 2, 2, 29, 23, 59, 59, 999}},
        {2650467743999990000ULL, {9999, 12, 5, 31, 23, 59, 59, 999}},
    };
    for (const auto& [value, st] : cases) {
        fs::SYSTEMTIME got;
        ASSERT_TRUE(fs::FileTimeToSystemTime(fs::FILETIME::FromValue(value), got)) << value;
        EXPECT_EQ(got, st) << value;
        fs::FILETIME back;
        ASSERT_TRUE(fs::SystemTimeToFileTime(st, back));
        EXPECT_EQ(back.Value(), value);
    }
    fs::SYSTEMTIME largest;
    EXPECT_TRUE(fs::FileTimeToSystemTime(fs::FILETIME::FromValue(0x7FFFFFFFFFFFFFFFULL), largest));
    EXPECT_EQ(largest.Year, 30828);
    EXPECT_FALSE(fs::FileTimeToSystemTime(fs::FILETIME::FromValue(0x8000000000000000ULL), largest));
}

TEST(FileTime, InvalidRecordsDoNotConvert) {
    const fs::SYSTEMTIME bad[] = {
        {2023, 13, 0, 1, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0},
        {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 60, 0, 0}, {2024, 1, 0, 0, 0, 0, 0, 0},
        {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const auto& st : bad) {
        fs::FILETIME out = fs::FILETIME::FromValue(42);
        EXPECT_FALSE(fs::SystemTimeToFileTime(st, out));
        EXPECT_EQ(out.Value(), 42u);
        fs::SYSTEMTIME local{1999, 1, 5, 1, 0, 0, 0, 0};
        EXPECT_EQ(fs::SystemTimeToLocalTime(st, local), -1);
        EXPECT_EQ(local.Year, 1999);
    }
}

TEST(LocalTime, ConvertsInWinterSummerAndZonesWithoutDaylightSaving) {
    struct Case {
        const char* tz;
        fs::SYSTEMTIME utc, local;
    };
    const Case cases[] = {
        // Central European zone: +1 in winter (standard time), +2 in summer.
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 1, 1, 15, 12, 0, 0, 250}, {2024, 1, 1, 15, 13, 0, 0, 250}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 7, 1, 15, 12, 0, 0, 0}, {2024, 7, 1, 15, 14, 0, 0, 0}},
        // A zone without daylight-saving rules, across a year end.
        {"JST-9", {2024, 12, 2, 31, 23, 30, 0, 0}, {2025, 1, 3, 1, 8, 30, 0, 0}},
        // West of UTC in summer, across a day.
        {"EST5EDT,M3.2.0,M11.1.0", {2024, 7, 1, 15, 2, 0, 0, 0}, {2024, 7, 0, 14, 22, 0, 0, 0}},
        {"UTC0", {2024, 7, 1, 15, 2, 0, 0, 0}, {2024, 7, 1, 15, 2, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ScopedEnv tz("TZ", c.tz);
        fs::SYSTEMTIME local;
        EXPECT_EQ(fs::SystemTimeToLocalTime(c.utc, local), 1) << c.tz;
        EXPECT_EQ(local, c.local) << c.tz;
    }
}

TEST(Now, ComesFromTheInstalledClock) {
    clk::ManualClock manual;  // 2026-01-05 12:00:00 UTC, a Monday
    clk::ScopedClock scoped(manual);
    manual.Advance(1500);
    EXPECT_EQ(fs::SystemTimeNow(), (fs::SYSTEMTIME{2026, 1, 1, 5, 12, 0, 1, 500}));
    ScopedEnv tz("TZ", "JST-9");
    EXPECT_EQ(fs::LocalTimeNow(), (fs::SYSTEMTIME{2026, 1, 1, 5, 21, 0, 1, 500}));
    EXPECT_EQ(fs::FileTimeToTimePoint(fs::FileTimeNow()), clk::WallNow());
}

TEST(Roots, PlatformRootDefaults) {
    {
        ScopedEnv root("LUMAREL_ROOT", "/r/root");
        EXPECT_EQ(fs::PlatformRoot(), fsys::path("/r/root"));
        EXPECT_EQ(fs::DriveFolder('X'), fsys::path("/r/root/drives/x"));
    }
    ScopedEnv root("LUMAREL_ROOT", nullptr);
    {
        ScopedEnv xdg("XDG_STATE_HOME", "/r/state");
        EXPECT_EQ(fs::PlatformRoot(), fsys::path("/r/state/lumarel"));
    }
    ScopedEnv xdg("XDG_STATE_HOME", nullptr);
    {
        ScopedEnv home("HOME", "/r/home");
        EXPECT_EQ(fs::PlatformRoot(), fsys::path("/r/home/.local/state/lumarel"));
    }
    // Without HOME the password database names the home folder, never the current folder.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv unset("HOME", home);
        EXPECT_EQ(fs::PlatformRoot(), fsys::path(user->pw_dir) / ".local" / "state" / "lumarel");
    }
}

// A relative root is taken below the folder the process started in, however the current folder
// changes afterwards; a relative XDG_STATE_HOME is invalid and ignored.
TEST(Roots, ARelativeRootIsTakenBelowTheStartingFolder) {
    const fsys::path start = fsys::current_path();
    ScopedEnv home("HOME", "/r/home");
    {
        ScopedEnv root("LUMAREL_ROOT", "rel/./root");
        const fsys::path expected = start / "rel" / "root";
        EXPECT_EQ(fs::PlatformRoot(), expected);
        fsys::current_path("/");
        EXPECT_EQ(fs::PlatformRoot(), expected);
        fsys::current_path(start);
    }
    ScopedEnv root("LUMAREL_ROOT", nullptr);
    ScopedEnv xdg("XDG_STATE_HOME", "rel/state");
    EXPECT_EQ(fs::PlatformRoot(), fsys::path("/r/home/.local/state/lumarel"));
}

TEST(Roots, ProgramFolderIsTheExecutablesFolder) {
    EXPECT_EQ(fs::ProgramFileName(), "fs_tests");
    EXPECT_EQ(fsys::path(fs::ProgramFolder()) / fs::ProgramFileName(), fsys::read_symlink("/proc/self/exe"));
    fs::OverrideProgramFolder("/opt/lumarel/bin/");
    EXPECT_EQ(fs::ProgramFolder(), "/opt/lumarel/bin");
    fs::OverrideProgramFolder("");
    EXPECT_EQ(fsys::path(fs::ProgramFolder()), fsys::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(FsTest, CurrentFolderFollowsWindowsPaths) {
    EXPECT_EQ(fs::CurDir(), cwd_.string());
    EXPECT_TRUE(fs::ChDir("C:\\DATA\\FW"));
    EXPECT_EQ(fs::CurDir(), (drive_ / "Data/Fw").string());
    EXPECT_FALSE(fs::ChDir("APP.FWP"));  // a file, not a folder
    EXPECT_FALSE(fs::ChDir("C:\\Nothing"));
    EXPECT_EQ(fs::CurDir(), (drive_ / "Data/Fw").string());
    std::string relative = "APP.FWP";
    EXPECT_TRUE(fs::FileExists(relative));
}

// The holders of a lock as the system lists them: only those holding a lock on that very file,
// each once; waiters and other files' holders are no holders, and a damaged line is skipped.
TEST(LockHolders, OnlyHoldersOfThatFileAreNamed) {
    const std::string locks =
        "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 4343 fd:01:1234567 0 EOF\n"
        "2: FLOCK  ADVISORY  READ 77 fd:01:1234567 0 EOF\n"
        "3: FLOCK  ADVISORY  READ 77 fd:01:1234567 0 EOF\n"
        "4: POSIX  ADVISORY  WRITE 88 fd:01:1234567 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 99 fd:01:7654321 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 98 fd:02:1234567 0 EOF\n"
        "7: FLOCK  ADVISORY  WRITE -5 fd:01:1234567 0 EOF\n"
        "8: FLOCK  ADVISORY  WRITE 97 fd:01:1234567x 0 EOF\n"
        "9: FLOCK  ADVISORY  WRITE 96 fd:01\n"
        "10: FLOCK  ADVISORY  WRITE 99999999999999999999 fd:01:1234567 0 EOF";
    EXPECT_EQ(fs::LockHolderPids(locks, 0xfd, 1, 1234567), (std::vector<int>{4242, 77}));
    EXPECT_EQ(fs::LockHolderPids("", 0xfd, 1, 1234567), std::vector<int>{});

    // And for a lock this process holds on a real file: its own id and name.
    const std::string file = "/tmp/lock_holders_" + std::to_string(::getpid());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs::LockHolders(fd), "");
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(fs::LockHolders(fd).rfind("process " + std::to_string(::getpid()) + " (", 0), 0u) << fs::LockHolders(fd);
    ::close(fd);
    ::unlink(file.c_str());
}

}  // namespace
