#include "setup/update_steps.h"

#include <cstdio>
#include <sstream>

#include "clock/clock.h"

namespace setup {

std::string GuidCommandLine(uint16_t random) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", unsigned(random & 0x7FFF));
    return std::string(".\\Imagelift.exe /G 0A3C7E10 0001") + digits;
}

namespace {

// One status line, "time, LEVEL, module, message"; fields a line lacks stay empty.
struct StatusLine {
    std::string level, module, message;
};

StatusLine Fields(const std::string& line) {
    StatusLine f;
    const size_t a = line.find(", ");
    if (a == std::string::npos) return f;
    const size_t b = line.find(", ", a + 2);
    f.level = line.substr(a + 2, b == std::string::npos ? std::string::npos : b - a - 2);
    if (b == std::string::npos) return f;
    const size_t c = line.find(", ", b + 2);
    f.module = line.substr(b + 2, c == std::string::npos ? std::string::npos : c - b - 2);
    if (c != std::string::npos) f.message = line.substr(c + 2);
    return f;
}

// A line that fails a run: a FATAL one, or an ERROR of the modules that carry the operations.
bool Fails(const StatusLine& f) {
    return f.level == "FATAL" || (f.level == "ERROR" && (f.module == "basAutomation" || f.module == "basBootloader"));
}

template <class Each>
void ForEachLine(const std::string& text, Each each) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        each(line);
    }
}

}  // namespace

bool RunSucceeded(const std::string& statusText, const std::string& successLine) {
    bool success = false, failed = false;
    ForEachLine(statusText, [&](const std::string& line) {
        if (Fails(Fields(line))) failed = true;
        if (line.find(successLine) != std::string::npos) success = true;
    });
    return success && !failed;
}

std::string FailureCause(const std::string& statusText) {
    std::string failing, anyError;
    ForEachLine(statusText, [&](const std::string& line) {
        const StatusLine f = Fields(line);
        if (Fails(f)) failing = f.message;
        if (f.level == "ERROR") anyError = f.message;
    });
    std::string cause = !failing.empty() ? failing : anyError;
    if (cause.size() > kCauseLimit) cause = cause.substr(0, kCauseLimit - 3) + "...";
    return cause;
}

bool UpdateSteps::RecoverInterruptedUpdate() {
    // The move never replaces a target: it fails where ".\Imagelift.app" is in its place, or
    // where there is no ".\Imagelift.exe" to move.
    if (!env_.MoveFile(kDownloaderExe, kDownloaderApp)) return false;
    env_.Log(kRecoveredText);
    return true;
}

void UpdateSteps::Begin() {
    step_ = 0;
    view_.SetMessage(kWaitText);
    view_.SetProgressPos(0);
    view_.StartTimer();
}

bool UpdateSteps::RunInProgress() {
    if (step_ == 0 || finished_) return false;
    if (env_.CaptionWindowExists()) return true;
    return pid_ != 0 && env_.ProcessRunning(pid_);
}

void UpdateSteps::Tick() {
    if (finished_) return;
    if (env_.CaptionWindowExists()) {
        if (step_ > 0) {
            const int32_t pos = view_.ProgressPos();
            view_.SetProgressPos(pos < 1000 ? pos + 1 : 999);
        }
        return;
    }
    if (pid_ != 0) {
        if (env_.ProcessRunning(pid_)) {
            // The window is gone (or never came) but the process lives on: the run is not over.
            if (clk::ElapsedMsSince(runStart_) > kRunLimitMs) {
                failed_ = true;
                pid_ = 0;
                finish();
            }
            return;
        }
        pid_ = 0;
    }
    switch (step_) {
    case 0:
        if (!folderFree()) return;
        view_.StopTimer();
        if (!env_.MoveFile(kDownloaderApp, kDownloaderExe)) {
            env_.ShowMessage(kUncompressText);
            return;  // a dead end: only closing the dialog is left
        }
        renamed_ = true;
        startRun(kDownloadCommandLine);
        view_.StartTimer();
        step_ = 2;
        break;
    case 2: {
        // The download run is judged on the tick it is seen ended, before anyone else may take
        // the status file.
        if (!judged_) {
            const auto status = env_.ReadStatusFile();
            if (!status || !RunSucceeded(*status, kDownloadSuccessLine)) {
                failed_ = true;
                if (status) cause_ = FailureCause(*status);
                finish();
                return;
            }
            judged_ = true;
        }
        if (!folderFree()) return;
        view_.StopTimer();
        judged_ = false;
        // The ended downloader's hidden window goes with its process.
        for (int i = 0; i < 11 && env_.HiddenWindowExists(); ++i) clk::Sleep(500);
        startRun(GuidCommandLine(env_.NextRandom()));
        view_.StartTimer();
        step_ = 3;
        break;
    }
    case 3: {
        const auto status = env_.ReadStatusFile();
        if (!status || !RunSucceeded(*status, kGuidSuccessLine)) {
            failed_ = true;
            if (status) cause_ = FailureCause(*status);
        }
        finish();
        break;
    }
    default:
        break;
    }
}

