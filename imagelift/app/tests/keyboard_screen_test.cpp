// The keyboard as good as the mouse, and captions shown whole, as a user meets them on a real X
// server with a window manager that frames each top-level window: Tab into the package list
// selects the row it shows as focused, and every download command acts on it; each access key
// of a window and the menus the frame shows with it leads to one thing; Esc closes the viewers,
// Ctrl+F4 the active child; the shell's terminal shows its text cursor; a caption too wide for
// its control is cut at its end with the whole text in a tool tip; the CRC window shows the
// device line whole. Keys and clicks go through the X server; pictures are read from it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QHelpEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware/crc_window.h"
#include "firmware/memory_viewer.h"
#include "firmware/preferences.h"
#include "fwpbuild/package_builder.h"
#include "tests/program_on_screen.h"
#include "windows/config_rom_viewer.h"
#include "windows/help_window.h"
#include "windows/text_viewer.h"

// Last: the X headers it takes in define macros that other names collide with.
#include "app/framing_window_manager.h"

namespace {

using apptest::ProgramOnScreen;

// The access key a caption marks ("Alt+V" for "&View"), empty when it marks none.
std::string AccessKey(const QString& caption) {
    return QKeySequence::mnemonic(caption).toString().toStdString();
}

// Every access key that leads to two things, one line per key: among the controls of `window`
// that show, among the titles of the menu bar `bar` shows, between the two, and among the items
// of each menu that opens from the bar.
std::vector<std::string> Collisions(const QWidget& window, const QMenuBar* bar) {
    std::vector<std::string> found;
    const auto collide = [&](const std::string& where, const std::vector<std::pair<std::string, QString>>& things) {
        std::map<std::string, std::vector<std::string>> byKey;
        for (const auto& [key, what] : things)
            if (!key.empty()) byKey[key].push_back(what.toStdString());
        for (const auto& [key, whats] : byKey) {
            if (whats.size() < 2) continue;
            std::string line = where + ": " + key + " leads to";
            for (const std::string& w : whats) line += " \"" + w + "\"";
            found.push_back(line);
        }
    };
    std::vector<std::pair<std::string, QString>> top;
    for (const QAbstractButton* b : window.findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&window)) top.emplace_back(AccessKey(b->text()), b->text());
    for (const QGroupBox* g : window.findChildren<QGroupBox*>())
        if (g->isVisibleTo(&window)) top.emplace_back(AccessKey(g->title()), g->title());
    std::function<void(const QMenu&)> walk = [&](const QMenu& menu) {
        std::vector<std::pair<std::string, QString>> items;
        for (const QAction* a : menu.actions()) {
            if (!a->isVisible() || a->isSeparator()) continue;
            items.emplace_back(AccessKey(a->text()), a->text());
            if (a->menu()) walk(*a->menu());
        }
        collide(window.windowTitle().toStdString() + ", menu " + menu.title().toStdString(), items);
    };
    if (bar)
        for (const QAction* a : bar->actions()) {
            if (!a->isVisible()) continue;
            top.emplace_back(AccessKey(a->text()), a->text());
            if (a->menu()) walk(*a->menu());
        }
    collide(window.windowTitle().toStdString(), top);
    return found;
}

