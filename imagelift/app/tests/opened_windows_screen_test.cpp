// What a user sees of the windows the download window opens, and of the main window it disables,
// on a real X server with a person's mouse: closing a viewer by its close box or its Close
// button brings back the download window (not the disabled main window, which would grey every
// menu of the frame); the configuration viewer draws control bytes as nothing; and the disabled
// main window's labels, frame captions and buttons read on their grey. Pixels come from the
// screen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware/memory_viewer.h"
#include "forms/tests/ink.h"
#include "fwpbuild/package_builder.h"
#include "tests/program_on_screen.h"
#include "windows/text_viewer.h"

namespace {

using apptest::ProgramOnScreen;

using formstest::ContrastRatio;
using formstest::Ink;
using formstest::InkOf;

// The rows of a picture that hold more than its background, one after the other: text as it is
// drawn, whatever the room between its lines.
QImage InkedRows(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    const QRgb background = InkOf(image).background.rgb();
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) {
                rows.push_back(y);
                break;
            }
    QImage inked(image.width(), int(rows.size()), QImage::Format_RGB32);
    for (size_t i = 0; i < rows.size(); ++i)
        std::copy_n(reinterpret_cast<const QRgb*>(image.constScanLine(rows[i])), image.width(),
                    reinterpret_cast<QRgb*>(inked.scanLine(int(i))));
    return inked;
}

class OpenedWindows : public ProgramOnScreen {
protected:
    void SetUp() override {
        ProgramOnScreen::SetUp();
        if (HasFatalFailure()) return;
        StartOnScreen();
    }

    // Clicks the middle of `widget` with the real pointer.
    void ClickOn(const QWidget& widget) {
        input_.Click(widget.mapToGlobal(widget.rect().center()));
        input_.Settle();
    }

    // The download window on the Lumarel 460 (node 1), listing the packages folder, once it shows.
    frmSelectFirmware& OpenDownloadWindow() {
        frmSelectFirmware& w = DownloadWindowOnPackages();
        input_.SettleUntil([&] { return w.SubWindow() && w.SubWindow()->isVisible(); });
        return w;
    }

    // Clicks the package's row in the download window's list.
    void SelectPackage(frmSelectFirmware& download, const std::string& file) {
        auto* tree = static_cast<QTreeWidget*>(download.ListView1.Widget());
        const QList<QTreeWidgetItem*> rows = tree->findItems(QString::fromStdString(file), Qt::MatchExactly);
        ASSERT_EQ(rows.size(), 1) << file << " is not listed";
        ClickOn(*tree->viewport());  // the list comes to the front with its window
        input_.Click(tree->viewport()->mapToGlobal(tree->visualItemRect(rows[0]).center()));
        ASSERT_TRUE(input_.SettleUntil([&] {
            forms::ListItem* item = download.ListView1.SelectedItem();
            return item && item->Text() == file && download.cmdViewConfig.Enabled();
        })) << file << " was not selected";
    }

    // "View Config", clicked; the memory viewer and the text viewer it opens.
    std::pair<std::shared_ptr<frmViewMemory>, frmConfig*> ViewConfig(frmSelectFirmware& download) {
        const size_t before = basApp::OpenWindows().size();
        ClickOn(*download.cmdViewConfig.Widget());
        input_.SettleUntil([&] { return basApp::OpenWindows().size() > before; });
        std::shared_ptr<frmViewMemory> memory;
        for (const auto& m : basApp::MemoryWindows)
            if (m && m->IsLoaded()) memory = m;
        frmConfig* text = Newest<frmConfig>();
        EXPECT_TRUE(memory);
        EXPECT_NE(text, nullptr);
        if (text) input_.SettleUntil([&] { return text->SubWindow() && text->SubWindow()->isVisible(); });
        return {memory, text};
    }

    void ClickCloseBox(forms::Form& form) {
        QMdiSubWindow* sub = form.SubWindow();
        ASSERT_NE(sub, nullptr) << form.Name;
        form.ZOrder(0);  // brought to the front first, as a person does with a covered window
        input_.Settle();
        const QPoint box = formstest::CloseBoxOf(*sub);
        ASSERT_FALSE(box.isNull());
        ASSERT_EQ(QApplication::widgetAt(box), sub) << form.Name << ": something lies over its close box";
        input_.Click(box);
        ASSERT_TRUE(input_.SettleUntil([&] { return !form.IsLoaded(); })) << form.Name << " stayed open";
        input_.Settle();
    }

