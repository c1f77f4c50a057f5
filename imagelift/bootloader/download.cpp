// Image download: one image of a firmware package goes into a target, with what it does told in
// the log. The package is checked here (model, record); the blocks go through the one transfer
// loop (bootloader/transfer.h).
#include "bootloader/download.h"
#include "bootloader/commands.h"
#include "bootloader/fwp.h"
#include "bootloader/transfer.h"
#include "bootloader/internal.h"

#include "clock/clock.h"
#include "forms/dialogs.h"
#include "support/byte_utils.h"
#include "support/program_context.h"

#include <cstdio>
#include <optional>

namespace basBootloader {

// Gives the text each of the four known image kinds shows in log lines; any other value gives
// nullptr, which DownloadImage treats as an unknown type and refuses before it reads the package.
const char* ImageTypeName(int32_t imageType) {
    switch (imageType) {
    case kImageApplication: return "Application Image";
    case kImageConfig: return "Config Data";
    case kImageDebugger: return "Debugger Image";
    case kImageBootloader: return "Bootloader Image";
    default: return nullptr;
    }
}

namespace {

// Clears the download flag on every way out.
class DownloadFlag {
public:
    // Sets the program-wide DownloadInProgress and records that this object set it.
    void Set() { imagelift::Ctx().DownloadInProgress = set_ = true; }
    // Resets the shared flag only if this object set it, so a download refused before flag.Set()
    // leaves a flag set by someone else untouched.
    void Clear() {
        if (set_) imagelift::Ctx().DownloadInProgress = false;
        set_ = false;
    }
    // Every early return in DownloadImage, and its catch, leaves through here, so the flag never
    // stays set after the call.
    ~DownloadFlag() { Clear(); }

private:
    bool set_ = false;
};

// The transfer's events as log lines, and the caller's progress bar, if any.
class LogReporter final : public TransferReporter {
public:
    // Holds the file name by reference, so the reporter must not outlive that string; in
    // DownloadImage it is the fileName parameter, which lasts the whole call. The bar may be null,
    // and every use checks it.
    LogReporter(const std::string& fileName, IProgressBar* bar) : fileName_(fileName), bar_(bar) {}

