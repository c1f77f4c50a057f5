// Forms themselves: loading, resizing and unloading, the errors a refused write raises, what the
// window system says on standard error, ending on request, redrawing, the tab order, fonts and
// the windows other processes find.
#include "forms/tests/every_control.h"
#include "forms/tests/paint_counter.h"
#include "tests/test_support.h"
#include "user/window_registry.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace forms;
using formstest::errorNumber;
using formstest::frmEverything;

TEST_F(FormsTest, FormWithEveryControlLoadsResizesUnloadsAndLoadsAgain) {
    frmEverything f;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"mnuFile", "Menu"},           {"mnuFileOpen", "Menu"},      {"mnuFileSep", "Menu"},
        {"mnuFileExit", "Menu"},       {"lblTitle", "Label"},        {"txtName", "TextBox"},
        {"txtLog", "TextBox"},         {"cmdOK", "CommandButton"},   {"fraOptions", "Frame"},
        {"chkVerbose", "CheckBox"},    {"optSpeed", "OptionButton"}, {"optSpeed", "OptionButton"},
        {"cmbPort", "ComboBox"},       {"lstFiles", "ListBox"},      {"mfgDevices", "MSFlexGrid"},
        {"trvRom", "TreeView"},        {"lvwPackages", "ListView"},  {"RTB1", "RichTextBox"},
        {"pgbDownload", "ProgressBar"}, {"imgLogo", "Image"},        {"Drive1", "DriveListBox"},
        {"Dir1", "DirListBox"},        {"File1", "FileListBox"},     {"WebBrowser1", "WebBrowser"},
        {"tmrPoll", "Timer"},          {"CommonDialog1", "CommonDialog"}};
    ASSERT_EQ(f.Controls().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(f.Controls()[i]->Name, expected[i].first);
        EXPECT_EQ(f.Controls()[i]->TypeName(), expected[i].second);
    }
    EXPECT_EQ(f.optSlow.Index, 1);

    f.Show();
    EXPECT_TRUE(f.IsLoaded());
    EXPECT_EQ(f.loads, 1);
    EXPECT_EQ(f.Caption(), "Everything");
    // A separator keeps its caption "-" but is a bare line: no text beside it.
    for (Menu* separator : {&f.mnuFileSep, &f.mnuFileExit}) {
        if (separator == &f.mnuFileExit) separator->Caption = "-";
        EXPECT_TRUE(separator->Action()->isSeparator());
        EXPECT_TRUE(separator->Action()->text().isEmpty());
        EXPECT_EQ(separator->Caption(), "-");
    }
    f.mnuFileExit.Caption = "E&xit";
    EXPECT_FALSE(f.mnuFileExit.Action()->isSeparator());
    EXPECT_EQ(f.mnuFileExit.Caption(), "E&xit");
    EXPECT_EQ(f.Width(), 9000);
    EXPECT_EQ(f.Height(), 7005);
    // Twips snap to whole pixels (15 twips each).
    f.cmdOK.Left = 3307;
    EXPECT_EQ(f.cmdOK.Left(), 3300);
    EXPECT_EQ(f.fraOptions.Left(), 3300);
    EXPECT_EQ(f.chkVerbose.Left(), 120);  // from the frame's corner
    double frameWidth = f.Width() - f.ScaleWidth();
    EXPECT_GE(frameWidth, 0);
    EXPECT_LT(f.ScaleHeight(), 7005);  // less the menu bar
    EXPECT_GT(f.hWnd(), 0);

    int before = f.resizes;
    f.Width = 12000;
    DoEvents();
    EXPECT_GT(f.resizes, before);
    EXPECT_EQ(f.Width(), 12000);
    EXPECT_EQ(f.ScaleWidth(), 12000 - frameWidth);

    f.cmdOK.Press();
    EXPECT_EQ(f.cmdOKClicks, 1);
    f.txtName.Text = "abc";
    f.txtName.Text = "abc";  // same text: no Change
    EXPECT_EQ(f.changes, std::vector<std::string>{"abc"});

    f.cancelUnload = 1;
    EXPECT_FALSE(f.Unload());
    EXPECT_TRUE(f.IsLoaded());
    f.cancelUnload = 0;
    EXPECT_TRUE(f.Unload());
    EXPECT_FALSE(f.IsLoaded());
    EXPECT_EQ(f.hWnd(), 0);
    EXPECT_TRUE(f.Unload());  // not loaded: nothing happens
    EXPECT_EQ(f.unloads, 2);

    // The object outlives its window: showing it again loads it afresh.
    f.Show();
    EXPECT_EQ(f.loads, 2);
    EXPECT_EQ(f.Width(), 9000);
    EXPECT_TRUE(f.Unload());
}

TEST_F(FormsTest, TheWindowSystemsKnownNotesAreQuietAndOtherMessagesStillShow) {
    EnsureApplication();
    char path[] = "/tmp/forms_stderr_XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    qWarning("This plugin does not support propagateSizeHints()");
    qWarning("xkbcommon: ERROR: failed to add default include path /usr/share/X11/xkb");
    qWarning("a real problem");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    EXPECT_NE(text.find("a real problem"), std::string::npos) << text;
    EXPECT_EQ(text.find("propagateSizeHints"), std::string::npos) << text;
    EXPECT_EQ(text.find("xkbcommon"), std::string::npos) << text;
}