bool UpdateSteps::folderFree() {
    // Every run rewrites the status file; one left by an earlier run must not speak for this one,
    // and it is removed here, when no run holds it.
    std::string holder;
    const StatusFileClear cleared = env_.ClearStatusFile(holder);
    if (cleared == StatusFileClear::Cleared) {
        if (busySince_ >= 0) view_.SetMessage(kWaitText);
        busySince_ = -1;
        return true;
    }
    if (cleared == StatusFileClear::Blocked) {
        // No run holds it, and waiting would not make it go.
        busySince_ = -1;
        failed_ = true;
        stopText_ = std::string(kBlockedStatusText) + holder + "\n" + kBlockedStatusMendText;
        finish();
        return false;
    }
    const std::string busy = std::string(kBusyFolderText) + (holder.empty() ? "" : " (" + holder + ")") + ".";
    if (busySince_ < 0) busySince_ = clk::Current().Counter();
    if (clk::ElapsedMsSince(busySince_) > kBusyFolderLimitMs) {
        busySince_ = -1;
        failed_ = true;
        stopText_ = busy + "\n" + kBusyFolderStopText;
        finish();
        return false;
    }
    view_.SetMessage(busy + "\n" + kBusyFolderWaitText);
    return false;
}

void UpdateSteps::startRun(const std::string& commandLine) {
    started_.push_back(commandLine);
    pid_ = env_.StartProcess(commandLine);
    runStart_ = clk::Current().Counter();
    waitForCaption();
}

void UpdateSteps::waitForCaption() {
    for (int i = 0; i < 11 && !env_.CaptionWindowExists(); ++i) clk::Sleep(500);
    if (env_.CaptionWindowExists()) view_.KeepInView();
}

void UpdateSteps::finish() {
    view_.SetProgressPos(1000);
    // A failure keeps its own text and adds, below it, what the run's status file names as the
    // cause (the connection is not always what failed: several devices may answer).
    view_.SetMessage(!stopText_.empty()          ? stopText_
                     : failed_ && !cause_.empty() ? std::string(kFailedText) + "\n" + cause_
                     : failed_                    ? std::string(kFailedText)
                                                  : std::string(kCompletedText));
    view_.StopTimer();
    finished_ = true;
    renameBack();
    env_.DeleteFile(kAccessLog);
    view_.OfferFinish();
    step_ = 0;
}

bool UpdateSteps::renameBack() {
    if (!renamed_) return true;
    for (int i = 0; i < kRenameAttempts; ++i) {
        clk::Sleep(kRenameSpacingMs);
        if (env_.MoveFile(kDownloaderExe, kDownloaderApp)) {
            renamed_ = false;
            return true;
        }
    }
    env_.ShowMessage(std::string("Could not rename ") + kDownloaderExe + " back to " + kDownloaderApp +
                     ".\nPlease rename it by hand before the next update.");
    return false;
}

void UpdateSteps::OnClose() {
    if (renamed_ && !RunInProgress()) renameBack();
}

}  // namespace setup
