// Module start and end, the module's log procedure, its state and the lookups that turn a
// device handle into a target.
#include "bootloader/module.h"

#include <set>

#include "bootloader/state.h"
#include "bootloader/target_list.h"
#include "bootloader/internal.h"

#include "bus1394/state.h"
#include "kernel/mutex.h"
#include "support/byte_utils.h"
#include "vbrt/skipped_failure.h"

namespace basBootloader {

ModuleState State;

namespace {
const char kShellTransactionMutexName[] = "ShellTransactionMutex";
}

// Forwards to the shared module log under the bootloader rule, so the level passed here decides
// whether the message is kept.
void Log(const std::string& message, const basDebug::LevelArg& level) {
    basDebug::ModuleLog(basDebug::kBootloaderRule, "basBootloader", message, level);
}

// Returns true when the log would keep a message at this level. If the check throws, the failure
// is passed over and the result is false.
bool LogKeeps(const basDebug::LevelArg& level) {
    try {
        return !basDebug::ModuleLogDrops(basDebug::kBootloaderRule, level);
    } catch (...) {
        vb::PassOverFailure();
        return false;  // the log would drop it as well
    }
}

// Builds the warning from the error that is current when it is called, so it belongs inside a
// catch block. The tail names the method and what happens next.
void LogTrapped(const std::string& tail) {
    vb::Error e = vb::CurrentException();
    Log("ERROR #" + std::to_string(e.Number()) + ": " + e.Description() + tail, basDebug::WARNING);
}

// Adds the offset to the low 32 bits of the protocol region base in unsigned arithmetic, with no
// carry into OffsetHigh. For example, a low word of 0xFFFFFFF0 plus 0x20 gives 0x10, and the high
// part is unchanged.
bas1394::Address48 RegionAddress(uint32_t offset) {
    bas1394::Address48 a = State.ProtocolRegionBase;
    a.OffsetLow = int32_t(uint32_t(a.OffsetLow) + offset);
    return a;
}

std::string Str(int64_t v) { return std::to_string(v); }

// Must run before any lookup or bus reset pass, because it clears State and installs the hook that
// brings bus resets into this module.
void Initialize() {
    // Empty tables, handles from 63, no debug GUID handed out yet.
    State = ModuleState{};

    // This unnamed mutex guards TargetList. BusResetHandler waits on it before it rebuilds the
    // list.
    State.TargetListMutexHandle = kernel::CreateMutex(false);

    // Opening by name comes first so that an existing mutex of that name is shared. A new one is
    // created only when the open returns 0.
    State.TransactionMutexHandle =
        kernel::OpenMutex(kernel::MUTEX_ALL_ACCESS, true, kShellTransactionMutexName);
    if (State.TransactionMutexHandle != 0) {
        Log("Opened Shell Transaction Mutex (handle=" + Str(State.TransactionMutexHandle) + ").",
            basDebug::TRACE);
    } else {
        Log("Creating Shell Transaction Mutex...", basDebug::TRACE);
        State.TransactionMutexHandle = kernel::CreateMutex(false, kShellTransactionMutexName);
        if (State.TransactionMutexHandle != 0) {
            Log("Created Shell Transaction Mutex (handle=" + Str(State.TransactionMutexHandle) + ").",
                basDebug::TRACE);
        }
    }
    // The hook is installed even when no transaction mutex could be had. That case is only logged
    // as fatal, and Initialize still returns normally.
    InstallBusResetHook();
    if (State.TransactionMutexHandle == 0) {
        Log("Fatal 1394 error: cannot create Shell Transaction Mutex.", basDebug::FATAL);
    }
}

// Removes the hook before closing the handles, so no later bus reset pass reaches a closed mutex.
// The handles are zeroed so that a second call closes nothing. Always returns 0.
int32_t Terminate() {
    RemoveBusResetHook();
    if (State.TargetListMutexHandle != 0) kernel::CloseHandle(State.TargetListMutexHandle);
    if (State.TransactionMutexHandle != 0) kernel::CloseHandle(State.TransactionMutexHandle);
    State.TargetListMutexHandle = 0;
    State.TransactionMutexHandle = 0;
    return 0;
}

// ---------------------------------------------------------------- lookups

bas1394::NodeRecord GetNodeNum(int32_t handle) {
    // Only positive handles are searched, and the first target with that handle wins. No match, a
    // handle of 0 or less, or a thrown error all give the empty record with NodeNumber set to
    // kNoNode.
    try {
        if (handle > 0) {
            for (const auto& t : State.TargetList) {
                if (t.Handle == handle) return t.Device;
            }
        }
    } catch (...) {
        LogTrapped(" in basBootloader.GetNodeNum.  Exiting...");
    }
    bas1394::NodeRecord empty = bas1394::State.EmptyNodeRecord;
    empty.NodeNumber = bas1394::kNoNode;
    return empty;
}

// Returns the handle of the first target whose bootloader GUID matches, passing over the target
// whose handle equals skipHandle. Returns 0 when no target matches.
int32_t GetDeviceHandleFromGuid(const ByteArray& guid, std::optional<int32_t> skipHandle) {
    try {
        for (const auto& t : State.TargetList) {
            if (skipHandle && t.Handle == *skipHandle) continue;
            if (basUtils::ByteArraysEqual(t.Info.Guid, guid)) return t.Handle;
        }
    } catch (...) {
        LogTrapped(" in basBootloader.GetDeviceHandleFromGuid.  Exiting...");
    }
    return 0;
}

// Matches on node number alone. Because BusResetHandler sets every target to kNoNode, a record
// numbered kNoNode matches the first target not found again since the last reset.
int32_t GetDeviceHandle(const bas1394::NodeRecord& node) {
    try {
        for (const auto& t : State.TargetList) {
            if (t.Device.NodeNumber == node.NodeNumber) return t.Handle;
        }
    } catch (...) {
        LogTrapped(" in basBootloader.GetDeviceHandle.  Exiting...");
    }
    return 0;
}

// Returns the position in TargetList, not the handle, or -1 when no target has that handle.
int32_t GetDeviceIndex(int32_t handle) {
    try {
        for (size_t i = 0; i < State.TargetList.size(); ++i) {
            if (State.TargetList[i].Handle == handle) return int32_t(i);
        }
    } catch (...) {
        LogTrapped(" in basBootloader.GetDeviceIndex.  Exiting...");
    }
    return -1;
}

bas1394::NodeRecord GetBootloaderDevice(int32_t handle) { return GetNodeNum(handle); }

int32_t GetTargetIndex(int32_t handle) { return GetDeviceIndex(handle); }

// Yields GetDeviceHandle's result, which is a device handle, or 0 when no target is on that node.
int32_t GetTargetIndexByNode(const bas1394::NodeRecord& node) { return GetDeviceHandle(node); }

// The skip compares the handle's decimal text with handleText. For example, "64" skips the target
// with handle 64, but "064" skips nothing.
int32_t GetTargetHandleByGuid(const ByteArray& guid, const std::optional<std::string>& handleText) {
    try {
        for (const auto& t : State.TargetList) {
            if (handleText && Str(t.Handle) == *handleText) continue;
            if (basUtils::ByteArraysEqual(t.Info.Guid, guid)) return t.Handle;
        }
    } catch (...) {
        LogTrapped(" in basBootloader.GetTargetHandleByGuid.  Exiting...");
    }
    return 0;
}

// Collects nodes from both the bus node table's config ROM GUIDs and the targets' bootloader
// GUIDs. The std::set drops repeats and returns the node numbers in ascending order. Nodes
// numbered kNoNode or exceptNode are left out.
std::vector<int16_t> NodesCarryingGuid(const ByteArray& guid, int16_t exceptNode) {
    std::set<int16_t> nodes;
    const auto other = [&](int16_t n) { return n != bas1394::kNoNode && n != exceptNode; };
    for (const auto& r : bas1394::State.NodeTable) {
        const auto& romGuid = r.ConfigRom.BusInfo.Guid;
        if (other(r.NodeNumber) && ByteArray(romGuid.begin(), romGuid.end()) == guid) nodes.insert(r.NodeNumber);
    }
    for (const auto& t : State.TargetList)
        if (other(t.Device.NodeNumber) && t.Info.Guid == guid) nodes.insert(t.Device.NodeNumber);
    return {nodes.begin(), nodes.end()};
}

}  // namespace basBootloader
