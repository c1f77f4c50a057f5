// Every column of the device list and every status line can be read on a real X server, the
// whole program running on a simulated bus of twenty devices: at the frame's default size the
// columns share the room beside the grid's vertical scroll bar and show whole; made narrow, the
// frame shows what does not fit through a horizontal scroll bar that a person drags or turns with
// the sideways wheel; made as small as it goes, nothing is drawn over anything else. A status line
// longer than its column is scrolled into view the same way, and so is a config ROM line wider
// than its viewer. The frame is sized by the server, as
// a window manager does, the bar dragged and the wheel turned with a person's pointer, and what
// shows is read back from the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMdiSubWindow>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QStyleOptionSlider>
#include <QTableWidget>
#include <QTreeWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "forms/tests/real_input.h"
#include "forms/tests/text_fit.h"
#include "tests/program_on_screen.h"
#include "windows/config_rom_viewer.h"
#include "windows/status_window.h"

namespace {

using apptest::ProgramOnScreen;
using Turn = formstest::RealInput::Turn;

// Nineteen Lumarel 460s in their bootloaders and the local host: twenty rows in the device list.
std::string TwentyDevices() {
    std::string nodes;
    for (int i = 1; i <= 19; ++i) {
        char guid[17];
        std::snprintf(guid, sizeof guid, "0A3C7E10000100%02X", i);
        nodes += R"({"id": "dev)" + std::to_string(i) + R"(", "kind": "lumarel460", "mode": "bootloader", "guid": ")" +
                 guid + R"("}, )";
    }
    return R"({"nodes": [)" + nodes +
           R"({"id": "host", "kind": "host"}], "virtual_devices": ["1394_VIRTUAL_DEVICE"]})";
}

