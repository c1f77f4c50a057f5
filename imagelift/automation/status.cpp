// Automation start, the status file, the module's logger, its end and the exit code; the opener
// that shows a file with the desktop's program.
#include "automation/automation.h"
#include "automation/status_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "clock/clock.h"
#include "forms/end_request.h"
#include "fs/fs.h"
#include "support/file_utils.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"
#include "vbrt/skipped_failure.h"

namespace basAutomation {

ModuleState State;

// ---------------------------------------------------------------- status file

bool StatusFile::Open(const std::string& nativePath) {
    Close();
    path_ = nativePath;
    failed_ = false;
    held_ = false;
    holder_.clear();
    problem_.clear();
    // A file this run cannot open may still be held by a run (of another user): the system's
    // table of locks says so without opening it.
    const auto heldByName = [&] {
        holder_ = fs::LockHoldersOfName(nativePath);
        held_ = !holder_.empty();
        return held_;
    };
    // A few rounds at most: each one that starts again saw the name change under it.
    for (int round = 0; round < 4; ++round) {
        // Opened without emptying it and without waiting: until the lock is taken it may be
        // another run's, and a FIFO at the name would wait for ever for a reader.
        // The run's account is its owner's to read whatever the umask, and nobody else's to write.
        const fs::KnownFile known = fs::OpenKnownFile(nativePath, O_WRONLY | O_CREAT, 0600, fs::NewFileMode::Exact);
        if (known) {
            const int taken = takeOpened(known.fd);
            if (taken >= 0) return taken == 1;
            continue;
        }
        switch (known.problem) {
        case fs::KnownFileProblem::NotRegular:
            problem_ = "is not a regular file (a FIFO, a folder or a device stands at its name)";
            return false;
        case fs::KnownFileProblem::SymbolicLink:
        case fs::KnownFileProblem::HardLinked:
            // Never written through: a link in its place, or a second name of another file,
            // whose emptying would empty that file. The name alone goes; the run makes its own.
            if (heldByName()) return false;
            if (::unlink(nativePath.c_str()) != 0 && errno != ENOENT) {
                problem_ = std::string("cannot be replaced (") + std::strerror(errno) + ")";
                return false;
            }
            continue;
        case fs::KnownFileProblem::NotOwned:
            // An earlier run's file of another user: replaced, not written in place.
            if (heldByName()) return false;
            return replaceWithNew();
        case fs::KnownFileProblem::CannotOpen: {
            struct stat named {};
            if ((known.error == EACCES || known.error == EPERM) && ::lstat(nativePath.c_str(), &named) == 0 &&
                S_ISREG(named.st_mode)) {
                // A file this user may not write (left read-only): replaced as well.
                if (heldByName()) return false;
                return replaceWithNew();
            }
            problem_ = fs::KnownFileProblemText(known);
            return false;
        }
        case fs::KnownFileProblem::None:
            break;
        }
    }
    problem_ = "changed under this run again and again";
    return false;
}

// 1: the file is the run's; 0: held by another run or it cannot be emptied (closed); -1: the
// name is another file's by now (closed), to be opened again.
int StatusFile::takeOpened(int fd) {
    int locked = -1;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && errno == EWOULDBLOCK) {
        held_ = true;
        holder_ = fs::LockHolders(fd);
        ::close(fd);
        return 0;
    }
    // (A file system without locks goes on unlocked, as before.)
    struct stat opened {}, named {};
    // The lock counts only on the file that bears the name now: a run that could not write its
    // file removes it, and the name may already be a new file.
    if (::fstat(fd, &opened) != 0 || ::lstat(path_.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        problem_ = std::string("cannot be emptied (") + std::strerror(errno) + ")";
        ::close(fd);
        return 0;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        problem_ = std::string("cannot be opened (") + std::strerror(errno) + ")";
        ::close(fd);
        return 0;
    }
    return 1;
}

// A new file beside the old one, locked before it takes the name: the old file is not written.
bool StatusFile::replaceWithNew() {
    fs::FileReplacement fresh(path_, {.ownerOnly = true});
    if (!fresh.IsOpen()) {
        const std::filesystem::path folder = std::filesystem::path(ShownPath()).parent_path();
        problem_ = "cannot be replaced: no new file can be made in its folder '" + folder.string() + "' (" +
                   std::strerror(fresh.Error()) + ")";
        return false;
    }
    ::flock(fresh.Descriptor(), LOCK_EX | LOCK_NB);
    const int fd = fresh.CommitKeepingOpen();
    if (fd < 0) {
        problem_ = std::string("cannot be replaced (") + std::strerror(fresh.Error()) + ")";
        return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        problem_ = std::string("cannot be opened (") + std::strerror(errno) + ")";
        ::close(fd);
        return false;
    }
    return true;
}

std::string StatusFile::ShownPath() const {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
    return ec ? path_ : absolute.string();
}

std::string StatusFile::HeldText() const {
    return "the status file '" + ShownPath() + "' is in use by another run of the program" +
           (holder_.empty() ? std::string() : " (" + holder_ + ")");
}

std::string StatusFile::ProblemText() const {
    if (problem_.empty()) return {};
    return "the status file '" + ShownPath() + "' " + problem_;
}

void StatusFile::SetProblem(const std::string& nativePath, const std::string& problem) {
    Close();
    path_ = nativePath;
    held_ = false;
    problem_ = problem;
}

bool StatusFile::LeftInPlace() const {
    struct stat named {};
    return !IsOpen() && !path_.empty() && ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_size > 0;
}

std::string StatusFile::EscapeControls(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += (u < 0x10 ? "\\x0" : "\\x") + vb::Hex(int32_t(u));
        }
    }
    return out;
}

