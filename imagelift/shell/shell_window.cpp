// The shell window: load and unload, the poll tick, the output to the box, the keys, the device
// list and the menus' device commands.
#include "shell/shell_window.h"

#include "windows/ignore_failure.h"
#include "windows/kit.h"
#include "firmware/crc_window.h"
#include "bootloader/commands.h"
#include "bootloader/module.h"
#include "bootloader/shell.h"
#include "bootloader/state.h"
#include "forms/dialogs.h"
#include "layout/layout_manager.h"
#include "shell/terminal_input.h"
#include "shell/terminal_text.h"
#include "support/byte_utils.h"
#include "support/db_manager.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"

namespace {

using basApp::ignoringFailure;
using basBootloader::ByteArray;

// The logger's source name for every StatusDisplay line, and the settings section that holds the
// polling period.
constexpr const char* kModule = "frmShell";
// The least client height (twips): the device line, the terminal frame's caption and about
// five lines of the terminal.
constexpr double kLeastClientHeight = 2280;
// A tick makes at most three reads. It stops earlier on a failed read, on an empty read, or on a
// read whose first byte is 0.
constexpr int32_t kReadsPerTick = 3;
// These are the target states that stateWord and RefreshDeviceList compare against; any other
// value counts as "error".
constexpr int32_t kStateMissing = 1;
constexpr int32_t kStateConnected = 2;
// Only node numbers from 0 to 62 count as present. A higher one makes RefreshDeviceList report
// that the node has left the bus, and the tick treats the node as invalid.
constexpr int16_t kHighestNode = 62;

// The failure line of a procedure that ends on an error: "ERROR #n: description in <where>".
std::string errorLine(const std::string& where) {
    return vb::ErrorLine("ERROR #", vb::CurrentException(), " in " + where + ".  Exiting...");
}

// The state word of a target in the device list.
std::string stateWord(const basBootloader::BootloaderTarget& target) {
    if (target.State == kStateMissing) return "missing";
    // A connected target reads "bootloader running" when it reports a nonzero bootloader version
    // and "app running" when the version is 0.
    if (target.State == kStateConnected) return target.Info.BootloaderVersion != 0 ? "bootloader running" : "app running";
    return "error";
}

// This gives one combo line, such as "Node=3  Handle=17  GUID=…  State=missing".
// cmbDeviceDetails_Click reads the handle back from the text after "handle=", so that label must
// stay in this form.
std::string deviceLine(const basBootloader::BootloaderTarget& target) {
    return "Node=" + vb::CStr(int32_t(target.Device.NodeNumber)) + "  Handle=" + vb::CStr(target.Handle) +
           "  GUID=" + basUtils::ByteArrayToHexString(target.Info.Guid) + "  State=" + stateWord(target);
}

}  // namespace

// The controls' events are routed to this window's handlers. The combo's GotFocus is given a
// handler that does nothing.
frmShell::frmShell() : forms::Form("frmShell", true) {
    tmrPollForShellData.OnTimer = [this] { tmrPollForShellData_Timer(); };
    txtShell.KeyDown = [this](int32_t& code, int32_t shift) { txtShell_KeyDown(code, shift); };
    txtShell.KeyPress = [this](int32_t& ascii) { txtShell_KeyPress(ascii); };
    cmbDeviceDetails.Click = [this] { cmbDeviceDetails_Click(); };
    cmbDeviceDetails.Change = [this] { cmbDeviceDetails_Change(); };
    cmbDeviceDetails.KeyUp = [this](int32_t& code, int32_t shift) { cmbDeviceDetails_KeyUp(code, shift); };
    cmbDeviceDetails.GotFocus = [] {};
    cmdCheckForData.Click = [this] { cmdCheckForData_Click(); };

    mnuClose.Click = [this] { mnuClose_Click(); };
    mnuSwitchTo1394shell.Click = [this] { mnuSwitchTo1394shell_Click(); };
    mnuReset.Click = [this] { mnuReset_Click(); };
    mnuHalt.Click = [this] { mnuHalt_Click(); };
    mnuStartDebugger.Click = [this] { mnuStartDebugger_Click(); };
    mnuStartApplication.Click = [this] { mnuStartApplication_Click(); };
    mnuGetDebugGUID.Click = [this] { mnuGetDebugGUID_Click(); };
    mnuInitializePersistentParameters.Click = [this] { mnuInitializePersistentParameters_Click(); };
    mnuFirmwareCRCs.Click = [this] { mnuFirmwareCRCs_Click(); };
    mnuAlwaysOnTop.Click = [this] { mnuAlwaysOnTop_Click(); };
    mnuBufferWrapNotices.Click = [this] { mnuBufferWrapNotices_Click(); };
    mnuPollingRate.Click = [this] { mnuPollingRate_Click(); };
    mnuTile.Click = [this] { mnuTile_Click(); };
    mnuCascade.Click = [this] { mnuCascade_Click(); };
    // The Window menu lists the open children; choosing one brings it to the front.
    mnuWindow.WindowList = true;
}

