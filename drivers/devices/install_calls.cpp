/*
 * Provides SetupAPI-style and Configuration-Manager-style calls on top of the node store. A device
 * information set takes a snapshot of the stored nodes, and its elements address those nodes by a
 * one-based DevInst that the property, removal and destruction calls resolve through the set
 * handle. The driver-package calls copy an INF into the INF folder under an oemN name and then
 * bind drivers to present nodes. Re-enumeration runs the registered enumerators and then binds
 * drivers. Most calls first ask InjectedFault, and a listed code is reported through SetLastError
 * in place of the real work.
 */
#include "devices/install_calls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "devices/errors.h"
#include "devices/store.h"
#include "fs/fs.h"
#include "vbrt/convert.h"

namespace devices {

namespace fsys = std::filesystem;

namespace {

// A snapshot of the nodes taken when the set is created, so later store changes do not show in it.
// An element's DevInst is its index here plus one.
struct DeviceInfoSet {
    std::vector<DeviceNode> nodes;
};

// Guards g_sets. Each live set handle is the address of a DeviceInfoSet recorded here until
// SetupDiDestroyDeviceInfoList takes it out.
std::mutex g_setsMutex;
std::set<DeviceInfoSet*> g_sets;

// Registered enumerators paired with their ids. Ids start at 1 and only grow, so an id that was
// unregistered is never handed out again.
std::mutex g_enumeratorsMutex;
std::vector<std::pair<int, Enumerator>> g_enumerators;
int g_nextEnumerator = 1;

// The handle is looked up in the registry before it is used as a pointer, so a handle that was
// never issued, or was already destroyed, gives null instead of being dereferenced.
DeviceInfoSet* LookupSet(HDEVINFO set) {
    std::lock_guard<std::mutex> lock(g_setsMutex);
    auto it = g_sets.find(static_cast<DeviceInfoSet*>(set));
    return it == g_sets.end() ? nullptr : *it;
}

// The node behind an element of a set; null (ERROR_INVALID_PARAMETER) for a wrong element.
const DeviceNode* NodeOf(HDEVINFO set, const SP_DEVINFO_DATA* element) {
    DeviceInfoSet* s = LookupSet(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // DevInst is one-based. 0 is rejected, and a set of 3 nodes accepts 1 to 3, with DevInst 3
    // mapping to nodes[2].
    if (!element || element->cbSize != sizeof(SP_DEVINFO_DATA) || element->DevInst == 0 ||
        element->DevInst > s->nodes.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &s->nodes[element->DevInst - 1];
}

// These are the strings a fault rule's subject can name for a node: its instance ID first, then
// each hardware ID.
std::vector<std::string> NodeSubjects(const DeviceNode& node) {
    std::vector<std::string> subjects{node.instanceId};
    subjects.insert(subjects.end(), node.hardwareIds.begin(), node.hardwareIds.end());
    return subjects;
}

// The last path component after conversion to a native path. File calls use it as their fault
// subject.
std::string FileNameOf(const std::string& path) { return fs::ToNativePath(path).filename().string(); }

// '?' matches any one character and '*' matches any run, backtracking to the most recent star. For
// pattern "a*c" against "abbc", the star first takes nothing, then 'b' fails against 'c', so the
// star grows one character at a time until 'c' lines up. The comparison is exact, so callers
// lower-case both sides.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Records where the star is and where in the name its match began. It first takes zero
            // characters.
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch after a star, the star swallows one more name character and the
            // pattern is retried just past it.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match an empty rest, so "abc*" matches "abc".
    return p == pattern.size();
}

// Copies an INF that opened in the Windows 4 style into the INF folder unless an installed one
// holds the same bytes; the installed file's name, or empty (with the last error) on failure.
std::string InstallInf(const std::string& sourceInf) {
    // When ReadBoundedFile yields nothing within kMaxInfBytes, the failure is reported as
    // ERROR_NOT_ENOUGH_MEMORY.
    auto bytes = ReadBoundedFile(fs::ToNativePath(sourceInf), kMaxInfBytes);
    if (!bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return {};
    }
    std::error_code ec;
    // An INF folder that another user owns or may write is not installed into.
    if (!fs::CreatePrivateFolders(InfFolderNative())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    // taken holds every entry name in the folder, lower-cased and whatever its type. A new oemN
    // therefore never clashes with any existing name, regardless of letter case.
    std::set<std::string> taken;
    std::vector<std::string> installed;
    for (const auto& entry : fsys::directory_iterator(InfFolderNative(), ec)) {
        std::string name = entry.path().filename().string();
        taken.insert(vb::LCase(name));
        if (entry.is_regular_file() && IsInstalledInfName(name)) installed.push_back(name);
    }
    // Sorting means the same-bytes check finds the lowest-named match, so installing one INF again
    // returns the same name.
    std::sort(installed.begin(), installed.end());
    for (const std::string& name : installed) {
        if (ReadBoundedFile(InfFolderNative() / name, kMaxInfBytes) == bytes) return name;
    }
    // Picks the first free N counting from 0. With oem0.inf and oem1.pnf present, both oem0 and
    // oem1 are skipped and oem2 is used, because a stem is passed over when either its .inf or its
    // .pnf name is taken.
    for (unsigned n = 0; n < 100000; ++n) {
        std::string stem = "oem" + std::to_string(n);
        if (taken.count(stem + ".inf") || taken.count(stem + ".pnf")) continue;
        if (!fs::WritePrivateFile(InfFolderNative() / (stem + ".inf"), *bytes) ||
            !fs::WritePrivateFile(InfFolderNative() / (stem + ".pnf"), "compiled " + stem + ".inf\n")) {
            SetLastError(ERROR_ACCESS_DENIED);
            return {};
        }
        return stem + ".inf";
    }
    // Reached only when every stem from oem0 to oem99999 is taken.
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
}

// Opens the INF and closes it again, only to check that it opens in the Win4 style. No error is
// set here on failure.
bool OpensAsWin4(const char* path) {
    HINF inf = SetupOpenInfFileA(path, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return false;
    SetupCloseInfFile(inf);
    return true;
}

}  // namespace

// Runs every registered enumerator (not again from inside one); false when none is registered.
static bool RunEnumerators() {
    // thread_local, so this guard only stops an enumerator from re-entering on its own thread.
    // Other threads may run enumerators at the same time.
    thread_local bool running = false;
    if (running) return false;
    // The list is copied under the lock and called outside it, so an enumerator may register or
    // unregister without blocking on g_enumeratorsMutex.
    std::vector<Enumerator> enumerators;
    {
        std::lock_guard<std::mutex> lock(g_enumeratorsMutex);
        for (const auto& [id, e] : g_enumerators) enumerators.push_back(e);
    }
    // Returns before the flag is set. RefreshNodes reads false as nothing to refresh and skips
    // BindDrivers.
    if (enumerators.empty()) return false;
    // Clears the flag on every exit, including an exception thrown by an enumerator.
    struct Running {
        bool& flag;
        explicit Running(bool& f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } scope(running);
    for (const Enumerator& e : enumerators) e();
    return true;
}

// ---- device information sets --------------------------------------------------------------

HDEVINFO SetupDiGetClassDevsA(const void* /*classGuid*/, const char* /*enumerator*/, void* /*parentWindow*/,
                              uint32_t flags) {
    // A fault rule here fails the call before any enumeration runs.
    if (auto fault = InjectedFault("SetupDiGetClassDevs")) {
        SetLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    // Enumerators and driver binding run first, so the snapshot reflects the buses as they are
    // now.
    RefreshNodes();
    auto set = std::make_unique<DeviceInfoSet>();
    for (DeviceNode& node : ListNodes()) {
        // With DIGCF_PRESENT, absent nodes are left out. No other flag is consulted.
        if ((flags & DIGCF_PRESENT) && !node.present) continue;
        set->nodes.push_back(std::move(node));
    }
    // The set is registered under the lock before ownership passes to the caller. Only
    // SetupDiDestroyDeviceInfoList frees it.
    BumpCounter("sets");
    std::lock_guard<std::mutex> lock(g_setsMutex);
    g_sets.insert(set.get());
    return set.release();
}

bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* element) {
    DeviceInfoSet* s = LookupSet(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The caller must set cbSize to sizeof(SP_DEVINFO_DATA) before the call.
    if (!element || element->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    // Callers step index up from 0 until they get ERROR_NO_MORE_ITEMS.
    if (index >= s->nodes.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return false;
    }
    if (auto fault = InjectedFault("SetupDiEnumDeviceInfo", {s->nodes[index].instanceId})) {
        SetLastError(*fault);
        return false;
    }
    // ClassGuid is always zeroed. DevInst is index + 1, so 0 stays invalid for NodeOf.
    std::memset(element->ClassGuid, 0, sizeof element->ClassGuid);
    element->DevInst = index + 1;
    element->Reserved = 0;
    return true;
}

bool SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* element, uint32_t property,
                                       uint32_t* valueType, uint8_t* buffer, uint32_t size,
                                       uint32_t* requiredSize) {
    const DeviceNode* node = NodeOf(set, element);
    if (!node) return false;
    if (auto fault = InjectedFault("SetupDiGetDeviceRegistryProperty", {node->instanceId})) {
        SetLastError(*fault);
        return false;
    }
    // Only SPDRP_HARDWAREID is served, and only for a node that has that property. Anything else
    // gives ERROR_INVALID_DATA.
    if (property != SPDRP_HARDWAREID || !node->HasHardwareIdProperty()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    std::vector<uint8_t> value = node->HardwareIdValue();
    // Size and type are reported even when the buffer is too small. A caller can first call with
    // no buffer, then again with requiredSize bytes.
    if (requiredSize) *requiredSize = uint32_t(value.size());
    if (valueType) *valueType = node->hardwareIdType;
    // Nothing is copied into a short buffer.
    if (!buffer || size < value.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::copy(value.begin(), value.end(), buffer);
    return true;
}

bool SetupDiCallClassInstaller(uint32_t function, HDEVINFO set, SP_DEVINFO_DATA* element) {
    const DeviceNode* node = NodeOf(set, element);
    if (!node) return false;
    // Once the element is valid, every function other than DIF_REMOVE succeeds without doing
    // anything.
    if (function != DIF_REMOVE) return true;
    // Counts attempted removals, including ones that a fault then fails.
    BumpCounter("removals");
    if (auto fault = InjectedFault("SetupDiCallClassInstaller", NodeSubjects(*node))) {
        SetLastError(*fault);
        return false;
    }
    // This removes the stored node only. The set keeps its own copy, so the element still resolves
    // in this set afterwards.
    if (!RemoveNode(node->serial)) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return false;
    }
    return true;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // Ownership is taken and the entry erased inside one lock, so two concurrent destroys cannot
    // both free the set.
    std::unique_ptr<DeviceInfoSet> owned;
    {
        std::lock_guard<std::mutex> lock(g_setsMutex);
        auto it = g_sets.find(static_cast<DeviceInfoSet*>(set));
        if (it == g_sets.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        owned.reset(*it);
        g_sets.erase(it);
    }
    // The set is already freed by this point, so even a failure reported by an injected fault
    // leaves the handle invalid.
    if (auto fault = InjectedFault("SetupDiDestroyDeviceInfoList")) {
        SetLastError(*fault);
        return false;
    }
    return true;
}

int OpenDeviceInfoSets() {
    std::lock_guard<std::mutex> lock(g_setsMutex);
    return int(g_sets.size());
}

// ---- driver packages ----------------------------------------------------------------------

bool SetupCopyOEMInfA(const char* sourceInf, const char* /*mediaRoot*/, uint32_t /*mediaType*/,
                      uint32_t /*copyStyle*/, char* destination, uint32_t destinationSize,
                      uint32_t* requiredSize, char** fileNamePart) {
    if (!sourceInf || !*sourceInf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (auto fault = InjectedFault("SetupCopyOEMInf", {FileNameOf(sourceInf)})) {
        SetLastError(*fault);
        return false;
    }
    // An INF that does not open in the Win4 style fails before anything is copied.
    if (!OpensAsWin4(sourceInf)) return false;
    std::string name = InstallInf(sourceInf);
    if (name.empty()) return false;
    // Lets the newly installed INF bind to present nodes that have no driver yet.
    BindDrivers();

    // The returned path is the Windows-style one under kWindowsFolder, not the native location
    // that InstallInf wrote to.
    std::string full = std::string(kWindowsFolder) + "\\inf\\" + name;
    // requiredSize counts the terminating zero, so a 20-character path needs 21 bytes.
    if (requiredSize) *requiredSize = uint32_t(full.size() + 1);
    // The INF stays installed even when the buffer proves too small. With no destination, only the
    // size is reported.
    if (destination) {
        if (destinationSize < full.size() + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        std::memcpy(destination, full.c_str(), full.size() + 1);
        // Points into destination at the start of the oemN.inf name.
        if (fileNamePart) *fileNamePart = destination + (full.size() - name.size());
    }
    return true;
}

bool UpdateDriverForPlugAndPlayDevicesA(void* /*parentWindow*/, const char* hardwareId, const char* infPath,
                                        uint32_t /*installFlags*/, bool* rebootRequired) {
    // No path here asks for a reboot.
    if (rebootRequired) *rebootRequired = false;
    if (!hardwareId || !*hardwareId || !infPath || !*infPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (auto fault = InjectedFault("UpdateDriverForPlugAndPlayDevices", {hardwareId})) {
        SetLastError(*fault);
        return false;
    }
    if (!OpensAsWin4(infPath)) return false;
    // Candidates are present nodes only, with IDs compared trimmed and as text. Absent nodes keep
    // whatever driver they have.
    std::vector<DeviceNode> matching;
    for (DeviceNode& node : ListNodes()) {
        if (!node.present) continue;
        if (std::any_of(node.hardwareIds.begin(), node.hardwareIds.end(),
                        [&](const std::string& id) { return SameHardwareId(id, hardwareId); }))
            matching.push_back(std::move(node));
    }
    if (matching.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return false;
    }
    // The INF itself must list the hardware ID among its models. Otherwise nothing is installed.
    auto listed = InfModelHardwareIds(infPath);
    if (!listed || std::none_of(listed->begin(), listed->end(),
                                [&](const std::string& id) { return SameHardwareId(id, hardwareId); })) {
        SetLastError(ERROR_NO_COMPAT_DRIVERS);
        return false;
    }
    std::string name = InstallInf(infPath);
    if (name.empty()) return false;
    // Any driver a node already has is replaced. A write failure stops the loop, and nodes written
    // before it keep the new driver.
    for (DeviceNode& node : matching) {
        node.driver = name;
        if (WriteNode(node).empty()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    return true;
}

// ---- re-enumeration -----------------------------------------------------------------------

uint32_t CM_Locate_DevNodeA(DEVINST* devInst, const char* deviceId, uint32_t /*flags*/) {
    // Only the root is located. A non-empty deviceId fails, while a null or empty one yields
    // kRootDevInst.
    if (!devInst) return CR_FAILURE;
    if (auto fault = InjectedFault("CM_Locate_DevNode")) return *fault;
    if (deviceId && *deviceId) return CR_FAILURE;
    *devInst = kRootDevInst;
    return CR_SUCCESS;
}

uint32_t CM_Reenumerate_DevNode(DEVINST devInst, uint32_t /*flags*/) {
    if (devInst != kRootDevInst) return CR_FAILURE;
    if (auto fault = InjectedFault("CM_Reenumerate_DevNode")) return *fault;
    BumpCounter("rescans");
    // Unlike RefreshNodes, BindDrivers runs here even when no enumerator is registered.
    RunEnumerators();
    BindDrivers();
    return CR_SUCCESS;
}

void RefreshNodes() {
    if (RunEnumerators()) BindDrivers();
}

// Returns the id that UnregisterEnumerator takes. The enumerator runs on the next RunEnumerators
// call on any thread.
int RegisterEnumerator(Enumerator enumerator) {
    std::lock_guard<std::mutex> lock(g_enumeratorsMutex);
    g_enumerators.emplace_back(g_nextEnumerator, std::move(enumerator));
    return g_nextEnumerator++;
}

// An unknown id is ignored. An enumerator already copied out by a running RunEnumerators can still
// be called once after this returns.
void UnregisterEnumerator(int id) {
    std::lock_guard<std::mutex> lock(g_enumeratorsMutex);
    std::erase_if(g_enumerators, [id](const auto& e) { return e.first == id; });
}

// ---- files --------------------------------------------------------------------------------

uint32_t GetWindowsDirectoryA(char* buffer, uint32_t size) {
    if (auto fault = InjectedFault("GetWindowsDirectory")) {
        SetLastError(*fault);
        return 0;
    }
    const uint32_t length = uint32_t(std::strlen(kWindowsFolder));
    // When the buffer is missing or too small, the size needed including the terminating zero is
    // returned. On success the length without the zero is returned. For a 10-character folder, a
    // short buffer gets 11 and a large enough one gets 10.
    if (!buffer || size < length + 1) return length + 1;
    std::memcpy(buffer, kWindowsFolder, length + 1);
    return length;
}

bool SetFileAttributesA(const char* path, uint32_t attributes) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (auto fault = InjectedFault("SetFileAttributes", {FileNameOf(path)})) {
        SetLastError(*fault);
        return false;
    }
    fsys::path native = fs::ToNativePath(path);
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return false;
    }
    // Read-only clears the write bit for owner, group and others. Clearing read-only restores only
    // the owner's write bit. Other attribute bits are ignored.
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
    // The mask drops the file-type bits that st_mode carries.
    if (::chmod(native.c_str(), mode & 07777) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool DeleteFileA(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (auto fault = InjectedFault("DeleteFile", {FileNameOf(path)})) {
        SetLastError(*fault);
        return false;
    }
    fsys::path native = fs::ToNativePath(path);
    struct stat st {};
    // lstat does not follow links, so a symlink to a folder is unlinked itself. A real folder is
    // refused with ERROR_ACCESS_DENIED.
    if (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (::unlink(native.c_str()) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                     : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                        : ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Splits at the last slash or backslash. For "dir\*.INF" the folder is "dir\" and the pattern is
// "*.inf". Names match case-insensitively, are sorted by their on-disk spelling, and come back
// with the caller's folder prefix.
std::vector<std::string> FindFiles(const std::string& pattern) {
    size_t cut = pattern.find_last_of("\\/");
    std::string folderText = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
    std::string namePattern = vb::LCase(cut == std::string::npos ? pattern : pattern.substr(cut + 1));
    std::vector<std::string> names;
    std::error_code ec;
    // ec absorbs a missing or unreadable folder, which then gives an empty list.
    for (const auto& entry : fsys::directory_iterator(fs::ToNativePath(folderText), ec)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && WildcardMatch(namePattern, vb::LCase(name))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = folderText + name;
    return names;
}

}  // namespace devices
