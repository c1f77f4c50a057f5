// Window messages and timers: posted messages and subclassed window procedures on the
// user-interface thread, and timers that tick inside DoEvents or rest until woken.
#include "forms/tests/every_control.h"
#include "tests/test_support.h"
#include "vbrt/error.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace forms;
using formstest::frmEverything;

TEST_F(FormsTest, PostedMessagesReachASubclassedTextBoxInOrderOnTheGuiThread) {
    frmEverything f;
    f.Show();
    f.txtLog.Text = "before the handle";
    user::HWND h = f.txtLog.hWnd();
    EXPECT_EQ(user::GetWindowText(h), "before the handle");  // the handle knows the text at once
    std::vector<uint32_t> seen;
    std::thread::id deliveredOn;
    user::WndProc previous = user::SetWindowProc(h, [&](user::HWND w, uint32_t msg, user::WPARAM wp, user::LPARAM lp) {
        seen.push_back(msg);
        deliveredOn = std::this_thread::get_id();
        return user::CallWindowProc(previous, w, msg, wp, lp);
    });
    std::thread library([&] {
        for (uint32_t i = 0; i < 50; ++i) user::PostMessage(h, user::WM_USER + 0x12E + (i % 3), i, 0);
        user::PostMessageText(h, user::WM_SETTEXT, 0, "library line\r\nsecond");
    });
    library.join();
    // The event loop was woken: running it alone (no explicit pump) delivers everything.
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 51u);
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(seen[i], user::WM_USER + 0x12E + (i % 3));
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
    // The text box's own procedure took the text.
    EXPECT_EQ(f.txtLog.Text(), "library line\r\nsecond");
    EXPECT_EQ(user::GetWindowText(h), "library line\r\nsecond");
    user::SetWindowProc(h, previous);
    f.Unload();
}

TEST_F(FormsTest, AWindowProcedureThatThrowsIsReportedAndNeverReachesTheEventLoop) {
    frmEverything f;
    f.Show();
    user::HWND h = f.txtName.hWnd();
    std::vector<std::string> reported;
    SetUnhandledErrorHandler([&](const std::string& line) { reported.push_back(line); });
    std::vector<uint32_t> seen;
    user::WndProc previous = user::SetWindowProc(h, [&](user::HWND w, uint32_t msg, user::WPARAM wp, user::LPARAM lp) {
        seen.push_back(msg);
        if (msg == user::WM_USER) vb::Raise(5, "txtName", "Invalid procedure call or argument");
        return user::CallWindowProc(previous, w, msg, wp, lp);
    });
    user::PostMessage(h, user::WM_USER, 0, 0);
    user::PostMessage(h, user::WM_USER + 1, 0, 0);
    EXPECT_NO_THROW(DoEvents());
    EXPECT_EQ(seen, (std::vector<uint32_t>{user::WM_USER, user::WM_USER + 1}));
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "Unhandled error in WindowProc: Error #5: Invalid procedure call or argument"}));
    SetUnhandledErrorHandler(nullptr);
    user::SetWindowProc(h, previous);
    f.Unload();
}

TEST_F(FormsTest, TimerTicksInsideDoEventsWithoutReenteringItself) {
    frmEverything f;
    f.Show();
    int ticks = 0, depth = 0, maxDepth = 0;
    f.tmrPoll.OnTimer = [&] {
        ++ticks;
        maxDepth = std::max(maxDepth, ++depth);
        // Long work lets events run; the next tick is due meanwhile but must wait.
        clock_.Advance(50);
        DoEvents();
        --depth;
    };
    f.tmrPoll.Interval = 20;
    EXPECT_TRUE(f.tmrPoll.Enabled());
    DoEvents();
    EXPECT_EQ(ticks, 0);  // not due yet
    clock_.Advance(100);  // five ticks fall due: they merge into one
    DoEvents();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(maxDepth, 1);
    clock_.Advance(20);
    DoEvents();
    EXPECT_EQ(ticks, 2);

    f.tmrPoll.Enabled = false;
    clock_.Advance(100);
    DoEvents();
    EXPECT_EQ(ticks, 2);
    f.tmrPoll.Enabled = true;
    clock_.Advance(20);
    DoEvents();
    EXPECT_EQ(ticks, 3);
    // Unloading stops the timer.
    f.Unload();
    clock_.Advance(100);
    DoEvents();
    EXPECT_EQ(ticks, 3);

    // A timer given its interval before the form loads runs once it loads, and again after
    // the form is shown anew.
    class frmPoll : public Form {
    public:
        frmPoll() : Form("frmPoll") {}
        Timer tmrPoll{this, "tmrPoll"};
    };
    frmPoll poll;
    int polls = 0;
    poll.tmrPoll.OnTimer = [&] { ++polls; };
    poll.tmrPoll.Interval = 20;
    for (int shown = 1; shown <= 2; ++shown) {
        poll.Show();
        clock_.Advance(20);
        DoEvents();
        EXPECT_EQ(polls, shown);
        poll.Unload();
    }
}

// A resting timer costs nothing while there is nothing to do: no tick is delivered and nothing
// stays scheduled on the clock. Woken, it goes on on its old beat; a second wake, or one while
// it runs, adds no second beat; disabled or unloaded, a wake does not start it.
TEST_F(FormsTest, ARestingTimerSchedulesNothingUntilWokenAndKeepsItsBeat) {
    frmEverything f;
    f.Show();
    std::atomic<bool> pending{false};
    int ticks = 0;
    f.tmrPoll.OnTimer = [&] {
        ++ticks;
        pending = false;
    };
    f.tmrPoll.RestWhile([&] { return !pending.load(); });
    f.tmrPoll.Interval = 20;  // beat at 20, 40, 60 ...
    clock_.Advance(20);
    DoEvents();
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(clock_.PendingCallbacks(), 0u);  // resting: nothing to wake the program
    clock_.Advance(25);                         // 45 ms into the beat
    pending = true;
    f.tmrPoll.Wake();
    f.tmrPoll.Wake();
    EXPECT_EQ(clock_.PendingCallbacks(), 1u);
    clock_.Advance(14);
    DoEvents();
    EXPECT_EQ(ticks, 0);
    clock_.Advance(1);  // 60: the beat it had
    DoEvents();
    EXPECT_EQ(ticks, 1);
    clock_.Advance(20);  // 80 finds nothing to do: it rests again
    DoEvents();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(clock_.PendingCallbacks(), 0u);

    // Something pending at every beat: one tick per beat, however often it is woken.
    f.tmrPoll.OnTimer = [&] { ++ticks; };
    pending = true;
    f.tmrPoll.Wake();
    for (int i = 0; i < 5; ++i) {
        f.tmrPoll.Wake();
        clock_.Advance(20);
        DoEvents();
    }
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(clock_.PendingCallbacks(), 1u);

    f.tmrPoll.Enabled = false;
    f.tmrPoll.Wake();
    clock_.Advance(100);
    DoEvents();
    EXPECT_EQ(ticks, 6);
    f.tmrPoll.Enabled = true;
    f.Unload();
    f.tmrPoll.Wake();
    clock_.Advance(100);
    DoEvents();
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(clock_.PendingCallbacks(), 0u);
}

}  // namespace
