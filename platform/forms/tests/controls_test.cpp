// The small controls (menus, check boxes, option buttons, labels, progress bars, pictures, pages,
// rich text), the lists of items, folders and files, and the tree and list views.
#include "forms/tests/every_control.h"
#include "tests/test_support.h"

#include <sys/stat.h>

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace forms;
using formstest::errorNumber;
using formstest::frmEverything;

TEST_F(FormsTest, SmallControlsBehaveAsTheWindowsExpect) {
    frmEverything f;
    f.Show();
    // Choosing a menu item runs Click; ticking it is the handler's business.
    int opened = 0;
    f.mnuFileOpen.Click = [&] { ++opened; };
    f.mnuFileOpen.Checked = true;
    f.mnuFileOpen.Choose();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(f.mnuFileOpen.Checked());
    f.mnuFileOpen.Enabled = false;
    f.mnuFileOpen.Choose();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(f.mnuFileOpen.Caption(), "&Open...");

    // Check box and option buttons raise Click when their value changes, also in code.
    int checks = 0, fast = 0;
    f.chkVerbose.Click = [&] { ++checks; };
    f.optFast.Click = [&] { ++fast; };
    f.chkVerbose.Value = 1;
    f.chkVerbose.Value = 1;
    EXPECT_EQ(checks, 1);
    f.optFast.Value = true;
    EXPECT_EQ(fast, 1);
    f.optSlow.Value = true;
    EXPECT_FALSE(f.optFast.Value());  // one of a container's options at a time

    int captions = 0;
    f.lblTitle.Change = [&] { ++captions; };
    f.lblTitle.Caption = "Devices";  // unchanged
    f.lblTitle.Caption = "2 devices";
    EXPECT_EQ(captions, 1);

    f.pgbDownload.Max = 2.5;
    f.pgbDownload.Value = 1.25;
    EXPECT_EQ(f.pgbDownload.Value(), 1.25);
    EXPECT_EQ(errorNumber([&] { f.pgbDownload.Min = 3; }), 380);

    EXPECT_EQ(errorNumber([&] { f.imgLogo.Picture = root_.path() + "/none.png"; }), 53);
    std::string html = root_.path() + "/help.html";
    std::ofstream(html) << "<html><body><h1>Imagelift help</h1><p>Downloads firmware.</p></body></html>";
    f.WebBrowser1.Navigate(html);
    EXPECT_NE(f.WebBrowser1.DocumentText().find("Downloads firmware."), std::string::npos);
    EXPECT_EQ(f.WebBrowser1.LocationURL(), html);
    // A picture and a page are read as files known by name: one in a file shows, a FIFO at the
    // name (whose open would wait for a writer for ever) is not there.
    const std::string xpm = root_.path() + "/dot.xpm";
    std::ofstream(xpm) << "/* XPM */\nstatic const char* dot[] = {\"1 1 1 1\", \"a c #FF0000\", \"a\"};\n";
    f.imgLogo.Picture = xpm;
    EXPECT_EQ(f.imgLogo.Picture(), xpm);
    const std::string pipe = root_.path() + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(errorNumber([&] { f.imgLogo.Picture = pipe; }), 53);
    f.WebBrowser1.Navigate(pipe);
    EXPECT_EQ(f.WebBrowser1.DocumentText(), "");

    f.RTB1.FontName = "Courier New";
    f.RTB1.FontSize = 8.25;
    int rtbChanges = 0;
    f.RTB1.Change = [&] { ++rtbChanges; };
    for (int i = 0; i < 2; ++i) f.RTB1.Text = "ROM\r\n0400 0000";  // the same text twice: one Change
    EXPECT_EQ(f.RTB1.Text(), "ROM\r\n0400 0000");
    EXPECT_EQ(rtbChanges, 1);
    f.Unload();
}

