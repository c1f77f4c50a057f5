// The dialog offscreen, in the fixture of setup/tests/dialog_fixture.h: a stand-in downloader,
// two buses hosted in this process and the manual clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "bus/bus.h"
#include "bus/config_rom.h"
#include "device/lumarel_node.h"
#include "clock/clock.h"
#include "devices/bus_devices.h"
#include "testing/store_fixture.h"
#include "forms/dialogs.h"
#include "tests/text_fit.h"
#include "setup/setup_dialog.h"
#include "setup/tests/dialog_fixture.h"

namespace setup {
namespace {

namespace fsys = std::filesystem;

constexpr char kDownloadArgs[] =
    "/O /B bl1394_nrxLumarel_20040606_rc1__build2538.fwp /D Lumarel_20040623_rc2_build2632.fwp";

using testing_support::DialogTest;

TEST_F(DialogTest, BothRunsInOrderThenFinishRemovesTheVirtualDevices) {
    SetupDialog& d = Open();
    EXPECT_EQ(d.Caption(), kDialogCaption);
    EXPECT_EQ(d.lblMessage.Caption(), kNoteText);
    EXPECT_FALSE(d.cmdUninstall.Visible());
    // The dialog is laid out in dialog units of the font in use: its caption shows whole.
    EXPECT_TRUE(formstest::CaptionFits(d.cmdUpdate));
    // It has no owner: it opens in the middle of the screen, not in its corner.
    const QRect screen = d.WindowWidget()->screen()->availableGeometry();
    const QRect at = d.WindowWidget()->frameGeometry();
    EXPECT_LE(std::abs(at.center().x() - screen.center().x()), 1) << at.x() << "," << at.y();
    EXPECT_LE(std::abs(at.center().y() - screen.center().y()), 1) << at.x() << "," << at.y();
    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    const char* bin = std::getenv("LUMAREL_BIN");
    const fsys::path out = bin ? fsys::path(bin) / ".." / "test-output" : fsys::path(root_) / "test-output";
    fsys::create_directories(out);
    EXPECT_TRUE(d.SaveImage((out / "setup_dialog.png").string()));
    EXPECT_EQ(bus0_.VirtualDevices().size(), 1u);
    EXPECT_EQ(bus1_.VirtualDevices().size(), 1u);
    EXPECT_EQ(bus1_.VirtualDevices()[0].instance, 1u);

    d.cmdUpdate.Press();
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_EQ(d.lblMessage.Caption(), kWaitText);
    ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); })) << ::testing::PrintToString(Launches());

    const auto launches = Launches();
    ASSERT_EQ(launches.size(), 2u) << ::testing::PrintToString(launches);
    EXPECT_EQ(launches[0], kDownloadArgs);
    EXPECT_TRUE(std::regex_match(launches[1], std::regex("/G 0A3C7E10 0001[0-7][0-9A-F]{3}"))) << launches[1];
    EXPECT_TRUE(fsys::exists("Imagelift.app"));
    EXPECT_FALSE(fsys::exists("Imagelift.exe"));
    EXPECT_FALSE(fsys::exists("vsk1394api.log"));
    EXPECT_EQ(d.lblMessage.Caption(), kCompletedText);
    EXPECT_EQ(d.prgProgress.Value(), 1000);
    EXPECT_EQ(d.cmdUpdate.Caption(), "Finish");
    EXPECT_TRUE(formstest::CaptionFits(d.cmdUpdate));
    EXPECT_TRUE(ButtonEnabled());
    EXPECT_EQ(VirtualDevices(), 2u);
    EXPECT_TRUE(d.SaveImage((out / "setup_dialog_finished.png").string()));

    d.cmdUpdate.Press();
    EXPECT_FALSE(d.IsLoaded());
    EXPECT_EQ(VirtualDevices(), 0u);
    EXPECT_TRUE(boxes_.asked().empty());
}

