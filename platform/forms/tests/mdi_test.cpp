// The MDI frame and its children: where a child is placed and how it measures itself, the frame's
// menu bar and Window list, activation as children close, the frame's client area, cascading
// and tiling.
#include "tests/test_support.h"
#include "forms/forms.h"

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace forms;

// The frame of the program and a child with a device grid.
class frmFrame : public MDIForm {
public:
    frmFrame() : MDIForm("MDIForm1") {}
    Menu mnuWindow{this, "mnuWindow", "&Window"};
    Menu mnuCascade{&mnuWindow, "mnuCascade", "&Cascade"};

protected:
    void Form_Design() override {
        Caption = "Downloader / Shell";
        Move(0, 0, 12000, 9000);
        mnuWindow.WindowList = true;
    }
};

class frmGrid : public Form {
public:
    frmGrid() : Form("frmGrid", true) {}
    std::vector<std::string> events;
    bool refuse = false;
    int resizes = 0;
    Menu mnuDevice{this, "mnuDevice", "&Device"};
    Menu mnuDeviceReset{&mnuDevice, "mnuDeviceReset", "&Reset"};
    MSFlexGrid mfgDevices{this, "mfgDevices"};

protected:
    void Form_Design() override {
        Caption = "Devices";
        Move(300, 450, 7500, 3000);
        mfgDevices.Move(0, 0, 7200, 2400);
        mfgDevices.Cols = 4;
        mfgDevices.FixedCols = 0;
        mfgDevices.TextMatrix(0, 0) = "Node";
        mfgDevices.TextMatrix(0, 1) = "GUID";
        mfgDevices.TextMatrix(0, 2) = "Vendor";
        mfgDevices.TextMatrix(0, 3) = "State";
        mfgDevices.ColWidth(1) = 2400;
        mfgDevices.TextMatrix(1, 0) = "0";
        mfgDevices.TextMatrix(1, 1) = "0A 3C 7E 10 00 01 00 02";
        mfgDevices.TextMatrix(1, 2) = "Lumarel";
        mfgDevices.TextMatrix(1, 3) = "Bootloader Running";
    }
    void Form_Resize() override {
        ++resizes;
        if (WindowState() != vbMinimized) mfgDevices.Width = std::max(0.0, ScaleWidth() - 120);
    }
    void Form_QueryUnload(int32_t& Cancel, int32_t UnloadMode) override {
        events.push_back("QueryUnload " + std::to_string(UnloadMode));
        Cancel = refuse;
    }
    void Form_Unload(int32_t&) override { events.push_back("Unload"); }
};

TEST_F(FormsTest, MdiChildPlacesFromTheClientAreaAndTheFrameSavesAsPng) {
    frmFrame frame;
    frmGrid child;
    child.Show();
    EXPECT_TRUE(frame.IsLoaded());  // the child loads its frame and shows it
    EXPECT_TRUE(frame.Visible());
    frame.Show();
    EXPECT_EQ(child.Left(), 300);
    EXPECT_EQ(child.Top(), 450);
    EXPECT_EQ(child.Width(), 7500);
    auto origin = child.ParentOriginPx();
    auto rect = child.WindowRectPx();
    EXPECT_EQ(rect.left - origin.x, 20);
    EXPECT_EQ(rect.top - origin.y, 30);
    EXPECT_EQ(frame.ActiveForm(), &child);
    EXPECT_EQ(frame.TypeName(), "MDIForm");
    // One change of size raises one Resize, though the child's frame and inside both report it.
    int before = child.resizes;
    child.Width = 8000;
    EXPECT_EQ(child.resizes - before, 1);
    DoEvents();
    child.Width = 8000;
    DoEvents();
    EXPECT_EQ(child.resizes - before, 1);
    child.Width = 7500;
    // The active child's menus stand in the frame's menu bar.
    auto barCaptions = [&] {
        std::vector<std::string> v;
        for (QAction* a : frame.MenuBar()->actions()) v.push_back(a->text().toStdString());
        return v;
    };
    EXPECT_EQ(barCaptions(), std::vector<std::string>{"&Device"});

    // Kept beside the build's programs for a person to look at; without them, in the test's own root.
    std::string dir = std::getenv("LUMAREL_BIN") ? std::string(std::getenv("LUMAREL_BIN")) + "/../test-output"
                                                 : root_.path() + "/test-output";
    std::filesystem::create_directories(dir);
    std::string png = std::filesystem::weakly_canonical(dir + "/mdi_frame_with_grid.png").string();
    DoEvents();
    ASSERT_TRUE(frame.SaveImage(png));
    std::cout << "Sample MDI frame saved to " << png << "\n";
    EXPECT_GT(std::filesystem::file_size(png), 1000u);

    child.Unload();
    EXPECT_EQ(barCaptions(), std::vector<std::string>{"&Window"});
    child.Show();

    // A child can keep the frame open; otherwise every child is asked, then unloads.
    child.refuse = true;
    child.events.clear();
    EXPECT_FALSE(frame.Unload());
    EXPECT_TRUE(frame.IsLoaded());
    EXPECT_TRUE(child.IsLoaded());
    child.refuse = false;
    EXPECT_TRUE(frame.Unload());
    EXPECT_EQ(child.events, (std::vector<std::string>{"QueryUnload 4", "QueryUnload 4", "Unload"}));
    EXPECT_FALSE(child.IsLoaded());
    EXPECT_TRUE(frame.ChildForms().empty());
}

