// Where the windows of the program open and how they are arranged, as a user sees them on a real
// X server with a person's keys and mouse: Window > Cascade and Window > Tile (Alt+W, then C or
// T), whichever child is active, leave every child with its title bar in view, content to show
// and nothing under the frame area's scroll bars; a short shell window cuts its controls instead
// of drawing them over one another, and opens so again; the memory viewer opens over the
// download window and is listed in the Window menu; a download window left off view comes back
// inside the frame; the dialogs open centred on their owner; a fresh download window offers no
// download before a package is chosen. Geometry and pixels come from the screen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QScrollBar>
#include <QTreeWidget>

#include <X11/keysym.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware/about_box.h"
#include "firmware/crc_window.h"
#include "firmware/memory_viewer.h"
#include "firmware/preferences.h"
#include "fwpbuild/package_builder.h"
#include "tests/program_on_screen.h"
#include "windows/help_window.h"
#include "windows/status_window.h"
#include "windows/text_viewer.h"

namespace {

using apptest::ProgramOnScreen;

class PlacedWindows : public ProgramOnScreen {
protected:
    void SetUp() override {
        ProgramOnScreen::SetUp();
        if (HasFatalFailure()) return;
        StartOnScreen();
    }

    QMdiArea& Area() { return *basApp::Frame()->Area(); }

    // The frame's inside sized as a person drags its border.
    void SizeFrame(QSize size) {
        QWidget* frame = basApp::Frame()->WindowWidget();
        input_.ResizeWindow(*frame, size);
        ASSERT_TRUE(input_.SettleUntil([&] { return frame->size() == size; })) << "the frame kept its size";
        input_.Settle();
    }

    void ClickOn(const QWidget& widget) {
        input_.Click(widget.mapToGlobal(widget.rect().center()));
        input_.Settle();
    }

