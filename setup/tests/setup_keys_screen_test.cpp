// The program `setup` on a real X server whose window manager frames its dialog, driven by a
// person's keys through the server: Enter while the update button is not yet enabled does
// nothing (the program goes on, its dialog on screen); Esc ends it as its close box does, with
// exit code 0. Then the dialog in this process, with a stand-in downloader: once the update is
// offered its button has the keyboard, Enter starts the update and, at its end, "Finish". What
// the screen shows is read from the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bus/service_fixture.h"
#include "forms/form.h"
#include "forms/tests/real_input.h"
#include "setup/tests/dialog_fixture.h"
// Last: the X headers define macros (None, Status, Success ...) that other names collide with.
#include "app/framing_window_manager.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fsys = std::filesystem;
using Wm = imagelifttest::FramingWindowManager;

// Starts `setup` in `folder` with its output in `log`, on the test's display.
pid_t StartSetup(const fsys::path& folder, const fsys::path& log) {
    const char* bin = std::getenv("LUMAREL_BIN");
    const std::string program = std::string(bin ? bin : ".") + "/setup";
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::execl(program.c_str(), "setup", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Waits (bounded, in real time: another process acts) until `done`.
bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        bustest::Breathe();
    }
    return done();
}

// A person's keyboard on the display (the window gets the keyboard, then the key is pressed and
// let go there), and where a window lies on it.
class Keyboard {
public:
    explicit Keyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Keyboard() {
        if (display_) XCloseDisplay(display_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    bool Ready() const { return display_ != nullptr; }

    void Press(unsigned long window, KeySym symbol) {
        XSetInputFocus(display_, Window(window), RevertToParent, CurrentTime);
        const KeyCode key = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, key, True, CurrentTime);
        XTestFakeKeyEvent(display_, key, False, CurrentTime);
        XSync(display_, False);
    }

    // Where the window lies on the screen now, as the server has it.
    Wm::Rect Where(unsigned long window) {
        XWindowAttributes a{};
        int x = 0, y = 0;
        Window child = 0;
        if (!XGetWindowAttributes(display_, Window(window), &a) ||
            !XTranslateCoordinates(display_, Window(window), DefaultRootWindow(display_), 0, 0, &x, &y, &child))
            return {};
        return {x, y, a.width, a.height};
    }

private:
    Display* display_;
};

// What the screen shows of `part`, as 32-bit RGB.
QImage Screen(const Wm::Rect& part) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, part.x, part.y, part.width, part.height)
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Share of the pixels of `image` that are neither black (the bare screen) nor white (the
// manager's frame): what the dialog itself draws.
double Drawn(const QImage& image) {
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            drawn += (p & 0xFFFFFF) != 0 && (p & 0xFFFFFF) != 0xFFFFFF ? 1 : 0;
        }
    return image.isNull() ? 0 : double(drawn) / (image.width() * image.height());
}

TEST(SetupKeys, EnterDoesNothingBeforeTheUpdateIsOfferedAndEscEndsWithExitCodeZero) {
    forms::EnsureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "this test needs a real X server (scripts/xvfb_test)";
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    Wm wm(display);
    ASSERT_TRUE(wm.Running()) << "the display already has a window manager";
    Keyboard keys(display);
    ASSERT_TRUE(keys.Ready());

    bustest::ServiceRoot root("setup-keys");
    // A folder without the update's files: the driver is not installed, so the update button
    // stays disabled while the program waits for the virtual device (far longer than this test).
    const fsys::path folder = root.Root() / "update";
    fsys::create_directories(folder);
    const fsys::path log = root.Root() / "setup.log";
    const pid_t setup = StartSetup(folder, log);
    bustest::KillOnExit guard(setup);

    std::optional<Wm::Placed> dialog;
    ASSERT_TRUE(WaitFor([&] { return (dialog = wm.Shown(setup)).has_value(); })) << "the dialog never showed";
    ASSERT_TRUE(WaitFor([&] { return Drawn(Screen(keys.Where(dialog->window))) > 0.5; })) << "the dialog draws nothing";

    keys.Press(dialog->window, XK_Return);
    EXPECT_FALSE(bustest::WaitGone(setup, 1500)) << "Enter ended setup with nothing done";
    dialog = wm.Shown(setup);
    ASSERT_TRUE(dialog.has_value()) << "Enter took the dialog off the screen";
    const Wm::Rect client = keys.Where(dialog->window);
    const QImage shown = Screen({client.x - Wm::kBorder, client.y - Wm::kTitle, client.width + 2 * Wm::kBorder,
                                 client.height + Wm::kTitle + Wm::kBorder});
    const char* bin = std::getenv("LUMAREL_BIN");
    const fsys::path out = fsys::path(bin ? bin : ".") / ".." / "test-output";
    fsys::create_directories(out);
    shown.save(QString::fromStdString((out / "setup_after_enter.png").string()));
    EXPECT_GT(Drawn(Screen(client)), 0.5) << "the dialog no longer shows";

    keys.Press(dialog->window, XK_Escape);
    ASSERT_TRUE(bustest::WaitGone(setup, 20000)) << "Esc did not end setup";
    EXPECT_EQ(bustest::ExitCode(setup), 0);
    root.Stop();
}

class SetupKeysInProcess : public setup::testing_support::DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        if (HasFatalFailure()) return;
        forms::EnsureApplication();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "this test needs a real X server (scripts/xvfb_test)";
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr);
        wm_ = std::make_unique<Wm>(display);
        ASSERT_TRUE(wm_->Running()) << "the display already has a window manager";
        input_ = std::make_unique<formstest::RealInput>();
        ASSERT_TRUE(input_->Ready());
    }
    void TearDown() override {
        DialogTest::TearDown();
        input_.reset();
        wm_.reset();
    }
    void SavePicture(setup::SetupDialog& d, const std::string& file) {
        const QWidget& w = *d.WindowWidget();
        const QPoint at = w.mapToGlobal(QPoint(0, 0));
        const char* bin = std::getenv("LUMAREL_BIN");
        const fsys::path out = fsys::path(bin ? bin : ".") / ".." / "test-output";
        fsys::create_directories(out);
        Screen({at.x(), at.y(), w.width(), w.height()}).save(QString::fromStdString((out / file).string()));
    }
    std::unique_ptr<Wm> wm_;
    std::unique_ptr<formstest::RealInput> input_;
};

TEST_F(SetupKeysInProcess, EnterPressesTheUpdateButtonOnceOfferedAndThenFinish) {
    setup::SetupDialog& d = Open();
    QWidget& window = *d.WindowWidget();
    ASSERT_TRUE(input_->SettleUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    input_->Focus(window);
    input_->Key("Return");
    EXPECT_TRUE(d.IsLoaded()) << "Enter closed the dialog before the update was offered";

    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    input_->Settle();
    EXPECT_TRUE(d.cmdUpdate.Widget()->hasFocus()) << "the update button does not have the keyboard";
    SavePicture(d, "setup_update_offered.png");
    input_->Key("Return");
    EXPECT_EQ(d.lblMessage.Caption(), setup::kWaitText) << "Enter did not start the update";
    ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); }));
    EXPECT_EQ(Launches().size(), 2u);
    input_->Settle();
    SavePicture(d, "setup_finished_by_keys.png");
    input_->Key("Return");
    EXPECT_FALSE(d.IsLoaded()) << "Enter on Finish left the dialog open";
    EXPECT_EQ(VirtualDevices(), 0u);
}

}  // namespace