// A request to end from outside where the program cannot end its way (its user-interface thread
// never returns to the event loop, as when it waits on a thread that failed to start) still ends
// it, once it has made no progress for the protocol's longest wait: with exit code 1, the reason
// on standard error and, where the program keeps an account, a last line in it. Progress re-arms
// the watch: a program that keeps making progress is not ended. (The watch's tick is shortened
// here; each pause() below lasts one tick.) A signal the starter ignored stays ignored.
TEST(EndOnRequestDeathTest, OnlyAProgramWithoutProgressIsEndedByForce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            forms::detail::SetEndWatchTickMs(20);
            forms::EndOnRequest([] {});
            // The account goes to standard error here, where the test reads it.
            forms::SetForcedEndAccount(2, 3723004, "ERROR, basAutomation, ");
            ::raise(SIGTERM);
            // Progress before every tick: many times the watch's length, and still running.
            for (int tick = 0; tick < 40; ++tick) {
                forms::NoteProgress();
                ::pause();
            }
            std::fprintf(stderr, "went on while it made progress\n");
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(1),
        // The run's time counts on from the account's (1:02:03.004).
        "went on while it made progress\n"
        "1:02:0[3-9]\\.[0-9]{3}, ERROR, basAutomation, The run was forced to end: it made no progress for 70 "
        "seconds after the request to end \\(SIGTERM\\); what it had not done is left undone\\.\r\n"
        ".*: the program was forced to end: it made no progress for 70 seconds after the request to end "
        "\\(SIGTERM\\); it ends now");

    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            forms::EndOnRequest([] {});
            ::raise(SIGHUP);
            std::fprintf(stderr, "went on; asked to end: %d\n", int(forms::EndRequested()));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "went on; asked to end: 0");
}

// The window system's report that its display connection broke, after which it would end the
// process (exit): from the processing of events inside a DoEvents, control comes back to the
// program's code that called DoEvents (a download goes on to its end), with the request to end
// taken and asked again at the next DoEvents; from an event loop of its own, the program's end
// runs at once, unable to wait, and once more at the exit if it had waited.
// (The end here ends the process as the programs' ends do, with _exit, once it cannot wait: what
// the window system's skipped frames held is not taken for a leak.)
void endAsTheProgramsDo() {
    std::fprintf(stderr, "end; it may wait: %d\n", int(forms::EndCanWait()));
    if (!forms::EndCanWait()) std::_Exit(1);
}

TEST(EndOnRequestDeathTest, TheDisplayGoingAwayIsARequestToEndThatReturnsToTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const char kReport[] = "The X11 connection broke (error 1). Did the X11 server die?";
    EXPECT_EXIT(
        {
            forms::EndOnRequest(endAsTheProgramsDo);
            QTimer::singleShot(0, [] {
                qWarning("%s", kReport);
                std::fprintf(stderr, "went on inside the window system\n");
            });
            forms::DoEvents();
            std::fprintf(stderr, "back in the program; display closed: %d\n", int(forms::DisplayClosed()));
            forms::DoEvents();
            std::exit(1);
        },
        ::testing::ExitedWithCode(1),
        "end; it may wait: 1\nback in the program; display closed: 1\nend; it may wait: 1\nend; it may wait: 0\n");
    EXPECT_EXIT(
        {
            forms::EndOnRequest(endAsTheProgramsDo);
            qWarning("%s", kReport);
            std::exit(1);
        },
        ::testing::ExitedWithCode(1), "end; it may wait: 0\n$");
}

TEST_F(FormsTest, RefusedWritesRaiseTheirRunTimeErrors) {
    frmEverything f;
    f.Show();
    EXPECT_EQ(errorNumber([&] { f.cmbPort.Height = 600; }), 383);
    EXPECT_EQ(errorNumber([&] { f.Drive1.Height = 600; }), 383);
    EXPECT_EQ(errorNumber([&] { f.txtLog.MultiLineMode = false; }), 383);
    EXPECT_EQ(errorNumber([&] { f.ScaleWidth = 10; }), 383);
    EXPECT_EQ(errorNumber([&] { f.cmbPort.Width = 2500; }), 0);

    for (int32_t state : {vbMinimized, vbMaximized}) {
        f.WindowState = state;
        EXPECT_EQ(f.WindowState(), state);
        EXPECT_EQ(errorNumber([&] { f.Left = 10; }), 384);
        EXPECT_EQ(errorNumber([&] { f.Height = 3000; }), 384);
        EXPECT_EQ(errorNumber([&] { f.Move(0, 0); }), 384);
        f.WindowState = vbNormal;
    }
    EXPECT_EQ(errorNumber([&] { f.Left = 150; }), 0);
    EXPECT_EQ(f.Left(), 150);
    EXPECT_EQ(errorNumber([&] { f.pgbDownload.Value = 101; }), 380);
    f.Unload();
}