QRect rectOf(const forms::PixelRect& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

bool differs(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 96;
}

class ReadableOnScreen : public ProgramOnScreen {
protected:
    void SetUp() override {
        ProgramOnScreen::SetUp();
        if (HasFatalFailure()) return;
        StartOnScreen(TwentyDevices());
        if (HasFatalFailure()) return;
        // Every device found and its bootloader read.
        RunFor(2000);
        input_.Settle();
    }

    static QWidget* Frame() { return basApp::Frame()->WindowWidget(); }
    QTableWidget* Table(forms::MSFlexGrid& grid) { return static_cast<QTableWidget*>(grid.Widget()); }

    // Sizes the frame as a person does by its border, and lets the program lay itself out.
    void SizeFrame(QSize size) {
        input_.ResizeWindow(*Frame(), size);
        ASSERT_TRUE(input_.SettleUntil([&] { return Frame()->size() == size; }))
            << "the frame is " << Frame()->width() << " x " << Frame()->height();
        RunFor(100);
        input_.Settle();
    }

    void Picture(const std::string& name) {
        input_.Settle();
        SaveScreen(name + ".png");
    }

    // The rightmost column of `rect` (in `w`'s pixels) that shows ink on the background at its
    // left edge, in `w`'s pixels; -1 when there is none.
    static int InkRight(const QWidget* w, const QRect& rect) {
        const QImage shown = OnScreen(*w, rect);
        const QRgb background = shown.pixel(0, shown.height() / 2);
        for (int x = shown.width() - 1; x >= 0; --x)
            for (int y = 0; y < shown.height(); ++y)
                if (differs(shown.pixel(x, y), background)) return rect.left() + x;
        return -1;
    }

    // The text of cell (row, col) shows whole on screen: its ink reaches as far as the whole text
    // does (a text cut short, or shortened with an ellipsis, ends sooner), and lies inside the
    // part of the grid that shows the rows.
    void ExpectWholeOnScreen(forms::MSFlexGrid& grid, int32_t row, int32_t col) {
        QTableWidget* table = Table(grid);
        const QRect cell = rectOf(grid.CellRect(row, col));
        QString text = QString::fromStdString(grid.TextMatrix(row, col));
        while (text.endsWith(' ')) text.chop(1);
        ASSERT_FALSE(cell.isEmpty()) << '"' << text.toStdString() << "\" is out of view";
        // Where the column starts, in or out of view (the heading row moves sideways with it).
        QWidget* rows = table->viewport();
        const int left = rows->mapTo(table, QPoint(table->columnViewportPosition(col), 0)).x();
        const int margin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
        const int end = left + margin + int(QFontMetricsF(table->font()).horizontalAdvance(text));
        const int ink = InkRight(table, cell);
        EXPECT_GE(ink, end - 2) << '"' << text.toStdString() << "\" ends on screen at " << ink << ", the whole text at "
                                << end;
        EXPECT_LE(end, rows->geometry().right()) << '"' << text.toStdString() << "\" runs past the rows' area";
    }

    // No control of the window is drawn over another, and none is squeezed below what it shows:
    // each label as high as its text, the grid at least as high as its heading row
    // and a row, each group's caption clear of what the group holds, and no two controls on one
    // another. What shows on screen of each control is what it draws itself: nothing else lies
    // over it. The window's own edge may cut what does not fit.
    void ExpectNothingDrawnOverAnything(forms::Form& window, const std::string& where) {
        SCOPED_TRACE(where);
        window.ZOrder(0);
        input_.Settle();
        QWidget* client = window.ContainerWidget();
        std::vector<forms::Control*> shown;
        for (forms::Control* c : window.Controls())
            if (c->Widget() && c->Widget()->isVisible() && c->Widget()->isVisibleTo(client)) shown.push_back(c);
        const auto inClient = [&](const QWidget* w) { return QRect(w->mapTo(client, QPoint(0, 0)), w->size()); };
        const int textHeight = QFontMetrics(client->font()).height();
        for (forms::Control* c : shown) {
            QWidget* w = c->Widget();
            if (qobject_cast<QLabel*>(w)) {
                EXPECT_GE(w->height(), textHeight) << c->Name << " is squeezed";
            }
            if (auto* table = qobject_cast<QTableWidget*>(w)) {
                const int rowHeight = table->verticalHeader()->defaultSectionSize();
                EXPECT_GE(table->height(), 2 * table->frameWidth() + 2 * rowHeight) << c->Name << " is squeezed";
            }
            if (auto* group = qobject_cast<QGroupBox*>(w)) {
                QStyleOptionGroupBox option;
                option.initFrom(group);
                option.text = group->title();
                option.subControls = QStyle::SC_GroupBoxLabel;
                const QRect caption = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                                     QStyle::SC_GroupBoxLabel, group);
                for (forms::Control* inside : shown) {
                    if (inside->Widget()->parentWidget() != group) continue;
                    EXPECT_FALSE(caption.intersects(inside->Widget()->geometry()))
                        << c->Name << "'s caption lies under " << inside->Name;
                }
            }
            for (forms::Control* other : shown) {
                QWidget* o = other->Widget();
                if (o == w || w->isAncestorOf(o) || o->isAncestorOf(w)) continue;
                EXPECT_FALSE(inClient(w).intersects(inClient(o))) << c->Name << " lies on " << other->Name;
            }
            // What shows of it: inside each of its containers and the window's client area. (A
            // control drawn alone has its window's background where its group has a shade of its
            // own: only a difference a reader sees counts.)
            QRect visible = inClient(w);
            for (QWidget* up = w->parentWidget(); up && up != client; up = up->parentWidget())
                visible &= inClient(up);
            visible &= client->rect();
            if (visible.isEmpty()) continue;
            const QRect own(w->mapFrom(client, visible.topLeft()), visible.size());
            const QImage screen = OnScreen(*w, own);
            const QImage drawn = w->grab(own).toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(screen.size(), drawn.size());
            int differing = 0;
            for (int y = 0; y < screen.height(); ++y)
                for (int x = 0; x < screen.width(); ++x) differing += differs(screen.pixel(x, y), drawn.pixel(x, y));
            EXPECT_EQ(differing, 0) << c->Name << ": the screen shows something else over it";
            if (differing > 0) {
                const auto save = [&](const QImage& picture, const std::string& kind) {
                    picture.save(QString::fromStdString((PictureFolder() / (c->Name + "_" + kind + ".png")).string()));
                };
                save(screen, "on_screen");
                save(drawn, "drawn_alone");
            }
        }
    }

    // The centre of the handle of `table`'s horizontal scroll bar, and the bar's right end, on the
    // screen.
    static std::pair<QPoint, QPoint> HandleAndEnd(QAbstractScrollArea* table) {
        QScrollBar* bar = table->horizontalScrollBar();
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Horizontal;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        option.subControls = QStyle::SC_All;
        const QRect handle =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        return {bar->mapToGlobal(handle.center()), bar->mapToGlobal(QPoint(bar->width() - 1, bar->height() / 2))};
    }
};