frmShell::~frmShell() = default;

// ---------------------------------------------------------------- design, load and unload

void frmShell::Form_Design() {
    Caption = "Vaskonel 1394 Shell Window";

    // Twips: the device line on top, the terminal below it.
    fraDeviceDetails.Caption = "Device Details";
    // The device frame and combo sit on top and the terminal frame sits below, at a Top of 780.
    // Form_Load sizes the window to end at that frame's edges.
    fraDeviceDetails.Move(60, 0, 9720, 720);
    cmbDeviceDetails.Move(120, 270, 8880, 315);
    // Both pictures share one spot, and Connected shows exactly one of them.
    imgConnected.Move(9180, 300, 240, 240);
    imgNotConnected.Move(9180, 300, 240, 240);
    // The pictures ship in the program folder; without them the two places stay blank.
    const std::string folder = imagelift::Ctx().App.Path;
    ignoringFailure([&] { imgConnected.Picture = folder + "/shell_connected.xpm"; });
    ignoringFailure([&] { imgNotConnected.Picture = folder + "/shell_not_connected.xpm"; });

    fraRawInterface.Caption = "Raw Command Interface";
    fraRawInterface.Move(60, 780, 9720, 5520);
    txtShell.Move(120, 270, 9480, 4620);
    // The box cannot be edited. Typed keys reach the target through txtShell_KeyPress, and only
    // the target's output is written into the box.
    txtShell.Locked = true;
    txtShell.FontName = "Courier New";
    // Every Ctrl+letter goes to the console (Ctrl+C is its byte 3): the terminal copies and
    // selects with the keys terminals use for that, and its menu says so.
    txtShell.TerminalKeys = true;
    // The button is visible only while polling is off (see showPollingButton), and clicking it
    // turns polling back on.
    cmdCheckForData.Caption = "Re-enable polling";
    cmdCheckForData.Move(120, 4980, 2160, 375);

    // This design interval is replaced in Form_Load by the stored setting, or by 200 ms.
    tmrPollForShellData.Interval = 100;

    // The commands stay disabled until RefreshDeviceList finds a target that is present on the
    // bus.
    enableCommands(false);
    mnuAbout.Enabled = false;
}

