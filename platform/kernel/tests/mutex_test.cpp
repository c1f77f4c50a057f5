#include "kernel/mutex.h"

#include "clock/clock.h"

#include "testing/file_size_limit.h"
#include "testing/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class KernelMutex : public testing_support::TempRootTest {
protected:
    KernelMutex() : TempRootTest("kernel_mutex") {}
};

TEST_F(KernelMutex, OwnerTakesAgainAndMustReleaseEachTake) {
    clk::ManualClock manual;
    clk::ScopedClock scoped(manual);
    for (std::string name : {"", "ShellTransactionMutex"}) {
        SCOPED_TRACE(name);
        kernel::Handle h = kernel::CreateMutex(false, name);
        ASSERT_NE(h, 0);
        EXPECT_EQ(kernel::WaitForSingleObject(h, 2000), kernel::WAIT_OBJECT_0);
        EXPECT_EQ(kernel::WaitForSingleObject(h, 2000), kernel::WAIT_OBJECT_0);
        EXPECT_EQ(manual.NowMicros(), 0) << "a re-entry must not wait";
        EXPECT_TRUE(kernel::ReleaseMutex(h));
        EXPECT_TRUE(kernel::ReleaseMutex(h));
        // A third release: not owned any more, fails cleanly.
        EXPECT_FALSE(kernel::ReleaseMutex(h));
        EXPECT_EQ(kernel::GetLastError(), kernel::ERROR_NOT_OWNER);
        EXPECT_TRUE(kernel::CloseHandle(h));
        EXPECT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_FAILED);
        EXPECT_FALSE(kernel::ReleaseMutex(h));
    }
}

TEST_F(KernelMutex, AnotherThreadWaitsTheFullTimeOutOnTheClock) {
    clk::ManualClock manual;
    clk::ScopedClock scoped(manual);
    kernel::Handle h = kernel::CreateMutex(false);
    ASSERT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0);
    uint32_t result = 0;
    int64_t waitedUs = 0;
    bool releaseFailed = false;
    std::thread other([&] {
        int64_t t0 = manual.NowMicros();
        result = kernel::WaitForSingleObject(h, 2000);
        waitedUs = manual.NowMicros() - t0;
        releaseFailed = !kernel::ReleaseMutex(h);  // the other thread does not own it
    });
    other.join();
    EXPECT_EQ(result, kernel::WAIT_TIMEOUT);
    EXPECT_GE(waitedUs, 2000 * 1000);
    EXPECT_LT(waitedUs, 2100 * 1000);
    EXPECT_TRUE(releaseFailed);
    EXPECT_TRUE(kernel::ReleaseMutex(h));
    kernel::CloseHandle(h);
}

TEST_F(KernelMutex, WaiterGetsTheMutexOnceTheOwnerReleases) {
    clk::ManualClock manual;
    clk::ScopedClock scoped(manual);
    kernel::Handle h = kernel::CreateMutex(false);
    ASSERT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0);
    manual.Schedule(500, [&] { EXPECT_TRUE(kernel::ReleaseMutex(h)); });  // runs on this thread
    // The owner's own wait on the same thread succeeds at once; let time move through a sleep.
    clk::Sleep(600);
    uint32_t result = 0;
    std::thread other([&] {
        result = kernel::WaitForSingleObject(h, 10);
        kernel::ReleaseMutex(h);
    });
    other.join();
    EXPECT_EQ(result, kernel::WAIT_OBJECT_0);
    kernel::CloseHandle(h);
}

TEST_F(KernelMutex, MutexLeftByAnEndedThreadIsAbandoned) {
    clk::ManualClock manual;
    clk::ScopedClock scoped(manual);
    for (std::string name : {"", "Abandoned"}) {
        SCOPED_TRACE(name);
        kernel::Handle h = kernel::CreateMutex(false, name);
        std::thread([&] { EXPECT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0); }).join();
        EXPECT_EQ(kernel::WaitForSingleObject(h, 2000), kernel::WAIT_ABANDONED);
        EXPECT_TRUE(kernel::ReleaseMutex(h));  // the waiter owns it now
        EXPECT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0);
        EXPECT_TRUE(kernel::ReleaseMutex(h));
        kernel::CloseHandle(h);
    }
}