class KeyboardScreen : public ProgramOnScreen {
protected:
    void SetUp() override {
        ProgramOnScreen::SetUp();
        if (HasFatalFailure()) return;
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr);
        wm_ = std::make_unique<imagelifttest::FramingWindowManager>(display);
        ASSERT_TRUE(wm_->Running()) << "the display already has a window manager";
        // The text cursor shows steadily, so that a picture finds it whatever the moment.
        QApplication::setCursorFlashTime(0);
        StartOnScreen();
        if (HasFatalFailure()) return;
        SizeFrame({900, 740});
    }
    void TearDown() override {
        ProgramOnScreen::TearDown();
        wm_.reset();
    }

    QWidget& FrameWindow() { return *basApp::Frame()->WindowWidget(); }

    // The frame's inside sized as a person drags its border.
    void SizeFrame(QSize size) {
        input_.ResizeWindow(FrameWindow(), size);
        ASSERT_TRUE(input_.SettleUntil([&] { return FrameWindow().size() == size; })) << "the frame kept its size";
        input_.Settle();
    }

    // The keyboard to the frame, where `form` has the focus.
    void KeysTo(forms::Form& form) {
        input_.Focus(FrameWindow());
        form.SetFocus();
        input_.Settle();
    }

    // An access key: a button's shows it pressed for a tenth of a second of real time and acts
    // when it comes up.
    void Alt(unsigned long key) {
        input_.Chord({XK_Alt_L, key});
        input_.Settle();
    }

    // Settles until `done` holds, for at most `ms` of real time; whether it holds.
    bool Within(const std::function<bool()>& done, int ms = 3000) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (input_.SettleUntil(done, 1)) return true;
            ::poll(nullptr, 0, 10);
        }
        return done();
    }

    std::vector<std::string> CollisionsOf(forms::Form& form) {
        return Collisions(*form.WindowWidget(), form.MDIChild() ? basApp::Frame()->MenuBar() : nullptr);
    }

    // Asks `widget` for its tool tip as the pointer resting on it does; the text shown.
    static QString ToolTipOf(QWidget& widget) {
        QToolTip::hideText();
        QHelpEvent ask(QEvent::ToolTip, widget.rect().center(), widget.mapToGlobal(widget.rect().center()));
        QApplication::sendEvent(&widget, &ask);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    // Share of the pixels of `part` (screen pixels) that are `colour`.
    static double ShareOf(const QRect& part, const QColor& colour) {
        const QImage shown = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, part.x(), part.y(), part.width(), part.height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        int same = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) same += QColor(shown.pixel(x, y)).rgb() == colour.rgb() ? 1 : 0;
        return shown.isNull() ? 0 : double(same) / (shown.width() * shown.height());
    }

    // Runs `gesture`, which opens a modal dialog; once it is on screen, `look` sees it and Esc is
    // pressed. Whether a dialog came and Esc closed it.
    bool SeeDialogThenEscape(const std::function<void()>& gesture, const std::function<void(QWidget&)>& look) {
        auto closed = std::make_shared<bool>(false);
        const apptest::ModalWatch watch([this, closed, look](QWidget& modal) {
            input_.Focus(modal);
            look(modal);
            const QPointer<QWidget> dialog(&modal);
            input_.Key("Escape");
            *closed = input_.SettleUntil([&] { return dialog.isNull() || !dialog->isVisible(); });
            if (!*closed && dialog) dialog->hide();
        });
        gesture();
        // A button pressed by its access key acts a moment later.
        Within([&] { return *closed; });
        return *closed;
    }

    frmSelectFirmware& OpenDownloadWindow() {
        frmSelectFirmware& w = DownloadWindowOnPackages();
        input_.SettleUntil([&] { return w.SubWindow() && w.SubWindow()->isVisible(); });
        input_.Settle();
        return w;
    }

    std::unique_ptr<imagelifttest::FramingWindowManager> wm_;
};

