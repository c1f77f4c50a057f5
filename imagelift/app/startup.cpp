// Start and end of the downloader.
//
// Main runs every start-up step in order on the user-interface thread, then returns to the event
// loop, which runs the program from the main window's timers and the user's actions. ShutDown is
// the last step of the frame's unload and ends the process.
#include "app/bas_app.h"
#include "app/internal.h"

#include <functional>
#include <iostream>
#include <memory>

#include "app/frame.h"
#include "app/main_window.h"
#include "automation/automation.h"
#include "bootloader/module.h"
#include "bus1394/access_library.h"
#include "bus1394/host_resources.h"
#include "bus1394/node_records.h"
#include "bus1394/transactions.h"
#include "bus1394/state.h"
#include "forms/control.h"
#include "forms/dialogs.h"
#include "forms/form.h"
#include "kernel/mutex.h"
#include "support/db_manager.h"
#include "support/date_text.h"
#include "support/file_utils.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"
#include "vbrt/resume_next.h"

namespace basApp {

namespace {

struct RunState {
    std::unique_ptr<MDIForm1> frame;        // the frame Main loaded
    kernel::Handle instanceMutex = 0;       // held for the life of the process
    bool shutDownRan = false;
};
// Never destroyed: the process may end by exit() from anywhere (the window system's, on a
// broken display connection), and the frame must not be torn down by static destruction after
// the tables of the window layer it uses. ForgetRun ends a run in order.
RunState& run() {
    static RunState& s = *new RunState;
    return s;
}

// While an unattended run is asked for but not yet started, message and input boxes are held
// as lines and answered at once as in an unattended run; otherwise they go to the presenter that
// was in force.
class HoldingPresenter final : public forms::DialogPresenter {
public:
    explicit HoldingPresenter(forms::DialogPresenter& next) : next_(next) {}
    int32_t MessageBox(const forms::MessageBoxRequest& request) override {
        if (!internal::HoldingUserMessages()) return next_.MessageBox(request);
        internal::HoldUserMessage(request.prompt);
        return forms::UnattendedAnswer(request.buttons);
    }
    std::optional<std::string> InputBox(const forms::InputBoxRequest& request) override {
        if (!internal::HoldingUserMessages()) return next_.InputBox(request);
        internal::HoldUserMessage(request.prompt);
        return std::nullopt;
    }
    std::string FileDialog(const forms::FileDialogRequest& request) override {
        if (!internal::HoldingUserMessages()) return next_.FileDialog(request);
        return "";
    }

private:
    forms::DialogPresenter& next_;
};

const char* const kDataFolders[] = {"\\Program Files\\Downloader", "\\Program Files\\Imagelift"};

// The program's own folder, as the platform gives it ("\\server\share\..." for a network path).
std::string programFolder() { return fs::ProgramFolder(); }

// Step 3: the current folder, where the store opens its database.
void chooseCurrentFolder() {
    const std::string folder = imagelift::Ctx().App.Path;
    if (folder.rfind("\\\\", 0) != 0) {
        fs::ChDir(folder);
        return;
    }
    // Run from a network path: the data lives on a local drive.
    std::string found;
    for (const char* dataFolder : kDataFolders) {
        for (char letter = 'C'; letter <= 'Z' && found.empty(); ++letter) {
            const std::string path = std::string(1, letter) + ":" + dataFolder;
            if (basWinAPI::DirExists(path)) {
                fs::ChDir(path);
                StatusDisplay("The current directory is set to " + path + ".", basDebug::WATCH);
                found = path;
            }
        }
        if (!found.empty()) break;
    }
    if (!found.empty())
        StatusDisplay("Using " + found + " for the local data path.", basDebug::USER);
    else
        StatusDisplay(std::string("Could not find an install path on the local PC that contains the downloader information.  ") +
                          "The application might not operate properly under these circumstances.",
                      basDebug::USER);
}

// Step 5: one "Global" value. A value that is not a number keeps the default; the warning is
// logged once logging reaches a window.
int32_t globalSetting(const std::string& key, int32_t defaultValue, std::vector<std::string>& warnings) {
    auto& ctx = imagelift::Ctx();
    const std::string text = ctx.DbManager->GetSetting(ctx.App.Title, "Global", key, vb::CStr(defaultValue));
    try {
        return vb::CLng(text);
    } catch (const vb::Error& e) {
        warnings.push_back("The stored setting \"Global\", \"" + key + "\" = \"" + text + "\" is not a number (Error #" +
                           vb::CStr(e.Number()) + ": " + e.Description() + ").  Using " + vb::CStr(defaultValue) +
                           " instead.");
        return defaultValue;
    }
}

void logHeldMessages() {
    for (const auto& line : internal::TakeHeldUserMessages())
        basDebug::DebugLog(line, basDebug::ERROR_LEVEL, std::string("basApp"));
}

// The main window as a form (found among the frame's children by its name), while it exists.
forms::Form* mainWindowForm() {
    MDIForm1* frame = Frame();
    if (!frame || !MainChildForm) return nullptr;
    for (forms::Form* f : frame->ChildForms())
        if (f->Name == "frmMain") return f;
    return nullptr;
}

std::string localTimeText() { return basUtils::FormatSystemTime(fs::LocalTimeNow(), "yyyy-mm-dd hh:nn:ss"); }

// One start of the program: what its steps share, the two steps that can end it before it
// runs, and the ways it ends.
struct Startup {
    Startup(const std::string& commandLine, bool unattendedAsked)
        : commandLine(commandLine), unattendedAsked(unattendedAsked) {}