// What stands at the status file's name and is no run's file (a folder, a FIFO) is no sign of a
// run: it is moved aside whole, and the update runs at once to its end.
TEST_F(DialogTest, SomethingThatIsNoStatusFileAtItsNameIsSetAsideAndTheUpdateRuns) {
    const fsys::path status = folder_ / "script-data" / "1394_write_status.txt";
    const fsys::path aside = folder_ / "script-data" / "1394_write_status.txt.bad";
    const struct {
        const char* name;
        std::function<void()> plant;
        std::function<bool()> keptAside;
    } cases[] = {
        {"a folder",
         [&] {
             fsys::create_directories(status);
             std::ofstream(status / "notes.txt") << "kept";
         },
         [&] {
             std::ifstream in(aside / "notes.txt");
             return std::string(std::istreambuf_iterator<char>(in), {}) == "kept";
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0); },
         [&] { return fsys::is_fifo(fsys::symlink_status(aside)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(folder_ / "script-data");
        fsys::remove("launches.txt");
        fsys::create_directories(status.parent_path());
        c.plant();
        SetupDialog& d = Open();
        ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
        d.cmdUpdate.Press();
        ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); }, 10000)) << d.lblMessage.Caption();
        EXPECT_EQ(d.lblMessage.Caption(), kCompletedText);
        EXPECT_EQ(Launches().size(), 2u);
        EXPECT_TRUE(c.keptAside());
        EXPECT_TRUE(fsys::is_regular_file(status));
        d.cmdUpdate.Press();  // "Finish"
        dialog_.reset();
    }
}

TEST_F(DialogTest, DeviceSwitchedOffAtTheClickThenOn) {
    ASSERT_TRUE(bus0_.Unplug("dev"));
    SetupDialog& d = Open();
    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    d.cmdUpdate.Press();
    ASSERT_EQ(boxes_.asked().size(), 1u);
    EXPECT_EQ(boxes_.asked()[0].prompt, kTurnOnText);
    EXPECT_EQ(boxes_.asked()[0].buttons, forms::vbOKOnly | forms::vbExclamation);
    EXPECT_EQ(boxes_.asked()[0].title, forms::App().Title);
    EXPECT_TRUE(ButtonEnabled());
    EXPECT_EQ(d.lblMessage.Caption(), kNoteText);
    EXPECT_TRUE(Launches().empty());

    ASSERT_TRUE(bus0_.Plug("dev"));
    for (int i = 0; i < 50; ++i) Pump();  // it starts and joins the bus
    d.cmdUpdate.Press();
    ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); }));
    EXPECT_EQ(Launches().size(), 2u);
    EXPECT_EQ(d.lblMessage.Caption(), kCompletedText);
}

TEST_F(DialogTest, MissingDownloaderIsADeadEndThatTheCloseBoxLeaves) {
    fsys::remove("Imagelift.app");
    SetupDialog& d = Open();
    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    d.cmdUpdate.Press();
    ASSERT_TRUE(WaitUntil([&] { return !boxes_.asked().empty(); }));
    EXPECT_EQ(boxes_.asked()[0].prompt, kUncompressText);
    for (int i = 0; i < 20; ++i) Pump();
    EXPECT_EQ(boxes_.asked().size(), 1u);  // no timer runs any more
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_TRUE(Launches().empty());

    d.WindowWidget()->close();
    EXPECT_FALSE(d.IsLoaded());
    EXPECT_EQ(VirtualDevices(), 0u);
}

