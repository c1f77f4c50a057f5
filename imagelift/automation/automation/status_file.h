// The status file of an unattended run (inside the automation layer).
#pragma once

#include <cstdio>
#include <string>

#include "support/program_context.h"

namespace basAutomation {

// Plain text, one line per call, each ended by CR LF and flushed at once. Installed in the
// program context while open, so that the logger's ERROR lines reach it. Control characters in
// a line are written escaped ("\r", "\n", "\t", "\xHH"), so one call is always one line. The
// first write that fails (a full disk) is said on standard error and marks the file failed.
//
// The file belongs to one run from its opening to its closing: the run holds an exclusive lock
// (flock(2)) on it all that time, and every other run of the program in the folder (one started
// beside it, one on another platform root) finds the lock held and leaves the file as it stands.
// The kernel lets go of the lock when the process ends, however it ends, so a killed run never
// keeps the next one out. An earlier run's file that is this user's own is emptied in place; one
// the user may not write (another user's, or read-only) is replaced by a new file under its
// name, once no run holds it. What stands at the name is never waited on and never written
// through: a symbolic link or a second name of another file (a hard link) goes and a new file
// takes the name; a FIFO, a folder or a device is refused.
class StatusFile : public imagelift::IStatusFile {
public:
    StatusFile() = default;
    ~StatusFile() override { Close(); }
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // Takes the file at its native path for this run (created when missing) and empties it.
    // False when another process holds its lock (HeldByAnotherRun), or it cannot be opened or
    // replaced (ProblemText says why); the file at the name is then left exactly as it was.
    bool Open(const std::string& nativePath);
    bool IsOpen() const { return file_ != nullptr; }
    // The open file's descriptor (-1 when none): a forced end writes its line there.
    int Descriptor() const { return file_ ? ::fileno(file_) : -1; }
    // After an Open that failed: another process held the file's lock.
    bool HeldByAnotherRun() const { return held_; }
    // Why Open left the file alone, for a message: "the status file '...' is in use by another run
    // of the program (process 4242 (Imagelift))".
    std::string HeldText() const;
    // Why Open could not take the file, for a message: "the status file '...' is not a regular
    // file (a FIFO, a folder or a device stands at its name)"; empty when it opened or was held.
    std::string ProblemText() const;
    // After an Open that failed: a file that is not empty is still at the name (an earlier run's
    // lines).
    bool LeftInPlace() const;
    // The file was not even tried (its folder cannot be made): why, as ProblemText says it.
    void SetProblem(const std::string& nativePath, const std::string& problem);
    // The path as messages give it (absolute).
    std::string ShownPath() const;
    void WriteStatusFileLine(const std::string& line) override;
    // The run's account is complete: flushed, and no line is taken any more, while the file stays
    // open and locked (until Close, or the end of the process).
    void Finish();
    void Close();
    // True once a line (or the closing flush) could not be written.
    bool Failed() const { return failed_; }

    static std::string EscapeControls(const std::string& line);

private:
    void fail(int error);
    bool replaceWithNew();
    int takeOpened(int fd);

    std::FILE* file_ = nullptr;
    std::string path_;
    bool failed_ = false;
    bool finished_ = false;
    bool held_ = false;
    std::string problem_;  // why Open could not take the file (after the path in a message)
    std::string holder_;  // who held the lock, as the system names it; empty when it does not say
};

// Flushes the status file and opens it with the desktop's program ("/S").
void ShowStatusFile();

}  // namespace basAutomation