    const std::string& commandLine;
    const bool unattendedAsked;  // the command line names an operation
    bool frameLoaded = false;
    bool ended = false;  // a step ended the process (a test's end hook returns here)
    std::vector<std::string> settingWarnings;
    std::string lastFailure;  // the line of the step that ended start-up

    // Step 1. False when start-up ended: the instance mutex cannot be had, or another instance
    // runs.
    bool oneInstanceAtATime();
    // Step 7. Reads the options, and starts the unattended run they ask for; a run that cannot
    // start ends the process.
    void readCommandLine();
    // Runs one step. Error 5 is logged and start-up goes on; any other failure ends start-up
    // (and, before the frame exists, the process).
    bool step(const std::function<void()>& fn);
    // Ends start-up after the step that failed.
    void abort();

private:
    void endFailedStart(std::vector<std::string> reasons, int code = 1);
    void endRefusedRun(const std::vector<std::string>& reasons);
    void endProcess(int code);
};

bool Startup::oneInstanceAtATime() {
    auto& ctx = imagelift::Ctx();
    auto& state = run();
    const std::string name = ctx.App.Title + ".Instance";
    state.instanceMutex = kernel::CreateMutex(false, name);
    if (state.instanceMutex == 0) {
        // Without the mutex the program cannot tell whether another instance runs: its
        // platform root may not be used, or the disk has no room for the mutex's file.
        const std::string reason = "The program cannot start: its instance mutex \"" + name +
                                   "\" cannot be created (" + kernel::LastErrorDetail() + ").";
        std::cerr << "Imagelift: " << reason << "\n";
        if (!unattendedAsked) forms::MsgBox(reason, forms::vbOKOnly | forms::vbCritical, ctx.App.Title);
        endFailedStart({reason});
        return false;
    }
    if (kernel::GetLastError() == kernel::ERROR_ALREADY_EXISTS) {
        forms::MsgBox("There is already an instance of " + ctx.App.Title + " running.  Cannot run a second instance.",
                      forms::vbOKOnly, "Multiple Instances of " + ctx.App.Title);
        kernel::CloseHandle(state.instanceMutex);
        state.instanceMutex = 0;
        // A caller that asked for an operation must not read the running program's status
        // file, or an earlier run's of this folder, as this run's success: the box's text
        // is its reason (a run that holds the file keeps it).
        endFailedStart({}, 0);
        return false;
    }
    return true;
}

void Startup::readCommandLine() {
    auto& ctx = imagelift::Ctx();
    CommandLineRawText = commandLine;
    CommandLineText = vb::UCase(vb::Trim(commandLine));
    if (ParseCommandLine(CommandLineText) == 1) {
        const bool options = basAutomation::InitializeCommandLineOptions() == 1;
        if (!options) {
            ctx.AutomationMode = false;
        } else if (basAutomation::HasOperationOption(CommandLineTokens)) {
            const int32_t started = basAutomation::Initialize();
            if (started != 1) {
                // The unattended run could not start: its caller must not wait on a
                // program that now waits for a user. The held messages are kept in the
                // status log, and the program ends with a failure without its shut-down.
                const std::string why = basAutomation::State.StartFailure;
                std::cerr << "Imagelift: the unattended run could not start"
                          << (why.empty() ? std::string(".") : ": " + why) << "\n";
                internal::HoldUserMessages(false);
                const std::vector<std::string> held = internal::TakeHeldUserMessages();
                for (const auto& line : held) {
                    std::cerr << "Imagelift: " << line << "\n";
                    basDebug::DebugLog(line, basDebug::ERROR_LEVEL, std::string("basApp"));
                }
                std::vector<std::string> reasons = held;
                if (!why.empty()) reasons.push_back(why);
                reasons.push_back("The unattended run could not start.");
                endRefusedRun(reasons);
                return;
            }
            // A store found damaged at step 4 was kept aside before the status file
            // opened: the caller reads of it there, with the name it was kept as.
            if (ctx.DbManager && ctx.DbManager->SetAsideNote())
                basAutomation::WriteStatusFileLine(basDebug::RunTimeText(-1) + ", " +
                                                   basDebug::LevelName(basDebug::WARNING) +
                                                   ", clsDbManager, " + *ctx.DbManager->SetAsideNote());
        } else {
            ctx.AutomationMode = false;
        }
    } else {
        StatusDisplay("Error processing command line!", basDebug::ERROR_LEVEL);
    }
    // From here on the run is known: held messages are logged (an unattended run's status
    // file has them), new ones show or go to the status file as usual.
    internal::HoldUserMessages(false);
    logHeldMessages();
}

bool Startup::step(const std::function<void()>& fn) {
    try {
        fn();
        return !ended;
    } catch (...) {
        const vb::Error e = vb::CurrentException();
        if (e.Number() == 5) {
            StatusDisplay(vb::ErrorLine("ERROR #", e, " in Main.  Aborting current operation on moving onto the next."),
                          basDebug::WARNING);
            return true;
        }
        lastFailure = vb::ErrorLine("ERROR #", e, " in Main.  Exiting initialization abnormally.");
        StatusDisplay(lastFailure, basDebug::ERROR_LEVEL);
        return false;
    }
}

void Startup::abort() {
    if (!frameLoaded) {
        endFailedStart({lastFailure});
        return;
    }
    internal::HoldUserMessages(false);
    logHeldMessages();
    // An unattended run that cannot finish its start-up would wait for ever for a device
    // list that never comes: it ends now, through the frame's unload, with a failure.
    if (imagelift::Ctx().AutomationMode) {
        // Its account ends with the step's failure, not with a stop.
        basAutomation::OperationsEnded();
        if (MDIForm1* frame = Frame()) frame->Unload();
    }
}

// An unattended run that cannot start ends with a failure through the run's one ending: the
// status file that an earlier run left (its "Successfully ..." lines) is replaced by one with
// this run's reasons, for the caller reads that file as the run's own. The held messages go
// to standard error too. A start without an operation that cannot go on ends with `code`.
void Startup::endFailedStart(std::vector<std::string> reasons, int code) {
    internal::HoldUserMessages(false);
    std::vector<std::string> held = internal::TakeHeldUserMessages();
    for (const auto& line : held) std::cerr << line << "\n";
    held.insert(held.end(), reasons.begin(), reasons.end());
    if (!unattendedAsked) {
        endProcess(code);
        return;
    }
    // Where the run would have written it; the store, when it was opened, is there.
    if (!imagelift::Ctx().DbManager) chooseCurrentFolder();
    endRefusedRun(held);
}

// The run's one ending for an unattended run that did not start: `reasons` are its account in
// the status file, and the ending picks the exit code.
void Startup::endRefusedRun(const std::vector<std::string>& reasons) {
    auto& ctx = imagelift::Ctx();
    basAutomation::RefusedStart refused{commandLine, reasons, {}};
    // A store set aside at start is told as a successful start tells it.
    if (ctx.DbManager && ctx.DbManager->SetAsideNote()) refused.SetAsideNote = *ctx.DbManager->SetAsideNote();
    endProcess(basAutomation::EndRun(&refused));
}

void Startup::endProcess(int code) {
    ended = true;
    internal::EndProcess(code);
}

}  // namespace

MDIForm1* Frame() { return dynamic_cast<MDIForm1*>(forms::MDIForm::Current()); }

void Main(const std::string& commandLine) {
    internal::StartProgramClock();
    auto& ctx = imagelift::Ctx();
    auto& state = run();
    state.shutDownRan = false;
    ctx.App.Path = programFolder();
    {
        std::string folder, file;
        basUtils::SplitPath(fs::ProgramFileName(), folder, file);
        const auto dot = file.rfind('.');
        // The update utility runs the program renamed "Imagelift.exe": the name stays "Imagelift".
        if (dot != std::string::npos && vb::UCase(file.substr(dot)) == ".EXE") file = file.substr(0, dot);
        if (!file.empty()) ctx.App.EXEName = file;
    }

    // A command line that names an operation asks for an unattended run: until that run is known
    // to start, nothing may wait for an answer nobody gives.
    bool unattendedAsked = false;
    {
        std::string text = vb::UCase(vb::Trim(commandLine));
        std::vector<std::string> tokens;
        internal::CutCommandLine(text, tokens, [](const std::string&) {});
        unattendedAsked = basAutomation::HasOperationOption(tokens);
    }
    Startup start(commandLine, unattendedAsked);
    forms::DialogPresenter& previous = forms::Presenter();
    HoldingPresenter holding(previous);
    forms::SetPresenter(&holding);
    internal::HoldUserMessages(unattendedAsked);
    // However start-up ends, boxes go straight to the presenter again afterwards.
    struct EndHolding {
        forms::DialogPresenter& previous;
        ~EndHolding() {
            internal::HoldUserMessages(false);
            forms::SetPresenter(&previous);
        }
    } endHolding{previous};

    // 1. One instance at a time.
    if (!start.oneInstanceAtATime()) return;

    const bool ok =
        // 2. Initial values.
        start.step([&] {
            ctx.DownloadInProgress = false;
            ctx.OverrideHardwareCompatibility = false;
            ctx.DebugMessageLevel = 7;
            ctx.DebugLoggingLevel = 5;
            ctx.DllMessageLevel = 7;
            bas1394::State.EmptyNodeRecord.NodeNumber = bas1394::kNoNode;
        }) &&
        // 3. The current folder.
        start.step(chooseCurrentFolder) &&
        // 4. The settings-and-log store, in the current folder.
        start.step([&] { ctx.DbManager = std::make_unique<clsDbManager>(fs::CurDir(), basDebug::ReportStoreLine); }) &&
        // 5. The "Global" levels and time-out.
        start.step([&] {
            ctx.DllMessageLevel = globalSetting("DllMessageLevel", ctx.DllMessageLevel, start.settingWarnings);
            ctx.DebugMessageLevel = globalSetting("DebugMessageLevel", 7, start.settingWarnings);
            ctx.DebugLoggingLevel = globalSetting("DebugLoggingLevel", 5, start.settingWarnings);
            const int32_t t = globalSetting("Default1394TransactionTimeout", 200, start.settingWarnings);
            ctx.Default1394TransactionTimeout = t >= 0 ? t : 200;
            ctx.BusResetSettleDelay = 200;
            ctx.ConfigRomTimeout = ctx.Default1394TransactionTimeout;
        }) &&
        // 6. The frame, which loads the main window and status window 0.
        start.step([&] {
            state.frame = std::make_unique<MDIForm1>();
            // A run nobody attends (the update utility's, a script's) shows its frame without
            // taking the keyboard or covering the window the user watches (the utility's
            // progress).
            if (unattendedAsked) state.frame->SetOpensInBackground(true);
            state.frame->Show();
            start.frameLoaded = true;
            for (const auto& w : start.settingWarnings) StatusDisplay(w, basDebug::WARNING);
        }) &&
        // 7. The command line.
        start.step([&] { start.readCommandLine(); }) &&
        // 8. The start lines.
        start.step([&] {
            StatusDisplay("Started " + ctx.App.EXEName + " version " + vb::CStr(ctx.App.Major) + "." +
                              vb::CStr(ctx.App.Minor) + "." + vb::CStr(ctx.App.Revision) + " at " + localTimeText(),
                          basDebug::USER);
            if (!commandLine.empty())
                StatusDisplay("Command line options = \"" + commandLine + "\"", basDebug::USER);
            StatusDisplay("Default 1394 transaction timeout = " + vb::CStr(ctx.Default1394TransactionTimeout),
                          basDebug::WATCH);
        }) &&
        // 9. The supporting files (only logged).
        start.step(VerifySupportingFiles) &&
        // 10. The bootloader module: its mutexes and target tables.
        start.step(basBootloader::Initialize) &&
        // 11. The 1394 tables, empty.
        start.step([] {
            bas1394::ResetNodeTable();
            bas1394::State.AddressRanges.assign(1, bas1394::AddressRangeRecord{});
        }) &&
        // 12. The access library, with the notice text box as its client.
        start.step([&] {
            forms::Form* main = mainWindowForm();
            forms::Control* box = main ? main->FindControl("txtDebugSpew") : nullptr;
            if (!box) vb::Raise(91, "Main");  // no main window with its notice text box
            const user::HWND notices = box->hWnd();
            if (bas1394::LoadVsk1394Dll(notices, MainChildForm) != 0) {
                InitializeBootloaderModule();
                InitializeDebuggerModule();
            }
        }) &&
        // 13. The library's message level.
        start.step([&] { bas1394::SetDllMessageLevel(ctx.DllMessageLevel); }) &&
        // 14. The first device list comes with the bus-reset timer's next tick.
        start.step([] {
            bas1394::State.BusResetPending = true;
            bas1394::State.TopologyReady = false;
        }) &&
        // 15. The focus to the main window.
        start.step([&] {
            forms::Form* main = mainWindowForm();
            if (main && main->Visible() && main->Enabled()) main->SetFocus();
        });

    if (!ok && !start.ended) start.abort();
}

void EndUnstarted(const std::string& commandLine, const std::string& reason) {
    auto& ctx = imagelift::Ctx();
    std::cerr << "Imagelift: " << reason << "\n";
    std::vector<std::string> tokens;
    std::string text = vb::UCase(vb::Trim(commandLine));
    internal::CutCommandLine(text, tokens, [](const std::string&) {});
    ctx.App.Path = programFolder();
    // The status file lies in the program folder; from a network path it would need the data
    // folder's search, which may show boxes: standard error alone says it then.
    if (basAutomation::HasOperationOption(tokens) && ctx.App.Path.rfind("\\\\", 0) != 0) {
        fs::ChDir(ctx.App.Path);
        basAutomation::RefusedStart refused{commandLine, {reason, "The unattended run could not start."}, {}};
        basAutomation::EndRun(&refused);
    }
    internal::EndProcess(1);
}

void ShutDown() {
    auto& state = run();
    if (state.shutDownRan) return;
    state.shutDownRan = true;
    auto& ctx = imagelift::Ctx();
    // Every step runs, whatever the one before it did; each one done is progress for the watch
    // over a program asked to end.
    vb::ResumeNext steps;
    // The display going away ends a window's program with 1 too: it did not end as asked.
    int exitCode = ctx.AutomationMode || forms::DisplayClosed() ? 1 : 0;
    steps.Run([] { basBootloader::Terminate(); });
    forms::NoteProgress();
    // The run's clock is the access library's: its time is read before the unload, and the
    // lines logged after it carry that time.
    steps.Run([&] {
        if (ctx.RunTimeClockStarted) ctx.RunTimeAtUnload = imagelift::ElapsedMs(ctx.RunTimeClockStart);
    });
    steps.Run([] { bas1394::UnloadVsk1394Dll(); });
    forms::NoteProgress();
    // An unattended run ends the process with its outcome, for the script that started it: its
    // one ending writes the status file's last line where the run was stopped, and closes it.
    // It comes after the two steps above, so that what they log reaches the status file before
    // that last line.
    steps.Run([&] {
        if (ctx.AutomationMode) exitCode = basAutomation::EndRun();
    });
    forms::NoteProgress();
    // The store's end closes and compacts the database.
    steps.Run([&] { ctx.DbManager.reset(); });
    internal::EndProcess(exitCode);
}

namespace internal {

void ForgetRun() {
    auto& state = run();
    if (state.frame) {
        state.frame->Unload();
        state.frame.reset();
    }
    if (state.instanceMutex != 0) kernel::CloseHandle(state.instanceMutex);
    state.instanceMutex = 0;
    state.shutDownRan = false;
    ReleaseRetiredWindows();
}

}  // namespace internal

// ---------------------------------------------------------------- module hooks

void InitializeModule(std::vector<uint8_t>& moduleName) {
    if (moduleName.empty() || moduleName.back() != 0) moduleName.push_back(0);
    StatusDisplay("Calling HookSystemModule...", basDebug::WATCH);
    const int32_t r = bas1394::lib::HookSystemModule(reinterpret_cast<const char*>(moduleName.data()));
    if (r != 1)
        StatusDisplay("HookSystemModule failed, code " + vb::CStr(r) + "(0x" + vb::Hex(r) + " in InitializeModule",
                      basDebug::ERROR_LEVEL);
}

void InitializeBootloaderModule() {
    StatusDisplay("Initializing the bootloader module...", basDebug::WATCH);
    std::vector<uint8_t> name = vb::TextToBytes("Bootloader");
    InitializeModule(name);
    StatusDisplay("The bootloader module has been initialized.", basDebug::WATCH);
}

void InitializeDebuggerModule() {
    StatusDisplay("Initializing the debugger module...", basDebug::WATCH);
    std::vector<uint8_t> name = vb::TextToBytes("1394debugger");
    InitializeModule(name);
    StatusDisplay("The debugger module has been initialized.", basDebug::WATCH);
}

}  // namespace basApp
