#include "registry/values.h"

#include "clock/clock.h"
#include "testing/temp_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace registry;

class RegistryValues : public testing_support::TempRootTest {
protected:
    RegistryValues() : TempRootTest("registry_values") {}
};

TEST_F(RegistryValues, TypedValuesRoundTripUnderKeysThatIgnoreCase) {
    const uint8_t blob[] = {0, 1, 0xFF, '\n', 0};
    ASSERT_EQ(SetValue(Hive::LocalMachine, "Software\\NRX\\Lumarel460", "MixerSetting", kRegBinary, blob, 5), kRegOk);
    int32_t x = -12;
    ASSERT_EQ(SetValue(Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", kRegBinary, &x, 4), kRegOk);
    ASSERT_EQ(SetValue(Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", kRegDword, &x, 4), kRegOk);

    Value v;
    ASSERT_EQ(QueryValue(Hive::LocalMachine, "\\SOFTWARE\\nrx\\LUMAREL460", "mixersetting", v), kRegOk);
    EXPECT_EQ(v.type, kRegBinary);
    EXPECT_EQ(v.data, std::vector<uint8_t>(blob, blob + 5));
    ASSERT_EQ(QueryValue(Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", v), kRegOk);
    EXPECT_EQ(v.type, kRegDword);  // replaced, not added

    // The other hive, a missing key and a missing value are all "not found".
    EXPECT_EQ(QueryValue(Hive::CurrentUser, "Software\\NRX\\Lumarel460", "WinX", v), kRegFileNotFound);
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "Software\\NRX", "WinX", v), kRegFileNotFound);
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinZ", v), kRegFileNotFound);
    // A path that names no key, or climbs out of the store, is refused.
    EXPECT_EQ(SetValue(Hive::LocalMachine, "Software\\..\\..\\etc", "x", kRegBinary, blob, 1), kRegInvalidParameter);
    EXPECT_EQ(SetValue(Hive::LocalMachine, "\\\\", "x", kRegBinary, blob, 1), kRegInvalidParameter);

    EXPECT_EQ(DeleteKey(Hive::LocalMachine, "Software\\NRX\\Lumarel460"), kRegOk);
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "Software\\NRX\\Lumarel460", "WinX", v), kRegFileNotFound);
}

TEST_F(RegistryValues, ABufferTooSmallOrAFailedReadLeavesTheBufferAlone) {
    std::vector<uint8_t> big(700, 0x11);
    ASSERT_EQ(SetValue(Hive::LocalMachine, "K", "Big", kRegBinary, big.data(), 700), kRegOk);
    std::vector<uint8_t> buffer(684, 0xAB);
    uint32_t type = 0, size = 684;
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "Big", type, buffer.data(), size), kRegMoreData);
    EXPECT_EQ(size, 700u);
    size = 684;
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "None", type, buffer.data(), size), kRegFileNotFound);
    EXPECT_EQ(buffer, std::vector<uint8_t>(684, 0xAB));
}

std::string Text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged key file holds no values. The next write starts the key afresh and keeps the damaged
// file beside it, under the first free name, saying where and why; a write that finds the key
// whole keeps nothing.
TEST_F(RegistryValues, ADamagedKeyFileIsKeptBesideTheKeyTheNextWriteStarts) {
    uint8_t one = 1;
    ASSERT_EQ(SetValue(Hive::LocalMachine, "K", "Big", kRegBinary, &one, 1), kRegOk);
    const auto key = std::filesystem::path(root_) / "registry" / "hklm" / "k";
    std::ofstream(key / "values.key", std::ios::trunc) << "junk";
    std::vector<uint8_t> buffer(684, 0xAB);
    uint32_t type = 0, size = 684;
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "Big", type, buffer.data(), size), kRegFileNotFound);
    EXPECT_EQ(SetValue(Hive::LocalMachine, "K", "One", kRegBinary, &one, 1), kRegOk);
    EXPECT_EQ(DamagedKeyKeptAs(), (key / "values.key.bad").string());
    EXPECT_EQ(DamagedKeyReason(), "the key is damaged");
    size = 684;
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "One", type, buffer.data(), size), kRegOk);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0xAB);
    EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "Big", type, buffer.data(), size), kRegFileNotFound);
    EXPECT_EQ(SetValue(Hive::LocalMachine, "K", "One", kRegBinary, &one, 1), kRegOk);
    EXPECT_EQ(DamagedKeyKeptAs(), "");
    EXPECT_EQ(DamagedKeyReason(), "");
    std::ofstream(key / "values.key", std::ios::trunc) << "more junk";
    EXPECT_EQ(SetValue(Hive::LocalMachine, "K", "One", kRegBinary, &one, 1), kRegOk);
    EXPECT_EQ(DamagedKeyKeptAs(), (key / "values.key.bad2").string());
    EXPECT_EQ(Text(key / "values.key.bad"), "junk");
    EXPECT_EQ(Text(key / "values.key.bad2"), "more junk");
}