// Tab into the package list selects and highlights the row it shows as focused; Alt+L downloads
// that package; Tab to View Config and Space show the package the arrow keys chose. Alt+V opens
// the View menu at once, Alt+I is View Config. Esc closes the viewers View Config opened.
TEST_F(KeyboardScreen, TheDownloadWindowByKeysAlone) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).WriteTo(packages_ / "a_image.fwp");
    fwp::PackageBuilder().Image1(Image(400, 2), 0x10000000).Config(Image(64, 3)).WriteTo(packages_ / "b_config.fwp");
    frmSelectFirmware& download = OpenDownloadWindow();
    auto* tree = static_cast<QTreeWidget*>(download.ListView1.Widget());
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(download.ListView1.SelectedItem(), nullptr);

    // From the folder list, Tab: the list takes the keyboard and its first row is the selected
    // one, highlighted on the screen, its package shown and the commands offered.
    KeysTo(download);
    download.Dir1.SetFocus();
    input_.Settle();
    input_.Key("Tab");
    ASSERT_TRUE(input_.SettleUntil([&] { return tree->hasFocus(); })) << "Tab did not reach the package list";
    ASSERT_NE(download.ListView1.SelectedItem(), nullptr) << "the focused row is not selected";
    EXPECT_EQ(download.ListView1.SelectedItem()->Text(), "a_image.fwp");
    EXPECT_EQ(download.lblFilename.Caption(), "Filename: a_image.fwp");
    EXPECT_TRUE(download.cmdLoadSelected.Enabled());
    const QRect row(tree->viewport()->mapToGlobal(tree->visualItemRect(tree->topLevelItem(0)).topLeft()),
                    tree->visualItemRect(tree->topLevelItem(0)).size());
    SaveScreen("keyboard_tab_into_list.png");
    EXPECT_GT(ShareOf(row, tree->palette().color(QPalette::Active, QPalette::Highlight)), 0.5)
        << "the focused row is not highlighted";

    // Alt+L: the package the list shows as selected goes to the device.
    Alt('l');
    ASSERT_TRUE(Within([&] { return Logged("Successfully loaded new Application Image").has_value(); }))
        << download.lblStatus.Caption();
    EXPECT_FALSE(Logged("Error #91").has_value());

    // Down to the package with configuration data; Alt+V opens the frame's View menu, the first
    // time; Esc closes it again.
    tree->setFocus();
    input_.Settle();
    input_.Key("Down");
    ASSERT_TRUE(input_.SettleUntil([&] { return download.cmdViewConfig.Enabled(); }));
    EXPECT_EQ(download.ListView1.SelectedItem()->Text(), "b_config.fwp");
    EXPECT_TRUE(CollisionsOf(download).empty()) << ::testing::PrintToString(CollisionsOf(download));
    Alt('v');
    EXPECT_TRUE(input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; }))
        << "Alt+V did not open the View menu";
    input_.Key("Escape");
    input_.SettleUntil([] { return QApplication::activePopupWidget() == nullptr; });

    // Tab on to View Config, and Space: the memory viewer and the configuration text come up.
    tree->setFocus();
    input_.Settle();
    for (int i = 0; i < 12 && !download.cmdViewConfig.Widget()->hasFocus(); ++i) input_.Key("Tab");
    ASSERT_TRUE(download.cmdViewConfig.Widget()->hasFocus()) << "Tab never reached View Config";
    input_.Key("space");
    frmConfig* text = nullptr;
    ASSERT_TRUE(input_.SettleUntil([&] { return (text = Newest<frmConfig>()) && text->IsLoaded(); }));
    EXPECT_FALSE(Logged("ERROR #91").has_value());
    std::shared_ptr<frmViewMemory> memory;
    for (const auto& m : basApp::MemoryWindows)
        if (m && m->IsLoaded()) memory = m;
    ASSERT_NE(memory, nullptr);
    input_.Settle();
    SaveScreen("keyboard_view_config.png");
    EXPECT_TRUE(CollisionsOf(*text).empty()) << ::testing::PrintToString(CollisionsOf(*text));
    EXPECT_TRUE(CollisionsOf(*memory).empty()) << ::testing::PrintToString(CollisionsOf(*memory));

    // Esc closes the text viewer, then the memory viewer; the download window is left.
    for (forms::Form* viewer : {static_cast<forms::Form*>(text), static_cast<forms::Form*>(memory.get())}) {
        SCOPED_TRACE(viewer->Name);
        KeysTo(*viewer);
        ASSERT_EQ(basApp::Frame()->ActiveForm(), viewer);
        input_.Key("Escape");
        EXPECT_TRUE(input_.SettleUntil([&] { return !viewer->IsLoaded(); })) << "Esc left it open";
    }

    // Alt+I (View Config) does what the button does.
    KeysTo(download);
    tree->setFocus();
    input_.Settle();
    Alt('i');
    EXPECT_TRUE(Within([&] { return (text = Newest<frmConfig>()) && text->IsLoaded(); }))
        << "Alt+I did not view the configuration";

    // The preferences dialog: its access keys lead to one thing each, and Esc closes it.
    KeysTo(download);
    std::vector<std::string> preferences;
    EXPECT_TRUE(SeeDialogThenEscape([&] { Alt('p'); },
                                    [&](QWidget& dialog) { preferences = Collisions(dialog, nullptr); }))
        << "no preferences dialog, or Esc did not close it";
    EXPECT_TRUE(preferences.empty()) << ::testing::PrintToString(preferences);
    EXPECT_TRUE(boxes_.asked().empty());
}

