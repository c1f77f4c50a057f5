// Key batches: a text or HTML file with one key read or write per entry, carried out on the
// devices' bootloaders; a data file per successful operation and a report beside the batch.
#include "automation/automation.h"
#include "automation/status_file.h"
#include "automation/text_input.h"
#include "automation/write_targets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "bootloader/keys.h"
#include "bootloader/module.h"
#include "bootloader/state.h"
#include "bus1394/config_rom_texts.h"
#include "bus1394/node_records.h"
#include "forms/end_request.h"
#include "fs/fs.h"
#include "support/byte_utils.h"
#include "support/date_text.h"
#include "support/db_manager.h"
#include "support/file_utils.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"

namespace basAutomation {

namespace {

using basDebug::ERROR_LEVEL;
using basDebug::USER;
using basDebug::WATCH;

// A batch file or a key data file larger than this is refused.
constexpr size_t kMaxBatchFileBytes = size_t(1) << 20;
// A key holds at most this many bytes (the bootloader's own limit).
constexpr size_t kMaxKeyBytes = size_t(64) << 10;

const ByteArray kSingleTarget{2};

std::string hexText(const ByteArray& bytes) { return basUtils::ByteArrayToHexString(bytes); }

std::string nowText() { return basUtils::FormatSystemTime(fs::LocalTimeNow(), "yyyy-mm-dd hh:nn:ss"); }

std::string appLine() {
    const auto& app = imagelift::Ctx().App;
    return "App='" + app.Title + "' Ver=" + vb::CStr(app.Major) + "." + vb::CStr(app.Minor) + "." +
           vb::CStr(app.Revision) + "  command line = '" + basApp::CommandLineRawText + "'";
}

std::string missingBatchLine(const char* procedure, const std::string& file) {
    return std::string(procedure) + ": \"" + file + "\" does not exist.  Can't perform operation!  (current directory = " +
           fs::CurDir() + ")";
}

// A file being written is made as "<folder>/.keybatch.<process id>.<n>" and renamed into place.
constexpr char kTempTag[] = "keybatch";

// Lines ended by CR LF, every write checked: a line that does not go in (a full disk) is
// remembered, and Finish says whether the whole file was written and put in its place.
//
// The file is written as a new file beside the name it is for and takes that name in one rename
// once complete, never through what stands there: a link (symbolic or hard) planted under the
// name leaves the file it leads to as it was, an existing file stays whole until the new one is
// complete, one that cannot be replaced (a folder in its place, an immutable file) stays as it
// is, and a reader never sees half a file. A key's data is readable by its owner alone whatever
// the umask (a key is a secret); a report is made as any new file is, by the umask.
class TextOut {
public:
    enum class Access { OwnerOnly, ByUmask };

    TextOut(const std::filesystem::path& native, Access access)
        : file_(native, {.ownerOnly = access == Access::OwnerOnly, .syncFile = true, .tag = kTempTag}) {}

    bool IsOpen() const { return file_.IsOpen(); }
    // Why the file could not be opened, written or put in its place.
    std::string Why() const { return std::strerror(file_.Error() ? file_.Error() : EIO); }
    void Line(const std::string& text) {
        pending_ += text;
        pending_ += "\r\n";
        if (pending_.size() >= kFlushBytes) flush();
    }
    // Closes the file: true when every line is in it and it is in its place.
    bool Finish() {
        flush();
        // The data is on the disk before it replaces the file it updates.
        return file_.Commit();
    }
    // The file was written whole but could not take the place of what stands there.
    bool ReplaceFailed() const { return file_.RenameFailed(); }

private:
    static constexpr size_t kFlushBytes = 64 << 10;
    void flush() {
        file_.Write(pending_);
        pending_.clear();
    }