// Something other than a key file at the key file's name (a FIFO, whose open would wait for a
// writer for ever; a folder; a symbolic link to another file) is never waited on nor followed:
// it reads as no values, and the next write keeps it aside as a damaged file, leaving whatever a
// link pointed at as it was.
TEST_F(RegistryValues, AFifoAFolderOrALinkAtTheKeyFilesNameIsKeptAsideNeverWaitedOnOrFollowed) {
    const auto key = std::filesystem::path(root_) / "registry" / "hklm" / "k";
    const auto file = key / "values.key";
    const auto other = std::filesystem::path(root_) / "other.txt";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(file); }, "is not a regular file"},
        {"link", [&] { std::filesystem::create_symlink(other, file); }, "is a symbolic link"},
    };
    uint8_t one = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(key);
        ASSERT_EQ(SetValue(Hive::LocalMachine, "K", "Old", kRegBinary, &one, 1), kRegOk);
        // A key file elsewhere: through a link it would be read, and replaced by the write.
        std::filesystem::copy_file(file, other, std::filesystem::copy_options::overwrite_existing);
        const std::string otherBytes = Text(other);
        std::filesystem::remove(file);
        c.plant();
        Value v;
        EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "Old", v), kRegFileNotFound);
        EXPECT_EQ(SetValue(Hive::LocalMachine, "K", "New", kRegBinary, &one, 1), kRegOk);
        EXPECT_EQ(DamagedKeyKeptAs(), (key / "values.key.bad").string());
        EXPECT_EQ(DamagedKeyReason(), "'" + file.string() + "' " + c.reason);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "New", v), kRegOk);
        EXPECT_EQ(QueryValue(Hive::LocalMachine, "K", "Old", v), kRegFileNotFound);
        EXPECT_EQ(Text(other), otherBytes);
    }
}

// Another process holding a key's lock is waited for, but not for ever: after kLockWaitMs the
// call ends with kRegBusy, changes nothing, and the holder is named. A wait told to give up ends
// at once, yet a free lock is still taken; readers do not keep each other out.
TEST_F(RegistryValues, AHeldKeyLockIsWaitedForBoundedAndItsHolderNamed) {
    const std::string key = "Software\\NRX\\Lumarel460";
    const uint8_t stored = 7, other = 9;
    ASSERT_EQ(SetValue(Hive::LocalMachine, key, "MixerSetting", kRegBinary, &stored, 1), kRegOk);
    // Locks belong to the open file: this one conflicts with the registry's own opens.
    const auto lockFile = std::filesystem::path(root_) / "registry" / "hklm" / "software" / "nrx" / "lumarel460" / "values.lock";
    const int holder = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);

    clk::ManualClock clock;
    clk::ScopedClock scoped(clock);
    struct Case {
        const char* what;
        int lock;  // LOCK_EX or LOCK_SH, as the other process holds it
        std::function<int32_t()> call;
        int32_t expected;
    };
    Value v;
    const Case cases[] = {
        {"read while written", LOCK_EX, [&] { return QueryValue(Hive::LocalMachine, key, "MixerSetting", v); }, kRegBusy},
        {"write while written", LOCK_EX,
         [&] { return SetValue(Hive::LocalMachine, key, "MixerSetting", kRegBinary, &other, 1); }, kRegBusy},
        {"delete while written", LOCK_EX, [&] { return DeleteKey(Hive::LocalMachine, key); }, kRegBusy},
        {"write while read", LOCK_SH,
         [&] { return SetValue(Hive::LocalMachine, key, "MixerSetting", kRegBinary, &other, 1); }, kRegBusy},
        {"read while read", LOCK_SH, [&] { return QueryValue(Hive::LocalMachine, key, "MixerSetting", v); }, kRegOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::flock(holder, c.lock), 0);
        const int64_t before = clock.NowMicros();
        EXPECT_EQ(c.call(), c.expected);
        if (c.expected == kRegBusy) {
            EXPECT_GE(clock.NowMicros() - before, int64_t(kLockWaitMs) * 1000);
            EXPECT_LT(clock.NowMicros() - before, int64_t(kLockWaitMs + 1000) * 1000);
            EXPECT_NE(BusyKeyHolder().find("process " + std::to_string(::getpid()) + " ("), std::string::npos)
                << BusyKeyHolder();
        }
        ASSERT_EQ(::flock(holder, LOCK_UN), 0);
    }
    ASSERT_EQ(QueryValue(Hive::LocalMachine, key, "MixerSetting", v), kRegOk);
    EXPECT_EQ(v.data, std::vector<uint8_t>{stored});

    // Told to give up (the program is asked to end): no wait for a held lock, a free one taken.
    SetLockWaitGiveUp([] { return true; });
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const int64_t before = clock.NowMicros();
    EXPECT_EQ(QueryValue(Hive::LocalMachine, key, "MixerSetting", v), kRegBusy);
    EXPECT_EQ(clock.NowMicros(), before);
    ASSERT_EQ(::flock(holder, LOCK_UN), 0);
    EXPECT_EQ(SetValue(Hive::LocalMachine, key, "MixerSetting", kRegBinary, &other, 1), kRegOk);
    SetLockWaitGiveUp(nullptr);
    ::close(holder);
}

}  // namespace