// The main window's View menu by keys: the config ROM viewer, which Esc closes and Ctrl+F4 too;
// the help window, which Esc closes; the shell window, whose terminal shows its text cursor and whose Command menu opens the CRC
// window, which shows the device line whole; Ctrl+F4 closes the shell window.
TEST_F(KeyboardScreen, ViewersAndTheShellByKeysAlone) {
    ASSERT_TRUE(SelectNode(1));
    KeysTo(Main());
    EXPECT_TRUE(CollisionsOf(Main()).empty()) << ::testing::PrintToString(CollisionsOf(Main()));

    const auto openConfigRom = [&] {
        KeysTo(Main());
        Alt('v');
        input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; });
        input_.Key("c");
        frmConfigROM* rom = nullptr;
        EXPECT_TRUE(input_.SettleUntil([&] { return (rom = Newest<frmConfigROM>()) && rom->IsLoaded(); }));
        input_.Settle();
        return rom;
    };
    frmConfigROM* rom = openConfigRom();
    ASSERT_NE(rom, nullptr);
    EXPECT_TRUE(CollisionsOf(*rom).empty()) << ::testing::PrintToString(CollisionsOf(*rom));
    KeysTo(*rom);
    input_.Key("Escape");
    EXPECT_TRUE(input_.SettleUntil([&] { return !rom->IsLoaded(); })) << "Esc left the config ROM viewer open";

    rom = openConfigRom();
    ASSERT_NE(rom, nullptr);
    KeysTo(*rom);
    input_.Chord({XK_Control_L, XK_F4});
    EXPECT_TRUE(input_.SettleUntil([&] { return !rom->IsLoaded(); })) << "Ctrl+F4 left the config ROM viewer open";
    EXPECT_TRUE(Main().IsLoaded());

    // Help > Online User Guide, closed by Esc.
    KeysTo(Main());
    Alt('h');
    input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; });
    input_.Key("o");
    frmHelp* help = nullptr;
    ASSERT_TRUE(input_.SettleUntil([&] { return (help = Newest<frmHelp>()) && help->IsLoaded(); }));
    KeysTo(*help);
    input_.Key("Escape");
    EXPECT_TRUE(input_.SettleUntil([&] { return !help->IsLoaded(); })) << "Esc left the help window open";

    // View > Shell Window.
    KeysTo(Main());
    Alt('v');
    input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; });
    input_.Key("s");
    frmShell* shell = nullptr;
    ASSERT_TRUE(input_.SettleUntil([&] {
        for (const auto& w : basApp::ShellWindows)
            if (w && w->IsLoaded()) shell = w.get();
        return shell && shell->SubWindow() && shell->SubWindow()->isVisible();
    }));
    RunFor(1000);  // the first polls find the device
    KeysTo(*shell);
    shell->txtShell.SetFocus();
    input_.Settle();
    auto* terminal = static_cast<QPlainTextEdit*>(shell->txtShell.Widget());
    ASSERT_TRUE(terminal->hasFocus());
    EXPECT_TRUE(CollisionsOf(*shell).empty()) << ::testing::PrintToString(CollisionsOf(*shell));
    SaveScreen("keyboard_shell_cursor.png");
    const QRect cursor = terminal->cursorRect();
    EXPECT_TRUE(terminal->viewport()->rect().contains(cursor.center())) << "the text cursor lies out of view";
    const QRect onScreen(terminal->viewport()->mapToGlobal(cursor.topLeft()),
                         QSize(std::max(cursor.width(), 2), cursor.height()));
    EXPECT_GT(ShareOf(onScreen, terminal->palette().color(QPalette::Active, QPalette::Text)), 0.3)
        << "no text cursor shows";

    // The terminal's copy keys copy and send nothing; its menu names them. Ctrl+C goes to the
    // console, which shows it and ends the line, so the next command is answered.
    input_.Type("help");
    input_.Key("Return");
    const auto shows = [&](const std::string& part) {
        return Within([&] {
            RunFor(250);
            return shell->txtShell.Text().find(part) != std::string::npos;
        });
    };
    ASSERT_TRUE(shows("Commands:")) << shell->txtShell.Text();
    forms::Clipboard::Clear();
    input_.Chord({XK_Control_L, XK_Shift_L, 'a'});
    input_.Chord({XK_Control_L, XK_Shift_L, 'c'});
    EXPECT_TRUE(Within([] { return forms::Clipboard::GetText().find("Commands:") != std::string::npos; }))
        << "Ctrl+Shift+A, Ctrl+Shift+C copied nothing";
    forms::Clipboard::Clear();
    input_.Chord({XK_Control_L, XK_Insert});
    EXPECT_TRUE(Within([] { return forms::Clipboard::GetText().find("Commands:") != std::string::npos; }))
        << "Ctrl+Insert copied nothing";
    input_.Click(terminal->viewport()->mapToGlobal(terminal->viewport()->rect().center()), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(Within([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }))
        << "no context menu";
    SaveScreen("keyboard_shell_menu.png");
    QStringList items;
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->isVisible()) items << action->text().remove('&');
    EXPECT_TRUE(items.contains("Copy\tCtrl+Shift+C")) << items.join('|').toStdString();
    EXPECT_TRUE(items.contains("Select All\tCtrl+Shift+A")) << items.join('|').toStdString();
    input_.Key("Escape");
    ASSERT_TRUE(Within([] { return QApplication::activePopupWidget() == nullptr; }));
    input_.Type("he");
    input_.Chord({XK_Control_L, 'c'});
    input_.Type("help");
    input_.Key("Return");
    EXPECT_TRUE(shows("he^C\r\n> help\r\nCommands:")) << shell->txtShell.Text();
    EXPECT_EQ(shell->txtShell.Text().find("unknown command"), std::string::npos) << shell->txtShell.Text();
    SaveScreen("keyboard_shell_ctrl_c.png");

    // Command > Get Firmware CRCs: the device line shows whole; Esc closes the window.
    std::string line;
    bool whole = false;
    EXPECT_TRUE(SeeDialogThenEscape(
        [&] {
            Alt('c');
            input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; });
            input_.Key("c");
        },
        [&](QWidget& dialog) {
            auto* details = dialog.findChild<QLineEdit*>();
            ASSERT_NE(details, nullptr);
            line = details->text().toStdString();
            // The line edit keeps its frame and a margin of 2 pixels on each side.
            const int frame = details->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, details);
            whole = details->fontMetrics().horizontalAdvance(details->text()) + 2 * frame + 4 <= details->width() &&
                    dialog.frameGeometry().right() < dialog.screen()->geometry().right();
            EXPECT_TRUE(Collisions(dialog, nullptr).empty()) << ::testing::PrintToString(Collisions(dialog, nullptr));
            OnScreen(dialog).save(QString::fromStdString((PictureFolder() / "keyboard_crc_window.png").string()));
        }))
        << "no CRC window, or Esc did not close it";
    EXPECT_TRUE(whole) << "the device line is cut: " << line;

    // Ctrl+F4 closes the shell window.
    KeysTo(*shell);
    input_.Chord({XK_Control_L, XK_F4});
    EXPECT_TRUE(input_.SettleUntil([&] { return !shell->IsLoaded(); })) << "Ctrl+F4 left the shell window open";
    EXPECT_TRUE(Main().IsLoaded());
    EXPECT_TRUE(boxes_.asked().empty());
}

