// The download window's commands: image only, configuration data only, both; the view of the
// configuration data; the preferences; and the window's own download procedure and package load.
//
// A download checks the package against the target, then sends the image through the bootloader
// layer's transfer loop (bootloader/transfer.h), which reports to this window what it does.
#include "firmware/select_firmware.h"

#include <algorithm>
#include <optional>

#include "vbrt/skipped_failure.h"
#include "windows/kit.h"
#include "bootloader/commands.h"
#include "bootloader/download.h"
#include "bootloader/fwp.h"
#include "bootloader/module.h"
#include "bootloader/state.h"
#include "bootloader/transfer.h"
#include "bus1394/state.h"
#include "clock/clock.h"
#include "firmware/download_guard.h"
#include "firmware/memory_viewer.h"
#include "firmware/package_texts.h"
#include "firmware/preferences.h"
#include "firmware/text_view.h"
#include "forms/dialogs.h"
#include "forms/form.h"
#include "firmware/progress_adapters.h"
#include "support/byte_utils.h"
#include "support/file_utils.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"

namespace {

// The limit passed to ReadFileToByteArray for the second, full read of a package; the first read
// in LoadFWP uses kHeaderCheckLimit, which is only enough to validate the header.
constexpr int32_t kPackageReadLimit = 10000000;
constexpr int32_t kHeaderCheckLimit = 1000;
// The pause in runDownloadCommand after every download, successful or not, before the buttons come
// back.
constexpr uint32_t kSettleAfterDownloadMs = 200;
// The least time between two repaints of the progress bar while blocks are sent; Paused holds back
// any value that comes sooner.
constexpr int64_t kProgressRepaintMs = 100;

}  // namespace

// The transfer's events as the window shows them: the status line, the status display and the
// progress bar.
class frmSelectFirmware::TransferView final : public basBootloader::TransferReporter {
public:
    // Keeps references to the type name and file name, not copies; in DownloadImage both are
    // locals declared before the reporter, so they outlive it.
    TransferView(frmSelectFirmware& window, const std::string& type, const std::string& file)
        : window_(window), type_(type), file_(file) {}