TEST_F(ReadableOnScreen, TheDeviceListShowsEveryColumnOrScrollsSidewaysToItAndNothingLiesOnAnything) {
    forms::MSFlexGrid& grid = Main().mfgDevices;
    QTableWidget* table = Table(grid);
    ASSERT_EQ(grid.Rows(), 21) << "twenty devices and the heading row";
    const int32_t row = 3;  // a device row that is not selected
    ASSERT_NE(grid.Row(), row);

    {
        SCOPED_TRACE("the frame at its default size");
        ASSERT_EQ(Frame()->size(), QSize(853, 647));
        EXPECT_TRUE(table->verticalScrollBar()->isVisible());
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible()) << "the columns do not fit beside the scroll bar";
        EXPECT_TRUE(formstest::CellsFit(grid));
        ExpectWholeOnScreen(grid, 0, 6);
        ExpectWholeOnScreen(grid, row, 6);
        Picture("readable_default");
        ExpectNothingDrawnOverAnything(Main(), "default size");
    }

    {
        SCOPED_TRACE("the frame at 600 x 600");
        SizeFrame({600, 600});
        QScrollBar* bar = table->horizontalScrollBar();
        ASSERT_TRUE(bar->isVisible()) << "the columns that do not fit bring no horizontal scroll bar";
        EXPECT_EQ(bar->value(), 0);
        EXPECT_TRUE(table->verticalScrollBar()->isVisible());
        // The first columns show whole; Firmware Version lies beyond the right edge.
        for (int32_t col = 0; col < 4; ++col) ExpectWholeOnScreen(grid, row, col);
        const QRect firmware = rectOf(grid.CellRect(row, 6));
        EXPECT_TRUE(firmware.isEmpty() || firmware.right() >= table->viewport()->geometry().right());
        const QRect headingBefore = rectOf(grid.CellRect(0, 2));
        Picture("readable_600_left");

        // The handle dragged to the bar's right end brings the last columns whole into view; the
        // heading row moves sideways with them and stays at the top.
        const auto [handle, end] = HandleAndEnd(table);
        input_.Drag(handle, end + QPoint(40, 0));
        EXPECT_EQ(bar->value(), bar->maximum()) << "the drag did not reach the end";
        for (int32_t col = 5; col < 7; ++col) {
            ExpectWholeOnScreen(grid, row, col);
            ExpectWholeOnScreen(grid, 0, col);
        }
        EXPECT_EQ(rectOf(grid.CellRect(0, 6)).top(), headingBefore.top());
        Picture("readable_600_dragged");

        // The sideways wheel turns back to the left ...
        const QPoint rows = table->viewport()->mapToGlobal(table->viewport()->rect().center());
        const int right = bar->value();
        input_.Wheel(rows, Turn::Left);
        EXPECT_LT(bar->value(), right) << "the sideways wheel does not scroll";
        input_.Wheel(rows, Turn::Left, 20);
        EXPECT_EQ(bar->value(), 0);
        ExpectWholeOnScreen(grid, row, 0);
        EXPECT_EQ(rectOf(grid.CellRect(0, 2)), headingBefore);
        // ... and to the right, as Shift with the wheel does (a notch goes a good part of the way).
        input_.Wheel(rows, Turn::Right);
        // A loaded machine may hand the notch over a little later than the settle waits.
        EXPECT_TRUE(input_.SettleUntil([&] { return bar->value() > 0; })) << "one notch to the right does not scroll";
        input_.Wheel(rows, Turn::Left, 20);
        ASSERT_EQ(bar->value(), 0);
        input_.Wheel(rows, Turn::Down, 1, true);
        EXPECT_GT(bar->value(), 0) << "Shift with the wheel does not scroll sideways";
        EXPECT_EQ(grid.TopRow(), 1) << "Shift with the wheel scrolled the rows";
        ExpectNothingDrawnOverAnything(Main(), "600 x 600");
    }

    {
        SCOPED_TRACE("the frame at its smallest");
        const QSize smallest = Frame()->minimumSize();
        ASSERT_FALSE(smallest.isEmpty());
        SizeFrame(smallest);
        Picture("readable_smallest");
        ExpectNothingDrawnOverAnything(Main(), "smallest");
        // And every size in between.
        for (int height : {120, 250, 400, 520})
            for (int width : {smallest.width(), 420, 700}) {
                SizeFrame({width, height});
                ExpectNothingDrawnOverAnything(Main(), std::to_string(width) + " x " + std::to_string(height));
            }
    }
}