TEST_F(FormsTest, HeldRedrawPaintsOnlyWhatChangedWhenEventsRun) {
    frmEverything f;
    f.Show();
    DoEvents();
    formstest::PaintCounter changed(f.cmdOK.Widget()), unchanged(f.cmbPort.Widget());
    f.HoldRedraw(true);
    f.cmdOK.Caption = "Changed";
    f.Refresh();
    f.HoldRedraw(false);
    EXPECT_EQ(changed.paints, 0);  // nothing painted inside the hold or on letting go
    DoEvents();
    EXPECT_GE(changed.paints, 1);
    EXPECT_EQ(unchanged.paints, 0);  // letting go did not ask for the whole window
    f.Refresh();  // outside a hold, a refresh paints all at once
    EXPECT_GE(unchanged.paints, 1);
    f.Unload();
}

// The tab order starts as the declaration order; a control given a TabIndex takes that place,
// the others keep their order around it, and the keyboard walks the widgets the same way. A
// form's font is what its controls show unless they choose their own.
TEST_F(FormsTest, TabOrderAndTheFormsFont) {
    frmEverything f;
    f.Show();
    EXPECT_EQ(f.lblTitle.TabIndex(), 0);
    EXPECT_EQ(f.txtName.TabIndex(), 1);
    EXPECT_EQ(f.cmdOK.TabIndex(), 3);
    f.cmdOK.TabIndex = 1;
    EXPECT_EQ(f.lblTitle.TabIndex(), 0);
    EXPECT_EQ(f.cmdOK.TabIndex(), 1);
    EXPECT_EQ(f.txtName.TabIndex(), 2);
    EXPECT_EQ(f.txtLog.TabIndex(), 3);
    EXPECT_EQ(f.cmdOK.Widget()->nextInFocusChain(), f.txtName.Widget());
    f.txtLog.TabIndex = 1000;  // beyond the end: the last place among the controls with a window
    const auto windowed = std::count_if(f.Controls().begin(), f.Controls().end(), [](Control* c) { return c->Widget(); });
    EXPECT_EQ(f.txtLog.TabIndex(), int32_t(windowed) - 1);
    EXPECT_EQ(f.tmrPoll.TabIndex(), -1);  // a timer has no place in it
    EXPECT_EQ(errorNumber([&] { f.txtLog.TabIndex = -1; }), 380);

    f.FontName = "Courier New";
    EXPECT_EQ(f.FontName(), "Courier New");
    EXPECT_EQ(f.lblTitle.Widget()->font().family().toStdString(), "Courier New");
    f.Unload();
}

TEST_F(FormsTest, TopLevelFormsArePublishedForOtherProcesses) {
    frmEverything f;
    f.Caption = "Published Window";
    auto foundByOtherProcess = [](const char* cls, const char* caption) {
        std::string program = FORMS_FIND_WINDOW;
        std::string clsArg = cls ? cls : "-", captionArg = caption ? caption : "-";
        char* argv[] = {program.data(), clsArg.data(), captionArg.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(foundByOtherProcess(nullptr, "Published Window"));
    f.Load();
    EXPECT_EQ(f.Caption(), "Everything");  // the design caption
    f.Caption = "Published Window";
    EXPECT_TRUE(foundByOtherProcess(nullptr, "Published Window"));
    EXPECT_TRUE(foundByOtherProcess("ThunderRT6FormDC", nullptr));
    EXPECT_FALSE(foundByOtherProcess(nullptr, "Published"));
    f.Unload();
    EXPECT_FALSE(foundByOtherProcess(nullptr, "Published Window"));

    // The program's hidden application window outlives its forms.
    App().Title = "Imagelift";
    EXPECT_FALSE(foundByOtherProcess("ThunderRT6Main", nullptr));
    user::HWND app = PublishApplicationWindow();
    EXPECT_EQ(PublishApplicationWindow(), app);
    EXPECT_TRUE(foundByOtherProcess("ThunderRT6Main", "Imagelift"));
    user::WithdrawTopWindow(app);
}

// A positive height names the character cell: the largest em whose ascent and descent fit it.
// A negative height names the em; zero leaves the desktop's size.
TEST_F(FormsTest, AFontHeightIsTheCellAndANegativeOneTheEm) {
    EnsureApplication();
    for (int32_t height = 8; height <= 24; ++height) {
        const QFont font = LogicalFont("Arial", height);
        EXPECT_LE(QFontMetrics(font).height(), height) << height;
        QFont larger = font;
        larger.setPixelSize(font.pixelSize() + 1);
        EXPECT_GT(QFontMetrics(larger).height(), height) << height;
        EXPECT_LT(font.pixelSize(), height) << "the em is smaller than the cell, " << height;
    }
    EXPECT_EQ(LogicalFont("Arial", -12).pixelSize(), 12);
    EXPECT_EQ(LogicalFont("Arial", 0).pixelSize(), QFont().pixelSize());
    EXPECT_EQ(LogicalFont("Arial", 12, 700).weight(), QFont::Bold);
    EXPECT_EQ(LogicalFont("Arial", 12, 0).weight(), QFont::Normal);
    EXPECT_EQ(LogicalFont("Arial", 12).family(), "Arial");
}

}  // namespace