TEST_F(KernelMutex, NamedMutexExistsWhileAHandleIsOpen) {
    EXPECT_EQ(kernel::OpenMutex(kernel::MUTEX_ALL_ACCESS, true, "ShellTransactionMutex"), 0);
    EXPECT_EQ(kernel::GetLastError(), kernel::ERROR_FILE_NOT_FOUND);
    kernel::Handle a = kernel::CreateMutex(false, "ShellTransactionMutex");
    ASSERT_NE(a, 0);
    EXPECT_EQ(kernel::GetLastError(), kernel::ERROR_SUCCESS);
    kernel::Handle b = kernel::OpenMutex(kernel::MUTEX_ALL_ACCESS, true, "ShellTransactionMutex");
    ASSERT_NE(b, 0);
    // Both handles name one mutex: owning it through one, the thread owns it through the other.
    EXPECT_EQ(kernel::WaitForSingleObject(a, 0), kernel::WAIT_OBJECT_0);
    EXPECT_EQ(kernel::WaitForSingleObject(b, 0), kernel::WAIT_OBJECT_0);
    EXPECT_TRUE(kernel::ReleaseMutex(b));
    EXPECT_TRUE(kernel::ReleaseMutex(a));
    kernel::CloseHandle(a);
    kernel::CloseHandle(b);
    EXPECT_EQ(kernel::OpenMutex(kernel::MUTEX_ALL_ACCESS, true, "ShellTransactionMutex"), 0);
}

// A child process owns the named mutex: this process times out, then gets it abandoned once the
// child ends without releasing. Real clock, short waits.
TEST_F(KernelMutex, NamedMutexIsMachineWide) {
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kernel::Handle h = kernel::CreateMutex(false, "ShellTransactionMutex");
        char c = kernel::WaitForSingleObject(h, 0) == kernel::WAIT_OBJECT_0 ? 'y' : 'n';
        (void)!::write(toParent[1], &c, 1);
        (void)!::read(toChild[0], &c, 1);
        ::_exit(0);  // ends while owning it
    }
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    kernel::Handle h = kernel::OpenMutex(kernel::MUTEX_ALL_ACCESS, true, "ShellTransactionMutex");
    ASSERT_NE(h, 0) << "the child's mutex must be visible here";
    EXPECT_EQ(kernel::WaitForSingleObject(h, 30), kernel::WAIT_TIMEOUT);
    EXPECT_FALSE(kernel::ReleaseMutex(h));
    (void)!::write(toChild[1], &c, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(kernel::WaitForSingleObject(h, 2000), kernel::WAIT_ABANDONED);
    EXPECT_TRUE(kernel::ReleaseMutex(h));
    EXPECT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0);
    EXPECT_TRUE(kernel::ReleaseMutex(h));
    kernel::CloseHandle(h);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// Processes that create one name at the same instant: exactly one finds it new, whatever the
// timing. A program's single-instance check rests on this (the second start is refused).
TEST_F(KernelMutex, OfProcessesCreatingANameAtOnceExactlyOneFindsItNew) {
    constexpr int kProcesses = 6;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int go[2], answers[2], done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(answers), 0);
        ASSERT_EQ(::pipe(done), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int fd : {go[1], answers[0], done[1]}) ::close(fd);  // the parent's ends
                char c = 0;
                (void)!::read(go[0], &c, 1);
                const kernel::Handle h = kernel::CreateMutex(false, "Race.Instance");
                c = h == 0 ? 'f' : kernel::GetLastError() == kernel::ERROR_ALREADY_EXISTS ? 'e' : 'n';
                (void)!::write(answers[1], &c, 1);
                (void)!::read(done[0], &c, 1);  // keeps the handle until every answer is in
                ::_exit(0);
            }
            children.push_back(pid);
        }
        const std::string all(kProcesses, 'g');
        ASSERT_EQ(::write(go[1], all.data(), all.size()), ssize_t(all.size()));
        std::string got;
        while (got.size() < size_t(kProcesses)) {
            char c = 0;
            if (::read(answers[0], &c, 1) != 1) break;
            got += c;
        }
        for (int fd : {go[0], go[1], answers[0], answers[1], done[0], done[1]}) ::close(fd);  // ends them
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(std::count(got.begin(), got.end(), 'n'), 1) << got;
        EXPECT_EQ(std::count(got.begin(), got.end(), 'e'), kProcesses - 1) << got;
    }
}

// An owner that ended with the last handle leaves nothing behind: the name makes a new mutex.
TEST_F(KernelMutex, NamedMutexCreatedAfreshIsNotAbandoned) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kernel::Handle h = kernel::CreateMutex(false, "ShellTransactionMutex");
        kernel::WaitForSingleObject(h, 0);
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(kernel::OpenMutex(kernel::MUTEX_ALL_ACCESS, true, "ShellTransactionMutex"), 0);
    kernel::Handle h = kernel::CreateMutex(false, "ShellTransactionMutex");
    EXPECT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0);
    EXPECT_TRUE(kernel::ReleaseMutex(h));
    kernel::CloseHandle(h);
}