    // The download window is the active child, on top, and the frame's menus can be used.
    void ExpectDownloadWindowInFront(frmSelectFirmware& download, const std::string& picture) {
        SaveScreen(picture);
        forms::MDIForm* frame = basApp::Frame();
        ASSERT_NE(download.SubWindow(), nullptr);
        EXPECT_EQ(frame->ActiveForm(), &download)
            << "active: " << (frame->ActiveForm() ? frame->ActiveForm()->Name : std::string("none"));
        EXPECT_EQ(frame->Area()->activeSubWindow(), download.SubWindow());
        QMdiSubWindow* sub = download.SubWindow();
        const QWidget* middle = QApplication::widgetAt(sub->mapToGlobal(sub->rect().center()));
        EXPECT_TRUE(middle && (middle == sub || sub->isAncestorOf(middle))) << "another window covers the download window";
        QMenuBar* bar = frame->MenuBar();
        EXPECT_TRUE(bar->isEnabled()) << "the frame's menus are grey";
        EXPECT_FALSE(bar->actions().isEmpty());
        for (QAction* menu : bar->actions()) EXPECT_TRUE(menu->isEnabled()) << menu->text().toStdString();
        EXPECT_FALSE(Main().WindowWidget()->isEnabled()) << "the main window takes input beside a download window";
    }

};

TEST_F(OpenedWindows, ClosingAViewerTheDownloadWindowOpenedBringsTheDownloadWindowBack) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).Config(Image(64, 2)).WriteTo(packages_ / "cfg.fwp");
    frmSelectFirmware& download = OpenDownloadWindow();
    SelectPackage(download, "cfg.fwp");

    // The text viewer by its close box, then the memory viewer by its Close button; the memory
    // viewer was opened first, the text viewer last, and both from the download window.
    {
        SCOPED_TRACE("text viewer's close box, then memory viewer's Close button");
        auto [memory, text] = ViewConfig(download);
        ASSERT_TRUE(memory && text);
        EXPECT_EQ(basApp::Frame()->ActiveForm(), text);
        ClickCloseBox(*text);
        ExpectDownloadWindowInFront(download, "opened_windows_after_text_viewer.png");
        // It opened low in the frame, its button out of sight: it is brought up first.
        memory->SubWindow()->move(0, 0);
        memory->ZOrder(0);
        input_.Settle();
        ClickOn(*memory->cmdClose.Widget());
        ASSERT_TRUE(input_.SettleUntil([viewer = memory] { return !viewer->IsLoaded(); }))
            << "the memory viewer stayed open";
        ExpectDownloadWindowInFront(download, "opened_windows_after_memory_viewer_button.png");
    }
    {
        SCOPED_TRACE("memory viewer's close box, then the text viewer's");
        auto [memory, text] = ViewConfig(download);
        ASSERT_TRUE(memory && text);
        ClickCloseBox(*memory);
        ExpectDownloadWindowInFront(download, "opened_windows_after_memory_viewer_box.png");
        ClickCloseBox(*text);
        ExpectDownloadWindowInFront(download, "opened_windows_after_second_text_viewer.png");
    }

    // The download window closed, the main window is the active one again and takes input.
    ClickOn(*download.cmdClose.Widget());
    ASSERT_TRUE(input_.SettleUntil([&] { return !download.IsLoaded(); }));
    EXPECT_EQ(basApp::Frame()->ActiveForm(), &Main());
    EXPECT_TRUE(Main().WindowWidget()->isEnabled());
    EXPECT_TRUE(basApp::Frame()->MenuBar()->isEnabled());
}

