/*
 * Gathers the files a batch run keeps and tells, for a given path, which of them it matches, as a
 * phrase that completes a message. KeptFilesOfBatch fills a KeptFiles with the batch input,
 * report, status file, store files and write inputs. Each of these is keyed both by device and
 * inode and by normalized path. It then adds the installed program folder and the store's
 * case-folded file names. Find tries the identity, then the path, then the program folder, and
 * returns the phrase or nullptr.
 */
#include "automation/write_targets.h"

#include <sys/stat.h>

#include "support/db_manager.h"
#include "support/program_context.h"

namespace basAutomation {

namespace {

// Uses the device and inode that stat reports (following symlinks), so two paths to one file
// compare equal. Returns nullopt when stat fails, such as for a file that does not exist yet.
std::optional<std::pair<dev_t, ino_t>> idOf(const std::filesystem::path& native) {
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// When weakly_canonical fails, falls back to the lexical form, so every path yields a key.
std::string placeOf(const std::filesystem::path& native) {
    std::error_code ec;
    const std::filesystem::path place = std::filesystem::weakly_canonical(native, ec);
    return (ec ? native.lexically_normal() : place).string();
}

// A regular file that begins as a read's key data file begins.
bool isKeyDataFile(const std::filesystem::path& place) {
    return imagelift::InstalledProgramFolder::FileBeginsWith(place, std::string(kKeyDataRule) + "\r\n# ");
}

constexpr char kStoreWhat[] = "is a file of this program's settings and status log store";
constexpr char kInputWhat[] = "is an input of this batch";
constexpr char kProgramNameWhat[] = "is a name the installed programs use in their folder";

}  // namespace

// A path whose stat fails is recorded by its path alone.
void KeptFiles::Add(const std::filesystem::path& native, const char* what) {
    if (const auto id = idOf(native)) byId_.emplace(*id, what);
    byPath_.emplace(placeOf(native), what);
}

// Calling this again replaces the folder and rewrites both messages, so pointers that Find
// returned from them may no longer hold.
void KeptFiles::AddProgramFolder(const std::filesystem::path& native) {
    programFolder_.emplace(native, isKeyDataFile);
    const std::filesystem::path& folder = programFolder_->Resolved();
    programWhat_ = "is a file of the installed program in '" + folder.string() + "'";
    libraryWhat_ =
        "is in the folder of the installed program's libraries '" + (folder / imagelift::kLibraryFolder).string() + "'";
}

// A name added before AddProgramFolder reaches only programNames_ and not the folder, which is why
// KeptFilesOfBatch adds the folder first.
void KeptFiles::AddProgramName(const std::string& name, const char* what) {
    const std::string folded = imagelift::InstalledProgramFolder::Folded(name);
    programNames_.emplace(folded, what);
    if (programFolder_) programFolder_->AddName(folded);
}

// Identity comes first, so a linked or differently spelled path still matches. The path comes
// second, for files that stat cannot reach. The program folder comes last.
const char* KeptFiles::Find(const std::filesystem::path& native) const {
    if (const auto id = idOf(native)) {
        const auto it = byId_.find(*id);
        if (it != byId_.end()) return it->second;
    }
    const auto it = byPath_.find(placeOf(native));
    if (it != byPath_.end()) return it->second;
    if (!programFolder_) return nullptr;
    using Place = imagelift::InstalledProgramFolder::Place;
    const auto found = programFolder_->At(native);
    switch (found.place) {
    case Place::Elsewhere: return nullptr;
    case Place::LibraryFolder: return libraryWhat_.c_str();
    case Place::ProgramFile: return programWhat_.c_str();
    // A name the folder matched that carries no reason of its own gets the general program-name
    // phrase.
    case Place::ProgramName: {
        const auto name = programNames_.find(found.name);
        return name != programNames_.end() ? name->second : kProgramNameWhat;
    }
    }
    // Reached only for a place value outside the four cases above.
    return nullptr;
}

KeptFiles KeptFilesOfBatch(const BatchFiles& files) {
    KeptFiles kept;
    kept.Add(files.batch, kInputWhat);
    kept.Add(files.report, "is the report of this batch");
    if (files.statusFile) kept.Add(*files.statusFile, "is the status file of this run");
    for (const auto& file : clsDbManager::StoreFiles(files.storeFolder)) kept.Add(file, kStoreWhat);
    kept.AddProgramFolder(files.programFolder);
    // The store's names in the program folder, whatever the store is, in any letter case.
    for (const auto& file : clsDbManager::StoreFiles("")) kept.AddProgramName(file.filename().string(), kStoreWhat);
    for (const auto& file : files.writeInputs) kept.Add(file, kInputWhat);
    return kept;
}

}  // namespace basAutomation