    // The start command answers 1 on success; the read bar is hidden either way, and any other
    // code is logged at WATCH level.
    void StartAnswered(int32_t code) override {
        window_.pgbReadFile.Visible = false;
        if (code != 1) window_.StatusDisplay("cmdLoadSelected failed: DownloadStart command failed, code " + vb::CStr(code), "WATCH");
    }
    void BadBlockSize(int32_t maxBlockSize) override {
        window_.StatusDisplay("Load " + type_ + " failed: Download start returned invalid block size: " + vb::CStr(maxBlockSize));
    }
    // The bar counts in units of kTransferProgressUnit, not bytes: a length of ten units gives a
    // bar from 0 to 10, started at 0.
    void BlocksBegin(int64_t length) override {
        window_.lblStatus.Caption = "Loading new " + type_ + " from '" + file_ + "' to target...";
        forms::ProgressBar& bar = window_.pgbReadFile;
        bar.Min = 0;
        bar.Visible = true;
        bar.Max = double(length) / basBootloader::kTransferProgressUnit;
        bar.Value = bar.Min();
    }
    void Sending(int64_t sent) override {
        // The bar follows the blocks. Setting its value repaints it at once whenever its drawing
        // changes, which costs more than a block's own transactions: it is set in the pause after
        // a block's answer (time the block waits anyway), at most every kProgressRepaintMs, and
        // the last value is shown when the blocks end.
        const double done = double(sent) / basBootloader::kTransferProgressUnit;
        // A value past the bar's Max would be out of range for the bar, so it is dropped rather
        // than shown or held.
        if (done > window_.pgbReadFile.Max()) return;
        // The first call (sent 0) is shown at once and starts the repaint clock; every later value
        // is only stored, replacing any value still held, until Paused or ShowLastProgress shows
        // it.
        if (sent == 0) {
            window_.pgbReadFile.Value = done;
            shownAtMs_ = clk::TickCountMs();
            heldBack_.reset();
        } else {
            heldBack_ = done;
        }
    }
    void Paused() override {
        const int64_t now = clk::TickCountMs();
        // Example: a value shown at tick 1000 and another held at 1060: a pause at 1080 keeps it
        // held, and the first pause at 1100 or later shows it and restarts the clock.
        if (heldBack_ && now - shownAtMs_ >= kProgressRepaintMs) {
            window_.pgbReadFile.Value = *heldBack_;
            shownAtMs_ = now;
            heldBack_.reset();
        }
    }
    // Shows the last value the blocks reached, if it was held back.
    void ShowLastProgress() {
        // Called by DownloadImage after TransferImage returns, on success and failure alike, so
        // the bar ends on the last value reached; clearing heldBack_ keeps it from being shown
        // twice.
        if (heldBack_) window_.pgbReadFile.Value = *heldBack_;
        heldBack_.reset();
    }
    void CopyFailed(int32_t blockSize, int32_t fileOffset) override {
        window_.StatusDisplay("Failed to copy 0x" + vb::Hex(blockSize) + " byte block at address 0x" + vb::Hex(fileOffset) +
                          " in file '" + file_ + "' in Load Image function.",
                      "ERROR");
    }
    // The third argument is not used; code -3 picks the flash-write message, and any other code
    // the general load message with the file name.
    void BlockFailed(int32_t code, int32_t address, bool) override {
        const std::string tail = "basBootloader.DownloadBlock returned code " + vb::CStr(code) +
                                 " for block at address 0x" + vb::Hex(address) + ".";
        window_.StatusDisplay(code == -3 ? "DownloadImage ERROR: Failed to write data to flash on target.  " + tail
                                 : "DownloadImage ERROR: Failed to load '" + file_ + "' onto target.  " + tail,
                      "ERROR");
    }
    // Only the status label changes here; nothing is written to the status display.
    void EndFailed() override {
        window_.lblStatus.Caption = "Download end command failed while loading '" + file_ + "' onto target.";
    }
    void CrcFailed(int32_t crc, int32_t validity) override {
        window_.StatusDisplay("CRC failure in Image Load process (CRC=0x" + vb::Hex(crc) + ", CRCvalidity=0x" +
                          vb::Hex(validity) + ".",
                      "ERROR");
    }

private:
    frmSelectFirmware& window_;
    const std::string& type_;
    const std::string& file_;
    // Tick count, from clk::TickCountMs, when the bar was last set by Sending or Paused.
    int64_t shownAtMs_ = 0;
    // Empty when no value waits to be shown.
    std::optional<double> heldBack_;
};


namespace imagelift_firmware {

namespace {
// Set while a DownloadRun object lives and cleared by its destructor; DownloadRunning reads it.
bool g_downloadRunning = false;
}

bool DownloadRunning() { return g_downloadRunning; }
DownloadRun::DownloadRun() { g_downloadRunning = true; }
// A request to end that came during the download was held back by it (the frame refused to
// close): it runs again now, from the event loop, once this command has returned.
DownloadRun::~DownloadRun() {
    // The flag is cleared first, so that the end request run again from EndAgainIfRequested no
    // longer finds a download in progress.
    g_downloadRunning = false;
    forms::EndAgainIfRequested();
}

}  // namespace imagelift_firmware

// ---------------------------------------------------------------- the three commands

void frmSelectFirmware::cmdLoadSelected_Click() {
    // The three commands differ only in their texts, whether the "Downloading new image..." label
    // shows, and the member function that does the download.
    runDownloadCommand("cmdLoadSelected_Click", "Beginning download of '", true,
                       "cmdLoadSelected failure: Download Image call failed, code ",
                       &frmSelectFirmware::downloadSelected);
}

void frmSelectFirmware::cmdLoadConfig_Click() {
    // The one command without the "Downloading new image..." label; its start line goes to the
    // status display at TRACE level (see runDownloadCommand).
    runDownloadCommand("cmdLoadConfig_Click", "Beginning Configuration Download from file '", false,
                       "cmdLoadConfig_Click_new failure: Download Image call failed, code ",
                       &frmSelectFirmware::downloadConfig);
}

void frmSelectFirmware::cmdLoadImageAndConfig_Click() {
    runDownloadCommand("cmdLoadImageAndConfig_Click", "Beginning download of '", true,
                       "cmdLoadImageAndConfig_Click failure: Download Image call failed, code ",
                       &frmSelectFirmware::downloadImageAndConfig);
}

