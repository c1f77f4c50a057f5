// The downloader's frame under real window managers, each started by the test on an X server of
// the test's own: start after start from one program folder (its store, "db1.mdb", keeps the
// layout of the run before), and with the window manager stopped for a few seconds while the
// frame maps, the whole frame, title bar included, lies inside the screen's usable area. When
// that area shrinks while the program runs, the frame follows it back inside.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/imagelift_process.h"
#include "app/real_window_manager.h"
#include "app/x_server.h"
#include "bus/service_fixture.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;
using imagelifttest::RealWindowManager;
using imagelifttest::ScreenReader;
using imagelifttest::ScreenRect;

bool Installed(const std::string& program) {
    const std::string command = "command -v " + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void ExpectInside(const ScreenRect& f, const ScreenRect& area) {
    EXPECT_GE(f.x, area.x) << "the frame's left border is off the usable area";
    EXPECT_GE(f.y, area.y) << "the title bar is above the usable area";
    EXPECT_LE(f.x + f.width, area.x + area.width) << "the frame's right side is off the usable area";
    EXPECT_LE(f.y + f.height, area.y + area.height) << "the frame's bottom is off the usable area";
}

std::string Describe(const ScreenReader::Shown& s) {
    auto r = [](const ScreenRect& r) {
        return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
               std::to_string(r.height);
    };
    return "frame " + r(s.frame) + ", window inside " + r(s.client);
}

class RealWindowManagerTest : public ::testing::Test {
protected:
    explicit RealWindowManagerTest(const std::string& screen = "1024x768x24") : screen_(20000, screen) {}

    void StartManager(const std::string& manager) {
        ASSERT_TRUE(Installed(manager)) << manager << " is not installed (scripts/deps installs it)";
        ASSERT_FALSE(screen_.Display().empty()) << "no X server (Xvfb) came up";
        wm_ = std::make_unique<RealWindowManager>(manager, screen_.Display());
        ASSERT_TRUE(wm_->WaitUntilManaging()) << manager << " did not take the screen";
        reader_ = std::make_unique<ScreenReader>(screen_.Display());
    }

    std::vector<std::string> OnTheScreen() const {
        return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen_.Display(), "QT_SCREEN_SCALE_FACTORS=", "QT_SCALE_FACTOR="};
    }

    // Starts the downloader from `folder`, the window manager stopped for 3 s (real time) while
    // it maps when `paused`, and returns its frame once it stands still.
    std::optional<ScreenReader::Shown> Start(const fsys::path& folder, bool paused,
                                             std::unique_ptr<ImageliftProcess>& program) {
        if (paused) wm_->Pause();
        program = std::make_unique<ImageliftProcess>(folder, std::vector<std::string>{}, OnTheScreen());
        if (paused) {
            imagelifttest::Breathe(3000);
            wm_->Resume();
        }
        return reader_->Settled(program->Pid());
    }

    void CloseAndWait(ImageliftProcess& program, const ScreenReader::Shown& shown) {
        reader_->Close(shown.window);
        ASSERT_EQ(program.WaitExit(30000), 0) << "the downloader did not end";
    }

    // `starts` starts from one program folder, each read back from the store the one before left
    // and closed again; the last with the window manager stopped while it maps when
    // `lastPaused`. Each time the whole frame lies inside the usable area.
    void StartAgainAndAgain(const std::string& rootName, int starts, bool lastPaused) {
        bustest::ServiceRoot service(rootName, nullptr, 60000);
        const fsys::path folder = imagelifttest::MakeProgramFolder(service.Root() / "program");
        for (int start = 1; start <= starts; ++start) {
            const bool paused = lastPaused && start == starts;
            SCOPED_TRACE("start " + std::to_string(start) + (paused ? ", the window manager stopped while it maps" : ""));
            std::unique_ptr<ImageliftProcess> program;
            const std::optional<ScreenReader::Shown> shown = Start(folder, paused, program);
            ASSERT_TRUE(shown) << "the frame never came up\n" << imagelifttest::StatusLogTail(folder / "db1.mdb");
            SCOPED_TRACE(Describe(*shown));
            ExpectInside(shown->frame, reader_->UsableArea());
            CloseAndWait(*program, *shown);
            if (HasFatalFailure()) return;
        }
        service.Stop();
    }

    imagelifttest::XServer screen_;
    std::unique_ptr<RealWindowManager> wm_;
    std::unique_ptr<ScreenReader> reader_;
};