// A frame 600 pixels wide: the main window's captions that do not fit are cut at their end, and
// the pointer resting on one shows it whole; those that fit show whole without a tool tip.
TEST_F(KeyboardScreen, CaptionsTooWideAreCutAtTheirEndWithTheWholeTextAsToolTip) {
    SizeFrame({600, 700});
    ASSERT_TRUE(SelectNode(1));
    input_.Settle();
    SaveScreen("keyboard_narrow_frame.png");
    int cut = 0;
    for (forms::Control* c : Main().Controls()) {
        QWidget* w = c->Widget();
        if (!w || !w->isVisible() || c->ToolTipText() != "") continue;
        QString whole;
        int room = 0;
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            whole = b->text().remove('&');
            room = b->width();  // wider than the whole button: cut for sure
        } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap()) {
            whole = l->text();
            room = l->contentsRect().width();
        } else {
            continue;
        }
        if (whole.isEmpty()) continue;
        const bool fits = w->fontMetrics().horizontalAdvance(whole) <= room;
        const QString tip = ToolTipOf(*w);
        if (!fits) {
            ++cut;
            EXPECT_EQ(tip.toStdString(), whole.toStdString()) << c->Name << " is cut without showing it whole";
        }
    }
    EXPECT_GT(cut, 0) << "nothing was too wide at 600 pixels: the test shows nothing";
}

}  // namespace
