// The close box of every kind of child window, clicked with a person's mouse on a real X server:
// the pointer moves onto the box (its place taken from the title bar's style), the button goes
// down and up, and the program goes on without the window. A close box unloads its window from
// inside the sub-window's own mouse release, which goes on once the close returns: a window
// deleted there takes the program down. The dialogs of their own (the CRC window and the
// download preferences) get the close a window manager's close box sends them; the CRC window
// and the About box also close by a person's Esc and Enter. At the end the program still ends
// its normal way and leaves its store compacted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "firmware/download_guard.h"
#include "firmware/memory_viewer.h"
#include "fwpbuild/package_builder.h"
#include "tests/program_on_screen.h"
#include "windows/config_rom_viewer.h"
#include "windows/help_window.h"
#include "windows/status_window.h"
#include "windows/text_viewer.h"

namespace {

using apptest::ProgramOnScreen;

class CloseBoxes : public ProgramOnScreen {
protected:
    void SetUp() override {
        ProgramOnScreen::SetUp();
        if (HasFatalFailure()) return;
        StartOnScreen();
    }

    // The program is still up: its frame and main window are loaded and nothing ended it.
    void ExpectAlive() {
        EXPECT_TRUE(ends_.empty());
        ASSERT_NE(basApp::Frame(), nullptr);
        EXPECT_TRUE(basApp::Frame()->IsLoaded());
        EXPECT_TRUE(Main().IsLoaded());
    }

    // Clicks the close box of an MDI child `form` and checks that the window went.
    void CloseByItsBox(forms::Form& form) {
        QMdiSubWindow* sub = form.SubWindow();
        ASSERT_NE(sub, nullptr) << form.Name << " is not in the frame";
        ASSERT_TRUE(input_.SettleUntil([&] { return sub->isVisible(); }));
        // Brought to the front first, as a person does with a window that others cover.
        form.ZOrder(0);
        input_.Settle();
        const QPoint box = formstest::CloseBoxOf(*sub);
        ASSERT_FALSE(box.isNull()) << form.Name << ": the style gives no close box";
        // Nothing else lies over the box.
        QWidget* there = QApplication::widgetAt(box);
        if (there != sub) {
            QWidget* frame = basApp::Frame()->WindowWidget();
            frame->grab().save(QString::fromStdString((PictureFolder() / ("close_box_" + form.Name + ".png")).string()));
        }
        ASSERT_EQ(there, sub) << form.Name << ": " << (there ? there->metaObject()->className() : "nothing") << " at "
                              << box.x() << "," << box.y();
        const QPointer<QMdiSubWindow> watched(sub);
        input_.Click(box);
        EXPECT_TRUE(input_.SettleUntil([&] { return !form.IsLoaded(); })) << form.Name << " stayed open";
        EXPECT_EQ(form.SubWindow(), nullptr);
        EXPECT_FALSE(basApp::Frame()->Area()->subWindowList().contains(sub));
        // Its sub-window goes once control is back in the event loop.
        EXPECT_TRUE(input_.SettleUntil([&] { return watched.isNull(); }));
        ExpectAlive();
    }

    // Runs `open`, which shows a modal dialog and returns once it has closed; the dialog gets the
    // window manager's close as soon as it is on screen. Returns whether it closed that way.
    bool CloseModalByItsBox(const std::function<void()>& open) {
        auto attempt = std::make_shared<ModalAttempt>();
        QTimer::singleShot(0, [this, attempt] { closeModal(attempt); });
        open();
        attempt->over = true;
        input_.Settle();
        ExpectAlive();
        return attempt->sent && !attempt->forced;
    }

    // A download window on the Lumarel 460 (node 1) listing the packages folder, with `package`
    // selected.
    frmSelectFirmware& DownloadWindow(const std::string& package) {
        frmSelectFirmware& w = DownloadWindowOnPackages();
        for (int32_t i = 1; i <= w.ListView1.ListItems.Count(); ++i) {
            forms::ListItem& item = w.ListView1.ListItems.Item(i);
            if (item.Text() == package) {
                w.ListView1.SetSelectedItem(&item);
                w.ListView1_ItemClick(item);
            }
        }
        return w;
    }