// The Window menu lists every child: the first nine take their digit as their access key, and a
// "&" in a caption shows as it stands instead of marking a key.
TEST_F(FormsTest, TheWindowListGivesTheFirstNineTheirDigitAndShowsACaptionsAmpersand) {
    frmFrame frame;
    frame.Show();
    std::vector<std::unique_ptr<frmGrid>> children;
    for (int i = 1; i <= 10; ++i) {
        children.push_back(std::make_unique<frmGrid>());
        children.back()->Show();
        children.back()->Caption = i == 1 ? std::string("Halvorin_Inc&LUMA") : "Devices " + std::to_string(i);
    }
    QMenu* menu = frame.mnuWindow.Action()->menu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    std::vector<std::string> entries;
    for (QAction* a : menu->actions())
        if (a->isCheckable()) entries.push_back(a->text().toStdString());
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0], "&1 Halvorin_Inc&&LUMA");
    EXPECT_EQ(entries[8], "&9 Devices 9");
    EXPECT_EQ(entries[9], "10 Devices 10");
    for (auto& child : children) child->Unload();
}

// A window closed while it is the active child hands activation back to the one it was opened
// from, never to a child that takes no input (whose menus would grey the frame's menu bar).
TEST_F(FormsTest, AChildThatClosesGivesActivationBackToTheWindowItWasOpenedFrom) {
    frmFrame frame;
    frmGrid main, opener, first, second, other;
    main.Show();
    other.Show();
    opener.Show();
    main.Enabled = false;  // as while a download window works
    const auto expectActive = [&](Form& form) {
        DoEvents();
        EXPECT_EQ(frame.ActiveForm(), &form);
        EXPECT_TRUE(frame.MenuBar()->isEnabled());
    };
    // Both opened from the same window, the second while the first was the active one.
    first.Show(vbModeless, &opener);
    second.Show(vbModeless, &opener);
    EXPECT_EQ(frame.OpenerOf(second), &opener);
    expectActive(second);
    second.Unload();
    expectActive(opener);
    // Without a window named, the one the user was in opens it.
    second.Show();
    EXPECT_EQ(frame.OpenerOf(second), &opener);
    first.SetFocus();
    expectActive(first);
    // A child that is not the active one closes without moving activation.
    second.Unload();
    expectActive(first);
    first.Unload();
    expectActive(opener);

    // Its opener closed first: the child used last that takes input, not the disabled one.
    first.Show(vbModeless, &opener);
    other.SetFocus();
    first.SetFocus();
    opener.Unload();
    EXPECT_EQ(frame.OpenerOf(first), nullptr);
    main.SetFocus();
    first.SetFocus();
    first.Unload();
    expectActive(other);
    frame.Unload();
}

TEST_F(FormsTest, TheFramesClientAreaLeavesOutTheScrollBarsItsChildrenBringAndGo) {
    frmFrame frame;
    frame.Show();
    frame.Move(0, 0, 12000, 6000);
    frmGrid child;
    child.Show();
    child.Move(0, 0, 7500, 3000);
    const double width = frame.ScaleWidth(), height = frame.ScaleHeight();
    child.Move(0, 6000);  // below the client area: the frame shows a scroll bar
    DoEvents();
    EXPECT_EQ(frame.ScaleWidth(), width);
    EXPECT_EQ(frame.ScaleHeight(), height);
    // Sized around the child while the scroll bar still shows, the frame holds it exactly.
    frame.Height = frame.Height() - frame.ScaleHeight() + 9000;
    EXPECT_EQ(frame.ScaleHeight(), 9000);
    DoEvents();
    EXPECT_EQ(frame.ScaleHeight(), 9000);
    child.Unload();
}