TEST_F(OpenedWindows, TheConfigurationViewerDrawsControlBytesAsNothingAndCopiesThem) {
    // Name and value pairs apart with NULs, control bytes inside the values.
    static const char kConfig[] = "[Audio\0Rate\0" "48\x01\x02" "000\x1b\0Mode\0\x07" "Stereo\x1f\0]\0";
    const std::string withControls(kConfig, sizeof kConfig - 1);
    fwp::PackageBuilder()
        .Image1(Image(600, 1), 0x10000000)
        .Config(std::vector<uint8_t>(withControls.begin(), withControls.end()))
        .WriteTo(packages_ / "controls.fwp");
    frmSelectFirmware& download = OpenDownloadWindow();
    SelectPackage(download, "controls.fwp");
    auto [memory, text] = ViewConfig(download);
    ASSERT_TRUE(memory && text);
    text->ZOrder(0);
    input_.Settle();

    // The box holds the real bytes; what it shows is what it would show without them, pixel
    // for pixel along each line: a control byte draws nothing, no box and no gap.
    const std::string shown = text->RTB1.Text();
    EXPECT_EQ(shown, "+Audio\r\n  | Rate=48\x01\x02" "000\x1b\r\n  | Mode=\x07Stereo\x1f\r\n");
    auto* edit = static_cast<QTextEdit*>(text->RTB1.Widget());
    input_.Settle();
    const QImage withBytes = OnScreen(*edit->viewport());
    withBytes.save(QString::fromStdString((PictureFolder() / "config_viewer_control_bytes.png").string()));
    std::string without;
    for (char c : shown)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\r' || c == '\n') without += c;
    text->RTB1.Text = without;
    input_.Settle();
    const QImage withoutBytes = OnScreen(*edit->viewport());
    withoutBytes.save(QString::fromStdString((PictureFolder() / "config_viewer_without_control_bytes.png").string()));
    EXPECT_TRUE(InkedRows(withBytes) == InkedRows(withoutBytes)) << "the control bytes draw something";
    EXPECT_NE(InkOf(withBytes).Contrast(), 1.0) << "the viewer shows no text at all";

    // Copying takes the real bytes.
    text->RTB1.Text = shown;
    edit->selectAll();
    edit->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "+Audio\n  | Rate=48\x01\x02" "000\x1b\n  | Mode=\x07Stereo\x1f\n");
    EXPECT_EQ(text->RTB1.Text(), shown);
}

TEST_F(OpenedWindows, TheDisabledMainWindowsLabelsFramesAndButtonsReadOnTheirGrey) {
    fwp::PackageBuilder().Image1(Image(600, 1), 0x10000000).WriteTo(packages_ / "app.fwp");
    frmMain& main = Main();
    // Text a control shows, as the screen shows it: a label's caption, a frame's caption (the
    // strip above its top edge line), a button's face.
    struct Piece {
        const char* name;
        const QWidget* widget;
        QRect rect;
    };
    const auto pieces = [&] {
        const QWidget* frame = main.fraSelectedDevice.Widget();
        const QWidget* button = main.cmdUpdateApplicationImage.Widget();
        return std::vector<Piece>{
            {"label", main.lblDriver.Widget(), {}},
            {"label", main.lblManufacturer.Widget(), {}},
            {"frame caption", frame, QRect(0, 0, frame->width(), frame->fontMetrics().height())},
            {"button", button, button->rect().adjusted(3, 3, -3, -3)},
        };
    };
    // Enabled first: what the pieces look like in an enabled window, the device selected.
    ASSERT_TRUE(SelectNode(1));
    main.ZOrder(0);
    input_.Settle();
    std::vector<Ink> enabled;
    for (const Piece& p : pieces()) enabled.push_back(InkOf(OnScreen(*p.widget, p.rect)));

    // The download window disables the main window, which is brought to the front to be seen.
    frmSelectFirmware& download = OpenDownloadWindow();
    ASSERT_FALSE(main.WindowWidget()->isEnabled());
    main.ZOrder(0);
    input_.Settle();
    SaveScreen("main_window_disabled.png");
    const std::vector<Piece> shown = pieces();
    for (size_t i = 0; i < shown.size(); ++i) {
        const Piece& p = shown[i];
        SCOPED_TRACE(std::string(p.name) + " " + p.widget->objectName().toStdString());
        ASSERT_FALSE(p.widget->isEnabled());
        const QPoint middle = p.widget->mapToGlobal(p.rect.isNull() ? p.widget->rect().center() : p.rect.center());
        const QWidget* there = QApplication::widgetAt(middle);
        ASSERT_TRUE(there == p.widget || p.widget->isAncestorOf(there)) << "covered";
        const Ink ink = InkOf(OnScreen(*p.widget, p.rect));
        EXPECT_GE(ink.Contrast(), 4.5) << "text " << ink.text.name().toStdString() << " on "
                                       << ink.background.name().toStdString();
        // Still plainly a disabled control: its text is a grey, apart from the enabled text.
        EXPECT_GE(ContrastRatio(ink.text, enabled[i].text), 1.5)
            << "disabled " << ink.text.name().toStdString() << ", enabled " << enabled[i].text.name().toStdString();
        EXPECT_LT(ink.Contrast(), enabled[i].Contrast());
    }
    ClickOn(*download.cmdClose.Widget());
    ASSERT_TRUE(input_.SettleUntil([&] { return !download.IsLoaded(); }));
}

}  // namespace