    // The program ends its normal way (by default File > Exit): one end with code 0, the store
    // compacted.
    void ExpectCleanEnd(const std::function<void()>& end = [] { basApp::Frame()->mnuExit.Choose(); }) {
        end();
        input_.Settle();
        EXPECT_EQ(ends_, std::vector<int>{0});
        EXPECT_FALSE(std::filesystem::exists(program_ / "db1.mdb-wal")) << "the store was left uncompacted";
    }

    // Runs `open`, which shows a modal dialog and returns once it has closed; a person presses
    // the key `keysym` on the dialog as soon as it is on screen, after `look` has seen it there.
    // Returns whether it closed by that key. What the dialog shows is left in the picture folder
    // as `picture`.
    bool CloseModalByKey(const std::function<void()>& open, const char* keysym, const std::string& picture,
                         const std::function<void(QWidget&)>& look = [](QWidget&) {}) {
        auto attempt = std::make_shared<ModalAttempt>();
        QTimer::singleShot(0, [=, this] { keyModal(attempt, keysym, picture, look); });
        open();
        attempt->over = true;
        input_.Settle();
        ExpectAlive();
        return attempt->sent && !attempt->forced;
    }

private:
    struct ModalAttempt {
        bool over = false;    // the dialog's opener has returned
        bool sent = false;    // the close went to the dialog
        bool forced = false;  // the dialog had to be hidden for the test to go on
        int waits = 0;
    };

    // Runs inside the dialog's own loop: waits for the dialog, then closes it.
    void closeModal(const std::shared_ptr<ModalAttempt>& attempt) {
        if (attempt->over) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->windowHandle() || !modal->windowHandle()->isExposed()) {
            if (++attempt->waits < 1000) QTimer::singleShot(0, [this, attempt] { closeModal(attempt); });
            else if (modal) modal->hide();  // it never came on screen: end its loop all the same
            return;
        }
        input_.CloseWindow(*modal);
        attempt->sent = true;
        awaitClosed(attempt, modal);
    }

    void keyModal(const std::shared_ptr<ModalAttempt>& attempt, const char* keysym, const std::string& picture,
                  const std::function<void(QWidget&)>& look) {
        if (attempt->over) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->windowHandle() || !modal->windowHandle()->isExposed()) {
            if (++attempt->waits < 1000) QTimer::singleShot(0, [=, this] { keyModal(attempt, keysym, picture, look); });
            else if (modal) modal->hide();
            return;
        }
        input_.Focus(*modal);
        OnScreen(*modal).save(QString::fromStdString((PictureFolder() / picture).string()));
        look(*modal);
        input_.Key(keysym);
        attempt->sent = true;
        awaitClosed(attempt, modal);
    }

    void awaitClosed(const std::shared_ptr<ModalAttempt>& attempt, QWidget* modal) {
        const QPointer<QWidget> dialog(modal);
        if (!input_.SettleUntil([&] { return dialog.isNull() || !dialog->isVisible(); })) {
            // The close went unheard: the dialog's loop must still end, and the test fails.
            attempt->forced = true;
            if (dialog) dialog->hide();
        }
    }
};