TEST_F(ReadableOnScreen, AStatusLineLongerThanItsColumnScrollsIntoView) {
    frmStatus& status = *basApp::StatusWindows[0];
    forms::MSFlexGrid& grid = status.mfgStatus;
    QTableWidget* table = Table(grid);
    // The line of a device's versions is the longest of a bus scan.
    int32_t row = -1;
    for (int32_t r = grid.Rows() - 1; r >= grid.FixedRows() && row < 0; --r)
        if (std::string(grid.TextMatrix(r, 3)).rfind("Node #1: bootloader version=", 0) == 0) row = r;
    ASSERT_GE(row, 0) << "no version line";
    const std::string line = grid.TextMatrix(row, 3);
    // The window narrowed until the line is wider than its column's room.
    status.ZOrder(0);
    status.Width = status.Width() * 0.6;
    input_.Settle();
    grid.TopRow = row;
    input_.Settle();
    QScrollBar* bar = table->horizontalScrollBar();
    ASSERT_TRUE(bar->isVisible()) << "a line wider than the grid brings no horizontal scroll bar";
    ASSERT_FALSE(rectOf(grid.CellRect(row, 3)).isEmpty());
    EXPECT_GT(table->columnViewportPosition(3) + table->columnWidth(3), table->viewport()->width())
        << "the line fits: nothing to scroll";
    Picture("readable_status_left");

    // Dragged to the end, the bar shows the line's end whole, the time, level and module
    // scrolled away to the left; the wheel turns back to them.
    const auto [handle, end] = HandleAndEnd(table);
    input_.Drag(handle, end + QPoint(40, 0));
    EXPECT_EQ(bar->value(), bar->maximum());
    ExpectWholeOnScreen(grid, row, 3);
    EXPECT_EQ(grid.TextMatrix(row, 3), line) << "the line itself changed";
    Picture("readable_status_right");
    const QPoint rows = table->viewport()->mapToGlobal(table->viewport()->rect().center());
    input_.Wheel(rows, Turn::Left, 40);
    EXPECT_EQ(bar->value(), 0);
    ExpectWholeOnScreen(grid, row, 0);
}

// The config ROM viewer shows every line whole: a line wider than the view brings the horizontal
// scroll bar, and dragged to its end the bar shows the line's end, not an ellipsis.
TEST_F(ReadableOnScreen, AConfigRomLineWiderThanItsViewerScrollsIntoView) {
    ASSERT_TRUE(SelectNode(1));
    Main().mnuViewConfigROM.Choose();
    frmConfigROM* viewer = Newest<frmConfigROM>();
    ASSERT_NE(viewer, nullptr);
    viewer->ZOrder(0);
    input_.Settle();
    QTreeWidget* tree = viewer->trvConfigRomAppleFormat.Tree();
    // The widest line that shows.
    const QFontMetricsF metrics(tree->font());
    QTreeWidgetItem* widest = nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if (!tree->visualItemRect(*it).isEmpty() &&
            (!widest || metrics.horizontalAdvance((*it)->text(0)) > metrics.horizontalAdvance(widest->text(0))))
            widest = *it;
    ASSERT_NE(widest, nullptr) << "the viewer shows no line";
    const QString line = widest->text(0);
    ASSERT_GT(metrics.horizontalAdvance(line), tree->viewport()->width()) << "no line is wider than the viewer";
    tree->scrollToItem(widest);
    input_.Settle();
    QScrollBar* bar = tree->horizontalScrollBar();
    ASSERT_TRUE(bar->isVisible()) << "a line wider than the viewer brings no horizontal scroll bar";
    OnScreen(*viewer->WindowWidget()).save(QString::fromStdString((PictureFolder() / "readable_config_rom_left.png").string()));

    const auto [handle, end] = HandleAndEnd(tree);
    input_.Drag(handle, end + QPoint(40, 0));
    EXPECT_EQ(bar->value(), bar->maximum());
    OnScreen(*viewer->WindowWidget()).save(QString::fromStdString((PictureFolder() / "readable_config_rom_right.png").string()));
    // The line's ink reaches as far as the whole text does, inside the view.
    QWidget* rows = tree->viewport();
    const QRect row = tree->visualItemRect(widest) & rows->rect();
    ASSERT_FALSE(row.isEmpty()) << "the line is out of view";
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    const int textEnd = tree->visualItemRect(widest).left() + margin + int(metrics.horizontalAdvance(line.trimmed()));
    EXPECT_LE(textEnd, rows->width()) << "the line's end lies beyond the view";
    const QImage shown = OnScreen(*rows, row);
    const QRgb background = shown.pixel(shown.width() - 1, shown.height() / 2);
    int ink = -1;
    for (int x = shown.width() - 1; x >= 0 && ink < 0; --x)
        for (int y = 0; y < shown.height(); ++y)
            if (differs(shown.pixel(x, y), background)) {
                ink = row.left() + x;
                break;
            }
    EXPECT_GE(ink, textEnd - 2) << '"' << line.toStdString() << "\" ends on screen at " << ink << ", the whole text at "
                                << textEnd;
}

}  // namespace