// A child that sizes itself around its controls while it loads, before it is shown, as the
// program's windows do: its client area must measure then what it measures on screen.
class frmSizedAtLoad : public Form {
public:
    frmSizedAtLoad() : Form("frmSizedAtLoad", true) {}
    Frame fraList{this, "fraList"};
    double loadScaleWidth = 0, loadScaleHeight = 0;

protected:
    void Form_Design() override {
        Move(0, 0, 4000, 3000);
        fraList.Move(0, 0, 9000, 6000);
    }
    void Form_Load() override {
        Height = fraList.Top() + fraList.Height() + (Height() - ScaleHeight());
        Width = fraList.Left() + fraList.Width() + (Width() - ScaleWidth());
        loadScaleWidth = ScaleWidth();
        loadScaleHeight = ScaleHeight();
    }
};

TEST_F(FormsTest, AnMdiChildMeasuresItsClientAreaBeforeItShows) {
    frmFrame frame;
    frame.Show();
    frame.Move(0, 0, 15000, 12000);
    frmSizedAtLoad child;
    child.Load();
    EXPECT_EQ(child.loadScaleWidth, 9000);
    EXPECT_EQ(child.loadScaleHeight, 6000);
    const double width = child.Width(), height = child.Height();
    EXPECT_GT(width, 9000);
    EXPECT_GT(height, 6000);
    child.Show();
    DoEvents();
    EXPECT_EQ(child.Width(), width);
    EXPECT_EQ(child.Height(), height);
    EXPECT_EQ(child.ScaleWidth(), 9000);
    EXPECT_EQ(child.ScaleHeight(), 6000);
    child.Unload();
}

// A child loaded before it is shown (as a window that gets its settings between load and show)
// sees its own client area in Form_Load and can size itself by it.
TEST_F(FormsTest, MdiChildLoadedBeforeItShowsKnowsItsClientArea) {
    class frmSized : public Form {
    public:
        frmSized() : Form("frmSized", true) {}
        Frame fraBox{this, "fraBox"};
        double clientWidthAtLoad = 0, clientHeightAtLoad = 0;

    protected:
        void Form_Design() override { fraBox.Move(60, 60, 6000, 3000); }
        void Form_Load() override {
            Height = (Height() - ScaleHeight()) + fraBox.Top() + fraBox.Height();
            Width = (Width() - ScaleWidth()) + fraBox.Left() + fraBox.Width();
            clientWidthAtLoad = ScaleWidth();
            clientHeightAtLoad = ScaleHeight();
        }
    };
    frmFrame frame;
    frame.Show();
    frmSized child;
    child.Load();
    EXPECT_EQ(child.clientWidthAtLoad, 6060);
    EXPECT_EQ(child.clientHeightAtLoad, 3060);
    child.Show();
    EXPECT_EQ(child.ScaleWidth(), 6060);
    EXPECT_EQ(child.ScaleHeight(), 3060);
    // Unloaded at another size and loaded again: its load measures the size it gives itself.
    child.Move(0, 0, 3000, 1500);
    child.Unload();
    child.Load();
    EXPECT_EQ(child.clientWidthAtLoad, 6060);
    EXPECT_EQ(child.clientHeightAtLoad, 3060);
    frame.Unload();
}

