/*
 * Hands a message to a desktop mail program. Send looks the program up, copies any attachment into
 * a fresh private folder under the platform root, starts the program with the subject, body,
 * attachment and recipient as arguments, and waits for it to exit, raising kMailFailure if any
 * step fails. Mailer() returns the handover installed by SetMailer, or the standard one when none
 * is set. MAPISession::SignOn gets a session number only when that handover is available, and
 * MAPIMessages::Send refuses to run without one. The fake handover records each message and its
 * attachment's bytes.
 */
#include "forms/mail.h"

#include "clock/clock.h"
#include "fs/fs.h"
#include "vbrt/error.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn, so the mail program gets this program's environment.
extern char** environ;

namespace forms {

namespace fsys = std::filesystem;

namespace {

// Null selects the standard handover; atomic, so SetMailer and Mailer may run on different
// threads.
std::atomic<MailHandover*> g_mailer{nullptr};
// Numbers start at 1 because a SessionID of 0 means not signed on.
std::atomic<int32_t> g_nextSession{1};

// A name with a slash is checked as given. Otherwise each PATH entry is tried in order, and an
// empty entry means the current folder: with PATH "a::b" the candidates are a/prog, ./prog and
// b/prog. The loop runs while start <= size, so a trailing colon ("a:") also tries ./prog.
std::string findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Hand-over folders a mail program has surely read by now.
void removeOldCopies(const fsys::path& mailRoot) {
    std::error_code ec;
    auto now = clk::WallNow();
    // On an error the iteration yields nothing and no folder is removed.
    for (auto& entry : fsys::directory_iterator(mailRoot, ec)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (now - modified > std::chrono::hours(24 * 7)) fsys::remove_all(entry.path(), ec);
    }
}

// A private copy of the attachment that stays until the mail program has surely read it.
std::string copyAttachment(const std::string& path) {
    fsys::path mailRoot = ::fs::PlatformRoot() / "mail";
    std::error_code ec;
    if (!::fs::CreatePrivateFolders(mailRoot))
        vb::Raise(kMailFailure, "MAPIMessages", "Cannot prepare the attachment " + path + ": the folder " +
                                                    mailRoot.string() + " may not be used");
    removeOldCopies(mailRoot);
    // mkdtemp replaces XXXXXX with a unique name, so attachments with the same file name never
    // overwrite each other.
    std::string tmpl = (mailRoot / "XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) vb::Raise(kMailFailure, "MAPIMessages", "Cannot prepare the attachment " + path);
    fsys::path copy = fsys::path(tmpl) / fsys::path(path).filename();
    // Read as a regular file without waiting (a FIFO at the name is refused, not waited on); the
    // copy is for the owner only from its first byte, as everything under the root.
    if (!::fs::CopyToPrivateFile(path, copy)) ec = std::error_code(errno, std::generic_category());
    if (ec) vb::Raise(kMailFailure, "MAPIMessages", "Cannot copy the attachment " + path + ": " + ec.message());
    return copy.string();
}

}  // namespace

bool XdgEmailHandover::Available() { return !findProgram(program_).empty(); }

void XdgEmailHandover::Send(const MailMessage& message, bool /*showDialog: the compose window always shows*/) {
    std::string program = findProgram(program_);
    if (program.empty()) vb::Raise(kMailFailure, "MAPIMessages", "No mail program found (" + program_ + ")");
    std::vector<std::string> args{program};
    if (!message.subject.empty()) args.insert(args.end(), {"--subject", message.subject});
    if (!message.noteText.empty()) args.insert(args.end(), {"--body", message.noteText});
    // The copy is made before anything is spawned; if it fails, the raise means the program is
    // never started.
    if (!message.attachmentPath.empty()) args.insert(args.end(), {"--attach", copyAttachment(message.attachmentPath)});
    if (!message.recipient.empty()) args.push_back(message.recipient);

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input, output and error go to /dev/null, so the mail program neither reads nor
    // writes this program's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) vb::Raise(kMailFailure, "MAPIMessages", "Cannot start " + program);
    int status = 0;
    // Blocks until the program exits, waiting again whenever a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal is reported with exit code -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        vb::Raise(kMailFailure, "MAPIMessages",
                  "The mail program failed (" + program_ + " exit code " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
}

void FakeMailHandover::Send(const MailMessage& message, bool) {
    // A nonzero failWith raises that error before anything is recorded.
    if (failWith != 0) vb::Raise(failWith, "MAPIMessages");
    sent.push_back(message);
    // With no attachment the file does not open, so an empty byte list is recorded.
    std::ifstream in(message.attachmentPath, std::ios::binary);
    attachmentBytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

MailHandover& Mailer() {
    static XdgEmailHandover standard;
    MailHandover* m = g_mailer.load();
    return m ? *m : standard;
}

void SetMailer(MailHandover* mailer) { g_mailer.store(mailer); }

void MAPISession::SignOn() {
    // Signing on again keeps the first session number.
    if (SessionID != 0) return;
    // When no mail program is available, SessionID stays 0, so a later Send raises.
    if (Mailer().Available()) SessionID = g_nextSession.fetch_add(1);
}

void MAPIMessages::Compose() {
    RecipAddress.clear();
    MsgSubject.clear();
    MsgNoteText.clear();
    AttachmentPathName.clear();
}

void MAPIMessages::Send(bool showDialog) {
    if (SessionID == 0) vb::Raise(kMailFailure, "MAPIMessages", "No mail session");
    Mailer().Send({RecipAddress, MsgSubject, MsgNoteText, AttachmentPathName}, showDialog);
}

}  // namespace forms