int32_t frmSelectFirmware::downloadSelected(const std::string& file) {
    // Sends the package's image of the type the window was opened for, from the folder shown in
    // Dir1.
    return DownloadImage(firmwareType_, Dir1.Path(), file);
}

int32_t frmSelectFirmware::downloadConfig(const std::string& file) {
    return DownloadImage(basBootloader::kImageConfig, Dir1.Path(), file);
}

int32_t frmSelectFirmware::downloadImageAndConfig(const std::string& file) {
    // The image goes first; the configuration data follow only if the image load returned 1 and
    // the type is the application, else the configuration data are not sent at all.
    int32_t result = DownloadImage(firmwareType_, Dir1.Path(), file);
    if (result != 1 || firmwareType_ != basBootloader::kImageApplication) {
        lblStatus.Caption = "Failed to application image onto target from: " + file + "'";
    } else {
        result = DownloadImage(basBootloader::kImageConfig, Dir1.Path(), file);
        lblStatus.Caption = result != 1 ? "Failed to load config data onto target.  Application load OK.  From: '" + file + "'"
                                        : "Successfully loaded new application and CNE (configuration data) from '" + file +
                                              "' onto target.";
    }
    // Both outcomes end here, so the label's final text is also logged at USER level.
    StatusDisplay(lblStatus.Caption, "USER");
    // The result is the image load's code, or the configuration load's code when that load ran.
    return result;
}

void frmSelectFirmware::runDownloadCommand(const char* procedure, const std::string& startText, bool downloadingText,
                                           const std::string& failureText,
                                           int32_t (frmSelectFirmware::*downloads)(const std::string&)) {
    // A second command while one runs is refused here, before any flag or button changes.
    if (refuseWhileDownloading()) return;
    try {
        {
            // Kept in an inner scope so that DownloadRun's destructor, and with it a held end
            // request, runs before clickSelectedItem resets the buttons.
            imagelift_firmware::DownloadRun run;
            downloading_ = true;
            // Clears downloading_ on every way out of the inner scope, including the early return
            // below and an exception, so the close check after the catch sees the true state.
            struct Mark {
                bool& flag;
                ~Mark() { flag = false; }
            } mark{downloading_};

            // A command acts on the selected package only; with none selected its button is
            // disabled, and a press that came before that (a double-click) does nothing.
            forms::ListItem* item = ListView1.SelectedItem();
            // Leaves the whole function: the destructors of Mark and DownloadRun still run, but
            // the held-close check at the end is not reached.
            if (!item) return;
            const std::string file = item->Text();

            if (downloadingText) lblStatus.Caption = "Downloading new image...";
            // All six buttons are disabled; only Close and Preferences are re-enabled below, and
            // the others are left to clickSelectedItem, which sets them from the selected item.
            for (forms::CommandButton* b :
                 {&cmdClose, &cmdLoadConfig, &cmdLoadSelected, &cmdLoadImageAndConfig, &cmdViewConfig, &cmdPreferences})
                b->Enabled = false;
            const std::string start = startText + file + "' to target...";
            // The member pointer is compared to pick where the start line goes: the configuration
            // command logs it, the others put it in the status label.
            if (downloads == &frmSelectFirmware::downloadConfig) StatusDisplay(start, "TRACE");
            else lblStatus.Caption = start;

            // Calls the chosen download through the member pointer; each returns 1 for success.
            const int32_t result = (this->*downloads)(file);
            // Only a successful download marks a bus reset as pending; failures are logged at
            // ERROR level with their code.
            if (result != 1) StatusDisplay(failureText + vb::CStr(result), "ERROR");
            else bas1394::State.BusResetPending = true;

            // The target restarts its image check after a download; give it a moment.
            clk::Sleep(kSettleAfterDownloadMs);
            cmdClose.Enabled = true;
            pgbReadFile.Visible = false;
            cmdPreferences.Enabled = true;
        }
        // The download has ended: the item click sets the buttons anew.
        clickSelectedItem();
        MousePointer = forms::vbDefault;
        cmdClose.SetFocus();
    } catch (...) {
        // The exception is shown with the procedure name; execution goes on to the close check
        // below.
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), std::string(" in ") + procedure));
    }
    // A close asked during the download comes now, through the window's queue: the result line
    // has been shown and logged, and nothing of this command runs after the window has gone.
    if (closeHeld_ && !downloading_) {
        // Cleared before posting, so one held close is posted only once.
        closeHeld_ = false;
        user::PostMessage(hWnd(), user::WM_CLOSE, 0, 0);
    }
}