TEST_F(FormsTest, CascadeAndTileKeepEveryChildInsideTheClientArea) {
    class frmChild : public Form {
    public:
        explicit frmChild(double width, double height, double least)
            : Form("frmChild", true), width_(width), height_(height), least_(least) {}

    protected:
        void Form_Load() override {
            Move(0, 0, width_, height_);
            if (least_ > 0) SetLeastClientSize(0, least_);
        }

    private:
        double width_, height_, least_;
    };
    frmFrame frame;
    frame.Show();
    frmChild small(4500, 3000, 0), large(20000, 20000, 0), tall(6000, 6000, 4500);
    for (frmChild* c : {&small, &large, &tall}) c->Show();
    const QRect area(QPoint(0, 0), frame.Area()->contentsRect().size());

    // Cascade: one title bar further each, its own size where that fits, else what fits.
    frame.Arrange(0);
    const int step = large.SubWindow()->geometry().top();
    EXPECT_GT(step, 10);
    EXPECT_EQ(small.SubWindow()->geometry(), QRect(0, 0, 300, 200));
    EXPECT_EQ(large.SubWindow()->geometry(), QRect(QPoint(step, step), area.size() - QSize(step, step)));
    EXPECT_EQ(tall.SubWindow()->geometry().topLeft(), QPoint(2 * step, 2 * step));
    EXPECT_EQ(tall.SubWindow()->size(), QSize(400, 400));
    EXPECT_EQ(frame.ActiveForm(), &tall);

    // Tile: one above the other, each an even share of the height; where a share would be
    // below a child's least height, side by side in columns, each no smaller than its least.
    for (bool withLeast : {false, true}) {
        tall.SetLeastClientSize(0, withLeast ? 4500 : 0);
        frame.Arrange(1);
        std::vector<QRect> placed;
        for (frmChild* c : {&small, &large, &tall}) {
            const QRect at = c->SubWindow()->geometry();
            EXPECT_TRUE(area.contains(at)) << withLeast;
            EXPECT_GE(at.height(), c->SubWindow()->minimumHeight()) << withLeast;
            for (const QRect& other : placed) EXPECT_FALSE(at.intersects(other)) << withLeast;
            placed.push_back(at);
        }
        EXPECT_EQ(placed[0].left() == placed[2].left(), !withLeast);
    }
    frame.Unload();
}

}  // namespace

namespace {

// Minimised children keep to their icons, lined up along the bottom of the client area in view;
// cascading and tiling arrange the others above them, and no window hides an icon. Choosing a
// minimised child in the Window list, or Ctrl+F5 on the active one, brings it back clear of
// the icons that stay.
TEST_F(FormsTest, MinimisedChildrenLineUpBelowTheArrangedOnesAndComeBackFromTheWindowListAndCtrlF5) {
    frmFrame frame;
    frame.Show();
    std::vector<std::unique_ptr<frmGrid>> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(std::make_unique<frmGrid>());
        children.back()->Show();
    }
    frmGrid &a = *children[0], &b = *children[1], &c = *children[2];
    // At the bottom of the area, where the icons will lie when it comes back.
    a.Move(0, frame.ScaleHeight() - a.Height(), a.Width(), a.Height());
    a.WindowState = vbMinimized;
    b.WindowState = vbMinimized;
    const QRect view(QPoint(0, 0), frame.Area()->viewport()->size());
    const auto iconsInView = [&](const std::string& when) {
        std::vector<QRect> icons;
        for (frmGrid* g : {&a, &b})
            if (g->WindowState() == vbMinimized) icons.push_back(g->SubWindow()->geometry());
        for (size_t i = 0; i < icons.size(); ++i) {
            EXPECT_TRUE(view.contains(icons[i])) << when;
            EXPECT_EQ(icons[i].bottom(), view.bottom()) << when;
            for (size_t j = 0; j < i; ++j) EXPECT_FALSE(icons[i].intersects(icons[j])) << when;
            for (frmGrid* g : {&a, &b, &c}) {
                if (g->WindowState() == vbNormal) {
                    EXPECT_FALSE(g->SubWindow()->geometry().intersects(icons[i])) << when;
                }
            }
        }
    };
    for (int arrangement : {0, 1, 2}) {
        frame.Arrange(arrangement);
        iconsInView("arrangement " + std::to_string(arrangement));
        EXPECT_EQ(a.WindowState(), vbMinimized);
        if (arrangement != 0) {
            EXPECT_GT(c.SubWindow()->height(), view.height() / 2);
        }
    }
    EXPECT_GT(frame.IconRowsHeight(), 0);

    // Window > 1 (the first child, an icon) brings it back, active, above the icon that stays.
    QMenu* menu = frame.mnuWindow.Action()->menu();
    emit menu->aboutToShow();
    for (QAction* action : menu->actions())
        if (action->text().startsWith("&1 ")) action->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(a.WindowState(), vbNormal);
    EXPECT_EQ(frame.ActiveForm(), &a);
    iconsInView("Window > 1");

    // Ctrl+F5 on the active icon.
    frame.Area()->setActiveSubWindow(b.SubWindow());
    ASSERT_EQ(frame.ActiveForm(), &b);
    frame.WindowWidget()->activateWindow();
    QTest::keyClick(frame.WindowWidget(), Qt::Key_F5, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(b.WindowState(), vbNormal);
    EXPECT_EQ(frame.IconRowsHeight(), 0);
    for (auto& child : children) child->Unload();
    frame.Unload();
}

}  // namespace