    // A menu of the frame's menu bar and then one of its items, by their access keys, with the
    // keyboard on the frame (the pointer rests on its menu bar).
    void MenuKeys(unsigned long menu, unsigned long item) {
        QMenuBar* bar = basApp::Frame()->MenuBar();
        const QPoint rest = bar->mapToGlobal(QPoint(bar->width() - 4, bar->height() / 2));
        input_.Click(rest);
        input_.Settle();
        input_.Chord({XK_Alt_L, menu});
        input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; });
        input_.Chord({item});
        input_.SettleUntil([] { return QApplication::activePopupWidget() == nullptr; });
        input_.Settle();
    }

    // The sub-windows on show, in the order they were opened.
    std::vector<QMdiSubWindow*> Shown() {
        std::vector<QMdiSubWindow*> shown;
        for (QMdiSubWindow* sub : Area().subWindowList())
            if (sub->isVisible()) shown.push_back(sub);
        return shown;
    }

    // The frame area's visible inside, in screen pixels (without any scroll bar it shows).
    QRect AreaOnScreen() {
        QWidget* viewport = Area().viewport();
        return QRect(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
    }

    QRect OnScreenRect(const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); }

    // The sub-window's title bar, in screen pixels.
    static QRect TitleBar(const QMdiSubWindow& sub) {
        return QRect(sub.mapToGlobal(QPoint(0, 0)), QSize(sub.width(), sub.contentsMargins().top()));
    }

    // Every shown child: wholly inside the area's visible part, its title bar showing (its left
    // end not covered), and an inside tall enough to show something.
    void ExpectEveryChildInViewWithContent(const std::string& what, int leastInside) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(Area().horizontalScrollBar()->isVisible()) << "a scroll bar covers the children";
        EXPECT_FALSE(Area().verticalScrollBar()->isVisible()) << "a scroll bar covers the children";
        const QRect area = AreaOnScreen();
        for (QMdiSubWindow* sub : Shown()) {
            const std::string name = sub->windowTitle().toStdString();
            const QRect at = OnScreenRect(*sub);
            EXPECT_TRUE(area.contains(at)) << name << " reaches out of the area";
            const QRect title = TitleBar(*sub);
            const QPoint titleLeft(title.left() + 6, title.center().y());
            EXPECT_EQ(QApplication::widgetAt(titleLeft), sub) << name << ": its title bar is covered or out of view";
            EXPECT_GE(sub->widget()->height(), leastInside) << name << " is squashed";
        }
    }

    // Every two controls of `form` that are not one inside the other lie apart on the screen, as
    // far as the window shows them; a group's controls lie below its caption.
    void ExpectNoControlsOverlap(forms::Form& form, const std::vector<forms::Control*>& controls) {
        const QWidget* inside = form.ContainerWidget();
        const QRect shows = OnScreenRect(*inside);
        for (size_t i = 0; i < controls.size(); ++i) {
            const QWidget* a = controls[i]->Widget();
            const QRect ra = OnScreenRect(*a) & shows;
            if (ra.isEmpty() || !a->isVisible()) continue;
            for (size_t j = i + 1; j < controls.size(); ++j) {
                const QWidget* b = controls[j]->Widget();
                const QRect rb = OnScreenRect(*b) & shows;
                if (rb.isEmpty() || !b->isVisible()) continue;
                if (a->isAncestorOf(b)) {
                    EXPECT_GE(b->y(), a->fontMetrics().height() - 2)
                        << controls[j]->Name << " lies over the caption of " << controls[i]->Name;
                    continue;
                }
                if (b->isAncestorOf(a)) continue;
                EXPECT_FALSE(ra.intersects(rb)) << controls[i]->Name << " and " << controls[j]->Name << " overlap";
            }
        }
    }

    frmShell& OpenShell() {
        EXPECT_TRUE(SelectNode(1));
        Main().mnuLaunchShell.Choose();
        frmShell* shell = nullptr;
        for (const auto& w : basApp::ShellWindows)
            if (w && w->IsLoaded()) shell = w.get();
        if (!shell) throw std::runtime_error("no shell window");
        input_.SettleUntil([&] { return shell->SubWindow() && shell->SubWindow()->isVisible(); });
        return *shell;
    }

    std::vector<forms::Control*> ShellControls(frmShell& shell) {
        return {&shell.fraDeviceDetails, &shell.cmbDeviceDetails, &shell.imgConnected, &shell.imgNotConnected,
                &shell.fraRawInterface,  &shell.txtShell,         &shell.cmdCheckForData};
    }

    frmSelectFirmware& OpenDownloadWindow() {
        frmSelectFirmware& w = DownloadWindowOnPackages();
        input_.SettleUntil([&] { return w.SubWindow() && w.SubWindow()->isVisible(); });
        input_.Settle();
        return w;
    }

    void SelectPackage(frmSelectFirmware& download, const std::string& file) {
        auto* tree = static_cast<QTreeWidget*>(download.ListView1.Widget());
        const QList<QTreeWidgetItem*> rows = tree->findItems(QString::fromStdString(file), Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1) << file << " is not listed";
        input_.Click(tree->viewport()->mapToGlobal(tree->visualItemRect(rows[0]).center()));
        ASSERT_TRUE(input_.SettleUntil([&] { return download.cmdViewConfig.Enabled(); })) << file << " was not selected";
    }

    void ClickCloseBox(forms::Form& form) {
        QMdiSubWindow* sub = form.SubWindow();
        ASSERT_NE(sub, nullptr) << form.Name;
        form.ZOrder(0);
        input_.Settle();
        const QPoint box = formstest::CloseBoxOf(*sub);
        ASSERT_EQ(QApplication::widgetAt(box), sub) << form.Name << ": something lies over its close box";
        input_.Click(box);
        ASSERT_TRUE(input_.SettleUntil([&] { return !form.IsLoaded(); })) << form.Name << " stayed open";
        input_.Settle();
    }

    // Runs `gesture`, which opens a modal dialog; once the dialog is on screen, `look` sees it and
    // the dialog's Close button is clicked. Whether a dialog came and went.
    bool SeeDialog(const std::function<void()>& gesture, const std::function<void(QWidget&)>& look) {
        auto seen = std::make_shared<bool>(false);
        const apptest::ModalWatch watch([this, seen, look](QWidget& modal) {
            input_.Settle();
            *seen = true;
            look(modal);
            for (QPushButton* b : modal.findChildren<QPushButton*>())
                if (b->text() == "&Close" && b->isVisible()) {
                    input_.Click(b->mapToGlobal(b->rect().center()));
                    break;
                }
            const QPointer<QWidget> dialog(&modal);
            if (!input_.SettleUntil([&] { return dialog.isNull() || !dialog->isVisible(); })) {
                ADD_FAILURE() << "its Close button did not close the dialog";
                if (dialog) dialog->hide();
            }
        });
        gesture();
        input_.Settle();
        return *seen;  // a watch still waiting stops as it goes
    }

    // The modal dialog's centre lies on its owner's centre (within a pixel or two).
    static void ExpectCentredOn(const QWidget& dialog, const QRect& owner, const std::string& what) {
        const QRect at = dialog.frameGeometry();
        EXPECT_LE(std::abs(at.center().x() - owner.center().x()), 2)
            << what << " at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height() << ", owner "
            << owner.x() << "," << owner.y() << " " << owner.width() << "x" << owner.height();
        EXPECT_LE(std::abs(at.center().y() - owner.center().y()), 2) << what;
    }
};

