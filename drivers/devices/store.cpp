/*
 * Keeps device nodes as key=value text files, one per node named <serial>.dev, in a private store
 * folder, alongside a generation count, fault rules and counters. Node, generation and counter
 * changes take an exclusive flock on .lock and write through a temporary file and rename, and node
 * writes and removals then bump .generation. Processes sharing the root therefore take turns, and
 * readers only ever see whole files. Reads take no lock and skip files that are too large,
 * unparsable, or in a folder another user could control.
 */
#include "devices/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "devices/errors.h"
#include "devices/inf.h"
#include "fs/fs.h"
#include "vbrt/convert.h"

namespace devices {

namespace fsys = std::filesystem;

namespace {

// Nothing the store writes comes near these; larger files are not ours.
constexpr std::uintmax_t kMaxNodeFileBytes = 64 * 1024;
// The read limit for the .generation, faults and counters files.
constexpr std::uintmax_t kMaxSmallFileBytes = 64 * 1024;

// Kept per thread, so concurrent calls do not see each other's error codes.
thread_local uint32_t t_lastError = ERROR_SUCCESS;

// Holds the store's lock file for a change, so that processes sharing the root take turns.
class StoreLock {
public:
    // A store folder that another user owns or may write is not taken (nor written).
    StoreLock() {
        // If the folder is refused or the lock file cannot be opened, fd_ stays -1, Held() is
        // false, and callers change nothing.
        if (!fs::CreatePrivateFolders(StoreFolder())) return;
        fd_ = fs::OpenPrivateFile(StoreFolder() / ".lock", O_RDWR | O_CREAT);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    bool Held() const { return fd_ >= 0; }
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

// Writes through a temporary file and a rename: readers never see half a file.
bool WriteFileWhole(const fsys::path& path, const std::string& text) {
    return fs::ReplaceFileContent(path, text, {.ownerOnly = true});
}

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line, so
// "a\r\nb\n" gives "a" and "b". Blank lines in the middle are kept.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string line(text.substr(i, j - i));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        i = j + 1;
    }
    return lines;
}

// Accepts decimal, or hex after "0x" or "0X", using the whole trimmed text and at most 0xFFFFFFFF.
// " 0x1F " gives 31, while "12abc" and "0x" give nothing, since "0x" is too short to be read as
// hex.
std::optional<uint32_t> ParseCode(std::string_view text) {
    std::string t = TrimWhite(text);
    if (t.empty()) return std::nullopt;
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t = t.substr(2);
    }
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(t, &used, base);
        if (used != t.size() || v > 0xFFFFFFFFull) return std::nullopt;
        return uint32_t(v);
    } catch (const std::logic_error&) {  // std::stoull's: not a number, or past its range
        return std::nullopt;
    }
}

// Two hex digits per byte, in either case and without separators. "0aFF" gives {0x0A, 0xFF}. An
// odd length or any other character fails, and empty text gives no bytes.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    std::string t = TrimWhite(text);
    if (t.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < t.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = digit(t[i]), lo = digit(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
    return bytes;
}

// Must run with the StoreLock held, so two writers cannot both read N and both write N+1. A
// missing or unreadable file counts as 0.
void BumpGenerationLocked() {
    fsys::path path = StoreFolder() / ".generation";
    uint64_t generation = 0;
    if (auto text = ReadBoundedFile(path, kMaxSmallFileBytes)) {
        if (auto v = ParseCode(*text)) generation = *v;
    }
    WriteFileWhole(path, std::to_string(generation + 1) + "\n");
}

// Only .dev files are nodes. The lock, generation, faults and counters files share the same
// folder.
bool IsNodeFile(const fsys::directory_entry& entry) {
    return entry.is_regular_file() && entry.path().extension() == ".dev";
}

}  // namespace