void StatusFile::WriteStatusFileLine(const std::string& line) {
    if (!file_ || finished_) return;
    // A CR or LF inside a message (a file name from the command line) would forge a line of
    // its own for the script that reads the file.
    const std::string text = EscapeControls(line) + "\r\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    if (std::fflush(file_) != 0 || !written) fail(errno);
}

void StatusFile::Finish() {
    if (!file_ || finished_) return;
    finished_ = true;
    if (std::fflush(file_) != 0) fail(errno);
}

void StatusFile::Close() {
    finished_ = false;
    if (!file_) return;
    if (std::fclose(file_) != 0) fail(errno);
    file_ = nullptr;
}

void StatusFile::fail(int error) {
    if (failed_) return;
    failed_ = true;
    // The calling script reads this file to learn how the run went: a file that cannot hold the
    // lines (a full disk) is said on standard error, once, and the run fails.
    std::cerr << "Imagelift: the status file '" << path_ << "' cannot be written (" << std::strerror(error ? error : EIO)
              << ").\n";
}

void WriteStatusFileLine(const std::string& text) {
    if (State.Status) State.Status->WriteStatusFileLine(text);
}

namespace {

// Takes the status file of that name for this run and empties it, its folder (with any folders
// above it) made first; no command is started for it. The file as StatusFile::Open left it: open,
// or not open (held by another run, or it cannot be opened: ProblemText says why).
std::shared_ptr<StatusFile> openFreshStatusFile(const std::string& name) {
    std::string folder, file;
    basUtils::SplitPath(name, folder, file);
    folder = vb::Trim(folder);
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    const std::filesystem::path statusPath = fs::ToNativePath(name);
    auto status = std::make_shared<StatusFile>();
    if (!folder.empty() && !fs::DirExists(folder)) {
        const std::filesystem::path native = fs::ToNativePath(folder);
        std::string problem;
        if (!fs::CreatePrivateFolders(native, &problem)) {
            const int error = errno;  // the failed step's, before anything else can change it
            std::error_code ec;
            const std::filesystem::path shown = std::filesystem::absolute(native, ec);
            status->SetProblem(statusPath.string(),
                               "cannot be made: its folder '" + (ec ? native : shown).string() + "' cannot be made (" +
                                   (problem.empty() ? std::string(std::strerror(error)) : problem) + ")");
            return status;
        }
    }
    status->Open(statusPath.string());
    return status;
}

// A status file line of this program's start and end: "0:00:00.000, LEVEL, module, text".
std::string startLine(int32_t level, const std::string& module, const std::string& text) {
    return basDebug::RunTimeText(0) + ", " + basDebug::LevelName(level) + ", " + module + ", " + text;
}

// The start was refused: the status file gets this start's reasons in place of an earlier run's
// lines, unless a run holds it; where it cannot, standard error says what the caller will find.
void replaceStatusFileOfRefusedStart(const RefusedStart& refused) {
    const std::string name = State.StatusFileName.empty() ? StatusFileNameFor(refused.CommandLine) : State.StatusFileName;
    std::shared_ptr<StatusFile> status;
    try {
        status = openFreshStatusFile(name);
    } catch (...) {
        std::cerr << "Imagelift: the status file '" << name << "' cannot be replaced.\n";
        return;
    }
    if (status->HeldByAnotherRun()) {
        // That run's lines are its caller's only account of it: this start leaves them be and
        // says on standard error why it has no status file of its own.
        std::cerr << "Imagelift: " << status->HeldText() << "; this run leaves it as it is.\n";
        return;
    }
    if (!status->IsOpen()) {
        std::cerr << "Imagelift: " << status->ProblemText() << "; "
                  << (status->LeftInPlace() ? "it still holds an earlier run's lines, not this run's."
                                            : "this run has no status file.")
                  << "\n";
        return;
    }
    // A store set aside at start is told as a successful start tells it: the caller reads of it
    // here, with the name it was kept as.
    if (!refused.SetAsideNote.empty())
        status->WriteStatusFileLine(startLine(basDebug::WARNING, "clsDbManager", refused.SetAsideNote));
    for (const std::string& reason : refused.Reasons)
        if (!reason.empty()) status->WriteStatusFileLine(startLine(basDebug::ERROR_LEVEL, "basApp", reason));
    // A file that could not take the reasons is removed while its lock is still held, so never a
    // file that another run has taken since.
    if (status->Failed()) {
        std::error_code ec;
        std::filesystem::remove(fs::ToNativePath(name), ec);
        return;
    }
    // Held to the end of the process, as a run holds its file.
    status->Finish();
    State.Status = status;
}

// What a run that is stopped leaves undone, as its last line lists it; empty when nothing.
std::string undoneText() {
    const auto& s = State;
    std::vector<std::string> undone;
    if (!s.Attempted) undone.push_back("all it was asked to do (no operation had begun)");
    for (const auto& work : s.Plan) {
        if (work.Done) continue;
        if (work.Begun && work.WritesFlash && imagelift::Ctx().DownloadInProgress)
            undone.push_back(work.What + " (its download had begun: erased on the device and not written)");
        else
            undone.push_back(work.What);
    }
    if (s.KeyOperationsLeft > 0)
        undone.push_back(vb::CStr(int32_t(s.KeyOperationsLeft)) + " of " + vb::CStr(int32_t(s.KeyOperationsTotal)) +
                         " key operations of '" + s.KeyBatchFileName + "' (FAILED rows of its report)");
    std::string text;
    for (size_t i = 0; i < undone.size(); ++i) text += (i ? ", " : "") + undone[i];
    return text;
}

}  // namespace