// ---------------------------------------------------------------- the download procedure

int32_t frmSelectFirmware::DownloadImage(int32_t imageType, const std::string& folder, const std::string& file) {
    // Stays -1 on every early return and failure; only a completed transfer sets it to 1.
    int32_t result = -1;
    // Every way out gives back the pointer and the download flag.
    struct Restore {
        frmSelectFirmware& window;
        ~Restore() {
            try {
                window.MousePointer = forms::vbDefault;
            } catch (...) {
                // Nothing may leave a destructor; the pointer is cosmetic.
                vb::PassOverFailure();
            }
            // The flag is set only just before the transfer, but clearing it here covers every
            // exit, including the early returns before that point.
            imagelift::Ctx().DownloadInProgress = false;
        }
    } restore{*this};
    try {
        const char* typeName = basBootloader::ImageTypeName(imageType);
        // An image type with no name is rejected before the pointer or any file is touched.
        if (!typeName) {
            StatusDisplay("DownloadImage Error: unknown ImageType '" + vb::CStr(imageType) + "'", "ERROR");
            return result;
        }
        const std::string type = typeName;
        MousePointer = forms::vbHourglass;

        // A copy, because LoadFWP normalizes the folder it is given in place.
        std::string dir = folder;
        // LoadFWP shows its own error and returns an empty package when the file cannot be read or
        // validated; that result still goes through CheckPackage below.
        const basBootloader::FwpStruct fwp = LoadFWP(dir, file);
        const basBootloader::FwpHeader& h = fwp.Header;
        // The package just loaded (the file may have changed since it was clicked) against the
        // target as the last device list saw it. The window sends configuration data to address
        // 0 (below).
        const int32_t index = basBootloader::GetTargetIndex(DeviceHandle);
        // Left empty when the handle is not in the last device list, or its index is out of range.
        std::optional<int32_t> targetModel;
        if (index >= 0 && size_t(index) < basBootloader::State.TargetList.size())
            targetModel = basBootloader::State.TargetList[size_t(index)].Info.HardwareModelId;
        const basBootloader::PackageCheck check = basBootloader::CheckPackage(
            fwp, /*configAddress=*/0, targetModel, imagelift::Ctx().OverrideHardwareCompatibility);
        switch (check.Verdict) {
        case basBootloader::PackageVerdict::NotAPackage:
        case basBootloader::PackageVerdict::TooShort:
            StatusDisplay("Load " + type + " failed: could not load FWP file '" + file + "'", "ERROR");
            return result;
        case basBootloader::PackageVerdict::ImpossibleRecords:
            StatusDisplay("Load " + type + " failed: could not load FWP file '" + file + "': its " + check.Why +
                              ".  Nothing was sent to the target.",
                          "ERROR");
            return result;
        case basBootloader::PackageVerdict::Ok: break;
        // With a model mismatch only an OK box is shown, so go stays false and the download stops;
        // with the override set, a Yes answer lets it go on.
        case basBootloader::PackageVerdict::ModelMismatch:
        case basBootloader::PackageVerdict::ModelOverridden: {
            const std::string intro = "The selected FWP file indicates hardware compatibility with Model ID " +
                                      vb::CStr(check.PackageModel) + " (0x" + vb::Hex(check.PackageModel) +
                                      ").  \r\nThe selected hardware indicates a Model ID of " +
                                      vb::CStr(check.TargetModel) + ".  \r\n";
            bool go = false;
            if (check.Verdict == basBootloader::PackageVerdict::ModelOverridden) {
                go = forms::MsgBox(intro +
                                       "The application is configured to ignore this compatibility test.\r\n"
                                       "Are you sure you want to continue?",
                                   forms::vbYesNo, "Incompatible Image") == forms::vbYes;
            } else {
                forms::MsgBox(intro +
                                  "This FWP file is not intended for this hardware platform.  However, you can "
                                  "over-ride this check by clicking the \"Preferences\" button and checking the "
                                  "\"Override Hardware Compatibility\" checkbox.\r\nDANGER: USE THE \"Override "
                                  "Hardware Compatibility\" OPTION ONLY IF YOU'RE ABSOLUTELY CERTAIN THAT YOU KNOW "
                                  "WHAT YOU'RE DOING.  YOU COULD RENDER YOUR HARDWARE USELESS.",
                              forms::vbOKOnly, "Incompatible Image");
            }
            if (!go) {
                StatusDisplay("Operation aborted due to hardware incompatibility", "ERROR");
                return result;
            }
            break;
        }
        }

        pgbReadFile.Visible = true;

        // Configuration data goes to address 0 of its flash area; the images to their own address.
        const bool config = imageType == basBootloader::kImageConfig;
        // Configuration data come from the package's CNE record, every other type from its Image1
        // record.
        const basBootloader::FwpImageRecord& record = config ? h.Cne : h.Image1;
        const int32_t startAddress = config ? 0 : record.TargetAddress;
        // A record with no bytes has nothing to send, so the download ends with -1 and a
        // USER-level note.
        if (record.Length < 1) {
            StatusDisplay(config ? "DownloadImage (CNE): '" + file + "' contains no CNE.  Exiting..."
                                 : "DownloadImage: '" + file + "' contains no image.  Exiting...",
                          "USER");
            return result;
        }
        if (config) {
            StatusDisplay("Loading new " + type + "(CNE) from '" + file + "' onto target...", "USER");
        } else {
            StatusDisplay("Loading new " + type + "(Image1) from '" + file + "' onto target.  First erasing flash...",
                          "USER");
            // Lets the status line paint before the target starts erasing flash; only image
            // downloads do this.
            forms::DoEvents();
        }
        // The bar and the line above are seen before the target is busy.
        Refresh();

        // The start of the timing used for the transfer rate reported on success.
        int64_t startCounter = clk::QueryPerformanceCounter();
        imagelift::Ctx().DownloadInProgress = true;

        imagelift_firmware::CommandProgress progress(pgbReadFile);
        TransferView reporter(*this, type, file);
        // The transfer loop sends the record's bytes from the package data to the target and
        // reports each step to the reporter.
        const basBootloader::TransferResult transfer = basBootloader::TransferImage({.handle = DeviceHandle,
                                                              .imageType = imageType,
                                                              .header = &h,
                                                              .fileData = &fwp.FileData,
                                                              .record = record,
                                                              .targetAddress = startAddress,
                                                              .startProgress = &progress,
                                                              .window = int32_t(hWnd())},
                                                             reporter);
        reporter.ShowLastProgress();
        // A transfer that never reached the blocks ends with -1 and no further line from this
        // method.
        if (!transfer.reachedBlocks) return result;
        const int32_t outcome = transfer.code;
        if (outcome != 1) {
            StatusDisplay("Load new " + type + " operation failed.", "ERROR");
        } else {
            result = 1;
            // Elapsed milliseconds since startCounter; RateText turns the record's length and this
            // time into the kB/sec figure.
            const double elapsed = imagelift::ElapsedMs(startCounter);
            StatusDisplay("Successfully loaded new " + type + " '" + file + "' onto target at " +
                              imagelift_firmware::RateText(record.Length, elapsed) + " kB/sec.",
                          "USER");
        }
    } catch (...) {
        // Any exception is logged at WARNING level and the method returns the result as it stands.
        StatusDisplay(vb::ErrorLine("ERROR #", vb::CurrentException(), " in frmSelectFirmware.DownloadImage.  Resuming next..."),
                      "WARNING");
    }
    return result;
}