// A named mutex is refused, with its reason, where it cannot be what it claims: in a folder
// another user may write (who could put a link in place of its lock file), through a symbolic
// link, or on a disk without room for its lock file's byte (mapping a byte the disk cannot hold
// would end the process at the first write). Nothing outside the folder is touched.
TEST_F(KernelMutex, ANamedMutexIsRefusedWhereItsFilesCannotBeTrustedOrHeld) {
    namespace fsys = std::filesystem;
    const fsys::path folder = kernel::NamedObjectFolder();
    const fsys::path outside = fsys::path(root_) / "outside.txt";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        uint32_t error;
        std::string detail;  // a part of LastErrorDetail
    };
    const Case cases[] = {
        {"a root others may write", [&] { ::chmod(root_.c_str(), 0777); }, kernel::ERROR_ACCESS_DENIED,
         "\"chmod go-w '" + root_ + "'\""},
        {"a mutex folder others may write",
         [&] {
             fsys::create_directories(folder);
             ::chmod(folder.c_str(), 0775);
         },
         kernel::ERROR_ACCESS_DENIED, "The folder '" + folder.string() + "' of the platform root can be written"},
        {"a link in place of the lock file",
         [&] {
             fsys::create_directories(folder);
             fsys::create_symlink(outside, folder / "Lumarel.Instance.lock");
         },
         kernel::ERROR_ACCESS_DENIED, "'" + (folder / "Lumarel.Instance.lock").string() + "' is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(fsys::path(root_) / "kernel");
        ::chmod(root_.c_str(), 0700);
        std::ofstream(outside) << "another's file";
        c.arrange();
        EXPECT_EQ(kernel::CreateMutex(false, "Lumarel.Instance"), 0);
        EXPECT_EQ(kernel::GetLastError(), c.error);
        EXPECT_NE(kernel::LastErrorDetail().find(c.detail), std::string::npos) << kernel::LastErrorDetail();
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another's file");
    }
    ::chmod(root_.c_str(), 0700);
    fsys::remove_all(fsys::path(root_) / "kernel");

    // The disk has no room for the byte (a file-size limit fails the reservation as a full disk
    // does). The mutex works once there is room again.
    {
        testing_support::FileSizeLimit full(0);
        EXPECT_EQ(kernel::CreateMutex(false, "Lumarel.Instance"), 0);
        EXPECT_EQ(kernel::GetLastError(), kernel::ERROR_DISK_FULL);
        EXPECT_NE(kernel::LastErrorDetail().find("Lumarel.Instance.lock"), std::string::npos)
            << kernel::LastErrorDetail();
    }
    const kernel::Handle h = kernel::CreateMutex(false, "Lumarel.Instance");
    ASSERT_NE(h, 0) << kernel::LastErrorDetail();
    EXPECT_EQ(kernel::LastErrorDetail(), "");
    EXPECT_EQ(kernel::WaitForSingleObject(h, 0), kernel::WAIT_OBJECT_0);
    EXPECT_TRUE(kernel::ReleaseMutex(h));
    kernel::CloseHandle(h);
}

// A process that holds a name's guard (stopped inside it, or `flock -x <name>.guard sleep 25`)
// keeps a start from taking the name for no longer than the bound: CreateMutex and OpenMutex end
// with ERROR_TIMEOUT after 10 s on the clock, naming the guard's file and the process that holds
// it. Once it lets go, the name is had as before.
TEST_F(KernelMutex, AGuardHeldByAnotherProcessIsWaitedOnForABoundedTime) {
    const std::string name = "Lumarel.Instance";
    const std::string guard = kernel::NamedObjectFolder() + "/" + name + ".guard";
    kernel::CloseHandle(kernel::CreateMutex(false, name));  // makes the folder and the guard's file
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(held[0]);
        ::close(release[1]);
        const int fd = ::open(guard.c_str(), O_RDWR);
        char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
        (void)!::write(held[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    {
        clk::ManualClock manual;
        clk::ScopedClock scoped(manual);
        const std::string holderText = "process " + std::to_string(holder);
        for (const bool create : {true, false}) {
            SCOPED_TRACE(create ? "CreateMutex" : "OpenMutex");
            const int64_t before = manual.NowMicros();
            const kernel::Handle h =
                create ? kernel::CreateMutex(false, name) : kernel::OpenMutex(kernel::SYNCHRONIZE, false, name);
            EXPECT_EQ(h, 0);
            EXPECT_EQ(kernel::GetLastError(), kernel::ERROR_TIMEOUT);
            EXPECT_GE(manual.NowMicros() - before, 10'000'000);
            EXPECT_LT(manual.NowMicros() - before, 11'000'000);
            const std::string detail = kernel::LastErrorDetail();
            EXPECT_NE(detail.find("the file '" + guard + "' is held by " + holderText), std::string::npos) << detail;
            EXPECT_NE(detail.find("within 10 s"), std::string::npos) << detail;
        }
    }
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(held[0]);
    const kernel::Handle h = kernel::CreateMutex(false, name);
    EXPECT_NE(h, 0) << kernel::LastErrorDetail();
    EXPECT_EQ(kernel::GetLastError(), kernel::ERROR_SUCCESS);
    kernel::CloseHandle(h);
}

}  // namespace