std::optional<std::string> ReadBoundedFile(const fsys::path& path, std::uintmax_t limit) {
    // Opened without waiting: a FIFO or a folder at a store file's name reads as no file.
    std::string text;
    // The limit is capped below SIZE_MAX so that it fits in size_t.
    if (fs::ReadRegularFile(path, size_t(std::min<std::uintmax_t>(limit, SIZE_MAX - 1)), text) != fs::ReadResult::Ok)
        return std::nullopt;
    return text;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

// Stored raw bytes take priority. Otherwise each ID is written zero-terminated, and one more zero
// ends the list, so {"A","B"} gives A\0B\0\0. With REG_SZ only the first ID is kept, as A\0. No
// IDs gives an empty value.
std::vector<uint8_t> DeviceNode::HardwareIdValue() const {
    if (hardwareIdBytes) return *hardwareIdBytes;
    std::vector<uint8_t> value;
    for (const std::string& id : hardwareIds) {
        value.insert(value.end(), id.begin(), id.end());
        value.push_back(0);
        if (hardwareIdType == REG_SZ) return value;
    }
    if (!value.empty()) value.push_back(0);
    return value;
}

fsys::path StoreFolder() { return fs::PlatformRoot() / "devices"; }
fsys::path WindowsFolderNative() { return fs::DriveFolder('C') / "WINDOWS"; }
fsys::path InfFolderNative() { return WindowsFolderNative() / "inf"; }

// Both folders are attempted even when the first one fails. The result is true only when both are
// private.
bool EnsureFolders() {
    // For the owner only, whatever the umask: another user writing here could plant a driver.
    const bool store = fs::CreatePrivateFolders(StoreFolder());
    return fs::CreatePrivateFolders(InfFolderNative()) && store;
}

// Unknown keys are kept in order in other, so FormatNode writes them back. HardwareId and
// Interface lines accumulate, while the other known keys overwrite. Values stay untrimmed. A line
// without '=', or a bad HardwareIdType or HardwareIdBytes, rejects the whole file.
std::optional<DeviceNode> ParseNode(std::string_view text) {
    if (text.size() > kMaxNodeFileBytes) return std::nullopt;
    DeviceNode node;
    for (const std::string& line : SplitLines(text)) {
        if (TrimWhite(line).empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        std::string key = TrimWhite(std::string_view(line).substr(0, eq));
        std::string value = line.substr(eq + 1);
        if (key == "InstanceId") {
            node.instanceId = value;
        } else if (key == "HardwareId") {
            node.hardwareIds.push_back(value);
        } else if (key == "HardwareIdType") {
            auto type = ParseCode(value);
            if (!type) return std::nullopt;
            node.hardwareIdType = *type;
        } else if (key == "HardwareIdBytes") {
            node.hardwareIdBytes = ParseHexBytes(value);
            if (!node.hardwareIdBytes) return std::nullopt;
        } else if (key == "Present") {
            // Any value other than "0" after trimming counts as present, including an empty one.
            node.present = TrimWhite(value) != "0";
        } else if (key == "Interface") {
            node.interfaces.push_back(value);
        } else if (key == "Driver") {
            node.driver = value;
        } else {
            node.other.emplace_back(key, value);
        }
    }
    return node;
}

std::string FormatNode(const DeviceNode& node) {
    std::ostringstream out;
    out << "InstanceId=" << node.instanceId << "\n";
    for (const std::string& id : node.hardwareIds) out << "HardwareId=" << id << "\n";
    // The type line is written only when the type is not REG_MULTI_SZ.
    if (node.hardwareIdType != REG_MULTI_SZ) out << "HardwareIdType=" << node.hardwareIdType << "\n";
    if (node.hardwareIdBytes) {
        out << "HardwareIdBytes=";
        static const char* digits = "0123456789ABCDEF";
        for (uint8_t b : *node.hardwareIdBytes) out << digits[b >> 4] << digits[b & 15];
        out << "\n";
    }
    out << "Present=" << (node.present ? 1 : 0) << "\n";
    for (const std::string& i : node.interfaces) out << "Interface=" << i << "\n";
    if (!node.driver.empty()) out << "Driver=" << node.driver << "\n";
    // Unknown keys come last. They are written in the order ParseNode kept them.
    for (const auto& [key, value] : node.other) out << key << "=" << value << "\n";
    return out.str();
}

std::vector<DeviceNode> ListNodes() {
    std::vector<DeviceNode> nodes;
    // Nodes in a folder that another user owns or may write could be anyone's.
    if (fs::PrivateFolderProblem(StoreFolder())) return nodes;
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator(StoreFolder(), ec)) {
        if (!IsNodeFile(entry)) continue;
        auto text = ReadBoundedFile(entry.path(), kMaxNodeFileBytes);
        if (!text) continue;
        auto node = ParseNode(*text);
        if (!node) continue;
        // The serial is the file name without ".dev". It is never stored inside the file.
        node->serial = entry.path().stem().string();
        nodes.push_back(std::move(*node));
    }
    // Zero-padded serials make this string order match numeric order.
    std::sort(nodes.begin(), nodes.end(),
              [](const DeviceNode& a, const DeviceNode& b) { return a.serial < b.serial; });
    return nodes;
}

std::optional<DeviceNode> ReadNode(const std::string& serial) {
    // A slash would let the serial reach outside the store folder.
    if (serial.empty() || serial.find('/') != std::string::npos) return std::nullopt;
    if (fs::PrivateFolderProblem(StoreFolder())) return std::nullopt;
    auto text = ReadBoundedFile(StoreFolder() / (serial + ".dev"), kMaxNodeFileBytes);
    if (!text) return std::nullopt;
    auto node = ParseNode(*text);
    if (node) node->serial = serial;
    return node;
}

std::string WriteNode(DeviceNode node) {
    // An empty serial asks for a new one. A serial containing a slash is refused.
    if (node.serial.find('/') != std::string::npos) return {};
    StoreLock lock;
    if (!lock.Held()) return {};
    // The new serial is one past the largest numeric stem, and it is chosen under the lock so two
    // writers cannot pick the same one. With 00000003.dev and 00000007.dev present, the new node
    // is 00000008. Stems that are not numbers are ignored.
    if (node.serial.empty()) {
        // Serials are zero-padded numbers, so that name order is numeric order.
        uint64_t next = 1;
        std::error_code ec;
        for (const auto& entry : fsys::directory_iterator(StoreFolder(), ec)) {
            if (!IsNodeFile(entry)) continue;
            if (auto v = ParseCode(entry.path().stem().string())) next = std::max<uint64_t>(next, *v + 1ull);
        }
        char name[16];
        // %08llu pads to eight digits. Larger numbers simply come out longer.
        std::snprintf(name, sizeof name, "%08llu", static_cast<unsigned long long>(next));
        node.serial = name;
    }
    // An empty string means failure, and callers test for that.
    if (!WriteFileWhole(StoreFolder() / (node.serial + ".dev"), FormatNode(node))) return {};
    BumpGenerationLocked();
    return node.serial;
}

bool RemoveNode(const std::string& serial) {
    if (serial.empty() || serial.find('/') != std::string::npos) return false;
    StoreLock lock;
    if (!lock.Held()) return false;
    std::error_code ec;
    // fsys::remove returns false for a missing file, so the generation moves only on a real
    // removal.
    bool removed = fsys::remove(StoreFolder() / (serial + ".dev"), ec);
    if (removed) BumpGenerationLocked();
    return removed;
}

// Reads without the lock. Because writes go through a rename, it sees either the old value or the
// new one. A missing file gives 0.
uint64_t Generation() {
    auto text = ReadBoundedFile(StoreFolder() / ".generation", kMaxSmallFileBytes);
    if (!text) return 0;
    return ParseCode(*text).value_or(0);
}

std::string TrimWhite(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Surrounding white space is ignored, and the rest is compared with Compare::Text.
bool SameHardwareId(std::string_view a, std::string_view b) {
    return vb::StrEqual(TrimWhite(a), TrimWhite(b), vb::Compare::Text);
}

// The name must be "oem" plus at least one more character plus ".inf", with no path separators.
// "OEM12.INF" qualifies, but "oem.inf" at seven characters does not.
bool IsInstalledInfName(const std::string& name) {
    const std::string lower = vb::LCase(name);
    return lower.size() > 7 && lower.starts_with("oem") && lower.ends_with(".inf") &&
           name.find_first_of("/\\") == std::string::npos;
}

namespace {

// True when any of the node's IDs equals any of the listed IDs.
bool ListsOneOf(const std::vector<std::string>& listed, const std::vector<std::string>& mine) {
    return std::any_of(mine.begin(), mine.end(), [&](const std::string& id) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const std::string& theirs) { return SameHardwareId(id, theirs); });
    });
}

}  // namespace