void frmShell::Form_Load() {
    auto& ctx = imagelift::Ctx();
    // Cleared so that the first tick with a valid node rebuilds the device list.
    validNode_ = false;

    // The client area ends exactly at the terminal frame's right and bottom edges.
    Height = (Height() - ScaleHeight()) + fraRawInterface.Top() + fraRawInterface.Height();
    Width = (Width() - ScaleWidth()) + fraRawInterface.Left() + fraRawInterface.Width();

    LayoutManager = std::make_unique<clsLayoutManager>();
    // Shorter than designed, the device line, the terminal's frame and the terminal would be
    // drawn over one another: they keep their design height and the window's bottom edge cuts
    // the terminal instead, down to a least height that still shows the device line and a few
    // lines of the terminal. Narrower, they narrow with the window.
    LayoutManager->SetSmallestScale(0, 1);
    ignoringFailure([&] { SetLeastClientSize(0, kLeastClientHeight); });
    ignoringFailure([&] {
        LayoutManager->LayoutForm(*this);
        LayoutManager->VerifyFormPosition(*this);
    });

    // The default "200" is passed as the fallback to GetSetting. PollingPeriodFromSetting also
    // gives 200 when the stored text is not a whole number from 1 to 65535. Without a DbManager
    // the default stays.
    std::string stored = std::to_string(imagelift_shell::kDefaultPollingMs);
    ignoringFailure([&] {
        if (ctx.DbManager) stored = ctx.DbManager->GetSetting(ctx.App.Title, kModule, "ShellPollingInterval", stored);
    });
    tmrPollForShellData.Interval = imagelift_shell::PollingPeriodFromSetting(stored);
    tmrPollForShellData.Enabled = true;

    txtShell.Text = std::string();
    txtShell.TabIndex = 1;
    // The timer has just been enabled, so the re-enable button is hidden.
    showPollingButton();

    // The window reports itself as not connected until a tick makes a successful read.
    Connected(false);
    alwaysOnTopHook(mnuAlwaysOnTop.Checked());
    StatusDisplay("frmShell created.", basDebug::WATCH);
}

// Each step is guarded on its own so that one failure does not skip the rest. Cancel is never set,
// so the unload always goes ahead.
void frmShell::Form_Unload(int32_t& /*Cancel*/) {
    ignoringFailure([&] { StatusDisplay("destroying frmShell, index #" + vb::CStr(WindowIndex), basDebug::WATCH); });
    ignoringFailure([&] { tmrPollForShellData.Enabled = false; });
    // Releasing the layout manager saves the window's layout.
    ignoringFailure([&] { LayoutManager.reset(); });
}

// Before Form_Load creates the layout manager, and after Form_Unload releases it, a resize does
// nothing.
void frmShell::Form_Resize() {
    ignoringFailure([&] {
        if (LayoutManager) LayoutManager->ResizeForm();
    });
}

// ---------------------------------------------------------------- public members

bool frmShell::AlwaysOnTop() const { return mnuAlwaysOnTop.Checked(); }

void frmShell::AlwaysOnTop(bool onTop) {
    mnuAlwaysOnTop.Checked = onTop;
    alwaysOnTopHook(mnuAlwaysOnTop.Checked());
}

void frmShell::alwaysOnTopHook(bool /*onTop*/) {}

// The connection state is not stored separately: it is read back from the visibility of the
// "connected" picture.
bool frmShell::Connected() const { return imgConnected.Visible(); }

void frmShell::Connected(bool connected) {
    imgConnected.Visible = connected;
    imgNotConnected.Visible = !connected;
}

// When no level is given, the message is logged at TRACE.
void frmShell::StatusDisplay(const std::string& Message, const basDebug::LevelArg& Level) {
    basDebug::DebugLog(Message, Level.IsMissing() ? basDebug::LevelArg(basDebug::TRACE) : Level, std::string(kModule));
}

// A changed handle closes every other loaded shell window that shows the same handle and clears
// this window's text. The loop runs over a copy of basApp::ShellWindows, so any change Unload
// makes to the array does not disturb it. The device list is refreshed even when the handle is
// unchanged.
void frmShell::CurrentHandle(int32_t hDevice) {
    if (hDevice != currentHandle_) {
        // At most one window shows a handle: the others that show this one close.
        const auto windows = basApp::ShellWindows;
        for (const auto& window : windows) {
            if (window && window.get() != this && window->currentHandle_ == hDevice && window->IsLoaded())
                window->Unload();
        }
        txtShell.Text = std::string();
    }
    currentHandle_ = hDevice;
    RefreshDeviceList();
}

// ---------------------------------------------------------------- device list