// ---------------------------------------------------------------- package load

basBootloader::FwpStruct frmSelectFirmware::LoadFWP(std::string& folder, const std::string& file) {
    try {
        folder = vb::Trim(folder);
        // The folder gets a trailing backslash unless it already ends in either separator:
        // "C:\pkgs" becomes "C:\pkgs\", and an empty folder becomes "\".
        if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += "\\";
        const std::string full = folder + file;

        basBootloader::ByteArray bytes;
        // The first, short read validates the header before the whole file is read with a progress
        // bar; a file that fails here is never read in full.
        if (basUtils::ReadFileToByteArray(full, bytes, kHeaderCheckLimit) != 1) {
            StatusDisplay("Load FWP error: failed to load file '" + full + "' into memory.", "ERROR");
            // A default package is the failure result of every path in this method.
            return {};
        }
        if (!basBootloader::IsValidFwp(basBootloader::ByteArrayToFwpStruct(bytes))) {
            StatusDisplay("Load FWP error: Failed to validate file '" + file + "'!", "ERROR");
            return {};
        }
        lblStatus.Caption = "Reading '" + file + "' into memory.";
        pgbReadFile.Visible = true;
        Refresh();
        imagelift_firmware::ReadProgress progress(pgbReadFile);
        // The second read takes the whole package, reporting to the read progress bar and the
        // window handle.
        if (basUtils::ReadFileToByteArray(full, bytes, kPackageReadLimit, &progress, int32_t(hWnd())) != 1) {
            StatusDisplay("Load FWP error: failed to load file '" + full + "' into memory.", "ERROR");
            return {};
        }
        basBootloader::FwpStruct package = basBootloader::ByteArrayToFwpStruct(bytes);
        // The full package is validated again as it will be used, not only its first bytes.
        if (!basBootloader::IsValidFwp(package)) {
            StatusDisplay("Load FWP error: Failed to validate file '" + file + "'!", "ERROR");
            return {};
        }
        pgbReadFile.Visible = false;
        return package;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in LoadFWP"));
        return {};
    }
}

