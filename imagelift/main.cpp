// The downloader's entry: the hidden application window first (the update utility follows a run
// by it, from the first moment to the last), then the window layer, start-up and the event loop.
//
// A request to end from outside (SIGTERM, as a desktop session sends when it ends, SIGINT from a
// terminal, SIGHUP as a closed terminal sends it) closes the frame as its close button does, so
// the program shuts down the normal way: windows unloaded, library unloaded, store compacted. An
// unattended run stopped so says in its status file's last line what it leaves undone. The
// display going away (its X server ended) ends the program the same way, with exit code 1. It is heard in a message box
// too: the second start's box about the running instance ends with it, and a request that comes
// before the frame exists closes it once start-up has made it.
//
// Before start-up it puts stand-ins for the 1394 stack's driver files into the simulated Windows
// folder where none exist, so that the supporting-file check finds what a real installation has.
//
// With IMAGELIFT_SCREENSHOT=<file.png> the frame is saved as a picture each time a device list
// is complete (the file shows the latest): the way to see the program where no display exists.
// Started without a display and without an operation, it says so once on standard error, with
// that way and how to end it; an unattended run's output stays its own.
//
// Reading the downloader, from the top down:
//   1. app/app/program_state.h: every record the program keeps between calls, and the one place
//      that installs, resets and tears them down.
//   2. app/startup.cpp (basApp::Main, ShutDown): the start-up steps in order, and the end.
//   3. app/app/frame.h, app/app/main_window.h: the program's top. The main window's timers drive
//      all work that is not a user action (bus-reset pass, incoming data, unattended scheduler);
//      its commands open the download and shell windows.
//   4. windows/windows/kit.h: what every window below the top builds on (window arrays, logger,
//      clock, command line, the small view of the frame); support/support/program_context.h holds
//      the command line's text and the main window's small view, which unattended runs read too.
//   5. firmware/firmware/select_firmware.h, shell/shell/shell_window.h: the download windows and
//      the shell; automation/automation/automation.h: unattended runs, which use no window.
//   6. bootloader/bootloader/state.h and bus1394/bus1394/state.h: the device protocol and the
//      bus layer underneath, each with its one state record.
#include <QThreadPool>
#include <QTimer>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/bas_app.h"
#include "app/driver_stand_ins.h"
#include "app/frame.h"
#include "app/program_state.h"
#include "automation/automation.h"
#include "firmware/download_guard.h"
#include "bus1394/node_records.h"
#include "bus1394/state.h"
#include "forms/app.h"
#include "forms/form.h"
#include "kernel/limits.h"
#include "support/program_context.h"

namespace {

// What a run needs of the process's limits, measured (a key batch and a download, each starting
// the bus service, which takes the same limits): 25 descriptors at most with a display, 22
// without (the window system's wake-ups, the store with its journal, the status file, the bus
// connection, a package or a batch with its report); 110 MiB of address space at most, most of
// it the libraries (with KeepReservationsSmall and two picture-scaling threads). The needs leave a
// small margin above that; the automation tests run a key batch with exactly these limits.
constexpr kernel::Needs kNeeds{.openFiles = 32, .addressSpaceMiB = 128};

// The frame closes as the desktop's task manager closes it; without a frame there is nothing
// to close yet. Without its display the program cannot show a window again, but the device
// operation under way (a download, an unattended run's as much as a window's) is let finish, so
// that the device is not left erased: the end is asked for again at each DoEvents and taken once
// the operation has ended (a window's download refuses the close itself while it runs, and asks
// again at its end).
void closeFrame() {
    if (forms::DisplayClosed() && forms::EndCanWait() &&
        (imagelift::Ctx().DownloadInProgress || imagelift_firmware::DownloadRunning()))
        return;
    if (MDIForm1* frame = basApp::Frame()) frame->Unload(forms::vbAppTaskManager);
}

// The one line a program with a window but no display gives, so that a terminal does not show a
// program that seems to hang.
void sayOffscreen() {
    const char* shot = std::getenv("IMAGELIFT_SCREENSHOT");
    if (shot && *shot)
        std::cerr << "Imagelift: there is no display, so the program runs offscreen and saves its window to " << shot
                  << " whenever a device list is complete; press Ctrl-C to end it.\n";
    else
        std::cerr << "Imagelift: there is no display, so the program runs offscreen; start it with "
                     "IMAGELIFT_SCREENSHOT=<file.png> to see its window as a picture, and press Ctrl-C to end it.\n";
}

// Saves the frame as a picture whenever a device list has become complete.
void screenshotWhenListed(const std::string& path) {
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [path, saved = false]() mutable {
        MDIForm1* frame = basApp::Frame();
        const bool complete = frame && bas1394::State.TopologyReady && !bas1394::State.BusResetPending;
        if (complete && !saved) frame->SaveImage(path);
        saved = complete;
    });
    timer->start(100);
}

}  // namespace

int main(int argc, char** argv) {
    // What the process reserves and never uses (arenas, stacks) would count against a limit on
    // its address space.
    kernel::KeepReservationsSmall();
    // A file that cannot grow fails its write (said, the run ends with a failure) instead of
    // killing the process without a word.
    kernel::WritesPastTheFileSizeLimitFail();
    // Limits too tight for the window system and the bus end the start at once with the cause,
    // before a thread that cannot start or a descriptor that cannot open leaves it hanging.
    if (const auto problem = kernel::LimitProblem(kNeeds))
        basApp::EndUnstarted(basApp::RawCommandLine(argc, argv, basAutomation::OptionTakesValue), *problem);

    // The program's state, installed once for the life of the process (the process ends inside
    // the shut-down, which closes what it holds).
    imagelift::ProgramState program;
    program.Install();

    auto& app = forms::App();
    const auto& info = imagelift::Ctx().App;
    app.Title = info.Title;
    app.Major = info.Major;
    app.Minor = info.Minor;
    app.Revision = info.Revision;
    forms::PublishApplicationWindow();

    forms::EnsureApplication();
    // The window system spreads the scaling of a picture over a pool of threads, one per core:
    // two are plenty for these windows, and what a run needs then does not grow with the cores.
    QThreadPool::globalInstance()->setMaxThreadCount(2);
    imagelift::Ctx().Beep = [] { forms::Beep(); };
    forms::EndOnRequest(closeFrame);
    if (const char* shot = std::getenv("IMAGELIFT_SCREENSHOT"); shot && *shot) screenshotWhenListed(shot);

    // The simulated platform has no 1394 stack installed: its driver files stand in place.
    imagelift::PlaceDriverStandIns();
    basApp::Main(basApp::RawCommandLine(argc, argv, basAutomation::OptionTakesValue));
    if (forms::OffscreenForLackOfDisplay() && basApp::Frame() && !imagelift::Ctx().AutomationMode &&
        !forms::EndRequested())
        sayOffscreen();
    if (forms::EndRequested()) closeFrame();
    return forms::RunMessageLoop();
}
