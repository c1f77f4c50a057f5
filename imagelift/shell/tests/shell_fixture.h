// Shared set-up of the shell window's tests: the program's one fixture (temporary root, manual
// clock, fresh context, scripted boxes), a settings store, the real access library hosting a
// simulated bus in this process (tests/hosted_bus.h), the bootloader module, and the
// real frame with its main window. The shell windows are made as the main window's shell
// command makes them.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "app/bas_app.h"
#include "app/frame.h"
#include "app/internal.h"
#include "tests/app_fixture.h"
#include "bootloader/module.h"
#include "bootloader/state.h"
#include "bus/bus.h"
#include "bus/config_rom.h"
#include "bus1394/access_library.h"
#include "bus1394/bus_reset.h"
#include "bus1394/host_resources.h"
#include "bus1394/node_records.h"
#include "bus1394/transactions.h"
#include "bus1394/state.h"
#include "device/lumarel_node.h"
#include "tests/hosted_bus.h"
#include "forms/forms.h"
#include "shell/shell_window.h"
#include "support/db_manager.h"
#include "user/user.h"

namespace shelltest {

using basBootloader::ByteArray;
using sim::lumarel::ProtocolVariant;

class ShellTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        forms::SetScreen(&screen_);
        basApp::SetEndProcess([](int) {});
        const char* bin = std::getenv("LUMAREL_BIN");
        ASSERT_NE(bin, nullptr);
        ctx_.App.Path = bin;
        const std::filesystem::path folder = std::filesystem::path(root_) / "program";
        std::filesystem::create_directories(folder);
        dbschema::CreateCleanDatabase(folder / clsDbManager::kDatabaseFile);
        ctx_.DbManager = std::make_unique<clsDbManager>(folder, basDebug::ReportStoreLine);

        hosted_.Start(ctx_.App.Path);
        if (HasFatalFailure()) return;
        basBootloader::Initialize();

        frame_ = std::make_unique<MDIForm1>();
        frame_->Show();
        // The lines come here instead of the frame's status window 0.
        ctx_.StatusWindow0 = &status_;
    }

    void TearDown() override {
        // The frame's unload closes the shell windows and ends the module and the library.
        if (frame_) frame_->Unload();
        frame_.reset();
        // The library lets go of the bus only after the program has unloaded it.
        programState_.Teardown();
        hosted_.Stop();
        AppTest::TearDown();
    }

    // Adds a Lumarel 460 under `id` and lists the bus again; its device handle.
    int32_t AddDevice(const std::string& id, ProtocolVariant protocol, uint8_t guidTail = 1) {
        EXPECT_EQ(hosted_.AddLumarel(id, bustest::LumarelConfig(protocol, guidTail)), sim::kResultSuccess);
        Rescan();
        bas1394::NodeRecord r;
        r.NodeNumber = int16_t(bus_.PhyOf(id));
        return basBootloader::GetDeviceHandle(r);
    }
    // One whole bus-reset pass: node table, then the target list.
    void Rescan() {
        bas1394::State.BusResetPending = false;
        EXPECT_EQ(bas1394::BusResetHandler(), 1);
    }
    // Runs the device model under the bus lock.
    template <class F>
    void Dev(const std::string& id, F&& f) {
        hosted_.Dev(id, std::forward<F>(f));
    }
    void Emit(const std::string& id, const std::string& text) { hosted_.Emit(id, text); }
    std::string Received(const std::string& id) { return hosted_.Received(id); }
    uint64_t Requests(const std::string& id) { return hosted_.Requests(id); }

    // Opens the shell window of a device handle the way the main window's shell command does:
    // an existing window that shows the handle is shown again; otherwise a new window takes the
    // first free slot, gets its slot and then its handle, and is shown.
    frmShell& Launch(int32_t handle) {
        auto& windows = basApp::ShellWindows;
        if (windows[0]) {
            for (auto& w : windows) {
                if (w && w->CurrentHandle() == handle) {
                    w->Show();
                    w->ZOrder();
                    return *w;
                }
            }
        }
        const int32_t slot = basApp::TakeSlot(windows);
        auto w = std::make_shared<frmShell>();
        w->Load();
        windows[size_t(slot)] = w;
        w->WindowIndex = slot;
        w->CurrentHandle(handle);
        w->Top = slot * 20.0;
        w->Show();
        return *w;
    }

    // A key pressed and let go in a widget, as the keyboard delivers it.
    static void Key(QWidget* widget, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, key, mods, text);
        QApplication::sendEvent(widget, &release);
    }
    // Types plain characters (letters, digits, blanks, Return as "\r") into a widget.
    static void Type(QWidget* widget, const std::string& text) {
        for (char c : text) {
            if (c == '\r') {
                Key(widget, Qt::Key_Return, Qt::NoModifier, "\r");
            } else if (std::isalpha(static_cast<unsigned char>(c))) {
                Key(widget, Qt::Key_A + (std::tolower(c) - 'a'), Qt::NoModifier, QString(QChar(c)));
            } else {
                Key(widget, c, Qt::NoModifier, QString(QChar(c)));
            }
        }
    }

    std::optional<supporttest::LogLine> Find(const std::string& part) const { return status_.Find(part); }
    int Count(const std::string& part) const { return status_.Count(part); }

    forms::FixedScreen screen_{1600, 1200};
    bustest::HostedBus hosted_;
    sim::Bus& bus_ = hosted_.bus;
};

}  // namespace shelltest