    // A start answer of 1 is success; any other code is logged as an error. The bar is hidden in
    // either case until BlocksBegin shows it again.
    void StartAnswered(int32_t code) override {
        if (bar_) bar_->SetVisible(false);
        if (code != 1) Log("cmdLoadSelected failed: DownloadStart command failed, code " + Str(code), basDebug::ERROR_LEVEL);
    }
    void BadBlockSize(int32_t maxBlockSize) override {
        Log("DownloadImage Error: Download start returned invalid block size: " + Str(maxBlockSize),
            basDebug::ERROR_LEVEL);
    }
    // The bar counts in units of kTransferProgressUnit rather than bytes, and starts from its
    // minimum each time the blocks begin.
    void BlocksBegin(int64_t length) override {
        if (!bar_) return;
        bar_->SetMin(0);
        bar_->SetVisible(true);
        bar_->SetMax(float(double(length) / kTransferProgressUnit));
        bar_->SetValue(bar_->Min());
    }
    // A progress value above the bar's maximum is skipped rather than set, so the bar stops at its
    // end.
    void Sending(int64_t sent) override {
        // The bus-reset timer and the window run while the blocks go.
        clk::DoEvents();
        const float done = float(double(sent) / kTransferProgressUnit);
        if (bar_ && done <= bar_->Max()) bar_->SetValue(done);
    }
    void CopyFailed(int32_t blockSize, int32_t fileOffset) override {
        Log("Failed to copy 0x" + Str(blockSize) + " byte block at address 0x" + Str(fileOffset) + " in file '" +
                fileName_ + "' in Load Image function.",
            basDebug::ERROR_LEVEL);
    }
    // Code -3 gets its own text about flash writing. `last` marks the final attempt for a block,
    // when a second line reports kTransferAttemptsPerBlock retries and the abort.
    void BlockFailed(int32_t code, int32_t address, bool last) override {
        const std::string tail = "basBootloader.DownloadBlock returned code " + Str(code) +
                                 " for block at address 0x" + vb::Hex(address) + ".";
        if (code == -3) {
            Log("DownloadImage Warning: Failed to write data to flash on target.  " + tail, basDebug::WARNING);
        } else {
            Log("DownloadImage Warning: Error loading '" + fileName_ + "'.  " + tail, basDebug::WARNING);
        }
        if (last) {
            Log("DownloadImage ERROR: Failed to load '" + fileName_ +
                    "' onto target.  basBootloader.DownloadBlock returned code " + Str(code) + " after " +
                    Str(kTransferAttemptsPerBlock) + " retries.  Aborting operation.",
                basDebug::ERROR_LEVEL);
        }
    }
    void EndFailed() override {
        Log("Download end command failed while loading '" + fileName_ + "' onto target.", basDebug::ERROR_LEVEL);
    }
    void CrcFailed(int32_t crc, int32_t validity) override {
        Log("CRC failure in Image Load process (CRC=0x" + vb::Hex(crc) + ", CRCvalidity=0x" + vb::Hex(validity) + ".",
            basDebug::ERROR_LEVEL);
    }

private:
    const std::string& fileName_;
    IProgressBar* bar_;
};

// Shows a message box titled "Incompatible Image" and returns the button that was pressed.
int32_t ask(const std::string& prompt, int32_t buttons) { return forms::MsgBox(prompt, buttons, "Incompatible Image"); }

}  // namespace

// Returns 1 only when the transfer ends with code 1, and -1 on every refusal or failure. The steps
// run in order: check the type, load the package, check it against the target, choose the record,
// then transfer.
int32_t DownloadImage(int32_t handle, int32_t imageType, const std::string& fileName, IProgressBar* progressBar,
                      int32_t window, int32_t configAddress) {
    int32_t result = -1;
    DownloadFlag flag;
    try {
        // The clock starts before the package is read and checked, so the reported rate also
        // covers that time, including any time spent waiting on the prompt below.
        int64_t start = clk::QueryPerformanceCounter();
        imagelift::ProgramContext& ctx = imagelift::Ctx();

        const char* name = ImageTypeName(imageType);
        if (!name) {
            Log("DownloadImage Error: unknown ImageType '" + Str(imageType) + "'", basDebug::ERROR_LEVEL);
            return -1;
        }
        const std::string typeText = name;

        // On a read or validation failure LoadFWP returns an empty package, which the package
        // check below refuses.
        FwpStruct fwp = LoadFWP(fileName);
        const FwpHeader& h = fwp.Header;
        // The package against the target as the target list saw it last.
        const int32_t index = GetDeviceIndex(handle);
        std::optional<int32_t> modelOfTarget;
        if (index >= 0) modelOfTarget = State.TargetList[size_t(index)].Info.HardwareModelId;
        const PackageCheck check = CheckPackage(fwp, configAddress, modelOfTarget, ctx.OverrideHardwareCompatibility);
        switch (check.Verdict) {
        case PackageVerdict::NotAPackage:
        case PackageVerdict::TooShort:
            Log("Load " + typeText + " failed: could not load FWP file '" + fileName + "'", basDebug::ERROR_LEVEL);
            return -1;
        case PackageVerdict::ImpossibleRecords:
            Log("DownloadImage Error: '" + fileName + "': its " + check.Why + ".  Nothing was sent to the target.",
                basDebug::ERROR_LEVEL);
            return -1;
        case PackageVerdict::Ok: break;
        // A mismatch always aborts. An overridden mismatch asks for confirmation first, and in
        // automation mode it goes on without asking.
        case PackageVerdict::ModelMismatch:
        case PackageVerdict::ModelOverridden: {
            const int32_t packageModel = check.PackageModel;
            const int32_t targetModel = check.TargetModel;
            const std::string intro = "The selected FWP file indicates hardware compatibility with Model ID " +
                                      Str(packageModel) + ".  \r\nThe selected hardware indicates a Model ID of " +
                                      Str(targetModel) + ".  \r\n";
            if (check.Verdict == PackageVerdict::ModelOverridden) {
                if (!ctx.AutomationMode) {
                    auto answer = ask(intro +
                                          "The application is configured to ignore this compatibility test.\r\n"
                                          "Are you sure you want to continue?",
                                      forms::vbYesNo);
                    if (answer != forms::vbYes) {
                        Log("Operation aborted due to hardware incompatibility", basDebug::ERROR_LEVEL);
                        return -1;
                    }
                }
            } else {
                // Here the box only informs (OK only): the abort follows whatever the user does.
                // The second log line repeats the abort with both model IDs in decimal and hex.
                if (!ctx.AutomationMode) {
                    ask(intro +
                            "This FWP file is not intended for this hardware platform.  However, you can over-ride "
                            "this check by clicking the \"Preferences\" button and checking the \"Override Hardware "
                            "Compatibility\" checkbox.\r\nDANGER: USE THE \"Override Hardware Compatibility\" OPTION "
                            "ONLY IF YOU'RE ABSOLUTELY CERTAIN THAT YOU KNOW WHAT YOU'RE DOING.  YOU COULD RENDER "
                            "YOUR HARDWARE USELESS.",
                        forms::vbOKOnly);
                }
                Log("Operation aborted due to hardware incompatibility", basDebug::ERROR_LEVEL);
                Log("Operation aborted due to hardware incompatibility: FWP Hardware ID = " + Str(packageModel) +
                        " (0x" + vb::Hex(packageModel) + ")  Target Hardware ID = " + Str(targetModel) + "(0x" +
                        vb::Hex(targetModel) + ")",
                    basDebug::ERROR_LEVEL);
                return -1;
            }
            break;
        }
        }

        if (progressBar) progressBar->SetVisible(true);

        FwpImageRecord record;
        int32_t targetAddress = 0;
        // Config data takes the CNE record and goes to the caller's configAddress. Every other
        // type takes Image1 and goes to the address that record names. A length below 1 means the
        // package holds no such image, so nothing is sent.
        if (imageType == kImageConfig) {
            record = h.Cne;
            targetAddress = configAddress;
            if (record.Length < 1) {
                Log("DownloadImage (CNE): '" + fileName + "' contains no CNE.  Exiting...", basDebug::USER);
                return -1;
            }
        } else {
            record = h.Image1;
            targetAddress = record.TargetAddress;
            if (record.Length < 1) {
                Log("DownloadImage: '" + fileName + "' contains no image.  Exiting...", basDebug::USER);
                return -1;
            }
        }
        if (imageType == kImageConfig) {
            Log("Loading new " + typeText + "(CNE) from '" + fileName + "' onto target...", basDebug::USER);
        } else {
            Log("Loading new " + typeText + "(Image1) from '" + fileName + "' onto target.  First erasing flash...",
                basDebug::USER);
            // Lets the log line appear before the transfer starts, since the message announces a
            // flash erase that may take a while.
            clk::DoEvents();
        }

        // The flag is set only now, so none of the refusals above ever touch DownloadInProgress.
        flag.Set();
        LogReporter reporter(fileName, progressBar);
        // The transfer gets pointers into `fwp` and `h`, which stay valid because `fwp` lives
        // until this function returns.
        const TransferResult transfer = TransferImage({.handle = handle,
                                               .imageType = imageType,
                                               .header = &h,
                                               .fileData = &fwp.FileData,
                                               .record = record,
                                               .targetAddress = targetAddress,
                                               .startProgress = progressBar,
                                               .window = window},
                                              reporter);
        // The transfer stopped before any block was sent. The reporter has already logged the
        // reason, so no failure line is added here.
        if (!transfer.reachedBlocks) return -1;
        const int32_t outcome = transfer.code;
        if (outcome != 1) {
            Log("Load new " + typeText + " operation failed.", basDebug::USER);
        } else {
            result = 1;
            // A tiny image on a fast bus can take no measurable time.
            float elapsed = std::max(imagelift::ElapsedMs(start), 1.0f);
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.2f", double(record.Length) / double(elapsed));
            Log("Successfully loaded new " + typeText + " '" + fileName + "' onto target at " + rate + " kB/sec.",
                basDebug::USER);
        }
    } catch (...) {
        // The result keeps the value it had when the exception was thrown, so a throw after result
        // = 1 still returns 1.
        LogTrapped(" in frmSelectFirmware.DownloadImage.  Resuming next...");
    }
    return result;
}

}  // namespace basBootloader