// A frame too low for the shell window's least height: Tile and Cascade cannot fit the children
// into the area, which then scrolls. They are placed within what its scroll bars leave: none
// reaches under a scroll bar, where its close box would be covered.
TEST_F(PlacedWindows, ChildrenThatCannotFitStayOutFromUnderTheScrollBars) {
    SizeFrame({700, 190});
    frmShell& shell = OpenShell();
    Main().SetFocus();
    MenuKeys('v', 't');
    Main().SetFocus();
    MenuKeys('h', 'o');
    ASSERT_EQ(Shown().size(), 5u);
    ASSERT_GT(shell.SubWindow()->minimumHeight(), AreaOnScreen().height()) << "the shell window fits the area";
    for (const char arrangement : {'t', 'c'}) {
        SCOPED_TRACE(arrangement == 't' ? "tile" : "cascade");
        MenuKeys('w', arrangement);
        SaveScreen(std::string("placed_crowded_") + (arrangement == 't' ? "tile" : "cascade") + ".png");
        const QScrollBar* down = Area().verticalScrollBar();
        const QScrollBar* across = Area().horizontalScrollBar();
        ASSERT_TRUE(down->isVisible() || across->isVisible()) << "the area does not scroll";
        const QRect area = AreaOnScreen();
        for (QMdiSubWindow* sub : Shown()) {
            const std::string name = sub->windowTitle().toStdString();
            const QRect at = OnScreenRect(*sub);
            if (down->isVisible()) {
                EXPECT_LE(at.right(), area.right()) << name << " reaches under the vertical scroll bar";
            }
            if (across->isVisible() && !down->isVisible()) {
                EXPECT_LE(at.bottom(), area.bottom()) << name << " reaches under the horizontal scroll bar";
            }
        }
    }
}

