/*
 * Tests for the basUtils file helpers: reading a file into a byte array, formatting system and
 * file times, splitting paths and choosing unused file names. The ReadFileTest and UniqueNameTest
 * fixtures build files under the SupportTest folder root_. The expectations show that a Windows
 * path such as C:\FW\APP.FWP resolves, without regard to case, to root_/drives/c/Fw/App.fwp.
 * Progress reporting is checked through a fake control that records every call made to it.
 */
#include "support/file_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fs/fs.h"
#include "tests/support_fixture.h"
#include "user/user.h"
#include "vbrt/error.h"

namespace {

using basUtils::ByteArray;
using supporttest::SupportTest;
using supporttest::WriteFile;
namespace fsys = std::filesystem;

// Records what the reader sends to a progress control. min and max stay -1 until they are set, so
// a test can tell that a control was never touched. The type name can be changed to show that a
// control whose type is not "ProgressBar" is ignored.
class FakeProgressBar : public basUtils::IProgressControl {
public:
    explicit FakeProgressBar(std::string type = "ProgressBar") : type_(std::move(type)) {}
    std::string TypeName() const override { return type_; }
    void SetMin(int32_t v) override { min = v; }
    void SetMax(int32_t v) override { max = v; }
    int32_t Max() const override { return max; }
    void SetValue(int32_t v) override { values.push_back(v); }
    int32_t min = -1, max = -1;
    std::vector<int32_t> values;

private:
    std::string type_;
};

class ReadFileTest : public SupportTest {
protected:
    // Byte i of the file is 'a' + i % 26, so any element of the array can be checked against its
    // offset in the file.
    std::string File(const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
        WriteFile(root_ / name, bytes);
        return (root_ / name).string();
    }
};

// The read that meets the end of the file counts as one more (zero) element.
TEST_F(ReadFileTest, ElementCountsAndResults) {
    // elements is the expected array size, and trailingZero says whether the last element is the
    // extra zero or a file byte. For example, a 2 byte file with no limit gives 'a', 'b', 0 and
    // result 1, while files of 0 or 1 bytes still fill the array but return -1.
    struct Case { size_t fileSize; int32_t limit; size_t elements; bool trailingZero; int32_t result; };
    const Case cases[] = {
        {0, 0, 1, true, -1},       {1, 0, 2, true, -1},       {2, 0, 3, true, 1},
        {3, 0, 4, true, 1},        {5000, 1000, 1001, false, 1}, {1000, 1000, 1001, true, 1},
        {1001, 1000, 1001, false, 1}, {70000, 0, 70001, true, 1},
        {5000, -5, 1, false, -1},  // a negative limit stops after the first byte
    };
    for (const auto& c : cases) {
        const std::string name = File("f" + std::to_string(c.fileSize) + ".bin", c.fileSize);
        // Starting with {9, 9} shows that the old contents are replaced rather than appended to.
        ByteArray data{9, 9};
        EXPECT_EQ(basUtils::ReadFileToByteArray(name, data, c.limit), c.result) << c.fileSize;
        ASSERT_EQ(data.size(), c.elements) << c.fileSize;
        for (size_t i = 0; i + 1 < data.size(); ++i) ASSERT_EQ(data[i], uint8_t('a' + i % 26));
        if (c.trailingZero) EXPECT_EQ(data.back(), 0);
        else EXPECT_EQ(data.back(), uint8_t('a' + (c.elements - 1) % 26));
    }
}

// The array is made at the size the file reports. A file that holds more than that (the
// kernel's own files report none) is still read whole, and a limit still holds.
TEST_F(ReadFileTest, FileLongerThanItsReportedSize) {
    // This file reports a size of 0 but still has content, so the expected bytes are read with a
    // plain stream.
    const std::string name = "/proc/self/cmdline";
    std::ifstream in(name, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(text.size(), 3u);
    ASSERT_EQ(fs::GetFileSize64(name).Value(), 0);

    ByteArray whole(text.begin(), text.end());
    whole.push_back(0);
    ByteArray data;
    EXPECT_EQ(basUtils::ReadFileToByteArray(name, data), 1);
    EXPECT_EQ(data, whole);
    // A limit of n gives n + 1 bytes and no zero, matching the 1001 byte case with limit 1000.
    EXPECT_EQ(basUtils::ReadFileToByteArray(name, data, 2), 1);
    EXPECT_EQ(data, ByteArray(text.begin(), text.begin() + 3));
}

TEST_F(ReadFileTest, MissingFilesFoldersAndWindowsPaths) {
    ByteArray data{1, 2, 3};
    // A missing file returns -1 and leaves just one zero in the array.
    EXPECT_EQ(basUtils::ReadFileToByteArray((root_ / "missing.fwp").string(), data), -1);
    EXPECT_EQ(data, ByteArray{0});
    EXPECT_TRUE(window_.lines.empty());  // no message for a missing file

    fsys::create_directories(root_ / "afolder");
    // A folder is not returned as -1: it throws error number 75.
    try {
        basUtils::ReadFileToByteArray((root_ / "afolder").string(), data);
        FAIL() << "a folder was read";
    } catch (const vb::Error& e) {
        EXPECT_EQ(e.Number(), 75);
    }

    // The command line arrives upper-cased with Windows separators.
    fsys::create_directories(root_ / "drives" / "c" / "Fw");
    WriteFile(root_ / "drives" / "c" / "Fw" / "App.fwp", "xyz");
    EXPECT_EQ(basUtils::ReadFileToByteArray("C:\\FW\\APP.FWP", data), 1);
    EXPECT_EQ(data, (ByteArray{'x', 'y', 'z', 0}));
}

TEST_F(ReadFileTest, ProgressBarCountsInStepsOf128K) {
    // 1 << 20 is 1048576 bytes, and 1048576 / 131072 = 8 steps.
    const std::string name = File("big.bin", 1 << 20);  // 1 MB: Max 8
    ByteArray data;
    FakeProgressBar bar;
    EXPECT_EQ(basUtils::ReadFileToByteArray(name, data, 0, &bar), 1);
    EXPECT_EQ(bar.min, 0);
    EXPECT_EQ(bar.max, 8);
    ASSERT_FALSE(bar.values.empty());
    EXPECT_EQ(bar.values.front(), 0);
    EXPECT_EQ(bar.values.back(), 7);  // the last growth happens before the 1 MB mark

    FakeProgressBar small;
    // When the file is smaller than one step, Max is set to 32767, as the test expects.
    const std::string smallName = File("small.bin", 1000);  // under 128 KB: Max 32767
    basUtils::ReadFileToByteArray(smallName, data, 0, &small);
    EXPECT_EQ(small.max, 32767);

    // A control whose type name differs gets no calls, so max stays -1 and no values are recorded.
    FakeProgressBar notABar("TextBox");
    basUtils::ReadFileToByteArray(name, data, 0, &notABar);
    EXPECT_EQ(notABar.max, -1);
    EXPECT_TRUE(notABar.values.empty());
}

TEST_F(ReadFileTest, RepaintsTheWindowWhenTheStopIsOnAStep) {
    int paints = 0;
    const user::HWND hwnd = user::CreateWindow("Test", "progress", [&](user::HWND, uint32_t msg, user::WPARAM, user::LPARAM) -> user::LRESULT {
        if (msg == 0x000F) ++paints;
        return 0;
    });
    int events = 0;
    // The handler that was set before is returned here and restored at the end, so later tests
    // keep it.
    auto previous = clk::SetDoEventsHandler([&] { ++events; });
    // 20 * 128 KB: Max 20, so every element count is a multiple of the step of 1.
    const std::string name = File("paint.bin", 20 * 131072);
    FakeProgressBar bar;
    ByteArray data;
    basUtils::ReadFileToByteArray(name, data, 0, &bar, hwnd);
    // A read of 20 whole steps repaints and yields exactly once, not once per step.
    EXPECT_EQ(paints, 1);
    EXPECT_EQ(events, 1);
    clk::SetDoEventsHandler(previous);
    user::DestroyWindow(hwnd);
}

TEST(FormatSystemTime, TokensReplacedInOrder) {
    // Taken from the expected output, the fields are year, month, an unused field, day, hour,
    // minute, second and milliseconds.
    const fs::SYSTEMTIME t{2024, 2, 6, 3, 7, 5, 9, 123};
    struct Case { const char* pattern; const char* expected; };
    // Tokens match in either case. A single d or m is also a token, so "Day" becomes "3ay".
    const Case cases[] = {
        {"hh:nn:ss", "07:05:09"},
        {"d.m.yy", "3.2.24"},
        {"yyyy-mm-dd", "2024-02-03"},
        {"mmm dd", "02 03"},
        {"YYYY-MM-DD HH:NN:SS", "2024-02-03 07:05:09"},
        {"Day dd", "3ay 03"},  // a literal d is a token too
        {"yyyymmddhhnnss", "20240203070509"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(basUtils::FormatSystemTime(t, c.pattern), c.expected) << c.pattern;
}

TEST(FormatWinDateTime, ConvertsWithoutZoneAndReportsInvalidTimes) {
    // Converting to a FILETIME and back gives the same wall-clock time, because no time zone is
    // applied. A missing FILETIME returns the error text instead of throwing.
    fs::SYSTEMTIME t{2024, 2, 0, 3, 7, 5, 9, 0};
    fs::FILETIME ft;
    ASSERT_TRUE(fs::SystemTimeToFileTime(t, ft));
    EXPECT_EQ(basUtils::FormatWinDateTime(ft, "yyyy-mm-dd hh:nn:ss"), "2024-02-03 07:05:09");
    EXPECT_EQ(basUtils::FormatWinDateTime(fs::FILETIME::Missing(), "yyyy"),
              "Error in basUtils.FormatWinDateTime");
}

TEST(SplitPath, FolderKeepsItsSeparator) {
    struct Case { const char* path; const char* folder; const char* file; };
    const Case cases[] = {
        {"C:\\dir\\file.txt", "C:\\dir\\", "file.txt"},
        {"file.txt", "", "file.txt"},
        {"a/b/c.txt", "a/b/", "c.txt"},
        {"C:\\dir\\", "C:\\dir\\", ""},
    };
    for (const auto& c : cases) {
        // The fields start as "x" and "y" to prove that both are overwritten, even with an empty
        // folder or file name. Every case returns 1.
        std::string folder = "x", file = "y";
        EXPECT_EQ(basUtils::SplitPath(c.path, folder, file), 1);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(file, c.file);
    }
}

class UniqueNameTest : public SupportTest {};

TEST_F(UniqueNameTest, CountsUpPastExistingFiles) {
    fsys::create_directories(root_ / "drives" / "c" / "out");
    // A three-digit counter starting at 001 goes before the extension, and it moves past each name
    // that already exists.
    EXPECT_EQ(basUtils::NewUniqueFilename("C:\\out\\report.txt"), "C:\\out\\report.001.txt");
    WriteFile(root_ / "drives" / "c" / "out" / "report.001.txt", "");
    WriteFile(root_ / "drives" / "c" / "out" / "report.002.txt", "");
    EXPECT_EQ(basUtils::NewUniqueFilename("C:\\out\\report.txt"), "C:\\out\\report.003.txt");
    // Leading spaces are trimmed. A name without an extension still gets a dot after the counter.
    EXPECT_EQ(basUtils::NewUniqueFilename(" C:\\out\\ \\report"), "C:\\out\\ \\report.001.");
    EXPECT_EQ(basUtils::NewUniqueFilename("C:\\out\\report"), "C:\\out\\report.001.");
    // A plain host path works too, and the counter goes before its .log extension.
    EXPECT_EQ(basUtils::NewUniqueFilename((root_ / "r.log").string()), (root_ / "r.001.log").string());
}

TEST_F(UniqueNameTest, ABareNameStaysInTheCurrentFolder) {
    WriteFile(root_ / "report.001.txt", "");
    const std::string name = basUtils::NewUniqueFilename("report.txt");
    // A bare name gets the current folder and '/' in front. It counts past report.001.txt in
    // root_, so the current folder here is root_.
    EXPECT_EQ(name, fs::CurDir() + "/report.002.txt");
    // The name is only chosen; no file is created for it.
    EXPECT_FALSE(fsys::exists(name));
}

}  // namespace