std::string StatusFileNameFor(const std::string& commandLine) {
    const std::string line = vb::UCase(vb::Trim(commandLine));
    return (line == "/A" || line == "/F") ? "1394_WRITE_STATUS\\1394_write_status.txt"
                                          : "script-data\\1394_write_status.txt";
}

void OperationsEnded() { State.Ended = true; }

int EndRun(const RefusedStart* refused) {
    auto& s = State;
    if (refused) {
        Shutdown();
        replaceStatusFileOfRefusedStart(*refused);
        return 1;
    }
    // Stopped before its operations ended (a signal, the program closed), or a key batch cut
    // short by a request to end: the last line says by what, and what is left undone. A run whose
    // display went away did not end its way, whatever it had done by then.
    const bool stopped = !s.Ended || s.KeyOperationsLeft > 0 || forms::DisplayClosed();
    if (stopped && s.Status) {
        // The signal's name, or the display closing.
        const std::string cause = forms::EndCause();
        const std::string by = cause.empty() ? std::string("the program being closed") : cause;
        const std::string undone = undoneText();
        const std::string line =
            "The run was stopped by " + by + " before it ended" + (undone.empty() ? "." : "; left undone: " + undone + ".");
        StatusDisplay(line, basDebug::ERROR_LEVEL);
        std::cerr << "Imagelift: " << line << "\n";
    }
    // (A forced end from here on writes no line after the last one.)
    forms::SetForcedEndAccount(-1, 0, {});
    // That was the last line. The file stays open, its lock held, until the process ends: while
    // the program closes its store, no other run of the folder takes the file or starts beside it.
    auto& ctx = imagelift::Ctx();
    if (s.Status && ctx.StatusFile == s.Status.get()) ctx.StatusFile = nullptr;
    if (s.Status) {
        s.Status->Finish();
        if (s.Status->Failed()) s.StatusFileFailed = true;
    }
    return stopped ? 1 : ExitCode();
}

void ResetState() {
    Shutdown();
    State = ModuleState{};
}

// ---------------------------------------------------------------- logger

void StatusDisplay(const std::string& message, const basDebug::LevelArg& level) {
    if (basDebug::LevelNumber(level) <= basDebug::WARNING && imagelift::Ctx().DownloadInProgress) return;
    basDebug::DebugLog(message, level, std::string("basAutomation"));
}