void frmShell::enableCommands(bool enable) {
    cmdCheckForData.Enabled = enable;
    for (forms::Menu* item : {&mnuSwitchTo1394shell, &mnuReset, &mnuHalt, &mnuStartDebugger, &mnuStartApplication,
                              &mnuGetDebugGUID, &mnuInitializePersistentParameters, &mnuFirmwareCRCs})
        item->Enabled = enable;
}

// The combo is rebuilt from the bootloader's target list, and the box and commands are set for the
// current handle. The outcomes are: handle 0, an unknown index, a node that has left the bus, or a
// present target whose stored output is replayed.
void frmShell::RefreshDeviceList() {
    enableCommands(false);

    // Copies: the list can be rebuilt while the window's own controls raise events.
    const std::vector<basBootloader::BootloaderTarget> targets = basBootloader::State.TargetList;
    // The combo items are added in target-list order, so a combo index equals a target index (used
    // at the ListIndex assignment below).
    cmbDeviceDetails.Clear();
    for (const auto& target : targets) cmbDeviceDetails.AddItem(deviceLine(target));

    Connected(false);
    const int32_t handle = currentHandle_;
    // With handle 0 the box and the combo show "INVALID DEVICE HANDLE: 0x0", and the commands stay
    // disabled.
    if (handle == 0) {
        const std::string notice = "INVALID DEVICE HANDLE: 0x" + vb::Hex(handle);
        txtShell.Text = "  " + notice;
        cmbDeviceDetails.ListIndex = -1;
        cmbDeviceDetails.Text = notice;
        return;
    }

    const int32_t index = basBootloader::GetTargetIndex(handle);
    // A negative index from GetTargetIndex and an index beyond the copied list both end in the
    // "INVALID DEVICE INDEX" notice.
    if (index < 0 || size_t(index) >= targets.size()) {
        cmbDeviceDetails.ListIndex = -1;
        cmbDeviceDetails.Text = "INVALID DEVICE INDEX: " + vb::CStr(index);
    } else if (targets[size_t(index)].Device.NodeNumber > kHighestNode) {
        cmbDeviceDetails.ListIndex = -1;
        const std::string notice =
            "Node has disappeared from the bus!  No current nodes match handle 0x" + vb::Hex(targets[size_t(index)].Handle);
        if (cmbDeviceDetails.Text() != notice) cmbDeviceDetails.Text = notice;
    } else {
        const auto& target = targets[size_t(index)];
        txtShell.Text = std::string();
        enableCommands(true);
        // The target's ring history is replayed through ShellOutput, so backspaces held in the
        // history edit the box exactly as they did when the output was live.
        for (const ByteArray& piece : imagelift_shell::ShellRingHistory(target.ShellBuffer, target.ShellWritePos))
            ShellOutput(piece);
        if (target.State == kStateConnected) Connected(true);
        cmbDeviceDetails.ListIndex = index;
        const std::string line = cmbDeviceDetails.List(index);
        if (cmbDeviceDetails.Text() != line) cmbDeviceDetails.Text = line;
    }
    Refresh();
}

// The handle is parsed out of the chosen line. For "Node=3  Handle=17  GUID=…", Mid gives "17
// GUID=…", the cut at the first blank leaves "17 ", and Val gives 17. Notice lines contain no
// "handle=", so they return early.
void frmShell::cmbDeviceDetails_Click() {
    StatusDisplay("cmbDeviceDetails_Click", basDebug::TRACE);
    try {
        const std::string text = cmbDeviceDetails.Text();
        const int32_t at = vb::InStrText(text, "handle=");
        if (at == 0) return;
        std::string rest = vb::Mid(text, at + 7);
        const int32_t blank = vb::InStr(rest, " ");
        if (blank > 0) rest = vb::Left(rest, blank);
        const double picked = vb::Val(rest);
        // Only a different handle switches the window. Focus then moves to the terminal so that
        // typing goes to the new target.
        if (picked != double(currentHandle_)) {
            CurrentHandle(vb::CLng(picked));
            txtShell.SetFocus();
        }
    } catch (...) {
        StatusDisplay(errorLine("cmbDeviceDetails_Click"), basDebug::WARNING);
    }
}

