// The flex grid: its events, its rows and columns, its fixed headings, what it repaints and how
// its cells look.
#include "forms/tests/every_control.h"
#include "forms/tests/ink.h"
#include "forms/tests/paint_counter.h"
#include "tests/test_support.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace forms;
using formstest::errorNumber;
using formstest::frmEverything;

// The table that shows a grid.
QTableWidget* tableOf(MSFlexGrid& g) { return static_cast<QTableWidget*>(g.Widget()); }

// A few turns of the event loop: a window just shown is activated and painted, a change is laid
// out and then painted.
void settle() {
    for (int i = 0; i < 3; ++i) DoEvents();
}

// Where a cell shows, in the grid's own pixels (empty when it is scrolled out).
QRect cellRect(MSFlexGrid& g, int32_t row, int32_t col) {
    const PixelRect r = g.CellRect(row, col);
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// What a cell shows once events have run.
QImage cellPicture(MSFlexGrid& g, int32_t row, int32_t col) {
    DoEvents();
    return tableOf(g)->grab(cellRect(g, row, col)).toImage();
}

TEST_F(FormsTest, GridRaisesRowColChangeThenSelChangeWhenRowIsSetInCode) {
    frmEverything f;
    f.Show();
    MSFlexGrid& g = f.mfgDevices;
    g.Cols = 4;
    g.Rows = 1;  // heading only
    std::vector<std::string> events;
    g.RowColChange = [&] {
        events.push_back("RowColChange " + std::to_string(g.Row()) + "," + std::to_string(g.Col()));
        // The handler moves the current cell itself, as the device grid's does.
        g.Col = 0;
        g.ColSel = g.Cols() - 1;
    };
    g.SelChange = [&] { events.push_back("SelChange " + std::to_string(g.Row()) + "," + std::to_string(g.ColSel())); };

    g.Row = 0;  // only the heading row: nothing to report
    EXPECT_TRUE(events.empty());
    for (int i = 0; i < 3; ++i) g.AddItem("node " + std::to_string(i) + "\tx\ty\tz");
    EXPECT_EQ(g.Rows(), 4);
    EXPECT_EQ(g.TextMatrix(2, 0)(), "node 1");
    EXPECT_EQ(g.TextMatrix(2, 3)(), "z");

    g.Row = 2;
    // The handler's own moves raise their events inside it, before the outer SelChange.
    const std::vector<std::string> expected = {"RowColChange 2,1", "RowColChange 2,0", "SelChange 2,3",
                                               "SelChange 2,3", "SelChange 2,3"};
    EXPECT_EQ(events, expected);
    events.clear();
    g.Row = 2;  // unchanged: nothing
    EXPECT_TRUE(events.empty());

    // Cutting the rows back moves Row into range without events.
    g.Row = 3;
    events.clear();
    g.Rows = 2;
    EXPECT_EQ(g.Row(), 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(errorNumber([&] { g.RemoveItem(1); }), 30015);
    g.Text = "current";  // the current cell
    EXPECT_EQ(g.TextMatrix(1, g.Col())(), "current");
    EXPECT_EQ(errorNumber([&] { g.Row = 5; }), 30009);

    // A grid without rows has no current cell to read or write.
    g.FixedRows = 0;
    g.Rows = 0;
    EXPECT_EQ(errorNumber([&] { (void)g.Text(); }), 30009);
    EXPECT_EQ(errorNumber([&] { g.Text = "x"; }), 30009);
    EXPECT_EQ(g.Cols(), 4);  // the columns stay
    g.Rows = 2;
    g.FixedRows = 1;
    g.ColWidth(1) = 1500;
    EXPECT_EQ(g.ColWidth(1)(), 1500);
    g.ColAlignment(2) = flexAlignCenterCenter;
    EXPECT_EQ(g.ColAlignment(2)(), flexAlignCenterCenter);
    f.Unload();
}

TEST_F(FormsTest, TheLastRowMadeTheTopRowShowsWhole) {
    // A log grid appends a row and scrolls to it at once, without letting events run between.
    frmEverything f;
    f.Show();
    MSFlexGrid& g = f.mfgDevices;  // about six rows high
    g.Rows = 1;
    auto* table = tableOf(g);
    for (int i = 0; i < 20; ++i) {
        g.AddItem("line " + std::to_string(i));
        g.TopRow = g.Rows() - 1;
        // The row's first cell that scrolls (the fixed column stays in its strip at the left).
        const QRect last = table->visualRect(table->model()->index(g.Rows() - 1, g.FixedCols()));
        ASSERT_TRUE(last.isValid()) << i;
        EXPECT_LE(last.bottom(), table->viewport()->height()) << i;
        EXPECT_GE(last.top(), 0) << i;
    }
    f.Unload();
}

TEST_F(FormsTest, AGridRepaintsTheRowsThatChangedAndAllWhenRowsMove) {
    // A grid about six rows high holding ten: what each change repaints when events next run.
    struct Case {
        const char* change;
        std::function<void(MSFlexGrid&)> apply;
        bool repaintsRow1;  // the first row, which only a write or a move changes
        bool repaintsRow4;  // a row further down, which only a write or a move changes
    };
    const std::vector<Case> cases = {
        {"a row added below the view", [](MSFlexGrid& g) { g.AddItem("new\tx"); }, false, false},
        {"rows added by Rows", [](MSFlexGrid& g) { g.Rows = g.Rows() + 3; }, false, false},
        {"a row added and the first written",
         [](MSFlexGrid& g) {
             g.AddItem("new\tx");
             g.TextMatrix(1, 1) = "written";
         },
         true, true},
        {"a row added and the fourth written",
         [](MSFlexGrid& g) {
             g.AddItem("new\tx");
             g.TextMatrix(4, 1) = "written";
         },
         false, true},
        {"a row inserted above", [](MSFlexGrid& g) { g.AddItem("new\tx", 3); }, true, true},
        {"a row removed", [](MSFlexGrid& g) { g.RemoveItem(3); }, true, true},
        {"rows cut back", [](MSFlexGrid& g) { g.Rows = 4; }, true, true},
        {"a column added with a row", [](MSFlexGrid& g) {
             g.AddItem("new\tx");
             g.Cols = 3;
         }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        frmEverything f;
        f.Show();
        MSFlexGrid& g = f.mfgDevices;
        g.Cols = 2;
        g.Rows = 1;
        for (int i = 1; i <= 10; ++i) g.AddItem("row " + std::to_string(i) + "\tcell");
        settle();  // the window is shown, activated and painted
        auto* table = tableOf(g);
        // The rows' cells in the first column that scrolls: the fixed column has a strip of its own.
        const QRect row1 = table->visualRect(table->model()->index(1, g.FixedCols()));
        const QRect row4 = table->visualRect(table->model()->index(4, g.FixedCols()));
        ASSERT_TRUE(table->viewport()->rect().contains(row4));
        formstest::PaintCounter viewport(table->viewport());
        c.apply(g);
        settle();  // laid out, then painted
        EXPECT_EQ(viewport.painted.intersects(row1), c.repaintsRow1);
        EXPECT_EQ(viewport.painted.intersects(row4), c.repaintsRow4);
        f.Unload();
    }
}

// A window holding only a grid about six rows high, as a log window does: nothing lies over it.
class frmGridAlone : public Form {
public:
    frmGridAlone() : Form("frmGridAlone") {}
    MSFlexGrid mfgLog{this, "mfgLog"};

protected:
    void Form_Design() override {
        Move(0, 0, 5400, 2000);
        mfgLog.Move(120, 120, 5000, 1500);
    }
};

TEST_F(FormsTest, AGridScrolledToItsEndPaintsAboutARowPerChangeAndShowsItsRowsInLine) {
    // A log grid scrolled to its newest row: each change, followed by scrolling to the last row
    // as a log does, repaints about a row, and the window (read back from its backing store, as
    // the screen shows it) is what a full render paints.
    struct Case {
        const char* change;
        std::function<void(MSFlexGrid&)> apply;
        int rowsPainted = 2;  // at most, per change
    };
    const std::vector<Case> cases = {
        {"a row added", [](MSFlexGrid& g) { g.AddItem("new\tx"); }},
        {"a row added and the oldest removed (a log at its cap)",
         [](MSFlexGrid& g) {
             g.AddItem("new\tx");
             g.RemoveItem(1);
         }},
        {"two rows added and the oldest two removed",
         [](MSFlexGrid& g) {
             g.AddItem("new\tx");
             g.AddItem("newer\ty");
             g.RemoveItem(1);
             g.RemoveItem(1);
         }},
        {"a row added and written", [](MSFlexGrid& g) {
             g.AddItem("new");
             g.TextMatrix(g.Rows() - 1, 1) = "written";
         }},
        {"a row added, then the view scrolled up before it is laid out",
         [](MSFlexGrid& g) {
             g.AddItem("new\tx");
             QScrollBar* bar = tableOf(g)->verticalScrollBar();
             bar->setValue(bar->value() - 1);
         }},
        {"a row inserted above the rows shown", [](MSFlexGrid& g) { g.AddItem("inserted\tx", 2); }},
        {"a row removed above the rows shown", [](MSFlexGrid& g) { g.RemoveItem(1); }},
        // The current row keeps its number, so its selection moves to the row that takes its
        // place (the old and the new selected rows are painted again).
        {"a row added and the oldest removed, a row shown being current",
         [](MSFlexGrid& g) {
             g.Row = g.Rows() - 3;
             g.AddItem("new\tx");
             g.RemoveItem(1);
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        frmGridAlone f;
        f.Show();
        MSFlexGrid& g = f.mfgLog;
        g.Cols = 2;
        g.Rows = 1;
        for (int i = 1; i <= 40; ++i) g.AddItem("row " + std::to_string(i) + "\tcell");
        g.TopRow = g.Rows() - 1;
        settle();
        auto* table = tableOf(g);
        QWidget* view = table->viewport();
        const int rowHeight = table->rowHeight(1);
        for (int step = 0; step < 6; ++step) {
            SCOPED_TRACE(step);
            formstest::PaintCounter counter(view);
            c.apply(g);
            g.TopRow = g.Rows() - 1;
            settle();
            int area = 0;
            for (const QRect& r : counter.painted) area += r.width() * r.height();
            EXPECT_LE(area, c.rowsPainted * rowHeight * view->width());
        }
        QWidget* top = view->window();
        const QPoint at = view->mapTo(top, QPoint(0, 0));
        const QImage shown = QGuiApplication::primaryScreen()
                                 ->grabWindow(top->winId(), at.x(), at.y(), view->width(), view->height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(shown, view->grab().toImage().convertToFormat(QImage::Format_RGB32));
        f.Unload();
    }
}

// A click of a person's mouse on whatever widget lies at `at` (in `top`'s pixels).
void clickAt(QWidget* top, QPoint at) {
    QWidget* w = top->childAt(at);
    if (!w) w = top;
    const QPointF local = w->mapFrom(top, at);
    const QPointF global = w->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

// Columns shared out over a grid's room fill it to the pixel, its fixed column among them: beside
// the vertical scroll bar once the rows bring it in (known at once, before the view shows the
// bar), and without a horizontal scroll bar; columns wider than the room bring that bar.
TEST_F(FormsTest, AGridsColumnsSharedOverItsRoomFillItBesideTheVerticalScrollBar) {
    frmGridAlone f;
    f.Show();
    MSFlexGrid& g = f.mfgLog;  // one fixed row and one fixed column
    g.ScrollBars = 3;
    g.Cols = 3;
    g.Rows = 1;
    for (int i = 1; i <= 3; ++i) g.AddItem("row\tcell\tcell");
    auto* table = tableOf(g);
    const auto shareOut = [&](double room) { g.SetColWidths({room * 0.17, room * 0.41, room * 0.42}); };
    const auto columnsPx = [&] {
        return table->verticalHeader()->width() + table->columnWidth(1) + table->columnWidth(2);
    };
    settle();
    const double wide = g.ColumnsRoom();
    EXPECT_NEAR(wide / Tpx(), table->width() - 2 * table->frameWidth(), 0.01);
    shareOut(wide);
    settle();
    EXPECT_FALSE(table->verticalScrollBar()->isVisible());
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_EQ(columnsPx(), table->verticalHeader()->width() + table->viewport()->width());
    EXPECT_NEAR(columnsPx(), wide / Tpx(), 0.01);

    for (int i = 4; i <= 40; ++i) g.AddItem("row\tcell\tcell");
    const double beside = g.ColumnsRoom();  // before any event has run
    EXPECT_LT(beside, wide);
    shareOut(beside);
    settle();
    EXPECT_TRUE(table->verticalScrollBar()->isVisible());
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_EQ(columnsPx(), table->verticalHeader()->width() + table->viewport()->width());
    EXPECT_NEAR(beside / Tpx(), table->verticalHeader()->width() + table->viewport()->width(), 0.01);

    g.SetColWidths({0, beside, 0});  // a zero leaves its column as it was
    settle();
    EXPECT_TRUE(table->horizontalScrollBar()->isVisible());
    EXPECT_EQ(table->columnWidth(2), int(std::lround(beside * 0.42 / Tpx())));
    f.Unload();
}

TEST_F(FormsTest, AGridsFixedRowsAndColumnsNeverScroll) {
    // Scrolled down and sideways, the fixed row stays at the top (its headings move sideways with
    // their columns), the fixed column at the left (its cells move up and down with their rows),
    // and their corner stays where it was.
    frmGridAlone f;
    f.Show();
    MSFlexGrid& g = f.mfgLog;  // one fixed row and one fixed column
    g.Cols = 6;
    g.Rows = 1;
    for (int32_t c = 0; c < g.Cols(); ++c) {
        g.TextMatrix(0, c) = "head " + std::to_string(c);
        g.ColWidth(c) = 1500;  // six of them are wider than the grid: it scrolls sideways too
    }
    for (int i = 1; i <= 40; ++i) g.AddItem("row " + std::to_string(i) + "\tcell\tcell\tcell\tcell\tcell");
    auto* table = tableOf(g);
    const auto at = [&](int32_t row, int32_t col) { return cellRect(g, row, col); };
    const auto shot = [&](int32_t row, int32_t col) { return table->grab(at(row, col)).toImage(); };
    settle();
    const QRect corner = at(0, 0), heading = at(0, 2), row1Heading = at(1, 0), row1Cell = at(1, 1);
    ASSERT_FALSE(corner.isEmpty());
    ASSERT_FALSE(heading.isEmpty());
    ASSERT_FALSE(row1Heading.isEmpty());
    const QImage cornerShot = shot(0, 0), headingShot = shot(0, 2);
    EXPECT_NE(cornerShot, shot(1, 1)) << "the corner shows its heading";
    EXPECT_EQ(row1Cell.top(), corner.bottom() + 2) << "the first row follows the fixed row, past a grid line";

    g.TopRow = 30;
    // Sideways by a column: the grid scrolls by the pixel.
    table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->value() + table->columnWidth(1));
    settle();
    EXPECT_EQ(g.TopRow(), 30);
    EXPECT_TRUE(at(1, 2).isEmpty()) << "row 1 scrolled out";
    EXPECT_TRUE(at(30, 1).isEmpty()) << "column 1 scrolled out";
    EXPECT_EQ(at(30, 2).top(), row1Cell.top()) << "the top row shows below the fixed row";
    EXPECT_EQ(at(0, 0), corner);
    EXPECT_EQ(shot(0, 0), cornerShot);
    EXPECT_EQ(at(0, 2).top(), heading.top());
    EXPECT_LT(at(0, 2).left(), heading.left()) << "a heading moves sideways with its column";
    EXPECT_EQ(shot(0, 2), headingShot);
    EXPECT_EQ(at(30, 0).left(), row1Heading.left()) << "the fixed column stays at the left";
    EXPECT_EQ(at(30, 0).top(), at(30, 2).top());
    const std::string out = std::getenv("LUMAREL_BIN") ? std::string(std::getenv("LUMAREL_BIN")) + "/../test-output"
                                                      : root_.path() + "/test-output";
    std::filesystem::create_directories(out);
    EXPECT_TRUE(f.SaveImage(out + "/grid_scrolled_both_ways.png"));

    // A click on a heading reaches the grid's Click and leaves the current cell where it was.
    int clicks = 0, moves = 0;
    g.Click = [&] { ++clicks; };
    g.RowColChange = [&] { ++moves; };
    const int32_t row = g.Row();
    clickAt(table, at(0, 2).center());
    clickAt(table, at(0, 0).center());
    clickAt(table, at(31, 0).center());
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(g.Row(), row);
    // A click on a cell of the body makes it current.
    clickAt(table, at(31, 2).center());
    EXPECT_EQ(g.Row(), 31);
    EXPECT_EQ(g.Col(), 2);
    EXPECT_EQ(moves, 1);

    // Without a horizontal scroll bar the grid never moves sideways, though its columns are
    // wider than it: a cell of the widest column made current leaves them where they are.
    g.ScrollBars = 2;
    table->horizontalScrollBar()->setValue(0);
    settle();
    const QRect left = at(32, 1);
    g.ColWidth(2) = 9000;
    g.Row = 32;
    g.Col = 2;
    clickAt(table, at(33, 2).center());
    settle();
    EXPECT_EQ(g.Row(), 33);
    EXPECT_EQ(at(32, 1), left);
    EXPECT_EQ(table->horizontalScrollBar()->value(), 0);

    // Fewer fixed rows and columns show their former headings as ordinary cells.
    g.FixedRows = 0;
    g.FixedCols = 0;
    g.TopRow = 0;
    settle();
    EXPECT_EQ(at(0, 0).topLeft(), corner.topLeft());
    EXPECT_NE(shot(0, 0), cornerShot) << "no longer painted as a heading";
    f.Unload();
}

TEST_F(FormsTest, ADisabledGridKeepsItsTextReadable) {
    // A window disabled while it works (the main window during a download) still shows what its
    // columns are and what its rows hold: headings, the selected cell and the other cells.
    frmGridAlone f;
    f.Show();
    MSFlexGrid& g = f.mfgLog;
    g.Cols = 2;
    g.Rows = 3;
    g.FixedRows = 1;
    g.TextMatrix(0, 0) = "Heading";
    g.TextMatrix(0, 1) = "Other";
    g.TextMatrix(1, 1) = "selected";
    g.TextMatrix(2, 1) = "cell";
    ASSERT_EQ(g.Row(), 1);
    ASSERT_EQ(g.Col(), 1);
    const auto colours = [&](int row, int col) {
        const formstest::Ink ink = formstest::InkOf(cellPicture(g, row, col));
        return std::pair{ink.text, ink.background};
    };
    const struct {
        const char* cell;
        int row, col;
    } cases[] = {{"a heading", 0, 0}, {"the selected cell", 1, 1}, {"an ordinary cell", 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        f.Enabled = true;
        const auto [enabledText, enabledBackground] = colours(c.row, c.col);
        f.Enabled = false;
        const auto [text, background] = colours(c.row, c.col);
        // Headings keep their look whatever the grid's state.
        if (c.row == 0) {
            EXPECT_EQ(background, enabledBackground);
        }
        EXPECT_GE(formstest::ContrastRatio(text, background), 4.5) << "text " << text.name().toStdString() << " on "
                                                        << background.name().toStdString();
    }
    f.Unload();
}

TEST_F(FormsTest, AGridCellShowsItsTextAsItChanges) {
    // Cells draw texts laid out once and kept: what shows must follow the text and the width.
    frmEverything f;
    f.Show();
    MSFlexGrid& g = f.mfgDevices;
    g.Cols = 2;
    g.Rows = 2;
    auto* table = tableOf(g);
    const auto shot = [&] { return cellPicture(g, 1, 1); };
    g.TextMatrix(1, 1) = "first text";
    const QImage first = shot();
    g.TextMatrix(1, 1) = "second text";
    const QImage second = shot();
    EXPECT_NE(first, second);
    g.TextMatrix(1, 1) = "first text";
    EXPECT_EQ(shot(), first);
    // Narrowed, the text ends in an ellipsis instead of being cut; widened, it shows as before.
    const double width = g.ColWidth(1);
    g.ColWidth(1) = 600;
    const QImage narrow = shot();
    EXPECT_NE(narrow, first.copy(0, 0, narrow.width(), narrow.height()));
    g.ColWidth(1) = width;
    EXPECT_EQ(shot(), first);
    // The width a column needs follows its texts and the font.
    const double need = g.ColTextWidth(1);
    g.TextMatrix(1, 1) = "first text, longer";
    EXPECT_GT(g.ColTextWidth(1), need);
    const double longer = g.ColTextWidth(1);
    QFont larger = table->font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    table->setFont(larger);
    EXPECT_GT(g.ColTextWidth(1), longer);
    f.Unload();
}

}  // namespace