// ---------------------------------------------------------------- start and end

int32_t Initialize() {
    auto& s = State;
    auto& ctx = imagelift::Ctx();
    try {
        InitializeCommandLineOptions();
        ctx.AutomationMode = false;
        s.StartFailure.clear();
        s.ProgramGuidFromFileFlag = false;
        s.ProgramMacFromFileFlag = false;
        s.KeyBatchRequested = false;
        s.GuidFileName = "script-data\\GUID.txt";
        s.MacFileName = "script-data\\MACID.txt";
        s.StatusFileName = StatusFileNameFor(basApp::CommandLineText);
        if (s.Status) Shutdown();

        auto status = openFreshStatusFile(s.StatusFileName);
        // Held by another run: its file stays its own, and this run does not start.
        if (status->HeldByAnotherRun()) vb::Raise(70, "Initialize", "Permission denied: " + status->HeldText());
        if (!status->IsOpen()) vb::Raise(75, "Initialize", "Path/File access error: " + status->ProblemText());
        s.Status = status;
        ctx.StatusFile = status.get();
        // A run ended by force (it made no progress at all after a request to end) still says so
        // as its file's last line.
        const int64_t runTimeMs = ctx.RunTimeClockStarted ? (clk::QueryPerformanceCounter() - ctx.RunTimeClockStart) /
                                                                (clk::kCounterFrequency / 1000)
                                                          : 0;
        forms::SetForcedEndAccount(status->Descriptor(), runTimeMs,
                                   basDebug::LevelName(basDebug::ERROR_LEVEL) + ", basAutomation, ");

        basApp::IMainWindow* main = basApp::MainWindow();
        if (!main) vb::Raise(91, "Initialize");  // no main window to run the scheduler
        main->EnableInput(false);
        main->StartAutomationScheduler();
        ctx.AutomationMode = true;
        return 1;
    } catch (...) {
        const vb::Error e = vb::CurrentException();
        s.StartFailure = vb::ErrorLine("Error #", e, " in Initialize");
        StatusDisplay(s.StartFailure, basDebug::ERROR_LEVEL);
        Shutdown();
        return -1;
    }
}

void Shutdown() {
    auto& ctx = imagelift::Ctx();
    forms::SetForcedEndAccount(-1, 0, {});
    if (State.Status && ctx.StatusFile == State.Status.get()) ctx.StatusFile = nullptr;
    if (State.Status) {
        State.Status->Close();
        if (State.Status->Failed()) State.StatusFileFailed = true;
    }
    State.Status.reset();
}

int ExitCode() {
    const bool statusFailed = State.StatusFileFailed || (State.Status && State.Status->Failed());
    const bool done = ReadAttemptResult(State.LastResult) == AttemptResult::Done;
    return done && !State.OperationFailed && !statusFailed ? 0 : 1;
}

// ---------------------------------------------------------------- desktop opener

namespace {

// A desktop session is there to show the file: never in continuous integration, never on the
// headless window platform, never without a display.
bool desktopPresent() {
    if (std::getenv("CI")) return false;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string(platform) == "offscreen") return false;
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

// "xdg-open <path>" as a detached grandchild (reaped at once by its parent, so no zombie stays),
// its streams on the null device, the path as one argument: no shell, no quoting.
void xdgOpen(const std::string& nativePath) {
    if (!desktopPresent()) {
        StatusDisplay("External open suppressed: " + nativePath, basDebug::TRACE);
        return;
    }
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        const char* argv[] = {"xdg-open", nativePath.c_str(), nullptr};
        ::execvp("xdg-open", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

ExternalOpener& opener() {
    static ExternalOpener fn = xdgOpen;
    return fn;
}

}  // namespace

ExternalOpener SetExternalOpener(ExternalOpener fn) {
    ExternalOpener previous = std::move(opener());
    opener() = fn ? std::move(fn) : ExternalOpener(xdgOpen);
    return previous;
}

void OpenWithDesktop(const std::string& path) {
    // The viewer is a courtesy after the run's result is fixed: failing to start it changes nothing.
    vb::IgnoreFailure([&] {
        const std::filesystem::path native = std::filesystem::absolute(fs::ToNativePath(path));
        if (opener()) opener()(native.string());
    });
}

void ShowStatusFile() {
    // Every line is flushed as it is written: the viewer sees the whole file so far.
    OpenWithDesktop(State.StatusFileName);
}

}  // namespace basAutomation