void frmShell::cmbDeviceDetails_Change() { StatusDisplay("cmbDeviceDetails_Change", basDebug::WATCH); }

void frmShell::cmbDeviceDetails_KeyUp(int32_t& /*KeyCode*/, int32_t /*Shift*/) {
    StatusDisplay("cmbDeviceDetails_Keypress", basDebug::WATCH);
    // RefreshDeviceList ends by setting the combo's text to a list line or a notice, so text typed
    // into the combo does not stay.
    RefreshDeviceList();
}

// ---------------------------------------------------------------- polling and output

void frmShell::invalidTick(const std::string& notice) {
    txtShell.Text = notice;
    if (validNode_) RefreshDeviceList();
    validNode_ = false;
}

void frmShell::tmrPollForShellData_Timer() {
    try {
        // Each tick starts as disconnected; only a successful read during the tick sets the window
        // to connected.
        Connected(false);
        if (currentHandle_ == 0) {
            invalidTick("  <NO ACTIVE DEVICE HANDLE>");
            return;
        }
        const int16_t node = basBootloader::GetBootloaderDevice(currentHandle_).NodeNumber;
        if (node < 0 || node > kHighestNode) {
            invalidTick("  <INVALID NODE NUMBER FOR HANDLE " + vb::CStr(currentHandle_) + ">");
            return;
        }
        // The list is refreshed on the first valid tick after load, and on the first valid tick
        // after an invalid stretch.
        if (!validNode_) RefreshDeviceList();
        validNode_ = true;

        for (int32_t read = 0; read < kReadsPerTick; ++read) {
            // The buffer starts as a single 0 byte. A read that leaves it that way shows nothing
            // and ends the tick.
            ByteArray bytes{0};
            // The read takes the target list's mutex itself. While a download block of this
            // target awaits its answer it exchanges nothing and brings no characters.
            const int32_t result =
                basBootloader::ReadShellCharacters(currentHandle_, bytes, mnuBufferWrapNotices.Checked());
            if (result != 1) {
                StatusDisplay("Failed receiving data from the UART, code " + vb::CStr(result), basDebug::WARNING);
                break;
            }
            Connected(true);
            if (bytes.empty()) break;
            // A read is shown when it holds more than one byte or a nonzero first byte. It is then
            // stored in the target's ring, so it can be replayed when the list is refreshed.
            if (bytes.size() > 1 || bytes[0] != 0) {
                StatusDisplay("tmrPollForShellData_Timer: Received " + vb::CStr(int32_t(bytes.size())) +
                                  " bytes from the UART.",
                              basDebug::TRACE);
                ShellOutput(bytes);
                // Looked up again: showing the bytes may have let the target list change.
                const int32_t index = basBootloader::GetTargetIndex(currentHandle_);
                if (index >= 0 && size_t(index) < basBootloader::State.TargetList.size()) {
                    auto& target = basBootloader::State.TargetList[size_t(index)];
                    imagelift_shell::AppendToShellRing(target.ShellBuffer, target.ShellWritePos, bytes);
                }
            }
            // A first byte of 0 ends the tick, even after a longer read has been shown.
            if (bytes[0] == 0) break;
        }
    } catch (...) {
        StatusDisplay(errorLine("tmrPollForShellData"), basDebug::WARNING);
    }
}