// Nodes that already have a driver keep it, so no existing binding is changed here. Each present
// node without a driver takes the first INF in name order that lists one of its IDs. INFs whose
// IDs cannot be read are skipped. Returns the number of nodes written.
int BindDrivers() {
    // The installed INFs and the hardware IDs each one lists, in name order.
    std::vector<std::pair<std::string, std::vector<std::string>>> installed;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(InfFolderNative(), ec)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && IsInstalledInfName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        auto ids = InfModelHardwareIds((InfFolderNative() / name).string());
        if (ids) installed.emplace_back(name, std::move(*ids));
    }

    int bound = 0;
    // Taken by value because each node is changed and then written back.
    for (DeviceNode node : ListNodes()) {
        if (!node.present || !node.driver.empty()) continue;
        for (const auto& [name, ids] : installed) {
            if (!ListsOneOf(ids, node.hardwareIds)) continue;
            node.driver = name;
            if (!WriteNode(node).empty()) ++bound;
            break;
        }
    }
    return bound;
}

// The bound name must still look like oemN.inf, the file must still exist, and its models must
// still list one of the node's IDs. A driver whose INF was deleted or edited away therefore no
// longer counts.
bool HasInstalledDriver(const DeviceNode& node) {
    if (!IsInstalledInfName(node.driver)) return false;
    const fsys::path inf = InfFolderNative() / node.driver;
    std::error_code ec;
    if (!fsys::is_regular_file(inf, ec)) return false;
    auto ids = InfModelHardwareIds(inf.string());
    return ids && ListsOneOf(*ids, node.hardwareIds);
}

