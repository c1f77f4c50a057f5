// The whole program on a simulated bus, shown on a real X server and driven with a person's
// mouse and keyboard: the fake input of the display, a folder for the packages a test writes, the
// program started and waited for until its frame is on screen, and what the screen shows read
// back from the server.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "forms/tests/real_input.h"
#include "tests/program_on_bus.h"

namespace apptest {

class ProgramOnScreen : public ProgramOnBus {
protected:
    void SetUp() override {
        ProgramOnBus::SetUp();
        if (HasFatalFailure()) return;
        forms::EnsureApplication();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "this test needs a real X server (scripts/xvfb_test)";
        ASSERT_TRUE(input_.Ready()) << "no fake input on the display";
        packages_ = std::filesystem::path(root_) / "packages";
        std::filesystem::create_directories(packages_);
    }

    // Starts the program on the described bus and waits until its frame is on screen.
    void StartOnScreen(const std::string& description = Description()) {
        Start(description);
        if (HasFatalFailure()) return;
        QWindow* frame = basApp::Frame()->WindowWidget()->windowHandle();
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(input_.SettleUntil([&] { return frame->isExposed(); }));
    }

    // What the screen shows of `widget` (its rectangle `part`, or all of it), as 32-bit RGB.
    static QImage OnScreen(const QWidget& widget, QRect part = {}) {
        if (part.isNull()) part = widget.rect();
        const QPoint at = widget.mapToGlobal(part.topLeft());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, at.x(), at.y(), part.width(), part.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // Leaves what the screen shows of the frame in the picture folder, under `file`.
    void SaveScreen(const std::string& file) {
        OnScreen(*basApp::Frame()->WindowWidget()).save(QString::fromStdString((PictureFolder() / file).string()));
    }

    // The download window on the Lumarel 460 (node 1), listing the packages folder.
    frmSelectFirmware& DownloadWindowOnPackages() {
        EXPECT_TRUE(SelectNode(1));
        Main().mnuUpdateApplicationFirmware.Choose();
        frmSelectFirmware* w = nullptr;
        for (const auto& d : basApp::DownloadWindows)
            if (d && d->IsLoaded()) w = d.get();
        if (!w) throw std::runtime_error("no download window");
        w->Dir1.Path = packages_.string();
        return *w;
    }

    // The bytes of a package image: `size` of them, no two neighbours alike, varied by `seed`.
    static std::vector<uint8_t> Image(size_t size, uint8_t seed) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + seed);
        return bytes;
    }

    formstest::RealInput input_;
    std::filesystem::path packages_;
};

}  // namespace apptest