TEST_F(CloseBoxes, EveryChildWindowClosesByItsCloseBoxAndTheProgramGoesOn) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).Config(Image(64, 2)).WriteTo(packages_ / "cfg.fwp");

    // The download window, and what it opens: its preferences, a memory viewer and a text viewer.
    frmSelectFirmware& download = DownloadWindow("cfg.fwp");
    EXPECT_TRUE(CloseModalByItsBox([&] { download.cmdPreferences_Click(); })) << "preferences";
    EXPECT_TRUE(download.IsLoaded());
    download.cmdViewConfig_Click();
    ASSERT_FALSE(basApp::MemoryWindows.empty());
    std::shared_ptr<frmViewMemory> memory = basApp::MemoryWindows[0];
    ASSERT_TRUE(memory);
    frmConfig* text = Newest<frmConfig>();
    ASSERT_NE(text, nullptr);
    {
        SCOPED_TRACE("text viewer");
        CloseByItsBox(*text);
    }
    {
        SCOPED_TRACE("memory viewer");
        CloseByItsBox(*memory);
    }
    {
        SCOPED_TRACE("download window");
        CloseByItsBox(download);
    }

    // The shell window, and the CRC window its menu opens.
    Main().mnuLaunchShell.Choose();
    ASSERT_FALSE(basApp::ShellWindows.empty());
    std::shared_ptr<frmShell> shell = basApp::ShellWindows[0];
    ASSERT_TRUE(shell);
    EXPECT_TRUE(CloseModalByItsBox([&] { shell->mnuFirmwareCRCs.Choose(); })) << "CRC window";
    {
        SCOPED_TRACE("shell window");
        CloseByItsBox(*shell);
    }

    Main().mnuViewConfigROM.Choose();
    frmConfigROM* rom = Newest<frmConfigROM>();
    ASSERT_NE(rom, nullptr);
    {
        SCOPED_TRACE("config ROM viewer");
        CloseByItsBox(*rom);
    }

    basApp::Frame()->mnuUserGuide.Choose();
    frmHelp* help = Newest<frmHelp>();
    ASSERT_NE(help, nullptr);
    {
        SCOPED_TRACE("help window");
        CloseByItsBox(*help);
    }

    basApp::Frame()->mnuStatusWindow.Choose();
    frmStatus* status = nullptr;
    for (const auto& s : basApp::StatusWindows)
        if (s && s->IsLoaded()) status = s.get();
    ASSERT_NE(status, nullptr);
    {
        SCOPED_TRACE("status window");
        CloseByItsBox(*status);
    }

    // The main window's close box ends the program.
    ExpectCleanEnd([&] {
        QMdiSubWindow* sub = Main().SubWindow();
        ASSERT_NE(sub, nullptr);
        Main().ZOrder(0);
        input_.Settle();
        input_.Click(formstest::CloseBoxOf(*sub));
    });
}

// The CRC window and the About box have one button, Close, which Esc and Enter press as well.
// The CRC window's device box shows the beginning of the device line, where the node number is.
TEST_F(CloseBoxes, TheCrcWindowAndTheAboutBoxCloseByEscAndByEnter) {
    ASSERT_TRUE(SelectNode(1));
    Main().mnuLaunchShell.Choose();
    ASSERT_FALSE(basApp::ShellWindows.empty());
    std::shared_ptr<frmShell> shell = basApp::ShellWindows[0];
    ASSERT_TRUE(shell);
    for (const char* key : {"Escape", "Return"}) {
        SCOPED_TRACE(key);
        std::string details;
        int shownFrom = -1;
        const auto deviceBox = [&](QWidget& dialog) {
            if (auto* box = dialog.findChild<QLineEdit*>()) {
                details = box->text().toStdString();
                shownFrom = box->cursorPosition();
            }
        };
        EXPECT_TRUE(CloseModalByKey([&] { shell->mnuFirmwareCRCs.Choose(); }, key,
                                    std::string("crc_window_") + key + ".png", deviceBox))
            << "CRC window";
        EXPECT_EQ(details.rfind("Node=1 ", 0), 0u) << details;
        EXPECT_EQ(shownFrom, 0) << "the device box shows the end of \"" << details << '"';
        EXPECT_TRUE(CloseModalByKey([&] { basApp::Frame()->mnuAbout.Choose(); }, key,
                                    std::string("about_box_") + key + ".png"))
            << "About box";
    }
    ExpectCleanEnd();
}

