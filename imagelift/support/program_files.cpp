/*
 * Decides whether a path lies in an installed program folder, and what kind of place it is there.
 * The constructor keeps the folder twice: resolved through links, and as written (absolute and
 * normalised). It also keeps a set of lower-cased program names. `At` tries the resolved form
 * first and falls back to the written form, so a path reached by either spelling is found. `in`
 * classifies the path relative to one of those folders, and `FileBeginsWith` compares a file's
 * first bytes with a given head.
 */
#include "support/program_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <iterator>
#include <utility>

#include "fs/fs.h"
#include "support/program_context.h"

namespace imagelift {

namespace fsys = std::filesystem;

// Only ASCII letters are lowered; other bytes pass unchanged.
std::string InstalledProgramFolder::Folded(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name;
}

bool InstalledProgramFolder::FileBeginsWith(const fsys::path& file, std::string_view head) {
    const int fd = fs::OpenRegularFile(file);
    if (fd < 0) return false;
    std::string bytes(head.size(), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // Interrupted reads are retried. End of file or an error stops the loop with a short
        // count, which fails the comparison below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    return got == head.size() && bytes == head;
}

InstalledProgramFolder::InstalledProgramFolder(const fsys::path& folder, std::function<bool(const fsys::path&)> ownFile)
    : ownFile_(std::move(ownFile)) {
    std::error_code ec;
    resolved_ = fsys::weakly_canonical(folder, ec);
    // If resolving fails, the folder is only normalised lexically.
    if (ec) resolved_ = folder.lexically_normal();
    asGiven_ = fsys::absolute(folder, ec).lexically_normal();
    if (ec) asGiven_ = resolved_;
    for (const char* name : kDownloaderNames) AddName(name);
    AddName(kUpdateDriverDescription);
}

void InstalledProgramFolder::AddName(const std::string& name) { names_.insert(Folded(name)); }

InstalledProgramFolder::Found InstalledProgramFolder::At(const fsys::path& native) const {
    std::error_code ec;
    fsys::path place = fsys::weakly_canonical(native, ec);
    if (ec) place = native.lexically_normal();
    Found found = in(place, resolved_);
    if (found.place != Place::Elsewhere) return found;
    const fsys::path written = fsys::absolute(native, ec).lexically_normal();
    return ec ? Found{} : in(written, asGiven_);
}

InstalledProgramFolder::Found InstalledProgramFolder::in(const fsys::path& place, const fsys::path& folder) const {
    const fsys::path relative = place.lexically_relative(folder);
    // An empty relative path means the two paths cannot be related; a leading ".." means the path
    // is outside the folder.
    if (relative.empty() || *relative.begin() == "..") return {};
    const std::string first = Folded(relative.begin()->string());
    const bool direct = std::next(relative.begin()) == relative.end();
    if (!direct && first == kLibraryFolder) return {Place::LibraryFolder, {}, folder};
    if (direct && names_.count(first)) return {Place::ProgramName, first, folder};
    if (!direct && first != kHelpFolder) return {};
    struct stat st {};
    // `lstat` does not follow a link, so a link entry counts by itself. A missing entry, or a file
    // `ownFile_` claims, is not a program file.
    if (::lstat(place.c_str(), &st) != 0 || (ownFile_ && ownFile_(place))) return {};
    return {Place::ProgramFile, {}, folder};
}

}  // namespace imagelift