TEST_F(FormsTest, ListsOfItemsFoldersAndFiles) {
    frmEverything f;
    f.Show();
    ListBox& lst = f.lstFiles;
    lst.Sorted = true;
    for (auto [item, data] : {std::pair{"beta", 2}, {"Alpha", 1}, {"gamma", 3}}) {
        lst.AddItem(item);
        lst.ItemData(lst.NewIndex()) = data;
    }
    EXPECT_EQ(lst.List(0)(), "Alpha");
    EXPECT_EQ(lst.ItemData(0)(), 1);  // the data stays with its item
    EXPECT_EQ(lst.ItemData(1)(), 2);
    EXPECT_EQ(lst.List(2)(), "gamma");
    int clicks = 0;
    lst.Click = [&] { ++clicks; };
    lst.ListIndex = 1;
    EXPECT_EQ(lst.Text(), "beta");
    EXPECT_EQ(clicks, 1);
    lst.RemoveItem(0);
    EXPECT_EQ(lst.ListCount(), 2);
    EXPECT_EQ(errorNumber([&] { lst.RemoveItem(5); }), 5);

    ComboBox& cmb = f.cmbPort;
    cmb.AddItem("COM1");
    cmb.AddItem("COM2");
    cmb.ItemData(1) = 42;
    cmb.ListIndex = 1;
    EXPECT_EQ(cmb.Text(), "COM2");
    EXPECT_EQ(cmb.ItemData(1)(), 42);
    cmb.ListIndex = -1;
    EXPECT_EQ(cmb.Text(), "");
    int edits = 0;
    cmb.Change = [&] { ++edits; };
    for (int i = 0; i < 2; ++i) cmb.Text = "COM9";  // the same text twice: one Change
    EXPECT_EQ(cmb.Text(), "COM9");
    EXPECT_EQ(edits, 1);

    // Folders: List(-1) is the current folder, List(0..) its sub-folders.
    std::filesystem::path base = root_.path();
    std::filesystem::create_directories(base / "pkgs" / "Beta");
    std::filesystem::create_directories(base / "pkgs" / "alpha");
    std::ofstream(base / "pkgs" / "App.FWP") << "x";
    std::ofstream(base / "pkgs" / "boot.fwp") << "x";
    std::ofstream(base / "pkgs" / "notes.txt") << "x";
    int dirChanges = 0;
    f.Dir1.Change = [&] { ++dirChanges; };
    f.Dir1.Path = (base / "pkgs").string();
    f.Dir1.Path = (base / "pkgs" / ".").string();  // the same folder: no Change
    EXPECT_EQ(dirChanges, 1);
    EXPECT_EQ(f.Dir1.List(-1), (base / "pkgs").string());
    EXPECT_EQ(f.Dir1.List(-2), base.string());
    ASSERT_EQ(f.Dir1.ListCount(), 2);
    EXPECT_EQ(f.Dir1.List(0), (base / "pkgs" / "alpha").string());
    EXPECT_EQ(errorNumber([&] { f.Dir1.Path = (base / "missing").string(); }), 76);
    EXPECT_EQ(f.Drive1.ListCount() >= 1, true);
    f.Drive1.Drive = base.string();  // the file system holding the folder
    EXPECT_EQ(f.Drive1.List(0), "/");

    f.File1.Path = f.Dir1.Path();
    f.File1.Pattern = "*.fwp";  // without regard to case
    ASSERT_EQ(f.File1.ListCount(), 2);
    EXPECT_EQ(f.File1.List(0), "App.FWP");
    f.File1.Pattern = "*.txt;*.FWP";
    EXPECT_EQ(f.File1.ListCount(), 3);
    f.Unload();
}

TEST_F(FormsTest, TreeAndListViewsKeepKeysOrderAndSorting) {
    frmEverything f;
    f.Show();
    auto& nodes = f.trvRom.Nodes;
    nodes.Add("", tvwLast, "root", "Config ROM");
    nodes.Add("root", tvwChild, "bus", "Bus info block");
    nodes.Add("bus", tvwNext, "dir", "Root directory");
    nodes.Add("bus", tvwPrevious, "hdr", "Header");
    EXPECT_EQ(nodes.Count(), 4);
    EXPECT_EQ(nodes(3).Key(), "dir");
    EXPECT_EQ(nodes.Item("dir").Parent(), &nodes.Item("root"));
    EXPECT_EQ(nodes.Item("root").Children(), 3);
    EXPECT_EQ(errorNumber([&] { nodes.Add("", tvwLast, "bus", "again"); }), 35602);
    EXPECT_EQ(errorNumber([&] { nodes.Add("nowhere", tvwChild, "x", "x"); }), 35601);
    EXPECT_EQ(nodes.Count(), 4);

    nodes.Clear();
    EXPECT_EQ(nodes.Count(), 0);

    ListView& lv = f.lvwPackages;
    lv.ColumnHeaders.Add("File", 2400);
    lv.ColumnHeaders.Add("Version", 1200, lvwColumnRight);
    for (auto [file, version] : {std::pair{"b.fwp", "2"}, {"A.fwp", "3"}, {"c.fwp", "1"}})
        lv.ListItems.Add(file).SubItems(1) = version;
    EXPECT_EQ(lv.ListItems(1).Text(), "b.fwp");
    lv.Sorted = true;
    EXPECT_EQ(lv.ListItems(1).Text(), "A.fwp");  // without regard to case
    lv.SortKey = 1;
    lv.SortOrder = lvwDescending;
    EXPECT_EQ(lv.ListItems(1).Text(), "A.fwp");
    EXPECT_EQ(lv.ListItems(3).SubItems(1)(), "1");
    std::vector<std::string> clicked;
    lv.ItemClick = [&](ListItem& item) { clicked.push_back(item.Text()); };
    lv.SetSelectedItem(&lv.ListItems(2));
    EXPECT_EQ(lv.SelectedItem(), &lv.ListItems(2));
    EXPECT_TRUE(clicked.empty());  // selecting in code raises nothing
    // A click reports its item once, also a click on the item already selected.
    auto* tree = static_cast<QTreeWidget*>(lv.Widget());
    DoEvents();
    for (int row : {0, 0}) {
        QPoint at = tree->visualItemRect(tree->topLevelItem(row)).center();
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, tree->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(tree->viewport(), &e);
        }
    }
    EXPECT_EQ(clicked, (std::vector<std::string>{"A.fwp", "A.fwp"}));
    DoEvents();
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(tree, &down);  // the keyboard moves the selection: reported too
    EXPECT_EQ(clicked, (std::vector<std::string>{"A.fwp", "A.fwp", "b.fwp"}));
    f.Unload();
}