// The failure's text stays, and the cause the run's status file names shows below it, whole.
TEST_F(DialogTest, AFailedDownloadRunSkipsTheGuidRunAndSaysSo) {
    const std::string cause =
        "There are 21 targets on the 1394 bus that are compatible with firmware downloading from this application.  "
        "Cannot proceed.";
    Shape("fail=download\nerror=" + cause + "\n");
    SetupDialog& d = Open();
    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    d.cmdUpdate.Press();
    ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); }));
    EXPECT_EQ(Launches(), std::vector<std::string>{kDownloadArgs});
    EXPECT_EQ(d.lblMessage.Caption(), kFailedText + std::string("\n") + cause);
    const QWidget* label = d.lblMessage.Widget();
    EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "the message is cut";
    const char* bin = std::getenv("LUMAREL_BIN");
    const fsys::path out = bin ? fsys::path(bin) / ".." / "test-output" : fsys::path(root_) / "test-output";
    fsys::create_directories(out);
    EXPECT_TRUE(d.SaveImage((out / "setup_dialog_failed.png").string()));
    EXPECT_EQ(d.cmdUpdate.Caption(), "Finish");
    EXPECT_TRUE(fsys::exists("Imagelift.app"));
    EXPECT_FALSE(fsys::exists("vsk1394api.log"));
}

TEST_F(DialogTest, ASlowStartIsFollowedByItsProcessSoTheGuidRunIsNotRefused) {
    // The frame shows long after the caption wait gave up (5.5 s of the dialog's time pass at
    // once on the manual clock).
    Shape("start=400\nframe=50\n");
    SetupDialog& d = Open();
    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    d.cmdUpdate.Press();
    ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); }));
    const auto launches = Launches();
    ASSERT_EQ(launches.size(), 2u) << ::testing::PrintToString(launches);
    EXPECT_EQ(launches[1].rfind("/G ", 0), 0u);
    EXPECT_EQ(d.lblMessage.Caption(), kCompletedText);
}

// A driver that cannot be installed leaves the virtual devices without their interface: when the
// worker's wait is over the update is offered all the same, and a message box says why it may
// fail. So it goes whether or not a downloader left its own virtual device (without a driver) on
// the bus before.
TEST_F(DialogTest, AFailedDriverInstallIsReportedWhenTheWaitEnds) {
    devices::AddFault("SetupCopyOEMInf=5");
    for (const bool downloaderRanBefore : {false, true}) {
        SCOPED_TRACE(downloaderRanBefore ? "after a downloader run" : "on a fresh machine");
        const size_t before = boxes_.asked().size();
        if (downloaderRanBefore) bus0_.AddVirtualDevice("1394_VIRTUAL_DEVICE", 0);
        SetupDialog& d = Open();
        ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
        ASSERT_EQ(boxes_.asked().size(), before + 1);
        EXPECT_EQ(boxes_.asked().back().prompt, kNoVirtualDeviceText);
        EXPECT_EQ(boxes_.asked().back().buttons, forms::vbOKOnly | forms::vbExclamation);
        EXPECT_EQ(d.lblMessage.Caption(), kNoteText);
        EXPECT_EQ(VirtualDevices(), 2u);
        EXPECT_FALSE(InfExists("oem0.inf"));
        int virtualNodes = 0;
        for (const auto& n : devices::ListNodes()) {
            if (n.hardwareIds[0] != "V1394\\1394_VIRTUAL_DEVICE") continue;
            ++virtualNodes;
            EXPECT_TRUE(n.interfaces.empty()) << n.instanceId;
        }
        EXPECT_EQ(virtualNodes, 2);
        d.Unload();
        EXPECT_EQ(boxes_.asked().size(), before + 1);
    }
}

// Every downloader run leaves its virtual device on the bus, and on a machine where the driver
// was never installed that device has none. The dialog installs the INF all the same, which
// gives the device its driver: its interface comes up, so the worker ends at its next poll
// instead of its last, and no box warns.
TEST_F(DialogTest, TheVirtualDeviceADownloaderLeftGetsTheDriverAndTheUpdateIsOfferedAtOnce) {
    bus0_.AddVirtualDevice("1394_VIRTUAL_DEVICE", 0);
    SetupDialog& d = Open();
    ASSERT_TRUE(WaitUntil([&] { return d.WorkerDone(); }));
    EXPECT_TRUE(ButtonEnabled());
    EXPECT_TRUE(boxes_.asked().empty()) << boxes_.asked().front().prompt;
    for (const auto& n : devices::ListNodes())
        if (n.hardwareIds[0] == "V1394\\1394_VIRTUAL_DEVICE") {
            EXPECT_TRUE(devices::HasInstalledDriver(n)) << n.instanceId;
        }
}

