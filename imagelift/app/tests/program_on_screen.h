// The whole program on a simulated bus, shown on a real X server and driven with a person's
// mouse and keyboard: the fake input of the display, a folder for the packages a test writes, the
// program started and waited for until its frame is on screen, and what the screen shows read
// back from the server.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "forms/tests/real_input.h"
#include "tests/program_on_bus.h"

namespace apptest {

// Watches for the modal dialog that a gesture opens. The dialog runs its own event loop inside the
// gesture, so the watch is a timer call that looks again on every turn of the event loop (at
// most kTurns of them) until a modal dialog is shown and exposed on the screen, and then hands
// it to `onShown`. The watch names itself weakly: it lives while this object does and never keeps
// itself; once the object goes, a look still queued looks no more.
class ModalWatch {
public:
    static constexpr int kTurns = 2000;

    explicit ModalWatch(std::function<void(QWidget&)> onShown) {
        const std::weak_ptr<std::function<void()>> self = watch_;
        *watch_ = [waits = waits_, self, onShown = std::move(onShown)] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->windowHandle() || !modal->windowHandle()->isExposed()) {
                if (++*waits < kTurns)
                    if (const auto again = self.lock()) QTimer::singleShot(0, *again);
                return;
            }
            onShown(*modal);
        };
        QTimer::singleShot(0, *watch_);
    }
    ~ModalWatch() { *waits_ = kTurns; }
    ModalWatch(const ModalWatch&) = delete;
    ModalWatch& operator=(const ModalWatch&) = delete;

private:
    std::shared_ptr<int> waits_ = std::make_shared<int>(0);
    std::shared_ptr<std::function<void()>> watch_ = std::make_shared<std::function<void()>>();
};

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