TEST_F(PlacedWindows, CascadeAndTileKeepEveryChildInViewWhicheverIsActive) {
    SizeFrame({800, 600});
    ASSERT_TRUE(SelectNode(1));
    // From the main window's menus: View > Shell Window, View > Status Window (a second one),
    // Help > Online User Guide.
    Main().SetFocus();
    MenuKeys('v', 's');
    ASSERT_TRUE(basApp::ShellWindows[0] && basApp::ShellWindows[0]->IsLoaded()) << "no shell window";
    frmShell& shell = *basApp::ShellWindows[0];
    input_.SettleUntil([&] { return shell.SubWindow() && shell.SubWindow()->isVisible(); });
    Main().SetFocus();
    MenuKeys('v', 't');
    ASSERT_EQ(std::count_if(basApp::StatusWindows.begin(), basApp::StatusWindows.end(),
                            [](const auto& w) { return w && w->Visible(); }),
              2);
    SaveScreen("placed_second_status_window.png");
    ExpectEveryChildInViewWithContent("a second status window", 40);
    Main().SetFocus();
    MenuKeys('h', 'o');
    frmHelp* help = Newest<frmHelp>();
    ASSERT_NE(help, nullptr);
    input_.SettleUntil([&] { return help->SubWindow() && help->SubWindow()->isVisible(); });
    ASSERT_EQ(basApp::Frame()->ActiveForm(), help);
    SaveScreen("placed_before_cascade.png");

    // With the help window active (the frame's own menus show): Cascade.
    MenuKeys('w', 'c');
    SaveScreen("placed_cascade.png");
    ExpectEveryChildInViewWithContent("cascade from the help window", 150);

    // Tile, the help window still active.
    help->SetFocus();
    input_.Settle();
    MenuKeys('w', 't');
    SaveScreen("placed_tile.png");
    ExpectEveryChildInViewWithContent("tile from the help window", 40);
    ExpectNoControlsOverlap(shell, ShellControls(shell));

    // From the shell window's own Window menu.
    shell.SetFocus();
    input_.Settle();
    MenuKeys('w', 'c');
    SaveScreen("placed_shell_cascade.png");
    ExpectEveryChildInViewWithContent("cascade from the shell window", 150);

    // The shell's bottom edge dragged far up: the window stops at its least height and cuts
    // its controls; closed and opened again it comes back so.
    {
        SCOPED_TRACE("shell window made short");
        QMdiSubWindow* sub = shell.SubWindow();
        const QPoint edge = sub->mapToGlobal(QPoint(sub->width() / 2, sub->height() - 2));
        input_.Drag(edge, edge - QPoint(0, 400));
        input_.Settle();
        SaveScreen("placed_shell_short.png");
        EXPECT_EQ(sub->height(), sub->minimumHeight()) << "the drag did not size the shell window down to its least height";
        EXPECT_GE(shell.txtShell.Widget()->mapTo(sub, QPoint(0, 0)).y() + 20, 0);
        ExpectNoControlsOverlap(shell, ShellControls(shell));
        const int shortHeight = sub->height();
        ClickCloseBox(shell);
        Main().mnuLaunchShell.Choose();
        ASSERT_TRUE(input_.SettleUntil([&] { return shell.IsLoaded() && shell.SubWindow() && shell.SubWindow()->isVisible(); }));
        input_.Settle();
        SaveScreen("placed_shell_reopened.png");
        EXPECT_EQ(shell.SubWindow()->height(), shortHeight);
        ExpectNoControlsOverlap(shell, ShellControls(shell));
    }

    MenuKeys('w', 't');
    SaveScreen("placed_shell_tile.png");
    ExpectEveryChildInViewWithContent("tile from the shell window", 40);
    ExpectNoControlsOverlap(shell, ShellControls(shell));

    // A large child dragged half out of the area, the area scrolled to it, then closed: the area
    // shows its top left again, with no scroll bar.
    {
        SCOPED_TRACE("a large child closed while the area is scrolled");
        help->ZOrder(0);
        input_.Settle();
        const QRect title = TitleBar(*help->SubWindow());
        input_.Drag(QPoint(title.left() + 40, title.center().y()), QPoint(title.left() + 340, title.center().y()));
        ASSERT_TRUE(input_.SettleUntil([&] { return Area().horizontalScrollBar()->isVisible(); }))
            << "the help window does not reach out of the area";
        QScrollBar* across = Area().horizontalScrollBar();
        input_.Drag(across->mapToGlobal(QPoint(across->height() + 4, across->height() / 2)),
                    across->mapToGlobal(QPoint(across->width() - 2, across->height() / 2)));
        ASSERT_GT(across->value(), 0) << "the area did not scroll";
        SaveScreen("placed_scrolled.png");
        ClickCloseBox(*help);
        input_.Settle();
        SaveScreen("placed_after_large_child.png");
        EXPECT_EQ(Area().verticalScrollBar()->value(), 0);
        EXPECT_EQ(Area().horizontalScrollBar()->value(), 0);
        EXPECT_EQ(Main().SubWindow()->pos(), QPoint(0, 0));
        ExpectEveryChildInViewWithContent("after the large child closed", 40);
    }

    // The frame made larger and smaller again, as maximising and restoring it does.
    SizeFrame({1200, 900});
    SaveScreen("placed_frame_large.png");
    ExpectEveryChildInViewWithContent("frame made larger", 40);
    SizeFrame({800, 600});
    SaveScreen("placed_frame_back.png");
    ExpectEveryChildInViewWithContent("frame made smaller again", 40);
}