// ComposeShellOutput turns the bytes into new text plus a reach back over the box's existing text.
// ShellOutputStart gives where the replacement begins. Example: for a box of 10 characters and a
// start of 8, the last 2 characters are replaced with edit.Text.
void frmShell::ShellOutput(const ByteArray& bytes) {
    try {
        const imagelift_shell::ShellOutputEdit edit = imagelift_shell::ComposeShellOutput(bytes);
        // Nothing to add and nothing to take back leaves the box untouched.
        if (edit.Text.empty() && edit.BackReach == 0) return;
        // Replaces the end of the box: the text grows by appending, and backspaces beyond the
        // read's own text take back what the box already shows.
        const int32_t length = int32_t(txtShell.Text().size());
        const int32_t start = imagelift_shell::ShellOutputStart(length, edit);
        txtShell.SelStart = start;
        txtShell.SelLength = length - start;
        txtShell.SelText = edit.Text;
    } catch (...) {
        StatusDisplay(errorLine("ShellOutput"), basDebug::WARNING);
    }
}

void frmShell::cmdCheckForData_Click() {
    tmrPollForShellData.Enabled = true;
    showPollingButton();
}

// The button shows only while the poll timer is off.
void frmShell::showPollingButton() { cmdCheckForData.Visible = !tmrPollForShellData.Enabled(); }

// ---------------------------------------------------------------- keys

void frmShell::txtShell_KeyDown(int32_t& KeyCode, int32_t /*Shift*/) {
    // An arrow key's three bytes are fed one at a time through txtShell_KeyPress, so each byte
    // becomes its own write to the target.
    const ByteArray sequence = imagelift_shell::ArrowKeySequence(KeyCode);
    for (uint8_t c : sequence) {
        int32_t ascii = c;
        txtShell_KeyPress(ascii);
    }
    // An arrow key is the target's: the text cursor stays where the output ends.
    if (!sequence.empty()) KeyCode = 0;
}

void frmShell::txtShell_KeyPress(int32_t& KeyAscii) {
    // The clipboard is read only for Ctrl+V. For any other key, TypedCharacterData gets an empty
    // clipboard string.
    const ByteArray data = imagelift_shell::TypedCharacterData(
        KeyAscii, KeyAscii == imagelift_shell::kPasteKey ? forms::Clipboard::GetText() : std::string());
    // The box shows only what the target sends back: the key itself never reaches it.
    KeyAscii = 0;
    if (data.empty()) return;
    const int32_t result = basBootloader::WriteShellCharacters(currentHandle_, data);
    // A failed write is logged only at TRACE level; the key is not retried.
    if (result != 1)
        StatusDisplay("txtShell_KeyPress failed: WriteShellCharacters failed, code " + vb::CStr(result), basDebug::TRACE);
}

// Keys that reach the form itself are sent to the target just as the terminal's own keys are.
void frmShell::Form_KeyPress(int32_t& KeyAscii) { txtShell_KeyPress(KeyAscii); }

// ---------------------------------------------------------------- menus

void frmShell::mnuClose_Click() { Unload(); }

void frmShell::mnuSwitchTo1394shell_Click() {
    ignoringFailure([&] {
        // A result of 1 means success. Any other result is logged at ERROR_LEVEL, and a thrown
        // failure is ignored.
        const int32_t result = basBootloader::SwitchTo1394Shell(currentHandle_, 0, 0);
        if (result != 1)
            StatusDisplay("mnuSwitchTo1394Shell failure: SwitchTo1394Shell call failed, code " + vb::CStr(result),
                          basDebug::ERROR_LEVEL);
    });
}

void frmShell::mnuReset_Click() {
    // The device is reset into its application image. A result other than 1 is reported at USER
    // level.
    const int32_t result = basBootloader::ResetDevice(currentHandle_, basBootloader::kResetIntoApplication);
    if (result != 1) StatusDisplay("cmdReset failed: ResetDevice returned code " + vb::CStr(result), basDebug::USER);
}

void frmShell::mnuHalt_Click() {
    const int32_t result = basBootloader::Haltbootloader(currentHandle_);
    if (result != 1) StatusDisplay("cmdHalt failed: Haltbootloader returned code " + vb::CStr(result), basDebug::TRACE);
}