// Enter never ends the dialog with nothing done: before the update button is enabled it does
// nothing; then it presses the button, which starts the update, and at the end "Finish".
TEST_F(DialogTest, EnterPressesTheUpdateButtonOnceItIsEnabled) {
    SetupDialog& d = Open();
    const auto enter = [&] {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QApplication::sendEvent(d.WindowWidget(), &key);
    };
    ASSERT_FALSE(ButtonEnabled());
    enter();
    EXPECT_TRUE(d.IsLoaded());
    EXPECT_EQ(d.lblMessage.Caption(), kNoteText);
    ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
    EXPECT_TRUE(d.cmdUpdate.Default());
    EXPECT_TRUE(d.cmdUpdate.Widget()->hasFocus()) << "the enabled update button does not have the focus";
    enter();
    EXPECT_TRUE(d.IsLoaded());
    EXPECT_EQ(d.lblMessage.Caption(), kWaitText);
    enter();  // while the update runs the button is disabled: nothing
    EXPECT_TRUE(d.IsLoaded());
    ASSERT_TRUE(WaitUntil([&] { return d.Steps().Finished(); }));
    EXPECT_EQ(Launches().size(), 2u);
    enter();  // "Finish"
    EXPECT_FALSE(d.IsLoaded());
    EXPECT_EQ(VirtualDevices(), 0u);
}

// Esc, the close box and the hidden uninstall button all run the one cleanup, which also leaves
// the device store without the virtual devices.
TEST_F(DialogTest, EveryWayOutRemovesTheVirtualDevices) {
    const std::vector<std::function<void(SetupDialog&)>> ways = {
        [](SetupDialog& d) {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
            QApplication::sendEvent(d.WindowWidget(), &esc);
        },
        [](SetupDialog& d) { d.WindowWidget()->close(); },
        [](SetupDialog& d) { d.cmdUninstall.Press(); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        SetupDialog& d = Open();
        ASSERT_TRUE(WaitUntil([&] { return ButtonEnabled(); }));
        ASSERT_EQ(VirtualDevices(), 2u);
        ways[i](d);
        EXPECT_FALSE(d.IsLoaded()) << i;
        EXPECT_EQ(VirtualDevices(), 0u) << i;
        for (const auto& n : devices::ListNodes()) EXPECT_NE(n.hardwareIds[0], "V1394\\1394_VIRTUAL_DEVICE") << i;
    }
}

// The worker is stopped and joined before the removals, whether it is still adding its devices
// or already waiting for an interface that never comes; it never enables the button afterwards.
TEST_F(DialogTest, ClosingWhileTheWorkerRunsLeavesNoDeviceBehind) {
    for (const auto& n : devices::ListNodes())
        if (n.hardwareIds[0] == "V1394\\1394_VIRTUAL_DEVICE") devices::RemoveNode(n.serial);
    for (bool waitForAdds : {false, true}) {
        SetupDialog& d = Open();
        if (waitForAdds) {
            ASSERT_TRUE(WaitUntil([&] { return VirtualDevices() == 2; }));
        }
        d.Unload();
        EXPECT_EQ(VirtualDevices(), 0u) << waitForAdds;
        for (int i = 0; i < 20; ++i) Pump();
        EXPECT_FALSE(ButtonEnabled()) << waitForAdds;
        EXPECT_FALSE(d.WorkerDone()) << waitForAdds;
    }
}

}  // namespace
}  // namespace setup
