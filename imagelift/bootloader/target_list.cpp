// The target list: after every bus reset each node of the node table is asked for its info
// registers; every node that speaks the bootloader protocol becomes (or is found again as) a
// target with a device handle that it keeps across bus resets. Connected targets are halted and
// their debug GUIDs brought into line with their bootloader GUIDs.
#include <set>

#include "bootloader/target_list.h"
#include "bootloader/commands.h"
#include "bootloader/info_registers.h"
#include "bootloader/internal.h"

#include "bus1394/bus_reset.h"
#include "bus1394/config_rom_reader.h"
#include "bus1394/host_resources.h"
#include "bus1394/state.h"
#include "kernel/mutex.h"
#include "support/byte_utils.h"
#include "support/program_context.h"
#include "vbrt/resume_next.h"

namespace basBootloader {

namespace {

const ByteArray kNullGuid(8, 0);

// BusResetHandler compares this with each allocated address range's low offset to decide whether
// the callback range still has to be allocated.
constexpr uint32_t kCallbackRangeLow = 0xC8029000u;

// Any GUID equal to eight zero bytes counts as null, both for the generator and for
// HandleNullGUIDs.
bool isNull(const ByteArray& guid) { return basUtils::ByteArraysEqual(guid, kNullGuid); }

std::string node(const bas1394::NodeRecord& r) { return Str(r.NodeNumber); }

// The hook through which the bus layer's reset pass reaches this module.
class BootloaderLayer final : public bas1394::IBootloaderLayer {
public:
    int32_t BusResetHandler() override { return basBootloader::BusResetHandler(); }
    // Marks a running scan as interrupted, so BuildBootloaderDeviceList stops after its current
    // node, and clears the readiness flags until the next full pass sets them.
    void ResetDiscoveryState() override {
        State.DiscoveryInterrupted = true;
        State.BootloaderListReady = {false, false, false};
    }
    // Gives the bus layer a copy of each target. At most 8 GUID bytes are copied, so a shorter
    // GUID leaves the rest of s.Guid at its initial value.
    std::vector<bas1394::BootloaderTargetSummary> Targets() override {
        std::vector<bas1394::BootloaderTargetSummary> out;
        for (const auto& t : State.TargetList) {
            bas1394::BootloaderTargetSummary s;
            s.Handle = t.Handle;
            s.NodeNumber = t.Device.NodeNumber;
            for (size_t i = 0; i < 8 && i < t.Info.Guid.size(); ++i) s.Guid[i] = t.Info.Guid[i];
            s.BootloaderVersion = t.Info.BootloaderVersion;
            out.push_back(s);
        }
        return out;
    }
};
// A single static instance, so the pointer handed to the bus layer stays valid until
// RemoveBusResetHook clears it.
BootloaderLayer g_layer;

}  // namespace

void InstallBusResetHook() { bas1394::SetBootloaderLayer(&g_layer); }
void RemoveBusResetHook() { bas1394::SetBootloaderLayer(nullptr); }

// Counts down from all 0xFF bytes with borrow. The first GUID is FF FF FF FF FF FF FF FE and the
// next ends in FD. A last byte of 00 becomes FF and the byte before it drops by one, for example
// …FF 00 becomes …FE FF. Always returns 1.
int32_t GetNextDebugGUID(ByteArray& guid) {
    if (isNull(State.NextDebugGuid)) State.NextDebugGuid.assign(8, 0xFF);
    for (int i = 7; i >= 0; --i) {
        if (State.NextDebugGuid[i] != 0) {
            --State.NextDebugGuid[i];
            break;
        }
        State.NextDebugGuid[i] = 0xFF;
    }
    basUtils::CopyBytes(State.NextDebugGuid, 0, 8, guid, 0);
    return 1;
}

int32_t BusResetHandler() {
    // hold owns nothing until Adopt, so the early returns before the wait succeeds release nothing
    // through it.
    MutexHold hold;
    try {
        // Every target loses its node here but keeps its handle. Only targets found again on a
        // node in this pass get a node number back, and the debugger list restarts as one
        // placeholder slot that DetectDebugger fills first.
        State.DiscoveryInterrupted = true;
        State.BootloaderListReady = {false, false, false};
        State.DebuggerNodes.assign(1, DebuggerNode{});
        State.DebuggerNodes[0].Device = bas1394::State.EmptyNodeRecord;
        State.DebuggerNodes[0].Device.NodeNumber = bas1394::kNoNode;
        for (auto& t : State.TargetList) t.Device.NodeNumber = bas1394::kNoNode;

        bool haveRange = false;
        // An allocated range counts only with a nonzero handle and both address halves matching.
        // When one is found, repeated resets do not allocate the callback memory again.
        for (const auto& r : bas1394::State.AddressRanges) {
            if (r.Handle != 0 && r.Address.OffsetHigh == kRegionHigh &&
                uint32_t(r.Address.OffsetLow) == kCallbackRangeLow) {
                haveRange = true;
            }
        }
        if (!haveRange) {
            Log("Allocating range of 1394 memory for bootloader callbacks...", basDebug::TRACE);
            bas1394::Allocate1394Memory("0xffffc8029000", "0x40");
        }

        Log("BusResetHandler is taking the TargetList mutex", basDebug::MUTEX);
        uint32_t wait = kernel::WaitForSingleObject(State.TargetListMutexHandle, uint32_t(State.MutexWaitMs));
        // A timeout or an abandoned wait ends the pass with -100, without building the list and
        // with the readiness flags still false. An abandoned wait is released at once.
        if (wait != kernel::WAIT_OBJECT_0) {
            if (wait == kernel::WAIT_ABANDONED) kernel::ReleaseMutex(State.TargetListMutexHandle);
            Log("BusResetHandler failed: Timed out waiting for TargetList mutex", basDebug::TRACE);
            return -100;
        }
        hold.Adopt(State.TargetListMutexHandle);

        // The list is built only when the node table has a real first node.
        if (!bas1394::State.NodeTable.empty() && bas1394::State.NodeTable[0].NodeNumber != bas1394::kNoNode) {
            int16_t r = BuildBootloaderDeviceList();
            if (r < 0) Log("BusResetHandler failed: call to BuildDeviceList failed, code " + Str(r), basDebug::TRACE);
        }
        // The flags are set even when the build failed or was interrupted, so readiness means the
        // pass ended, not that every node was scanned.
        State.BootloaderListReady = {true, true, true};

        // The result is 1 whether or not the release succeeded; only the log line differs.
        if (hold.Release()) {
            Log("BusResetHandler released the TargetList Mutex.", basDebug::MUTEX);
        } else {
            Log("BusResetHandler failed to release the TargetList Mutex.", basDebug::ERROR_LEVEL);
        }
        return 1;
    } catch (...) {
        LogTrapped(" in basBootloader.BusResetHandler.  Exiting...");
        return -1;
    }
}

int16_t BuildBootloaderDeviceList() {
    // Each Run below catches its own error, logs it and lets the next step go on, so one failing
    // node or step does not end the scan.
    vb::ResumeNext steps([](const vb::Error& e) {
        Log("ERROR #" + Str(e.Number()) + ": " + e.Description() +
                " in basBootloader.BuildBootloaderDeviceList.  Resuming next...",
            basDebug::WARNING);
    });
    // Cleared at the start; a bus reset during the scan sets it again through ResetDiscoveryState
    // or BusResetHandler.
    State.DiscoveryInterrupted = false;
    int16_t count = 0;
    if (bas1394::State.NodeTable.empty() || bas1394::State.NodeTable[0].NodeNumber == bas1394::kNoNode) return -1;
    const size_t total = bas1394::State.NodeTable.size();
    if (total > 1) Log("Scanning " + Str(int64_t(total)) + " nodes on the bus for compatibility...", basDebug::USER);
    // The targets this scan has placed on a node so far. A second node that reports the GUID
    // of one of them is a second device with that GUID: it becomes a target of its own instead
    // of taking the first one's place, so that both stay visible (and a command that names the
    // GUID finds two devices, not one chosen by the order of the scan).
    std::set<int32_t> taken;

    // The loop also checks the current size, so it stops at whichever is smaller: the starting
    // count or the table's present length.
    for (size_t i = 0; i < total && i < bas1394::State.NodeTable.size(); ++i) {
        // The record is a copy, so the rest of this node's steps see the same data even if the
        // node table changes.
        const bas1394::NodeRecord record = bas1394::State.NodeTable[i];
        const std::string n = node(record);
        bool goOn = true, download = false, shell = false, debugger = false;

        steps.Run([&] {
            if (record.NodeNumber == int16_t(bas1394::State.LocalHostNode.load())) {
                Log("Node #" + n + " is the local host adapter.", basDebug::USER);
                goOn = false;
            }
        });
        if (goOn) {
            steps.Run([&] {
                if (basConfigRom::ConfigRomIsMinimal(record.ConfigRom)) goOn = false;
                // Requires at least two raw bus-info bytes. For example, a single byte gives 0,
                // which is less than 1, and the node is skipped.
                if (int64_t(record.ConfigRom.BusInfo.RawBytes.size()) - 1 < 1) {
                    Log("Node #" + n +
                            ": failed to read any data from config ROM. This node is not a 1394-download-compatible "
                            "or a 1394-shell-compatible target.",
                        basDebug::TRACE);
                    goOn = false;
                }
            });
        }
        InfoRegisters registers;
        if (goOn) {
            steps.Run([&] {
                int32_t r = ReadInfoRegisters(record, registers);
                if (r != 1) {
                    Log("BuildBootloaderDeviceList warning: failed to read info registers for node " + n + ", code " +
                            Str(r) + "(0x" + vb::Hex(r) + ")",
                        basDebug::WARNING);
                    goOn = false;
                }
            });
        }
        if (goOn) {
            steps.Run([&] {
                // An incompatible node leaves shell and download false and is not counted. count
                // includes every compatible node, even one whose target could not be created.
                if (!VerifyCompatibility(registers)) return;
                shell = true;
                ++count;
                if (isNull(registers.Guid)) {
                    Log("BuildBootloaderDeviceList: null GUID in info registers for Node #" + n, basDebug::WARNING);
                }
                // A target already placed in this pass is never reused, so two nodes with one GUID
                // become two targets. A GUID that no target has yet gets a new one.
                int32_t index = GetTargetIndexByGuid(record, registers, taken);
                if (index < 0) {
                    Log("BuildBootloaderDeviceList: creating bootloader device...", basDebug::TRACE);
                    index = CreateBootloaderDevice(record, registers);
                }
                if (index >= 0) {
                    taken.insert(index);
                    Log("BuildBootloaderDeviceList: Opening bootloader device, nodenum=" + n + ", targetnum=" +
                            Str(index) + "...",
                        basDebug::TRACE);
                    // The target is opened and connected using the freshly read registers.
                    // download is set only when the connect returns 1.
                    State.TargetList[index].Info = registers;
                    State.TargetList[index].Handle = OpenBootloaderDevice(record);
                    Log("BuildBootloaderDeviceList: Opened bootloader device for node #" + n, basDebug::TRACE);
                    if (ConnectToBootloaderDevice(State.TargetList[index]) != 1) {
                        Log("BuildBootloaderDeviceList: failed to connect to bootloader target, node #" + n,
                            basDebug::WARNING);
                    } else {
                        download = true;
                    }
                }
            });
        }
        // Debugger detection runs for every node, including the local host and nodes that failed
        // the earlier steps.
        steps.Run([&] { debugger = DetectDebugger(record); });
        // Checked after each node. An interrupted scan returns 0, which skips the nodes-changed
        // notice and the GUID passes below; the new reset's own pass is left to rebuild the list.
        if (State.DiscoveryInterrupted || bas1394::State.BusResetPending.load()) {
            Log("The bootloader discovery process has been interrupted by another bus reset!", basDebug::USER);
            return 0;
        }
        if (download) Log("Node #" + n + " is firmware-upgradable via 1394.", basDebug::USER);
        if (shell) {
            Log("Node #" + n + " is capable of sending and receiving debugging information via the 1394 shell.",
                basDebug::USER);
        }
        if (debugger) Log("Node #" + n + " is running under control of the 1394 debugger.", basDebug::USER);
        if (!download && !shell) {
            Log("Node #" + n + " is not 1394-download-compatible or 1394-shell-compatible.", basDebug::TRACE);
        }
    }

    steps.Run([] {
        imagelift::IMainChildForm* form = imagelift::Ctx().MainChildForm;
        // A missing main form raises error 91, which the step logs before moving on to the GUID
        // passes.
        if (!form) vb::Raise(91);
        form->IEEE1394Bus_NodesChanged();
    });

    steps.Run([] {
        // Synchronizing comes first, so the null and duplicate checks see debug GUIDs already
        // matched to bootloader GUIDs. Each later pass runs only when the one before it returned
        // 1.
        int32_t r = SynchronizeGUIDs();
        if (r != 1) {
            Log("BuildDeviceList error: SynchronizeGUIDs failed, code " + Str(r), basDebug::ERROR_LEVEL);
            return;
        }
        r = HandleNullGUIDs();
        if (r != 1) {
            Log("BuildDeviceList error: HandleNullGUIDs failed, code " + Str(r), basDebug::ERROR_LEVEL);
            return;
        }
        r = HandleDuplicateGUIDs();
        if (r != 1) Log("BuildDeviceList error: HandleDuplicateGUIDs failed, code " + Str(r), basDebug::ERROR_LEVEL);
    });

    Log("BuildBootloaderDeviceList completed: " + Str(count) + " compatible nodes found on the bus.", basDebug::USER);
    return count;
}

int32_t GetTargetIndexByGuid(const bas1394::NodeRecord& record, const InfoRegisters& info,
                             const std::set<int32_t>& taken) {
    // An empty list, or a first element with handle 0, means no target has been created yet, so
    // every node needs a new one.
    if (State.TargetList.empty() || State.TargetList[0].Handle == 0) return -1;
    for (size_t i = 0; i < State.TargetList.size(); ++i) {
        BootloaderTarget& t = State.TargetList[i];
        if (taken.count(int32_t(i))) continue;
        // A match needs both the same bootloader GUID and the same driver type. The target is then
        // moved onto the new node record, which lets it keep its handle across resets.
        if (basUtils::ByteArraysEqual(t.Info.Guid, info.Guid) && t.Device.DriverType == record.DriverType) {
            t.Device = record;
            return int32_t(i);
        }
    }
    return -1;
}

int32_t CreateBootloaderDevice(const bas1394::NodeRecord& record, const InfoRegisters& info) {
    vb::ResumeNext steps([](const vb::Error& e) {
        Log("ERROR #" + Str(e.Number()) + ": " + e.Description() + " in basBootloader.CreateBootloaderDevice",
            basDebug::WARNING);
    });
    const std::string n = node(record);
    Log("CreateBootloaderDevice for node #" + n, basDebug::TRACE);
    Log("CreateBootloaderDevice: checking & redimensioning arrays...", basDebug::TRACE);
    steps.Run([&] {
        // Element 0 is free only until a target has been created in it; a target there whose
        // bootloader GUID is null is still a target with a handle that callers may hold.
        const bool elementZeroFree = State.TargetList.empty() || (State.TargetList[0].Handle == 0 && State.TargetList[0].State == 0);
        if (!elementZeroFree) {
            Log("CreateBootloaderDevice: redimensioning bootloader targets...", basDebug::TRACE);
            // A new target goes at the end, which is why the steps below work on back().
            State.TargetList.emplace_back();
            Log("CreateBootloaderDevice: redimensioning bootloader GUID...", basDebug::TRACE);
            State.TargetList.back().Guid = ByteArray(8, 0);
        } else {
            // Reuses the free element 0 by resetting the list to a single fresh target.
            State.TargetList.assign(1, BootloaderTarget{});
            State.TargetList[0].Guid = ByteArray(1, 0);
        }
    });
    Log("CreateBootloaderDevice: allocating shell buffer...", basDebug::TRACE);
    steps.Run([&] { State.TargetList.back().ShellBuffer.assign(kShellBufferSize, 0); });
    // Compatibility is checked only after the element exists, and -1 is returned on failure.
    if (!VerifyCompatibility(info)) {
        Log("CreateBootloaderDevice failed: VerifyCompatibility support returned FALSE", basDebug::TRACE);
        return -1;
    }
    Log("CreateBootloaderDevice: compatibility verified...", basDebug::TRACE);
    BootloaderTarget& t = State.TargetList.back();
    // The target state is raised to at least 2 and never lowered here.
    if (t.State < 2) t.State = 2;
    t.Handle = kHandleCreated;
    t.Device = record;
    t.Info = info;
    Log("CreateBootloaderDevice: successfully created a new bootloader device (node=" + n + ", state=" +
            Str(t.State) + ")",
        basDebug::TRACE);
    // The new target is always the last element, so its index is size minus 1.
    return int32_t(State.TargetList.size()) - 1;
}

int32_t OpenBootloaderDevice(const bas1394::NodeRecord& record) {
    // Handles start at 63. For example, the first two targets opened get 63 and 64.
    if (State.NextDeviceHandle < 1) State.NextDeviceHandle = 63;
    if (State.TargetList.empty()) return kHandleCreated;
    for (auto& t : State.TargetList) {
        // A match needs the same driver type and node number. A target with a positive handle
        // keeps it, so a device found again after a reset is given the same handle.
        if (t.Device.DriverType == record.DriverType && t.Device.NodeNumber == record.NodeNumber) {
            if (t.Handle <= 0) t.Handle = State.NextDeviceHandle++;
            return t.Handle;
        }
    }
    // kHandleCreated comes back when no target is on this node or when the list is empty.
    return kHandleCreated;
}

int32_t CloseBootloaderDevice(int32_t handle) {
    Log("CloseBootloaderDevice: this function is not completely implemented.", basDebug::TRACE);
    return handle > 0 ? 1 : -1;
}

int32_t ConnectToBootloaderDevice(BootloaderTarget& target) {
    // Refuses only targets with no bootloader version. After that it returns 1 even when the halt
    // or the debug GUID read fails; those failures are only logged.
    if (target.Info.BootloaderVersion <= 0) return -1;
    int32_t r = Haltbootloader(target.Handle);
    if (r != 1) {
        Log("BuildDeviceList warning: failed to halt bootloader target (GUID=" +
                basUtils::ByteArrayToHexString(target.Info.Guid) + "), code " + Str(r),
            basDebug::WATCH);
    }
    // The device's debug GUID is read into target.Guid, which SynchronizeGUIDs later compares with
    // the bootloader GUID.
    r = GetDebugGUID(target.Handle, target.Guid);
    if (r != 1) {
        Log("ConnectToBootloaderDevice failure: GetDebugGUID failed, code " + Str(r), basDebug::ERROR_LEVEL);
    } else {
        Log("ConnectToBootloaderDevice: got debug guid for node #" + node(target.Device), basDebug::TRACE);
    }
    return 1;
}

bool DetectDebugger(const bas1394::NodeRecord& record) {
    // Only nodes with a minimal config ROM are probed for the debugger, which is the opposite of
    // the target scan, where such nodes are skipped.
    if (!basConfigRom::ConfigRomIsMinimal(record.ConfigRom)) return false;
    if (!CheckForDebugSupport(record, 1000)) return false;
    // The placeholder slot set up by BusResetHandler is filled first; later debuggers are appended
    // after it.
    if (State.DebuggerNodes[0].Device.NodeNumber == bas1394::kNoNode) {
        State.DebuggerNodes[0].Device = record;
    } else {
        State.DebuggerNodes.push_back(DebuggerNode{record});
    }
    Log("Debugger is running on node #" + node(record), basDebug::USER);
    return true;
}

// Targets with no handle or no bootloader version, and those whose GUIDs already match, are passed
// over. For the rest, the bootloader GUID is written as the debug GUID and read back.
int32_t SynchronizeGUIDs() {
    int32_t result = 1;
    for (size_t i = 0; i < State.TargetList.size(); ++i) {
        const int32_t handle = State.TargetList[i].Handle;
        if (handle < 1 || State.TargetList[i].Info.BootloaderVersion == 0) continue;
        if (basUtils::ByteArraysEqual(State.TargetList[i].Guid, State.TargetList[i].Info.Guid)) continue;
        const ByteArray bootGuid = State.TargetList[i].Info.Guid;
        if (SetDebugGUID(handle, bootGuid) != 1) {
            // A failure marks the result -1, but the loop still tries the remaining targets.
            result = -1;
            continue;
        }
        ByteArray read;
        if (GetDebugGUID(handle, read) != 1) {
            result = -1;
            continue;
        }
        State.TargetList[i].Guid = read;
        // The read-back value is stored even when it differs, and a difference also makes the
        // result -1.
        if (!basUtils::ByteArraysEqual(State.TargetList[i].Guid, State.TargetList[i].Info.Guid)) result = -1;
    }
    return result;
}

// Only opened targets with a bootloader version and a null debug GUID get a generated one. A
// failed set or read leaves the target's GUID unchanged, and the generated value is used up either
// way. Always returns 1.
int32_t HandleNullGUIDs() {
    for (size_t i = 0; i < State.TargetList.size(); ++i) {
        const int32_t handle = State.TargetList[i].Handle;
        if (handle <= 0 || State.TargetList[i].Info.BootloaderVersion == 0 || !isNull(State.TargetList[i].Guid)) continue;
        ByteArray generated;
        GetNextDebugGUID(generated);
        if (SetDebugGUID(handle, generated) != 1) continue;
        ByteArray read;
        if (GetDebugGUID(handle, read) != 1) continue;
        State.TargetList[i].Guid = read;
        if (basUtils::ByteArraysEqual(read, generated)) {
            Log("Null bootloader GUID found on node #" + node(State.TargetList[i].Device) + ", set Debug GUID to " +
                    basUtils::ByteArrayToHexString(generated),
                basDebug::USER);
        } else {
            // A device that does not report back the generated GUID is recorded as null again.
            State.TargetList[i].Guid = ByteArray(8, 0);
        }
    }
    return 1;
}

// For each pair i < j with equal debug GUIDs, both get fresh generated GUIDs. Always returns 1.
int32_t HandleDuplicateGUIDs() {
    for (size_t i = 0; i < State.TargetList.size(); ++i) {
        // The bound is fixed for each i.
        const size_t upper = State.TargetList.size();
        for (size_t j = i + 1; j < upper && j < State.TargetList.size(); ++j) {
            if (State.TargetList[i].Handle <= 0 || State.TargetList[i].Info.BootloaderVersion == 0) continue;
            // The comparison uses the current GUIDs, so an earlier change affects later pairs. For
            // example, if targets 0, 1 and 2 share GUID X and every set and read succeeds, pair
            // (0,1) renames both. After that, neither 0 nor 1 equals X, so target 2 keeps X.
            if (!basUtils::ByteArraysEqual(State.TargetList[i].Guid, State.TargetList[j].Guid)) continue;
            ByteArray a, b;
            GetNextDebugGUID(a);
            GetNextDebugGUID(b);
            if (SetDebugGUID(State.TargetList[i].Handle, a) != 1) continue;
            if (SetDebugGUID(State.TargetList[j].Handle, b) != 1) continue;
            ByteArray read;
            if (GetDebugGUID(State.TargetList[i].Handle, read) != 1) continue;
            State.TargetList[i].Guid = read;
            // j's GUID is stored only when its read succeeds; i's was stored just before.
            if (GetDebugGUID(State.TargetList[j].Handle, read) == 1) State.TargetList[j].Guid = read;
        }
    }
    return 1;
}

}  // namespace basBootloader