// A close asked during a download is held: the window says so at once in its status line, the
// download runs to its end, its last line goes to the status log, and then the window closes.
// The frame's close box likewise ends the program only once the download has ended.
TEST_F(CloseBoxes, DuringADownloadACloseIsHeldSaidAtOnceAndCarriedOutOnceTheDownloadHasEnded) {
    fwp::PackageBuilder().Image1(Image(6000, 3), 0x10000000).WriteTo(packages_ / "app.fwp");
    frmSelectFirmware& download = DownloadWindow("app.fwp");
    QMdiSubWindow* sub = download.SubWindow();
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(input_.SettleUntil([&] { return sub->isVisible(); }));
    download.ZOrder(0);

    // While the download lets events run, the close box is clicked.
    bool clicked = false, stayed = false;
    std::string said;
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(download.Downloading());
        const QPoint box = formstest::CloseBoxOf(*sub);
        ASSERT_FALSE(box.isNull());
        input_.Click(box);
        clicked = true;
        EXPECT_TRUE(input_.SettleUntil([&] { return Logged("will close when").has_value(); }));
        said = download.lblStatus.Caption();
        stayed = download.IsLoaded() && download.SubWindow() == sub && sub->isVisible();
    });
    download.cmdLoadSelected_Click();
    ASSERT_TRUE(clicked);
    EXPECT_TRUE(stayed) << "the download window closed under its download";
    EXPECT_EQ(said, "This window will close when its download has ended.");
    EXPECT_TRUE(Logged("Successfully loaded new Application Image").has_value()) << "the result is not in the log";
    EXPECT_TRUE(input_.SettleUntil([&] { return !download.IsLoaded(); })) << "the held close did not come";
    ExpectAlive();

    // The frame's close box during a second download: the program ends after it.
    frmSelectFirmware& again = DownloadWindow("app.fwp");
    ASSERT_TRUE(input_.SettleUntil([&] { return again.SubWindow() && again.SubWindow()->isVisible(); }));
    bool frameStayed = false;
    QTimer::singleShot(0, [&] {
        input_.CloseWindow(*basApp::Frame()->WindowWidget());
        EXPECT_TRUE(input_.SettleUntil([&] { return Logged("The program will close when").has_value(); }));
        said = again.lblStatus.Caption();
        frameStayed = again.IsLoaded();
    });
    again.cmdLoadSelected_Click();
    EXPECT_TRUE(frameStayed) << "the program ended under the download";
    EXPECT_EQ(said, "The program will close when the firmware download has ended.");
    RunFor(500);
    input_.Settle();
    EXPECT_EQ(ends_, std::vector<int>{0}) << "the held close of the frame did not end the program";
}

// The frame's close box while a modal box waits for an answer (here the download preferences,
// as for the new GUID's box): the close is held and said at once, and comes once the box has
// been answered; the program then ends its normal way.
TEST_F(CloseBoxes, AFrameCloseWhileABoxIsOpenIsHeldUntilTheBoxIsAnswered) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).WriteTo(packages_ / "app.fwp");
    frmSelectFirmware& download = DownloadWindow("app.fwp");
    ASSERT_TRUE(input_.SettleUntil([&] { return download.SubWindow() && download.SubWindow()->isVisible(); }));
    bool said = false, stayed = false;
    const apptest::ModalWatch watch([&](QWidget& modal) {
        input_.CloseWindow(*basApp::Frame()->WindowWidget());
        said = input_.SettleUntil([&] { return Logged("The program will close when the open box").has_value(); });
        stayed = basApp::Frame()->IsLoaded() && ends_.empty();
        input_.Focus(modal);
        input_.Key("Escape");
    });
    download.cmdPreferences_Click();
    EXPECT_TRUE(said) << "the held close was not said";
    EXPECT_TRUE(stayed) << "the program ended under the box";
    EXPECT_TRUE(input_.SettleUntil([&] { return !ends_.empty(); })) << "the held close did not come";
    EXPECT_EQ(ends_, std::vector<int>{0});
}

}  // namespace