// ---------------------------------------------------------------- view configuration

void frmSelectFirmware::cmdViewConfig_Click() {
    try {
        forms::ListItem* item = ListView1.SelectedItem();
        if (!item) return;  // nothing selected: the button is disabled
        const std::string file = item->Text();
        MousePointer = forms::vbHourglass;
        // A copy, because LoadFWP rewrites the folder it is given.
        std::string dir = Dir1.Path();
        const basBootloader::FwpStruct package = LoadFWP(dir, file);
        const int32_t slot = basApp::TakeSlot(basApp::MemoryWindows);
        // A failed load returns an empty package, which this size check refuses along with any
        // package below this size.
        if (package.FileData.size() < 98) {
            StatusDisplay("ERROR: could not read file '" + file + "'");
            MousePointer = forms::vbDefault;
            return;
        }
        const basBootloader::FwpImageRecord& cne = package.Header.Cne;
        auto viewer = std::make_shared<frmViewMemory>();
        basApp::MemoryWindows[size_t(slot)] = viewer;
        viewer->Load();
        viewer->Caption = "View Memory - CNE data from '" + file + "'";
        viewer->WindowIndex(slot);
        // The viewer's addresses start at the CNE data's offset in the package file, not at 0.
        viewer->BaseAddress(cne.FileOffset);
        basBootloader::ByteArray data;
        // CopyBytes returns 1 on success; the viewer gets the array either way but is shown only
        // if the copy succeeded.
        const bool copied = basUtils::CopyBytes(package.FileData, cne.FileOffset, cne.Length, data, 0) == 1;
        viewer->ByteData(data);
        if (copied) viewer->Show(forms::vbModeless, this);
        else StatusDisplay("View Config Error: failed to copy CNE data to local array", "USER");
        Refresh();
        forms::DoEvents();

        // The text view of the same bytes opens whether or not the copy succeeded.
        imagelift_firmware::ShowConfigText("Config (CNE) data from '" + file + "'",
                                           imagelift_firmware::ConfigDataText(data), *this);
        MousePointer = forms::vbDefault;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("ERROR #", vb::CurrentException(), ".  Exiting..."), "ERROR");
        MousePointer = forms::vbDefault;
    }
}

// ---------------------------------------------------------------- preferences

void frmSelectFirmware::cmdPreferences_Click() {
    try {
        frmSelectFirmwarePreferences preferences;
        // Modal, so the preferences are closed before the buttons are set again below.
        preferences.Show(forms::vbModal, this);
        // A changed override takes effect on the buttons at once.
        clickSelectedItem();
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in cmdPreferences"));
    }
}