// Tab into a list without a current row makes its first row current: the row the list then
// shows as focused is the one every command acts on. Neither Ctrl+Space nor Ctrl with an arrow
// key leaves a focused row that is not the selected one.
TEST_F(FormsTest, TheListViewsFocusedRowIsItsSelectedRow) {
    frmEverything f;
    f.Show();
    ListView& lv = f.lvwPackages;
    lv.ColumnHeaders.Add("File", 2400);
    for (const char* file : {"a.fwp", "b.fwp", "c.fwp"}) lv.ListItems.Add(file);
    std::vector<std::string> clicked;
    lv.ItemClick = [&](ListItem& item) { clicked.push_back(item.Text()); };
    auto* tree = static_cast<QTreeWidget*>(lv.Widget());
    DoEvents();
    ASSERT_EQ(lv.SelectedItem(), nullptr);

    QFocusEvent tabIn(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(tree, &tabIn);
    ASSERT_NE(lv.SelectedItem(), nullptr);
    EXPECT_EQ(lv.SelectedItem()->Text(), "a.fwp");
    EXPECT_EQ(clicked, (std::vector<std::string>{"a.fwp"}));

    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* selected;
    };
    const Case cases[] = {{Qt::Key_Space, Qt::ControlModifier, "a.fwp"},
                          {Qt::Key_Down, Qt::ControlModifier, "b.fwp"},
                          {Qt::Key_Space, Qt::ControlModifier, "b.fwp"},
                          {Qt::Key_Down, Qt::NoModifier, "c.fwp"}};
    for (const Case& c : cases) {
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.key == Qt::Key_Space ? " " : "");
        QApplication::sendEvent(tree, &press);
        ASSERT_NE(lv.SelectedItem(), nullptr) << c.selected;
        EXPECT_EQ(lv.SelectedItem()->Text(), c.selected);
        EXPECT_EQ(tree->currentItem(), tree->topLevelItem(lv.SelectedItem()->Index() - 1));
        EXPECT_EQ(tree->selectedItems().size(), 1);
    }
    EXPECT_EQ(clicked, (std::vector<std::string>{"a.fwp", "b.fwp", "c.fwp"}));
    f.Unload();
}

}  // namespace

namespace {

// A label that wraps its caption shows the lines its height holds, the last one cut at its end
// with an ellipsis, and the caption whole as its tool tip: no line is drawn half into the room
// below it, whatever its width. One wide enough shows its caption as it is, with no tool tip.
TEST_F(FormsTest, AWrappedLabelTooSmallForItsCaptionShowsTheLinesThatFitAndTheRestAsToolTip) {
    frmEverything f;
    f.Show();
    f.lblTitle.WordWrap = true;
    const std::string caption = "Build date: 2004-06-23 10:11:12 utc / 2004-06-23 12:11:12 (local)";
    f.lblTitle.Caption = caption;
    QWidget* label = f.lblTitle.Widget();
    const int spacing = label->fontMetrics().lineSpacing();
    const auto toolTip = [&] {
        QToolTip::hideText();
        QHelpEvent ask(QEvent::ToolTip, label->rect().center(), label->mapToGlobal(label->rect().center()));
        QApplication::sendEvent(label, &ask);
        return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    };
    // Pixels drawn from the row `from` down.
    const auto inkFrom = [&](int from) {
        const QImage shown = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb paper = shown.pixel(shown.width() - 1, shown.height() - 1);
        int inked = 0;
        for (int y = from; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) inked += shown.pixel(x, y) != paper;
        return inked;
    };
    for (int width : {120, 160, 200, 260}) {
        SCOPED_TRACE(width);
        // Room for two and a half lines: a third line would show its top half.
        label->resize(width, spacing * 5 / 2);
        EXPECT_EQ(inkFrom(2 * spacing), 0) << "a line shows in part below the two that fit";
        EXPECT_GT(inkFrom(spacing), 0) << "the second line is missing";
        EXPECT_EQ(toolTip(), caption);
    }
    // Wide enough: the caption whole on its first line.
    label->resize(2000, spacing * 5 / 2);
    EXPECT_EQ(inkFrom(spacing), 0);
    EXPECT_GT(inkFrom(0), 0);
    f.Unload();
}

}  // namespace