// The debugger and application commands both come here. crcFlag is logged both on success (USER
// level) and on failure (TRACE level).
void frmShell::startImage(int32_t imageType) {
    int32_t crcFlag = 0;
    const int32_t result = basBootloader::StartImage(currentHandle_, imageType, crcFlag);
    if (result == 1) {
        StatusDisplay("Program started successfully, CRCflag = " + vb::CStr(crcFlag), basDebug::USER);
    } else {
        StatusDisplay("Failed to start program image, code " + vb::CStr(result) + ", CRCflag = " + vb::CStr(crcFlag),
                      basDebug::TRACE);
    }
}

void frmShell::mnuStartDebugger_Click() { startImage(basBootloader::kImageDebugger); }

void frmShell::mnuStartApplication_Click() { startImage(basBootloader::kImageApplication); }

void frmShell::mnuGetDebugGUID_Click() {
    // An eight-byte zeroed buffer is handed to GetDebugGUID. On success its bytes are logged as
    // hex.
    ByteArray guid(8, 0);
    const int32_t result = basBootloader::GetDebugGUID(currentHandle_, guid);
    if (result == 1) {
        StatusDisplay("Bootloader debug GUID = " + basUtils::ByteArrayToHexString(guid), basDebug::USER);
    } else {
        StatusDisplay("GetDebugGUID failed, code " + vb::CStr(result), basDebug::WARNING);
    }
}

void frmShell::mnuInitializePersistentParameters_Click() {
    const int32_t answer = forms::MsgBox(
        "Are you sure you want to overwrite the Config ROM GUID, the MAC, and a bunch of other stuff?", forms::vbYesNo,
        "Initialize Persistent Parameters");
    // Any answer other than Yes leaves the device untouched.
    if (answer != forms::vbYes) return;
    const int32_t result = basBootloader::InitializePersistentParams(currentHandle_);
    if (result != 1)
        StatusDisplay("mnuInitializePersistentParameters failure: InitializePersistentParams call failed, code " +
                          vb::CStr(result),
                      basDebug::TRACE);
}

void frmShell::mnuFirmwareCRCs_Click() {
    // The CRC window gets the current handle and the combo's visible text.
    imagelift_firmware::ShowFirmwareCrcs(currentHandle_, cmbDeviceDetails.Text());
}

void frmShell::mnuAlwaysOnTop_Click() { AlwaysOnTop(!mnuAlwaysOnTop.Checked()); }

// ReadShellCharacters reads this check on every call, so the change takes effect on the next tick.
void frmShell::mnuBufferWrapNotices_Click() { mnuBufferWrapNotices.Checked = !mnuBufferWrapNotices.Checked(); }

void frmShell::mnuPollingRate_Click() {
    const std::string answer = forms::InputBox("Enter the new polling period (in ms):", "Polling Rate Input",
                                               vb::CStr(tmrPollForShellData.Interval()));
    // The answer's leading number is rounded, halves to even: "250.5" gives 250, while "0" or
    // "70000" give nothing. An empty answer is left without a warning, and any other rejected
    // answer is logged with the accepted range.
    const std::optional<int32_t> period = imagelift_shell::PollingPeriodFromAnswer(answer);
    if (!period) {
        if (!answer.empty())
            StatusDisplay("The polling period stays " + vb::CStr(tmrPollForShellData.Interval()) +
                              " ms: enter a whole number of milliseconds from 1 to 65535.",
                          basDebug::WARNING);
        return;
    }
    tmrPollForShellData.Interval = *period;
    auto& ctx = imagelift::Ctx();
    // The period is saved under the same key that Form_Load reads, so the next shell window starts
    // with it.
    if (ctx.DbManager) ctx.DbManager->SaveSetting(ctx.App.Title, kModule, "ShellPollingInterval", vb::CStr(*period));
}

void frmShell::mnuTile_Click() {
    // The current MDI frame arranges its children; nothing happens when there is no frame.
    if (forms::MDIForm* frame = forms::MDIForm::Current()) frame->Arrange(1);
}

void frmShell::mnuCascade_Click() {
    if (forms::MDIForm* frame = forms::MDIForm::Current()) frame->Arrange(0);
}