// The Status Window and the main window minimised by their minimise boxes: Window > 1 (the main
// window) brings it back, Ctrl+F5 the active icon; Tile and Cascade arrange the others and line
// the icons up along the bottom of the area, in view, uncovered, with no error.
TEST_F(PlacedWindows, MinimisedChildrenComeBackByTheWindowMenuAndCtrlF5AndArrangingKeepsTheirIconsInView) {
    SizeFrame({800, 600});
    frmShell& shell = OpenShell();
    frmStatus& status = *basApp::StatusWindows[0];
    for (forms::Form* form : {static_cast<forms::Form*>(&status), static_cast<forms::Form*>(&Main())}) {
        form->ZOrder(0);
        input_.Settle();
        input_.Click(formstest::MinimiseBoxOf(*form->SubWindow()));
        ASSERT_TRUE(input_.SettleUntil([&] { return form->WindowState() == forms::vbMinimized; })) << form->Name;
    }
    SaveScreen("placed_minimised.png");
    const auto iconsInView = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const QRect area = AreaOnScreen();
        for (forms::Form* form : {static_cast<forms::Form*>(&status), static_cast<forms::Form*>(&Main())}) {
            if (form->WindowState() != forms::vbMinimized) continue;
            const QRect icon = OnScreenRect(*form->SubWindow());
            EXPECT_TRUE(area.contains(icon)) << form->Name << " lies out of view";
            EXPECT_GE(icon.bottom(), area.bottom() - icon.height()) << form->Name << " is not at the bottom";
            const QPoint title(icon.left() + 6, icon.center().y());
            EXPECT_EQ(QApplication::widgetAt(title), form->SubWindow()) << form->Name << ": its icon is covered";
        }
    };
    for (unsigned long item : {'t', 'c'}) {
        shell.SetFocus();
        input_.Settle();
        MenuKeys('w', item);
        SaveScreen(std::string("placed_icons_") + char(item) + ".png");
        iconsInView(std::string("arranged by ") + char(item));
        EXPECT_FALSE(Logged("in ArrangeChildren").has_value());
        EXPECT_GT(shell.SubWindow()->height(), 100);
    }

    // Window > 1 is the main window, the first child.
    MenuKeys('w', '1');
    ASSERT_TRUE(input_.SettleUntil([&] { return Main().WindowState() == forms::vbNormal; }))
        << "Window > 1 left it an icon";
    EXPECT_EQ(basApp::Frame()->ActiveForm(), &Main());
    SaveScreen("placed_restored_by_menu.png");
    iconsInView("the main window restored");

    // Ctrl+F5 on the status window's icon, made active.
    status.SetFocus();
    input_.Settle();
    input_.Chord({XK_Control_L, XK_F5});
    ASSERT_TRUE(input_.SettleUntil([&] { return status.WindowState() == forms::vbNormal; }))
        << "Ctrl+F5 left it an icon";
    SaveScreen("placed_restored_by_ctrl_f5.png");
    MenuKeys('w', 't');
    ExpectEveryChildInViewWithContent("tile with nothing minimised", 40);
}

