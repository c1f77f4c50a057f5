// Top-level forms on an X server whose window manager frames every window (a title bar above it,
// borders around it), as a person's desktop does: a position asked for is the frame's corner,
// what Left and Top read back is the frame's corner (so that a position saved and given again
// puts the window where it was), and a frame that would reach off the screen is moved inside
// it. The window manager may be busy while the window maps: the program has long placed the
// window before the window manager reads where it goes. Positions come from the window manager.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <optional>

#include "clock/clock.h"
#include "forms/forms.h"
// Last: the X headers it includes define macros that other names collide with.
#include "app/framing_window_manager.h"

namespace {

using Wm = imagelifttest::FramingWindowManager;

// A plain top-level window.
class frmPlain : public forms::Form {
public:
    frmPlain() : forms::Form("frmPlain") {}
};

class FramedForms : public ::testing::Test {
protected:
    void SetUp() override {
        forms::EnsureApplication();
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "runs on an X server (scripts/xvfb_test)";
        wm_ = std::make_unique<Wm>(display);
        ASSERT_TRUE(wm_->Running()) << "the display already has a window manager";
        screen_ = QGuiApplication::primaryScreen()->availableGeometry();
    }

    // Lets events run for `ms` of real time (the window manager and the server take real time).
    void RunEvents(int ms) {
        const int64_t start = real_.Counter();
        while ((real_.Counter() - start) / (clk::kCounterFrequency / 1000) < ms) {
            forms::DoEvents();
            real_.Sleep(5);
        }
    }

    // The program's window once the window manager has framed it and it has stood still for a
    // fifth of a second.
    std::optional<Wm::Placed> Settled() {
        std::optional<Wm::Placed> now, before;
        for (int still = 0, waited = 0; waited < 10000; waited += 10) {
            before = now;
            now = wm_->Shown(long(::getpid()));
            still = now && before && now->frame == before->frame ? still + 1 : 0;
            if (still >= 20) return now;
            RunEvents(10);
        }
        return std::nullopt;
    }

    clk::RealClock real_;
    std::unique_ptr<Wm> wm_;
    QRect screen_;
};

TEST_F(FramedForms, APositionIsTheFramesCornerAndAFrameOffTheScreenIsMovedOnIt) {
    const double tx = forms::Tpx(), ty = forms::Tpy();
    const int w = 300, h = 200;  // the outer size asked for, pixels
    const struct {
        const char* what;
        int x, y;        // asked for
        int fx, fy;      // where the frame stands then
        bool paused;     // the window manager is busy while the window maps
    } cases[] = {
        {"at the corner", 0, 0, 0, 0, false},
        {"at the corner, window manager busy", 0, 0, 0, 0, true},
        {"inside", 200, 150, 200, 150, false},
        {"above and left of the screen", -300, -40, 0, 0, false},
        {"past the bottom right", 5000, 5000, -1, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frmPlain form;
        form.Load();
        form.Move(c.x * tx, c.y * ty, w * tx, h * ty);
        if (c.paused) wm_->Pause();
        form.Show();
        if (c.paused) {
            RunEvents(3000);
            wm_->Resume();
        }
        const std::optional<Wm::Placed> shown = Settled();
        ASSERT_TRUE(shown) << "the window never came up";
        const Wm::Rect& f = shown->frame;
        const int fx = c.fx >= 0 ? c.fx : screen_.right() + 1 - f.width;
        const int fy = c.fy >= 0 ? c.fy : screen_.bottom() + 1 - f.height;
        EXPECT_EQ(f.x, fx);
        EXPECT_EQ(f.y, fy);
        EXPECT_TRUE(QRect(f.x, f.y, f.width, f.height).intersected(screen_) == QRect(f.x, f.y, f.width, f.height))
            << "the frame reaches off the screen";
        // Read back, the position is the frame's; given again, it leaves the window where it is.
        EXPECT_EQ(form.Left(), f.x * tx);
        EXPECT_EQ(form.Top(), f.y * ty);
        form.Move(form.Left(), form.Top());
        const std::optional<Wm::Placed> again = Settled();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->frame, f) << "the position read back moved the window";
        form.Unload();
        RunEvents(100);
    }
}

}  // namespace