    fs::FileReplacement file_;
    std::string pending_;
};

// A data file named in a batch lies in the batch file's folder or below it: a name that is
// absolute (a leading separator, a drive, a share) or climbs out with "..", or that reaches
// outside through a symbolic link, would let a batch read any file into a device key or replace
// any file with a key's data.
bool staysInBatchFolder(const std::string& name) {
    if (name.empty() || name.front() == '\\' || name.front() == '/' || name.find(':') != std::string::npos)
        return false;
    // Resolved on disk, ".." and symbolic links included, the file still lies below the folder.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(fs::ToNativePath(State.KeyDataFolder), ec);
    if (ec) return false;
    const std::filesystem::path file =
        std::filesystem::weakly_canonical(fs::ToNativePath(State.KeyDataFolder + name), ec);
    if (ec) return false;
    const std::filesystem::path relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// The first usable target: on a node, with an opened handle.
const basBootloader::BootloaderTarget* firstUsableTarget() {
    for (const auto& t : basBootloader::State.TargetList)
        if (t.Device.NodeNumber != bas1394::kNoNode && t.Handle > 0 && t.Handle != basBootloader::kHandleCreated)
            return &t;
    return nullptr;
}

const char* typeName(int32_t type) {
    return type == kKeyRead ? "Read" : type == kKeyWrite ? "Write" : "Invalid";
}

// A report cell: the words of an entry refused for a tag it did not close may hold "<" or ">".
std::string cellText(const std::string& text) { return vb::Replace(vb::Replace(text, "<", "&lt;"), ">", "&gt;"); }

// Removes the HTML tags of a line; `complete` is false when a "<" or a ">" is left without its
// partner (the line is then returned as it stood at that point), which is logged when `log`.
std::string stripTags(const std::string& line, const std::string& lineNumber, bool log, bool& complete) {
    std::string text = line;
    complete = true;
    for (;;) {
        const size_t open = text.find('<');
        if (open != std::string::npos) {
            const size_t close = text.find('>', open);
            if (close == std::string::npos) {
                complete = false;
                if (log)
                    StatusDisplay("StripHTML: HtmlParse ERROR - '<' with no '>', line " + lineNumber +
                                      ".  Exiting abnormally.",
                                  ERROR_LEVEL);
                break;
            }
            text.erase(open, close - open + 1);
            continue;
        }
        if (text.find('>') != std::string::npos) {
            complete = false;
            if (log)
                StatusDisplay("StripHTML: HtmlParse ERROR - '>' with no '<', line " + lineNumber + ".  Exiting abnormally.",
                              ERROR_LEVEL);
        }
        break;
    }
    return text;
}

// An entry as the parser cleans it: trimmed, its comment cut, its HTML tags removed, trimmed
// again. `complete` is false when a tag did not close: such an entry (half of a tag split
// across lines, say) means something else than it says and is not performed.
std::string cleanEntry(const std::string& field, const std::string& lineNumber, bool log, bool& complete) {
    return vb::Trim(stripTags(StripComments(vb::Trim(field)), lineNumber, log, complete));
}

// The text with each NUL byte written as the two characters "\0".
std::string withNulsShown(const std::string& text) {
    std::string shown;
    for (const char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

// The data a successful read brought, without the one closing zero byte the key read adds.
ByteArray dataToWrite(const KeyOperation& op) {
    ByteArray data = op.Data;
    if (op.OperationType == kKeyRead && !data.empty() && data.back() == 0) data.pop_back();
    return data;
}

std::string deviceLine(const ByteArray& deviceId) {
    const int32_t handle = basBootloader::GetTargetHandleByGuid(deviceId);
    const bas1394::NodeRecord node = basBootloader::GetBootloaderDevice(handle);
    if (handle == 0 || node.NodeNumber == bas1394::kNoNode) return "#   Error retrieving device manufacturer & model";
    return "# Device Manufacturer = '" + basConfigRom::GetVendorText(node.ConfigRom) + "'" + "  Model = '" +
           basConfigRom::GetModelText(node.ConfigRom) + "'";
}

// "file://localhost" and the absolute path of a file.
std::string fileLink(const std::string& path) {
    return "file://localhost" + std::filesystem::absolute(fs::ToNativePath(path)).lexically_normal().string();
}

}  // namespace

std::string ReportFileName(const std::string& batchFileName) {
    const std::string upper = vb::UCase(batchFileName);
    auto endsWith = [&](const std::string& tail) {
        return upper.size() >= tail.size() && upper.compare(upper.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".TXT")) return batchFileName.substr(0, batchFileName.size() - 4) + ".out.txt";
    if (endsWith(".HTML")) return batchFileName.substr(0, batchFileName.size() - 5) + ".out.html";
    return batchFileName + ".out.txt";
}

std::string StripComments(const std::string& line) {
    const size_t hash = line.find('#');
    return hash == std::string::npos ? line : line.substr(0, hash);
}

std::string StripHTML(const std::string& line, const std::string& lineNumber) {
    bool complete = true;
    return stripTags(line, lineNumber, true, complete);
}

int32_t SplitArguments(std::string& line, std::vector<std::string>& words) {
    for (char& c : line)
        if (c == '\t') c = ' ';
    while (line.find("  ") != std::string::npos) line = vb::Replace(line, "  ", " ");
    words.clear();
    size_t p = 0;
    while (p <= line.size()) {
        const size_t blank = line.find(' ', p);
        const size_t end = blank == std::string::npos ? line.size() : blank;
        // A blank at either end (a line indented with a tab) leaves no empty word.
        if (end > p) words.push_back(line.substr(p, end - p));
        if (blank == std::string::npos) break;
        p = blank + 1;
    }
    return 1;
}

int32_t KeyDataFromText(const std::string& text, ByteArray& data, std::string* why) {
    data.assign(1, 0);
    std::string joined;
    for (const std::string& field : SplitDelimitedFields(text)) {
        joined += vb::Trim(StripHTML(StripComments(vb::Trim(field))));
        if (joined.size() > kMaxKeyBytes) return -1;
    }
    if (joined.empty()) return -1;
    // A NUL is no character of a text: the key would hold what the file's author never saw.
    if (joined.find('\0') != std::string::npos) {
        if (why) *why = "holds a NUL byte in its data";
        return -1;
    }
    data = vb::TextToBytes(joined);
    return 1;
}

int32_t GetKeyDataFromFile(const std::string& fileName, ByteArray& data, std::string* why) {
    data.assign(1, 0);
    if (why) why->clear();
    try {
        std::string content;
        if (!ReadBoundedFile(fileName, kMaxBatchFileBytes, content)) return -1;
        // Saved in another encoding, the file's bytes would reach the device as the key.
        if (const std::string encoding = NotEightBitText(content); !encoding.empty()) {
            if (why) *why = "is " + encoding;
            return -1;
        }
        return KeyDataFromText(content, data, why);
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in GetKeyDataFromFile"), ERROR_LEVEL);
        return -1;
    }
}

size_t ParseKeyOperations(const std::string& text, const std::string& batchFileName, KeyOperationList& operations) {
    if (operations.empty()) operations.resize(1);
    int32_t count = 0;
    size_t leftOut = 0;
    for (const std::string& field : SplitDelimitedFields(text)) {
        ++count;
        // Past the limit the rest is only counted: the report and the exit code say so.
        const bool full = operations.size() > kMaxKeyOperations;
        bool complete = true;
        std::string entry = cleanEntry(field, vb::CStr(count), !full, complete);
        // A NUL is no character of a text: a name holding one would end at it on the disk and on
        // the device. It is shown as "\0" in the lines and the row that name the entry.
        const bool holdsNul = entry.find('\0') != std::string::npos;
        if (holdsNul) entry = withNulsShown(entry);
        std::vector<std::string> words;
        if (entry.empty() || SplitArguments(entry, words) != 1 || words.empty()) continue;
        if (full) {
            if (leftOut++ == 0)
                StatusDisplay("GetKeyOperationsFromFile: more than " + vb::CStr(int32_t(kMaxKeyOperations)) +
                                  " operations in " + batchFileName + "; the rest is not performed.",
                              ERROR_LEVEL);
            continue;
        }
        // Every entry becomes a row of the report. One that cannot be carried out as written is
        // refused: it stays as a FAILED row, and nothing is read, sent or written for it.
        KeyOperation op;
        op.Refused = !complete;
        if (holdsNul) {
            StatusDisplay("GetKeyOperationsFromFile: the entry '" + entry +
                              "' holds a NUL byte, which no key or file name can hold; the operation is not performed.",
                          ERROR_LEVEL);
            op.Refused = true;
        }
        const std::string verb = vb::LCase(words[0]);
        const size_t arguments = words.size() - 1;
        if (arguments >= 2) op.KeyName = words[2];
        if (arguments >= 3) op.DataFile = words[3];
        // A data file outside the batch's folder is never read or written.
        auto refuseOutside = [&]() {
            if (op.DataFile.empty() || staysInBatchFolder(op.DataFile)) return false;
            StatusDisplay("GetKeyOperationsFromFile: key data file '" + op.DataFile + "' is outside the folder of " +
                              batchFileName + "; the operation is not performed.",
                          ERROR_LEVEL);
            return true;
        };
        if (verb == "read") {
            op.OperationType = kKeyRead;
            if (arguments < 2) {
                StatusDisplay("GetKeyOperationsFromFile: read operation takes 2 or 3 arguments, not " +
                                  vb::CStr(int32_t(arguments)),
                              ERROR_LEVEL);
                op.Refused = true;
            } else if (refuseOutside()) {
                op.Refused = true;
            }
        } else if (verb == "write") {
            op.OperationType = kKeyWrite;
            const std::string path = State.KeyDataFolder + op.DataFile;
            if (arguments < 3) {
                StatusDisplay("GetKeyOperationsFromFile: write operation takes 3 arguments, not " +
                                  vb::CStr(int32_t(arguments)),
                              ERROR_LEVEL);
                op.Refused = true;
            } else if (refuseOutside()) {
                op.Refused = true;
            } else if (op.Refused) {
                // A tag left open: the data file is not read either.
            } else if (fs::FileExists(std::string_view(path)) && !fs::IsRegularFile(path)) {
                StatusDisplay("GetKeyOperationsFromFile: key data file '" + path + "' is not a regular file!",
                              ERROR_LEVEL);
                op.Refused = true;
            } else if (!fs::FileExists(std::string_view(path))) {
                StatusDisplay("GetKeyOperationsFromFile: key data file '" + path + "' not found!", ERROR_LEVEL);
                op.Refused = true;
            } else if (std::string why; GetKeyDataFromFile(path, op.Data, &why) != 1) {
                StatusDisplay(why.empty() ? "GetKeyOperationsFromFile failed to read data from file '" + path + "'!"
                                          : "GetKeyOperationsFromFile: the data file '" + path + "' " + why +
                                                "; the operation is not performed.",
                              ERROR_LEVEL);
                op.Refused = true;
            }
        } else {
            StatusDisplay("GetKeyOperationsFromFile: Invalid key operation (first parameter) specified in " +
                              batchFileName,
                          ERROR_LEVEL);
            op.Refused = true;
        }
        if (arguments >= 1 && vb::InStrText(words[1], "--single") > 0) {
            op.DeviceId = kSingleTarget;
        } else if (arguments >= 1) {
            // A device ID that is not hex bytes is refused with this entry alone (its row shows no
            // device): read leniently, a stray letter would name another device.
            const std::string why = ParseDeviceIdText(words[1], op.DeviceId);
            if (!why.empty() && !op.Refused) {
                StatusDisplay("GetKeyOperationsFromFile: device ID '" + words[1] + "' is not valid (" + why +
                                  "); the operation is not performed.",
                              ERROR_LEVEL);
                op.Refused = true;
            }
        }
        if (op.Refused) op.Data.clear();
        operations.push_back(std::move(op));
    }
    return leftOut;
}

int32_t GetKeyOperationsFromFile(const std::string& batchFileName, KeyOperationList& operations, size_t* leftOut) {
    if (leftOut) *leftOut = 0;
    try {
        if (!fs::FileExists(std::string_view(batchFileName))) {
            StatusDisplay(missingBatchLine("GetKeyOperationsFromFile", batchFileName), ERROR_LEVEL);
            return -1;
        }
        if (!fs::IsRegularFile(batchFileName)) {
            StatusDisplay("GetKeyOperationsFromFile: \"" + batchFileName +
                              "\" is not a regular file.  Can't perform operation!",
                          ERROR_LEVEL);
            return -1;
        }
        std::string content;
        if (!ReadBoundedFile(batchFileName, kMaxBatchFileBytes, content)) {
            StatusDisplay("GetKeyOperationsFromFile: \"" + batchFileName + "\" cannot be read or is larger than " +
                              vb::CStr(int32_t(kMaxBatchFileBytes)) + " bytes.  Can't perform operation!",
                          ERROR_LEVEL);
            return -1;
        }
        // A batch saved in another encoding would be read byte by byte: every entry a wrong one,
        // zero bytes in the report. It is refused as a whole, for the one cause.
        if (const std::string encoding = NotEightBitText(content); !encoding.empty()) {
            StatusDisplay("GetKeyOperationsFromFile: \"" + batchFileName + "\" is " + encoding +
                              ", not the plain text a batch is written in.  Can't perform operation!",
                          ERROR_LEVEL);
            return -1;
        }
        const size_t left = ParseKeyOperations(content, batchFileName, operations);
        if (leftOut) *leftOut = left;
        return 1;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in GetKeyOperationsFromFile"), ERROR_LEVEL);
        return -1;
    }
}

int32_t PerformKeyOperations(KeyOperationList& operations) {
    int32_t result = -1;
    try {
        for (size_t i = 1; i < operations.size(); ++i) {
            // A request to end (the session ends, Ctrl-C) stops the batch before its next entry;
            // the entries not performed stay FAILED rows of the report, which is still written.
            if (forms::EndRequested()) {
                StatusDisplay("PerformKeyOperations: the program was asked to end; the last " +
                                  vb::CStr(int32_t(operations.size() - i)) + " of " +
                                  vb::CStr(int32_t(operations.size() - 1)) + " operations are not performed.",
                              ERROR_LEVEL);
                State.KeyOperationsLeft = operations.size() - i;
                State.KeyOperationsTotal = operations.size() - 1;
                break;
            }
            KeyOperation& op = operations[i];
            if (op.Refused) continue;
            int32_t handle = 0;
            if (op.DeviceId == kSingleTarget) {
                // The first target that is on the bus now, not merely the first one ever seen.
                if (const auto* target = firstUsableTarget()) {
                    handle = target->Handle;
                    ByteArray guid;
                    basUtils::CopyBytes(target->Info.Guid, 0, int32_t(target->Info.Guid.size()), guid, 0);
                    op.DeviceId = guid;
                }
            } else {
                // Two devices that carry the GUID cannot be told apart: the first the scan found
                // would be read or written, chosen silently. The entry stays a FAILED row.
                if (RefusedAsDoubled("PerformKeyOperations", GuidDigits(op.DeviceId), "The operation is not performed."))
                    continue;
                handle = basBootloader::GetTargetHandleByGuid(op.DeviceId);
            }
            // A FAILED row says why in the status file, which takes ERROR lines.
            if (handle == 0 || handle == basBootloader::kHandleCreated) {
                StatusDisplay("PerformKeyOperations: failed to get handle for device '" + hexText(op.DeviceId) + "'",
                              ERROR_LEVEL);
                continue;
            }
            if (op.OperationType == kKeyRead) {
                op.Result = basBootloader::ReadKey(handle, op.KeyName, op.Data);
                if (op.Result == 1) {
                    result = 1;
                    StatusDisplay("PerformKeyOperations: received " + vb::CStr(int32_t(op.Data.size())) +
                                      " bytes from target",
                                  WATCH);
                    StatusDisplay("  data='" + vb::BytesToText(op.Data) + "'", WATCH);
                    if (op.Data.size() < 2) {
                        op.Result = -1;
                        StatusDisplay("PerformKeyOperations: key '" + op.KeyName + "' holds no data.", ERROR_LEVEL);
                    }
                } else {
                    StatusDisplay("PerformKeyOperations: failed to read key value, code 0x" + vb::Hex(op.Result) + ".",
                                  ERROR_LEVEL);
                }
            } else if (op.OperationType == kKeyWrite) {
                op.Result = basBootloader::WriteKey(handle, op.KeyName, op.Data);
                if (op.Result == 1) {
                    result = 1;
                    StatusDisplay("PerformKeyOperations: sent " + vb::CStr(int32_t(op.Data.size())) + " bytes to target",
                                  WATCH);
                    StatusDisplay("  data='" + vb::BytesToText(op.Data) + "'", WATCH);
                } else {
                    StatusDisplay("PerformKeyOperations: failed to read key value, code 0x" + vb::Hex(op.Result) + ".",
                                  ERROR_LEVEL);
                }
            } else {
                StatusDisplay("PerformKeyOperations: unknown key operation type: '" + vb::CStr(op.OperationType),
                              ERROR_LEVEL);
            }
        }
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in PerformKeyOperations"), ERROR_LEVEL);
    }
    return result;
}

namespace {

// The folders this batch writes in: what runs killed there left half-written goes first.
void removeLeftoversOfEndedRuns(const KeyOperationList& operations, const std::string& batchFileName) {
    std::set<std::filesystem::path> folders{fs::ToNativePath(batchFileName).parent_path()};
    for (size_t i = 1; i < operations.size(); ++i)
        if (operations[i].OperationType == kKeyRead && !operations[i].DataFile.empty())
            folders.insert(fs::ToNativePath(State.KeyDataFolder + operations[i].DataFile).parent_path());
    for (const std::filesystem::path& folder : folders)
        if (const size_t removed = fs::SweepTemporaryFiles(folder.empty() ? "." : folder, kTempTag))
            StatusDisplay("DumpKeyBatchOutput: removed " + vb::CStr(int32_t(removed)) +
                              " temporary files that ended runs left in '" +
                              (folder.empty() ? fs::CurDir() : folder.string()) + "'.",
                          USER);
}

void writeReportHeader(TextOut& report, const std::string& reportName, const std::string& count, size_t leftOut) {
    const std::string stars = "# ********************************************************";
    std::vector<std::string> header{stars, "<br>", "# " + reportName, "<br>", "# Batch status file written on: " + nowText(),
                                    "<br>", "# " + appLine(), "<br>", "# " + count + " operations performed.", "<br>"};
    if (leftOut > 0) {
        header.push_back("# " + vb::CStr(int32_t(leftOut)) + " further entries were not performed (a batch holds at most " +
                         vb::CStr(int32_t(kMaxKeyOperations)) + ").");
        header.push_back("<br>");
    }
    for (const char* line : {stars.c_str(), "<table border=1><tr><td>",
                             "# Type </td><td> Device ID </td><td>  Key </td><td> Data File </td><td> Results ",
                             "</td></tr>"})
        header.push_back(line);
    for (const std::string& line : header) report.Line(line);
}

// The files of this run that a read's data never replaces (write_targets.h).
KeptFiles keptFilesOfRun(const KeyOperationList& operations, const std::string& batchFileName,
                         const std::string& reportName, fs::FolderNames& names) {
    BatchFiles files;
    files.batch = fs::ToNativePath(batchFileName);
    files.report = fs::ToNativePath(reportName);
    if (!State.StatusFileName.empty()) files.statusFile = fs::ToNativePath(State.StatusFileName);
    const auto& ctx = imagelift::Ctx();
    files.storeFolder = ctx.DbManager ? ctx.DbManager->Folder() : std::filesystem::path(fs::CurDir());
    files.programFolder = fs::ToNativePath(fs::ProgramFolder());
    for (size_t i = 1; i < operations.size(); ++i)
        if (operations[i].OperationType == kKeyWrite && !operations[i].DataFile.empty())
            files.writeInputs.push_back(names.Resolve(operations[i].DataFile));
    return KeptFilesOfBatch(files);
}

// Writes the data a successful read brought into its data file; a file that may not be replaced
// or does not take the data fails the row (op.Result -1), and the other rows go on.
void writeDataFile(KeyOperation& op, KeptFiles& kept, fs::FolderNames& names, const std::string& count) {
    if (op.DataFile.empty()) op.DataFile = hexText(op.DeviceId) + ".txt";
    const std::string path = State.KeyDataFolder + op.DataFile;
    const std::filesystem::path native = names.Resolve(op.DataFile);
    if (const char* what = kept.Find(native)) {
        // A name made of the device ID that an earlier read of this batch wrote.
        StatusDisplay("DumpKeyBatchOutput: '" + path + "' " + what + "; the data read is not written over it.",
                      ERROR_LEVEL);
        op.Result = -1;
        return;
    }
    std::error_code ec;
    const bool existed = std::filesystem::exists(native, ec);
    if (existed) StatusDisplay("Overwriting existing file '" + path + "'", USER);
    const std::string rule = kKeyDataRule;
    TextOut data(native, TextOut::Access::OwnerOnly);
    for (const std::string& line :
         {rule, "# " + op.DataFile, "# date generated: " + nowText(), std::string("# "), "# " + appLine(),
          deviceLine(op.DeviceId), "# " + count + " operations performed.", std::string("# "),
          std::string("# Batch Parameters (") + typeName(op.OperationType) + ") Operation): ",
          "#   Device GUID = " + hexText(op.DeviceId), "#   Key Name = " + op.KeyName, std::string("# "), rule,
          std::string("# Status: OK"), std::string("# DATA:"), rule, vb::BytesToText(dataToWrite(op)), rule})
        data.Line(line);
    if (data.Finish()) {
        kept.Add(native, "was written by an earlier read of this batch");
        names.Added(native);
        return;
    }
    if (existed && data.ReplaceFailed())
        StatusDisplay("DumpKeyBatchOutput: failed to remove existing file'" + path + "', aborting operation!", ERROR_LEVEL);
    StatusDisplay("DumpKeyBatchOutput: the data file '" + path + "' could not be written (" + data.Why() +
                      "); the data read is lost.",
                  ERROR_LEVEL);
    op.Result = -1;
}

// The row of an entry: its type, device, key, data file (linked) and result.
void writeReportRow(TextOut& report, const KeyOperation& op) {
    std::string fileCell = "FAILED OPERATION";
    if (op.Result == 1) {
        std::string name = op.DataFile;
        if (name.find(':') != std::string::npos) name = "file://localhost/" + vb::Replace(name, ":", "|");
        fileCell = "<A HREF=\"" + name + "\">" + name + "</A>";
    }
    const std::string resultCell = op.Result == 1    ? "SUCCESS"
                                   : op.Result == -1 ? "FAILED"
                                                     : "FAILED, code 0x" + vb::Hex(op.Result);
    report.Line("<tr><td>");
    std::string row;
    for (const std::string& cell : {std::string(typeName(op.OperationType)), hexText(op.DeviceId), cellText(op.KeyName),
                                    fileCell, resultCell})
        row += cell + " </td><td> ";
    report.Line(row);
    report.Line("</td></tr>");
}

// The end of the report: a link to the run's status file where one is found.
void writeReportFooter(TextOut& report) {
    report.Line("</table>");
    report.Line("<br>");
    report.Line("#");
    for (const std::string& candidate :
         {State.KeyDataFolder + State.StatusFileName, fs::ProgramFolder() + "\\" + State.StatusFileName,
          fs::CurDir() + "\\" + State.StatusFileName}) {
        if (State.StatusFileName.empty() || !fs::FileExists(std::string_view(candidate))) continue;
        report.Line("Application Status Information: <A HREF=\"" + fileLink(candidate) + "\">" + State.StatusFileName +
                    "</A>");
        break;
    }
}

}  // namespace

int32_t DumpKeyBatchOutput(KeyOperationList& operations, const std::string& batchFileName, size_t leftOut) {
    try {
        removeLeftoversOfEndedRuns(operations, batchFileName);
        const std::string reportName = ReportFileName(batchFileName);
        TextOut report(fs::ToNativePath(reportName), TextOut::Access::ByUmask);
        if (!report.IsOpen())
            vb::Raise(75, "DumpKeyBatchOutput", "Cannot write the report '" + reportName + "': " + report.Why() + ".");
        const std::string count = vb::CStr(int32_t(operations.empty() ? 0 : operations.size() - 1));
        writeReportHeader(report, reportName, count, leftOut);
        // The data files' names, resolved in the batch's folder as it fills: a name that does not
        // exist yet is looked up among the folder's names without reading the folder again.
        fs::FolderNames names(fs::ToNativePath(State.KeyDataFolder));
        KeptFiles kept = keptFilesOfRun(operations, batchFileName, reportName, names);
        for (size_t i = 1; i < operations.size(); ++i) {
            KeyOperation& op = operations[i];
            if (op.Result == 1 && op.OperationType == kKeyRead && !op.DataFile.empty()) {
                if (const char* what = kept.Find(names.Resolve(op.DataFile))) {
                    StatusDisplay("DumpKeyBatchOutput: '" + State.KeyDataFolder + op.DataFile + "' " + what +
                                      "; the data read is not written over it.",
                                  ERROR_LEVEL);
                    op.Result = -1;
                }
            }
            if (op.Result != 1) StatusDisplay("# FAILED, code 0x" + vb::Hex(op.Result), USER);
            // A write's data came from its file: it stays as the user wrote it (its comments, its
            // quoted fields), so the next run writes the same data.
            else if (op.OperationType == kKeyRead) writeDataFile(op, kept, names, count);
            writeReportRow(report, op);
        }
        writeReportFooter(report);
        if (!report.Finish()) {
            StatusDisplay("DumpKeyBatchOutput: the report '" + reportName + "' could not be written (" + report.Why() + ").",
                          ERROR_LEVEL);
            return -1;
        }
        if (State.ShowStatusOnExit) OpenWithDesktop(reportName);
        return 1;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in DumpKeyBatchOutput"), ERROR_LEVEL);
        return -1;
    }
}

int32_t PerformKeyBatchOperation(const std::string& batchFileName) {
    try {
        if (!fs::FileExists(std::string_view(batchFileName))) {
            StatusDisplay(missingBatchLine("PerformKeyBatchOperation", batchFileName), ERROR_LEVEL);
            if (State.ShowStatusOnExit) ShowStatusFile();
            return -1;
        }
        WorkBegun(KeyBatchWork(batchFileName));
        std::string file;
        basUtils::SplitPath(batchFileName, State.KeyDataFolder, file);
        KeyOperationList operations(1);
        size_t leftOut = 0;
        int32_t r = GetKeyOperationsFromFile(batchFileName, operations, &leftOut);
        if (r != 1) {
            StatusDisplay("PerformKeyBatchOperation error: GetKeyOperationsFromFile returned code 0x" + vb::Hex(r),
                          ERROR_LEVEL);
            if (State.ShowStatusOnExit) ShowStatusFile();
            return -1;
        }
        r = PerformKeyOperations(operations);
        if (r != 1)
            StatusDisplay("PerformKeyBatchOperation error: PerformKeyOperations returned code 0x" + vb::Hex(r), ERROR_LEVEL);
        r = DumpKeyBatchOutput(operations, batchFileName, leftOut);
        if (r != 1)
            StatusDisplay("PerformKeyBatchOperation error: PerformKeyOperations returned code 0x" + vb::Hex(r), ERROR_LEVEL);
        // The batch counts as run, yet a caller judging the run by its exit code must learn of
        // every FAILED row (an entry refused as written among them), of entries past the limit,
        // and of a report that could not be written.
        for (size_t i = 1; i < operations.size(); ++i)
            if (operations[i].Result != 1) State.OperationFailed = true;
        if (r != 1 || leftOut > 0) State.OperationFailed = true;
        // Ended on its own terms: operations a request to end left out are counted apart.
        WorkDone(KeyBatchWork(batchFileName));
        return 1;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in PerformKeyBatchOperation"), ERROR_LEVEL);
        return -1;
    }
}

}  // namespace basAutomation