class UnderARealWindowManager : public RealWindowManagerTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { StartManager(GetParam()); }
};

// On a screen smaller than the frame's first size: the frame is made smaller to fit.
class OnASmallScreen : public RealWindowManagerTest, public ::testing::WithParamInterface<const char*> {
protected:
    OnASmallScreen() : RealWindowManagerTest("800x600x24") {}
    void SetUp() override { StartManager(GetParam()); }
};

class UnderOpenbox : public RealWindowManagerTest {
protected:
    void SetUp() override { StartManager("openbox"); }
};


// Ten starts from one program folder, the store left by each run read by the next, then one with
// the window manager stopped while the frame maps.
TEST_P(UnderARealWindowManager, TheWholeFrameIsInViewStartAfterStartFromOneFolder) {
    StartAgainAndAgain(std::string("real-wm-") + GetParam(), 11, true);
}

// Eight starts on an 800 x 600 screen whose window manager may say the frame's size only after
// the window has come up: each time the whole frame fits the usable area, none by the frame's
// borders too large.
TEST_P(OnASmallScreen, TheFrameIsMadeToFitStartAfterStart) {
    StartAgainAndAgain(std::string("real-wm-small-") + GetParam(), 8, false);
}

// A panel that takes the right and bottom of the screen while the program runs leaves 800x600:
// the frame, larger than that and moved away from the corner, is brought back inside, as a start
// would place it.
TEST_F(UnderOpenbox, AFrameFollowsTheUsableAreaWhenItShrinks) {
    bustest::ServiceRoot service("real-wm-shrink", nullptr, 60000);
    const fsys::path folder = imagelifttest::MakeProgramFolder(service.Root() / "program");
    std::unique_ptr<ImageliftProcess> program;
    const std::optional<ScreenReader::Shown> started = Start(folder, false, program);
    ASSERT_TRUE(started) << "the frame never came up";
    ASSERT_GT(started->frame.height, 600) << "the frame fits 800x600 already: nothing would show";
    // Moved by a person towards the middle first: the frame must move as well as shrink.
    reader_->MoveFrame(started->window, 150, 90);
    std::optional<ScreenReader::Shown> before;
    for (int tries = 0; tries < 50 && (!before || before->frame.x < 100); ++tries)
        before = reader_->Settled(program->Pid());
    ASSERT_TRUE(before && before->frame.x >= 100 && before->frame.y >= 50)
        << "the window manager did not move it: " << (before ? Describe(*before) : "gone");
    SCOPED_TRACE("moved to " + Describe(*before));

    const ScreenRect whole = reader_->UsableArea();
    ScreenReader panel(screen_.Display());
    panel.ReserveAllBut(800, 600);
    const int64_t start = imagelifttest::RealNow();
    while (reader_->UsableArea() == whole && imagelifttest::RealMsSince(start) < 10000) imagelifttest::Breathe(20);
    const ScreenRect area = reader_->UsableArea();
    ASSERT_LE(area.x + area.width, 800) << "the window manager kept the panel's edge for windows";
    ASSERT_LE(area.y + area.height, 600);

    // The program follows on its own time: wait (bounded) for the frame to be inside.
    std::optional<ScreenReader::Shown> after;
    while (imagelifttest::RealMsSince(start) < 20000) {
        after = reader_->Settled(program->Pid());
        if (after && after->frame.y + after->frame.height <= area.y + area.height &&
            after->frame.x + after->frame.width <= area.x + area.width)
            break;
        imagelifttest::Breathe(50);
    }
    ASSERT_TRUE(after);
    SCOPED_TRACE(Describe(*after));
    ExpectInside(after->frame, area);
    CloseAndWait(*program, *after);
    service.Stop();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, UnderARealWindowManager, ::testing::Values("openbox", "icewm"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(WindowManagers, OnASmallScreen, ::testing::Values("fluxbox", "icewm"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
