// The first window a user meets of each program, on an X server whose window manager puts every
// window into a frame (a title bar above it, borders around it): the frame stands wholly on the
// screen, title bar included. It does on a fresh platform root, after a restart, and when the
// window manager is busy (paused) for 3 seconds while the window maps, so that the program has
// long finished placing it before the window manager reads where it is to go. Read from the
// server, not from the program.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <optional>

#include "app/framing_window_manager.h"
#include "app/imagelift_process.h"
#include "app/x_server.h"
#include "bus/service_fixture.h"

namespace {

namespace fsys = std::filesystem;
using imagelifttest::ImageliftProcess;
using Wm = imagelifttest::FramingWindowManager;

// The screen x_server.h starts.
constexpr int kScreenWidth = 1024, kScreenHeight = 768;

class FramedWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(screen_.Display().empty()) << "no X server (Xvfb) came up";
        wm_ = std::make_unique<Wm>(screen_.Display());
        ASSERT_TRUE(wm_->Running()) << "the display already has a window manager";
    }

    std::vector<std::string> OnTheScreen() const {
        return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen_.Display(), "QT_SCREEN_SCALE_FACTORS=",
                "QT_SCALE_FACTOR="};
    }

    // The largest window of `pid` once the window manager has framed it and it has stood still
    // for a fifth of a second (the program is done placing it); nullopt when none came within
    // 30 s.
    std::optional<Wm::Placed> Settled(pid_t pid) const {
        std::optional<Wm::Placed> now, before;
        int still = 0;
        const int64_t start = imagelifttest::RealNow();
        while (imagelifttest::RealMsSince(start) < 30000) {
            before = now;
            now = wm_->Shown(pid);
            still = now && before && now->frame == before->frame ? still + 1 : 0;
            if (still >= 20) return now;
            imagelifttest::Breathe(10);
        }
        return std::nullopt;
    }

    // Starts the program with the window manager paused for 3 s (real time) when `paused`.
    template <class Start>
    auto StartedWhile(bool paused, Start start) {
        if (paused) wm_->Pause();
        auto started = start();
        if (paused) {
            imagelifttest::Breathe(3000);
            wm_->Resume();
        }
        return started;
    }

    imagelifttest::XServer screen_;
    std::unique_ptr<Wm> wm_;
};

void ExpectWhollyOnTheScreen(const Wm::Placed& shown) {
    const Wm::Rect& f = shown.frame;
    EXPECT_GE(f.x, 0) << "the frame's left border is off the screen";
    EXPECT_GE(f.y, 0) << "the title bar is above the screen";
    EXPECT_LE(f.x + f.width, kScreenWidth) << "the frame's right side is off the screen";
    EXPECT_LE(f.y + f.height, kScreenHeight) << "the frame's bottom is off the screen";
    // Framed as a window manager frames it: the window inside, below the title bar.
    EXPECT_EQ(shown.client.x - f.x, Wm::kBorder);
    EXPECT_EQ(shown.client.y - f.y, Wm::kTitle);
}

// The downloader's frame, whose place is the corner of the screen: first on a new root, then
// started again on the store the first run left, then with the window manager paused while it
// maps. Each time its frame's corner, not its menu bar, is at the corner.
TEST_F(FramedWindows, TheDownloadersFrameStandsOnTheScreenStartAfterStart) {
    bustest::ServiceRoot service("framed-downloader", nullptr, 60000);
    const fsys::path folder = imagelifttest::MakeProgramFolder(service.Root() / "program");
    for (const bool paused : {false, false, true}) {
        SCOPED_TRACE(paused ? "window manager paused while the frame maps" : "a plain start");
        auto program = StartedWhile(paused, [&] {
            return std::make_unique<ImageliftProcess>(folder, std::vector<std::string>{}, OnTheScreen());
        });
        const std::optional<Wm::Placed> shown = Settled(program->Pid());
        ASSERT_TRUE(shown) << "the frame never came up\n" << imagelifttest::StatusLogTail(folder / "db1.mdb");
        ExpectWhollyOnTheScreen(*shown);
        EXPECT_EQ(shown->frame.x, 0);
        EXPECT_EQ(shown->frame.y, 0);
        program->Close();
        ASSERT_EQ(program->WaitExit(30000), 0) << "the downloader did not end";
    }
    service.Stop();
}

// The update utility's dialog opens in the middle of the screen, its frame included, also when
// the window manager is paused while it maps.
TEST_F(FramedWindows, TheUpdateDialogOpensWhollyOnTheScreenInItsMiddle) {
    bustest::ServiceRoot service("framed-setup", nullptr, 60000);
    const char* bin = std::getenv("LUMAREL_BIN");
    ASSERT_NE(bin, nullptr);
    // An empty update folder: the dialog opens all the same (it looks for its files when asked
    // to update).
    const fsys::path folder = service.Root() / "update";
    fsys::create_directories(folder);
    fsys::create_directory_symlink(fsys::absolute(fsys::path(bin) / "lib"), folder / "lib");
    fsys::copy_file(fsys::path(bin) / "setup", folder / "setup");
    fsys::copy_file(fsys::path(bin) / "libXDRVKIT.so", folder / "libXDRVKIT.so");
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "window manager paused while the dialog maps" : "a plain start");
        auto program = StartedWhile(paused, [&] {
            return std::make_unique<ImageliftProcess>(folder, std::vector<std::string>{}, OnTheScreen(), "setup");
        });
        const std::optional<Wm::Placed> shown = Settled(program->Pid());
        ASSERT_TRUE(shown) << "the dialog never came up";
        ExpectWhollyOnTheScreen(*shown);
        const Wm::Rect& f = shown->frame;
        EXPECT_NEAR(f.x + f.width / 2, kScreenWidth / 2, 2) << "not in the middle across";
        EXPECT_NEAR(f.y + f.height / 2, kScreenHeight / 2, 2) << "not in the middle down";
        program->Close();
        ASSERT_TRUE(program->WaitExit(30000).has_value()) << "the update utility did not end";
    }
    service.Stop();
}

}  // namespace
