// The device list's rows and its selection (see app/device_list.h).
#include "app/device_list.h"

#include <cctype>

#include "bootloader/fwp.h"
#include "bus1394/config_rom_texts.h"
#include "vbrt/convert.h"
#include "vbrt/skipped_failure.h"

namespace imagelift {

namespace {

// Column texts of a device row.
constexpr const char* kReadFailed = "<read failed>";
constexpr const char* kIncompatible = "Incompatible";
constexpr const char* kUnknown = "<unknown>";
constexpr const char* kLinkNotActive = "<link not active>";
constexpr const char* kScanning = "<scanning...>";

// The target states the bootloader layer gives: on the bus and answering, or gone missing.
constexpr int32_t kTargetRunning = 2;
constexpr int32_t kTargetMissing = 1;

// A negative node number or one past the end of the topology table counts as an inactive link, so
// the topology table is never indexed out of range.
bool linkActive(const DeviceSources& sources, int16_t nodeNumber) {
    if (nodeNumber < 0 || size_t(nodeNumber) >= sources.Topology.size()) return false;
    return sources.Topology[size_t(nodeNumber)].LinkActive != 0;
}

// Two records name the same node when both driver type and node number match; their config ROMs
// are not compared.
bool sameNode(const bas1394::NodeRecord& a, const bas1394::NodeRecord& b) {
    return a.DriverType == b.DriverType && a.NodeNumber == b.NodeNumber;
}

// The running image's version, date and time.
std::string firmwareText(const basBootloader::InfoRegisters& info, bool bootloaderRunning) {
    // buildRow passes true when the target's BootloaderVersion is nonzero, so a target in its
    // bootloader reports the bootloader's version, date and time rather than the application's.
    if (bootloaderRunning)
        return basBootloader::VersionToString(info.BootloaderVersion) + " " +
               basBootloader::FormatFwpDate(info.BootloaderDate) + " " +
               basBootloader::FormatFwpTime(info.BootloaderTime);
    return basBootloader::VersionToString(info.SoftwareVersion) + " " +
           basBootloader::FormatFwpDate(info.SoftwareDate) + " " + basBootloader::FormatFwpTime(info.SoftwareTime);
}

// A text lookup that fails gives an empty text.
template <typename F>
std::string textOf(F&& fn) {
    // Any exception from the lookup goes to vb::PassOverFailure, and the cell gets an empty text,
    // so one unreadable config ROM does not stop the row or the list.
    try {
        return fn();
    } catch (...) {
        vb::PassOverFailure();
        return std::string();
    }
}

// The cases are tried in order: local host node, inactive link, bootloader list still scanning,
// then the matching target. Each earlier case returns at once. When no target matches, State and
// firmware keep "Incompatible" and "<unknown>".
DeviceRow buildRow(const DeviceSources& sources, const bas1394::NodeRecord& node) {
    DeviceRow row;
    row.Node = node;
    DeviceCells& cell = row.Cells;
    const std::string model = textOf([&] { return basConfigRom::GetModelText(node.ConfigRom); });
    const std::string vendor = textOf([&] { return basConfigRom::GetVendorText(node.ConfigRom); });
    cell[0] = node.DriverType;
    cell[1] = vb::CStr(int32_t(node.NodeNumber));
    // With fewer than two bus-info bytes the ROM counts as unread, and no GUID lookup is tried.
    cell[2] = node.ConfigRom.BusInfo.RawBytes.size() >= 2
                  ? textOf([&] { return basConfigRom::GetGuidText(node.ConfigRom); })
                  : std::string(kReadFailed);
    cell[3] = kIncompatible;
    cell[6] = kUnknown;

    if (node.NodeNumber == sources.LocalHostNode) {
        cell[2] = std::string(" ") + kUnknown;
        cell[3] = "Local PC Node";
        cell[4] = "No Local Config ROM";
        cell[5] = "No Local Config ROM";
        return row;
    }
    if (!linkActive(sources, node.NodeNumber)) {
        // ID, State, Manufacturer and Model all read "<link not active>", while the firmware
        // column keeps "<unknown>".
        for (size_t c = 2; c <= 5; ++c) cell[c] = kLinkNotActive;
        return row;
    }
    if (!sources.BootloaderListReady) {
        cell[3] = kScanning;
        cell[6] = kScanning;
        cell[4] = vendor;
        cell[5] = model;
        return row;
    }
    // Only the first target that names this node sets the state; the break ignores any later
    // duplicate.
    for (const basBootloader::BootloaderTarget& target : sources.Targets) {
        if (sameNode(target.Device, node)) {
            // For example, state 1 gives "missing", 2 gives a running row with firmware text, and
            // any other value gives "error" with BadState set.
            row.TargetState = target.State;
            if (target.State == kTargetMissing) {
                cell[3] = "missing";
            } else if (target.State == kTargetRunning) {
                const bool bootloader = target.Info.BootloaderVersion != 0;
                cell[3] = bootloader ? "Bootloader Running" : "App Running";
                cell[6] = textOf([&] { return firmwareText(target.Info, bootloader); });
                row.Running = true;
            } else {
                cell[3] = "error";
                row.BadState = true;
            }
            break;
        }
        // A node the bootloader layer found under its debugger (checked for each target passed).
        for (const basBootloader::DebuggerNode& debugger : sources.Debuggers)
            if (debugger.Device.NodeNumber == node.NodeNumber) cell[3] = "Debugger Running";
    }
    cell[4] = vendor;
    cell[5] = model;
    return row;
}

}  // namespace

// The header cells keep the same column order as a row's cells, and SelectedTexts falls back on
// them when nothing is selected.
const DeviceCells kDeviceHeaders = {"drv",          "#",          "ID",
                                    "State",        "Manufacterer", "Model Name",
                                    "Firmware Version"};

std::string DeviceTexts::InvalidNodeMessage() const {
    return "Invalid Node: " + Node + " " + " GUID=" + Id + " Mfg=" + Maker + " Model=" + Model;
}

// Spaces are removed first, so "0011 2233 4455 6677" passes as 16 hex digits. Any other character,
// any count other than 16, or an empty text fails.
bool IsDeviceId(const std::string& text) {
    std::string compact;
    for (char ch : text)
        if (ch != ' ') compact += ch;
    if (compact.size() != 16) return false;
    for (char ch : compact)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

std::vector<DeviceRow> BuildDeviceRows(const DeviceSources& sources) {
    std::vector<DeviceRow> rows;
    for (const bas1394::NodeRecord& node : sources.Nodes) {
        // The list ends at the first kNoNode record; no record after it becomes a row.
        if (node.NodeNumber == bas1394::kNoNode) break;
        rows.push_back(buildRow(sources, node));
    }
    return rows;
}

// An index counts as changed when it is new or its row differs from the old row there. Rows
// dropped from the end are not reported: 3 old rows followed by 2 equal rows report nothing. The
// selection is always cleared.
std::vector<size_t> DeviceList::Replace(std::vector<DeviceRow> rows) {
    std::vector<size_t> changed;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i >= rows_.size() || !(rows[i] == rows_[i])) changed.push_back(i);
    rows_ = std::move(rows);
    current_ = kNone;
    return changed;
}

void DeviceList::SetCurrent(int32_t index) {
    // A negative or out-of-range index clears the selection instead of being stored.
    current_ = index >= 0 && size_t(index) < rows_.size() ? index : kNone;
}

const DeviceRow* DeviceList::Selected() const { return current_ == kNone ? nullptr : &rows_[size_t(current_)]; }

DeviceTexts DeviceList::SelectedTexts() const {
    const DeviceRow* row = Selected();
    // With no selection, the header texts are returned instead.
    const DeviceCells& cells = row ? row->Cells : kDeviceHeaders;
    return DeviceTexts{cells[1], cells[2], cells[4], cells[5]};
}

void DeviceList::KeepSelected() {
    const DeviceRow* row = Selected();
    // SelectedDeviceId changes only for a row whose ID is a well-formed device ID; otherwise the
    // stored ID stays.
    if (row && IsDeviceId(row->Id())) SelectedDeviceId = row->Id();
}

void DeviceList::CarrySelection(const std::function<void(size_t index, bool running)>& visit) {
    // Whether the chosen device is among the running rows: the selection moves down to it.
    // Otherwise (it has left the bus, or nothing is chosen yet) the first running row takes the
    // selection and keeps it.
    bool chosenRuns = false;
    // This is worked out before the loop, because the loop moves current_.
    for (const DeviceRow& row : rows_) chosenRuns |= row.Running && row.Id() == SelectedDeviceId;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const bool running = rows_[i].Running;
        if (running) {
            const DeviceRow* current = Selected();
            // Trace: rows A and B both run, B is remembered, and nothing is selected. At A there
            // is no current row, so A is selected. At B, A is not the remembered device and B
            // runs, so B takes the selection.
            const bool keep = current && (current->Id() == SelectedDeviceId || !chosenRuns);
            if (!keep) current_ = int32_t(i);
            if (SelectedDeviceId.empty()) KeepSelected();
        }
        // Each row is visited in order after the selection has been updated for it, so visit sees
        // Selected() as it stands at that index.
        visit(i, running);
    }
}

}  // namespace imagelift
