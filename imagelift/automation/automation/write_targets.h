// Where a key batch's read may write its data, and where never.
//
// A read writes the data it brought into a file the batch names. That file never replaces one
// of this run's own: what the batch reads (itself and the data of its writes), the report being
// written, the run's status file (still open: its later lines would be lost), the program's store
// (replaced by its compacted copy when the program ends, so the data would be gone), the data
// files this batch has written so far, and the installed program's own files and names (the next
// start would fail). Each is found by where it is on the disk: by device and inode when it exists
// (a link or a second name to it is the same file), and by its resolved path (one that does not
// exist yet, such as the store's compacted copy, is still the same place). A lookup costs the
// same however many files are kept: a batch of reads stays linear.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/program_files.h"

namespace basAutomation {

// The rule that opens every key data file a read writes and sets off its parts.
inline constexpr char kKeyDataRule[] = "#-----------------------------------------------";

class KeptFiles {
public:
    void Add(const std::filesystem::path& native, const char* what);
    // The installed program's folder: a read's data may only make a new file there, or replace a
    // key data file that an earlier read wrote (a batch run again).
    void AddProgramFolder(const std::filesystem::path& native);
    // A name in the program folder (any letter case) that no read's data may take.
    void AddProgramName(const std::string& name, const char* what);
    // Why the file may not be replaced ("is the report of this batch"), or nullptr when it may.
    const char* Find(const std::filesystem::path& native) const;

private:
    using Id = std::pair<dev_t, ino_t>;

    std::map<Id, const char*> byId_;
    std::unordered_map<std::string, const char*> byPath_;
    std::unordered_map<std::string, const char*> programNames_;
    std::optional<imagelift::InstalledProgramFolder> programFolder_;
    std::string programWhat_;
    std::string libraryWhat_;
};

// The files of one batch run, native paths.
struct BatchFiles {
    std::filesystem::path batch;
    std::filesystem::path report;
    std::optional<std::filesystem::path> statusFile;
    std::filesystem::path storeFolder;
    std::filesystem::path programFolder;
    std::vector<std::filesystem::path> writeInputs;  // the data files the batch's writes read
};
KeptFiles KeptFilesOfBatch(const BatchFiles& files);

}  // namespace basAutomation