TEST_F(PlacedWindows, DownloadWindowOpensInsideWithNothingToLoadAndItsMemoryViewerOnTop) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).Config(Image(64, 2)).WriteTo(packages_ / "cfg.fwp");
    SizeFrame({800, 600});

    // Dragged by its title bar until little more than that shows, then closed.
    {
        frmSelectFirmware& download = OpenDownloadWindow();
        QMdiSubWindow* sub = download.SubWindow();
        const QRect title = TitleBar(*sub);
        const QPoint grip(title.left() + 60, title.center().y());
        input_.Drag(grip, QPoint(grip.x(), AreaOnScreen().bottom() - title.height() * 2));
        SaveScreen("placed_download_dragged.png");
        ASSERT_FALSE(AreaOnScreen().contains(OnScreenRect(*sub))) << "the drag left the window in view";
        ClickCloseBox(download);
    }

    // Opened again: wholly inside the frame, its Close Window button in view; and no download
    // offered before a package is chosen.
    frmSelectFirmware& download = OpenDownloadWindow();
    SaveScreen("placed_download_reopened.png");
    {
        QMdiSubWindow* sub = download.SubWindow();
        EXPECT_TRUE(AreaOnScreen().contains(OnScreenRect(*sub))) << "the download window reaches out of the frame";
        EXPECT_FALSE(Area().horizontalScrollBar()->isVisible());
        EXPECT_FALSE(Area().verticalScrollBar()->isVisible());
        const QPoint box = formstest::CloseBoxOf(*sub);
        EXPECT_EQ(QApplication::widgetAt(box), sub) << "its close box is covered or out of view";
    }
    const QWidget* close = download.cmdClose.Widget();
    EXPECT_TRUE(AreaOnScreen().contains(OnScreenRect(*close))) << "Close Window lies out of view";
    EXPECT_EQ(download.ListView1.SelectedItem(), nullptr);
    for (forms::CommandButton* b : {&download.cmdLoadSelected, &download.cmdLoadConfig, &download.cmdLoadImageAndConfig,
                                    &download.cmdViewConfig}) {
        SCOPED_TRACE(b->Caption());
        EXPECT_FALSE(b->Enabled());
        ClickOn(*b->Widget());
    }
    EXPECT_FALSE(Logged("Error #91").has_value()) << "a download command ran with no package chosen";
    EXPECT_TRUE(boxes_.asked().empty());

    // The package clicked, View Config: the memory viewer comes up over the download window, in
    // view, and the Window menu lists it; chosen there, it is the active window on top.
    SelectPackage(download, "cfg.fwp");
    ClickOn(*download.cmdViewConfig.Widget());
    std::shared_ptr<frmViewMemory> memory;
    ASSERT_TRUE(input_.SettleUntil([&] {
        for (const auto& m : basApp::MemoryWindows)
            if (m && m->IsLoaded() && m->SubWindow() && m->SubWindow()->isVisible()) memory = m;
        return memory != nullptr;
    }));
    input_.Settle();
    SaveScreen("placed_view_config.png");
    const QList<QMdiSubWindow*> stack = Area().subWindowList(QMdiArea::StackingOrder);
    EXPECT_GT(stack.indexOf(memory->SubWindow()), stack.indexOf(download.SubWindow()))
        << "the memory viewer lies under the download window";
    EXPECT_TRUE(AreaOnScreen().contains(OnScreenRect(*memory->SubWindow()))) << "the memory viewer lies out of view";
    EXPECT_NE(basApp::Frame()->ActiveForm(), &download);

    QMenuBar* bar = basApp::Frame()->MenuBar();
    input_.Click(bar->mapToGlobal(QPoint(bar->width() - 4, bar->height() / 2)));
    input_.Chord({XK_Alt_L, 'w'});
    ASSERT_TRUE(input_.SettleUntil([] { return QApplication::activePopupWidget() != nullptr; })) << "no Window menu";
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* entry = nullptr;
    for (QAction* a : menu->actions())
        if (a->text().contains("View Memory - CNE data from 'cfg.fwp'")) entry = a;
    ASSERT_NE(entry, nullptr) << "the Window menu does not list the memory viewer";
    input_.Click(menu->mapToGlobal(menu->actionGeometry(entry).center()));
    input_.SettleUntil([] { return QApplication::activePopupWidget() == nullptr; });
    input_.Settle();
    SaveScreen("placed_memory_chosen.png");
    EXPECT_EQ(basApp::Frame()->ActiveForm(), memory.get());
    QMdiSubWindow* sub = memory->SubWindow();
    const QWidget* middle = QApplication::widgetAt(sub->mapToGlobal(sub->rect().center()));
    EXPECT_TRUE(middle && sub->isAncestorOf(middle)) << "another window covers the memory viewer";
    const QWidget* button = memory->cmdClose.Widget();
    EXPECT_EQ(QApplication::widgetAt(button->mapToGlobal(button->rect().center())), button)
        << "the memory viewer's Close button is covered or out of view";
}

TEST_F(PlacedWindows, DialogsOpenCentredOnTheirOwner) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).WriteTo(packages_ / "app.fwp");
    QWidget* frame = basApp::Frame()->WindowWidget();
    // The frame away from the screen's corner and centre, so that neither passes for centred.
    frame->move(150, 90);
    input_.Settle();

    // Help > About, with the main window active.
    Main().SetFocus();
    input_.Settle();
    EXPECT_TRUE(SeeDialog([&] { MenuKeys('h', 'a'); },
                          [&](QWidget& about) {
                              SaveScreen("placed_about.png");
                              EXPECT_EQ(about.windowTitle().toStdString(), "About");
                              ExpectCentredOn(about, frame->frameGeometry(), "the About box");
                          }))
        << "no About box";

    // The shell window's Command > Get Firmware CRCs...
    frmShell& shell = OpenShell();
    shell.SetFocus();
    input_.Settle();
    EXPECT_TRUE(SeeDialog([&] { MenuKeys('c', 'c'); },
                          [&](QWidget& crcs) {
                              EXPECT_EQ(crcs.windowTitle().toStdString(), "Firmware Image CRCs on Device");
                              ExpectCentredOn(crcs, frame->frameGeometry(), "the CRC window");
                          }))
        << "no CRC window";

    // The download window's Preferences button: centred on the download window.
    frmSelectFirmware& download = OpenDownloadWindow();
    download.ZOrder(0);
    input_.Settle();
    EXPECT_TRUE(SeeDialog([&] { ClickOn(*download.cmdPreferences.Widget()); },
                          [&](QWidget& preferences) {
                              EXPECT_EQ(preferences.windowTitle().toStdString(), "Firmware Update Preferences");
                              ExpectCentredOn(preferences, OnScreenRect(*download.SubWindow()), "the preferences dialog");
                          }))
        << "no preferences dialog";
}

}  // namespace