// ---- fault injection and counters ---------------------------------------------------------

std::optional<uint32_t> InjectedFault(std::string_view operation, const std::vector<std::string>& subjects) {
    // Rules are read fresh on each call, one per line, as "Operation=code" or
    // "Operation:subject=code", and the first matching line wins. With "DeleteFile:a.txt=5", a
    // DeleteFile call whose subject is a.txt fails with 5. The line splits at its last '='.
    // Operation names compare exactly, and subjects compare as text against trimmed subjects.
    auto text = ReadBoundedFile(StoreFolder() / "faults", kMaxSmallFileBytes);
    if (!text) return std::nullopt;
    for (const std::string& line : SplitLines(*text)) {
        size_t eq = line.rfind('=');
        if (eq == std::string::npos) continue;
        std::string target = TrimWhite(std::string_view(line).substr(0, eq));
        auto code = ParseCode(std::string_view(line).substr(eq + 1));
        if (!code) continue;
        size_t colon = target.find(':');
        std::string op = target.substr(0, colon);
        if (op != operation) continue;
        if (colon == std::string::npos) return code;
        std::string subject = target.substr(colon + 1);
        for (const std::string& s : subjects)
            if (vb::StrEqual(subject, TrimWhite(s), vb::Compare::Text)) return code;
    }
    return std::nullopt;
}

// Appends the rule as given, unchecked, under the store lock. A failed open or write is dropped
// without any report.
void AddFault(const std::string& rule) {
    StoreLock lock;
    if (!lock.Held()) return;
    const int fd = fs::OpenPrivateFile(StoreFolder() / "faults", O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return;
    const std::string line = rule + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// A read-modify-write under the store lock, so concurrent bumps are not lost. A new counter starts
// at 1, counters keep the order they first appeared in, and unparsable values read as 0.
void BumpCounter(const std::string& name) {
    StoreLock lock;
    if (!lock.Held()) return;
    fsys::path path = StoreFolder() / "counters";
    std::vector<std::pair<std::string, uint64_t>> counters;
    if (auto text = ReadBoundedFile(path, kMaxSmallFileBytes)) {
        for (const std::string& line : SplitLines(*text)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            counters.emplace_back(line.substr(0, eq), ParseCode(line.substr(eq + 1)).value_or(0));
        }
    }
    auto it = std::find_if(counters.begin(), counters.end(), [&](const auto& c) { return c.first == name; });
    if (it == counters.end()) counters.emplace_back(name, 1);
    else ++it->second;
    std::string out;
    for (const auto& [key, value] : counters) out += key + "=" + std::to_string(value) + "\n";
    WriteFileWhole(path, out);
}

// Reads without the lock. A missing file or a counter not in it gives 0.
uint64_t Counter(const std::string& name) {
    auto text = ReadBoundedFile(StoreFolder() / "counters", kMaxSmallFileBytes);
    if (!text) return 0;
    for (const std::string& line : SplitLines(*text)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq) == name)
            return ParseCode(line.substr(eq + 1)).value_or(0);
    }
    return 0;
}

}  // namespace devices
