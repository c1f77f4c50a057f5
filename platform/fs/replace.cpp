// The one way a file's content is replaced: a new file beside the name, renamed over it.
#include "fs/fs.h"
#include "fs/write_all.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace fs {

namespace fsys = std::filesystem;

namespace {

// A bare name such as "state.json" has an empty parent, so "." stands in and the open and the
// sweep key still get a real folder.
fsys::path folderOf(const fsys::path& file) {
    const fsys::path folder = file.parent_path();
    return folder.empty() ? fsys::path(".") : folder;
}

// Makes a rename in the folder of `file` durable. O_DIRECTORY opens only a folder, never waited on.
void syncFolderOf(const fsys::path& file) {
    // When the folder cannot be opened nothing is synced and nothing is reported; the rename has
    // already taken place by then.
    const int folder = ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// A number of at most ten digits, nothing else.
bool digits(std::string_view text) {
    // Ten digits cover any unsigned serial up to 4294967295, which std::stoll reads without
    // overflow.
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A folder is swept once per process and tag: the files a process leaves are those of processes
// that ended before it, and a folder that a run fills with many files is not read for each.
bool firstInFolder(const fsys::path& folder, const char* tag) {
    static std::mutex m;
    static std::set<std::pair<std::string, std::string>> swept;
    std::lock_guard<std::mutex> lock(m);
    // The key is the lexically normal folder, so "a/./b" and "a/b" count as one; emplace's second
    // is true only the first time a folder and tag pair is seen.
    return swept.emplace(folder.lexically_normal().string(), tag).second;
}

}  // namespace

size_t SweepTemporaryFiles(const fsys::path& folder, const char* tag) {
    // Marks the folder as swept, so a FileReplacement made later in the same folder and tag does
    // not sweep it again.
    firstInFolder(folder, tag);
    // With tag "cfg" the prefix is ".cfg.", and ".cfg.4242.7" yields pid 4242 and serial 7.
    const std::string prefix = std::string(".") + tag + ".";
    size_t removed = 0;
    std::error_code ec;
    for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const size_t dot = rest.find('.');
        // Names like ".cfg.4242" or ".cfg.42x.7" are not this code's and are left alone.
        if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) continue;
        const long long pid = std::stoll(std::string(rest.substr(0, dot)));
        // The bound keeps the value within pid_t; this process's own files may still be open for
        // writing.
        if (pid <= 0 || pid > 0x7FFFFFFF || pid == ::getpid()) continue;
        // Alive, or another user's (EPERM): kept.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // lstat rather than stat, so a link is unlinked itself and its target is untouched;
        // folders and FIFOs are kept.
        if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

FileReplacement::FileReplacement(fsys::path file, const ReplaceOptions& options)
    : file_(std::move(file)), options_(options) {
    const fsys::path folder = folderOf(file_);
    if (firstInFolder(folder, options_.tag)) SweepTemporaryFiles(folder, options_.tag);
    // Shared by every replacement in the process and atomic, so threads never build the same name.
    static std::atomic<unsigned> serial{0};
    const mode_t mode = options_.ownerOnly ? 0600 : options_.mode;
    // O_EXCL turns an existing name into EEXIST and the next serial is tried, up to 100 times; any
    // other error stops at once.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = file_.parent_path() / ("." + std::string(options_.tag) + "." + std::to_string(::getpid()) + "." +
                                            std::to_string(serial.fetch_add(1)));
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error_ = errno;
        // Cleared so that discard never unlinks a name this object did not create.
        temporary_.clear();
        return;
    }
    // The umask may have taken bits away from a file that must be its owner's to read and write.
    if (options_.ownerOnly && ::fchmod(fd_, 0600) != 0) Fail(errno);
}

FileReplacement::~FileReplacement() { discard(); }

bool FileReplacement::Write(std::string_view bytes) {
    if (fd_ < 0 || error_ != 0) return false;
    // A zero errno becomes EIO, so the failure is still recorded.
    if (!detail::writeAll(fd_, bytes)) Fail(errno ? errno : EIO);
    return error_ == 0;
}

bool FileReplacement::CopyFrom(const fsys::path& from) {
    if (fd_ < 0 || error_ != 0) return false;
    const int in = OpenRegularFile(from);
    if (in < 0) {
        Fail(errno ? errno : EINVAL);
        return false;
    }
    char buffer[65536];
    while (error_ == 0) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An EINTR read is retried; any other error ends the loop through error_.
            if (errno != EINTR) Fail(errno);
            continue;
        }
        if (!detail::writeAll(fd_, std::string_view(buffer, size_t(n)))) Fail(errno ? errno : EIO);
    }
    ::close(in);
    return error_ == 0;
}

void FileReplacement::Fail(int error) {
    // A zero argument becomes EIO, so a failure can never look like success.
    if (error_ == 0) error_ = error != 0 ? error : EIO;
}

bool FileReplacement::Commit() { return finish(false); }

int FileReplacement::CommitKeepingOpen() {
    if (!finish(true)) return -1;
    // Handing the descriptor over keeps the destructor's discard from closing it; temporary_ is
    // already empty, so nothing is unlinked.
    return std::exchange(fd_, -1);
}

bool FileReplacement::finish(bool keepOpen) {
    // Reached after a failed construction, which keeps its own error, or after a second commit,
    // which reports EBADF.
    if (fd_ < 0) {
        if (error_ == 0) error_ = EBADF;
        errno = error_;
        return false;
    }
    // The content reaches the disk before the name points at it.
    if (error_ == 0 && options_.syncFile && ::fsync(fd_) != 0) Fail(errno);
    if (!keepOpen) {
        if (::close(fd_) != 0) Fail(errno);
        fd_ = -1;
    }
    if (error_ == 0) {
        if (::rename(temporary_.c_str(), file_.c_str()) == 0) {
            temporary_.clear();
        } else {
            Fail(errno);
            renameFailed_ = true;
        }
    }
    if (error_ == 0 && options_.syncFolder) syncFolderOf(file_);  // the rename itself on the disk
    if (error_ != 0) {
        discard();
        // errno is set after discard, since its close and unlink may overwrite it.
        errno = error_;
    }
    return error_ == 0;
}

void FileReplacement::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool PutInPlace(const fsys::path& from, const fsys::path& file, const ReplaceOptions& options) {
    if (options.syncFile) {
        // Opened with O_NOFOLLOW; if it cannot be opened, the sync is skipped and the move still
        // goes ahead.
        const KnownFile known = OpenKnownFile(from, O_RDONLY | O_NOFOLLOW);
        if (known) {
            ::fsync(known.fd);
            ::close(known.fd);
        }
    }
    if (::rename(from.c_str(), file.c_str()) != 0) return false;
    if (options.syncFolder) syncFolderOf(file);
    return true;
}

bool ReplaceFileContent(const fsys::path& file, std::string_view bytes, const ReplaceOptions& options) {
    FileReplacement replacement(file, options);
    // The result is not checked here: a failed Write leaves error_ set, so Commit fails with that
    // error.
    replacement.Write(bytes);
    if (replacement.Commit()) return true;
    errno = replacement.Error();
    return false;
}

}  // namespace fs
