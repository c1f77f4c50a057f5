// basAutomation: unattended runs of the downloader, driven by its command line.
//
// A command line that names an operation ("/D package", "/B package", "/G guid", "/R batch" ...)
// makes the run unattended: Initialize opens the status file "script-data\1394_write_status.txt",
// disables the main window and switches on the main window's scheduler. Every scheduler attempt
// (after a complete device list) calls PerformUnattendedOperations with the command-line tokens;
// it sets the module data from them and runs the downloads, the identity programming or the key
// batch on the one device that speaks the download protocol. A device that runs its application
// is reset into its bootloader and the attempt returns 2: the scheduler runs it again after the
// next device list. Every step is logged through StatusDisplay; lines of level ERROR and above
// reach the status file, which calling scripts and the update utility read.
//
// The process ends with exit code 0 only when every operation the command line asked for
// succeeded (every row of a key batch among them) and the status file took every line, 1
// otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/records.h"
#include "support/debug_log.h"

namespace basAutomation {

using ByteArray = basBootloader::ByteArray;

// ---------------------------------------------------------------- option table

// One row of the option table. Only Letter and IsOperation are consulted; the rest documents
// the option (long names are not accepted on the command line).
struct CommandLineOption {
    std::string Name;
    std::string Reserved1;
    std::string Letter;
    std::vector<std::string> LongNames = std::vector<std::string>(2);  // index 1 used
    int16_t MinArgs = 0;
    int16_t MaxArgs = 0;
    std::string Reserved2;
    bool IsOperation = false;
};

// ---------------------------------------------------------------- module data

// The open status file of the run: one line per call, CR LF after each, flushed at once so a
// caller that reads it while the run goes on (or after a crash) sees every line.
class StatusFile;

struct ModuleState {
    // Rows 1 to 11 (element 0 is unused).
    std::vector<CommandLineOption> OptionTable = std::vector<CommandLineOption>(1);

    std::string ImageFileName;        // "/D", "/A", "/F"
    std::string BootloaderFileName;   // "/B"
    std::string GuidFileName;         // Initialize, "/A"
    std::string MacFileName;          // Initialize, "/A"
    bool ProgramGuidFromFileFlag = false;
    bool ProgramMacFromFileFlag = false;
    std::string GuidText;             // "/G": 16 hex digits
    bool KeyBatchRequested = false;   // "/R"
    std::string KeyBatchFileName;     // "/R"
    bool ShowStatusOnExit = false;    // "/S", the key-batch menu

    std::string StatusFileName;       // set by Initialize
    std::string StartFailure;         // why Initialize failed, as its ERROR line says it
    std::shared_ptr<StatusFile> Status;  // open from Initialize to Shutdown
    bool StatusFileFailed = false;       // a line of the status file could not be written

    // WriteGuid initialises the persistent parameters once per process.
    bool PersistentParamsInitialized = false;
    // Folder of the key-batch file with its trailing separator ("" for a bare name).
    std::string KeyDataFolder;

    // The result of the last attempt (-1 before any) and whether an operation it asked for failed
    // (a download before a key batch, a FAILED row of the batch): together they decide the exit code.
    int32_t LastResult = -1;
    bool OperationFailed = false;

    // Scheduler ticks (one a second) an unattended run waits for an attempt, that is for a
    // complete device list, before it gives up.
    int32_t AttemptWaitLimitTicks = 120;

    // What the run has done so far, for the account of a run that is stopped before it ends.
    // An attempt has run (the work asked for is known from then on).
    bool Attempted = false;
    // The pieces of device work of the attempt under way, in order ("the application image from
    // 'APP.FWP'"); the piece that writes the device's flash says so, for the account of what a
    // stop leaves erased.
    struct Work {
        std::string What;
        bool WritesFlash = false;
        bool Begun = false;
        bool Done = false;
    };
    std::vector<Work> Plan;
    // A key batch stopped by a request to end: the operations not performed, of how many.
    size_t KeyOperationsLeft = 0;
    size_t KeyOperationsTotal = 0;
    // The operations ended on their own (the scheduler's last attempt); a stop afterwards leaves
    // nothing undone.
    bool Ended = false;
};

extern ModuleState State;

// Forgets everything of a run (tests that run more than once); closes the status file.
void ResetState();

// ---------------------------------------------------------------- options and interpreter

// Fills the option table (again, from scratch). 1; -1 after a failure (logged).
int32_t InitializeCommandLineOptions();
// True when a token (from index 1) names an operation: its first two characters, in upper
// case, are "/" and the letter of an operation row; or it is exactly "/A" or "/F".
bool HasOperationOption(const std::vector<std::string>& tokens);
// True when the option of that letter (any case) takes a value (a file name, a GUID).
bool OptionTakesValue(char letter);
// One attempt: 1 success; 2 run again after the next device list; 0 nothing performed; any
// other value a failure code. Parses the tokens (ParseUnattendedRequest, with the command line's
// text) and runs what they ask for (RunUnattendedRequest).
int32_t PerformUnattendedOperations(const std::vector<std::string>& tokens);

// How the scheduler and the run's account read an attempt's result. The procedures of the run
// return the number itself (a device command's failure code passes through them unchanged).
enum class AttemptResult {
    // 1: all that was asked for was done.
    Done,
    // 2: the target was reset into its bootloader; the attempt runs again after the next device list.
    RunAgain,
    // 0: a file missing, no single target: nothing reached a device.
    NothingPerformed,
    // -1, or a device command's failure code.
    Failed,
};
AttemptResult ReadAttemptResult(int32_t result);

// A line the command line itself makes the run say, before any device step.
struct RequestLine {
    std::string Text;
    int32_t Level = 0;
};

// What the tokens of a command line ask of an attempt. Parsing sets no module data and touches no
// device or file.
struct UnattendedRequest {
    // "/D", "/A", "/F": the application image and CNE from this package; "/B": the bootloader
    // image from this one.
    std::string ImageFileName;
    std::string BootloaderFileName;
    // "/A": the GUID and the MAC address from these files (otherwise the files Initialize named).
    bool ProgramGuidFromFileFlag = false;
    bool ProgramMacFromFileFlag = false;
    std::optional<std::string> GuidFileName;
    std::optional<std::string> MacFileName;
    // "/G": the GUID to program; "/X": the GUID of the one device to act on. Both without quotes
    // and blanks.
    std::optional<std::string> GuidText;
    std::string MatchText;
    // "/R": the key batch.
    bool KeyBatchRequested = false;
    std::optional<std::string> KeyBatchFileName;
    // "/O" and "/S".
    bool OverrideHardwareCompatibility = false;
    bool ShowStatusOnExit = false;

    // What the options say of themselves, in token order: the switches they turn on, and the
    // refusals ("/A" or "/F" beside other options, an option without its value, an operation that
    // is not supported).
    std::vector<RequestLine> Lines;
    // An option that needs a value came without one: acted on, it would quietly do something else
    // (no download, any device instead of the one matched), so nothing of the attempt runs.
    bool ValueMissing = false;
    // An operation asked for is not carried out (an unsupported option, a package named in place of
    // another): the run fails, whatever the others do.
    bool NotCarriedOut = false;
    // One package of each kind goes to the device in a run: the packages an option named and a
    // later one replaced, each as its ERROR line, said once the attempt ends the run.
    std::vector<std::string> PackagesLeftOut;
};

// The request of `tokens` (from index 1). `commandLineText` is the whole command line as start-up
// hands it over: "/A" and "/F" must stand alone on it.
UnattendedRequest ParseUnattendedRequest(const std::vector<std::string>& tokens, const std::string& commandLineText);
// One attempt of a parsed request: sets the module data from it, says its lines, then runs the
// downloads and identity, or the GUID, and the key batch. The attempt's result, as
// PerformUnattendedOperations gives it.
int32_t RunUnattendedRequest(const UnattendedRequest& request);

// ---------------------------------------------------------------- start, status file, logger

// Switches automation on: option table, default file names, a fresh status file (its folder
// created), the main window disabled and its scheduler on. 1, or -1 after a failure (logged).
int32_t Initialize();
// The status file of a command line: "1394_WRITE_STATUS\1394_write_status.txt" for "/A" or "/F"
// alone, else "script-data\1394_write_status.txt" (relative to the current folder).
std::string StatusFileNameFor(const std::string& commandLine);
// A run that asked for operations and could not start: why not.
struct RefusedStart {
    std::string CommandLine;           // as the program received it (it names the status file)
    std::vector<std::string> Reasons;  // each an ERROR line of the status file
    std::string SetAsideNote;          // a store set aside at start, as its WARNING line tells it
};
// The one ending of every unattended run, however it ends; it writes the status file's last line
// and gives the exit code of the process: 0 only when all that was asked for was done.
//  - Refused at start (`refused` given): the status file an earlier run left (full of its
//    "Successfully ..." lines) must not be read as this run's. Unless a run holds it, it is
//    replaced by one with the WARNING of a store set aside and the reasons as ERROR lines (and
//    removed when those cannot be written); where it is held, or cannot be replaced, standard
//    error says so and what the file still holds. Exit code 1.
//  - Stopped before its operations ended (SIGTERM, SIGINT, SIGHUP, the program closed), or a
//    key batch cut short by such a request: an ERROR line names the signal and what is left
//    undone (an image erased on the device and not written, the images not begun, the key
//    operations not performed), also on standard error. Exit code 1.
//  - Otherwise the operations' own lines end the file, and ExitCode decides.
// In every case the file takes no line more, and stays open and locked until the process ends
// (Shutdown closes it earlier, for a test).
int EndRun(const RefusedStart* refused = nullptr);
// The operations of the run have ended on their own: the scheduler's last attempt is over.
void OperationsEnded();
// Appends one line to the status file while it is open; never fails visibly.
void WriteStatusFileLine(const std::string& text);
// The module's logger: the central logger under "basAutomation"; while a download sends its
// blocks, lines of level WARNING and below are dropped.
void StatusDisplay(const std::string& message, const basDebug::LevelArg& level);
// Closes the status file.
void Shutdown();
// The exit code of a run whose operations ended: 0 only when the last attempt succeeded and every
// operation it asked for succeeded and the status file took every line, else 1.
int ExitCode();

// Opens a file with the desktop's default program (the status file, a key-batch report); not
// waited for. The program's own opener starts "xdg-open" without a shell, only where a desktop
// session is present; tests install a recorder. Returns the previous opener.
using ExternalOpener = std::function<void(const std::string& nativePath)>;
ExternalOpener SetExternalOpener(ExternalOpener opener);
void OpenWithDesktop(const std::string& path);

// ---------------------------------------------------------------- unattended operations

// The pieces of device work of an attempt, as the account of a stopped run names them ("the
// application image from 'APP.FWP'"). The work marks its piece begun before it reaches the
// device and done once it succeeded.
std::string GuidFromFileWork(const std::string& file);
std::string MacFromFileWork(const std::string& file);
std::string ApplicationImageWork(const std::string& file);
std::string ConfigDataWork(const std::string& file);
std::string BootloaderImageWork(const std::string& file);
std::string GuidWork(const std::string& guid);
std::string KeyBatchWork(const std::string& file);
void WorkBegun(const std::string& what);
void WorkDone(const std::string& what);

// Counts the usable targets (on a node, with an opened handle). With a match text, only those
// whose GUID in hex (no blanks) equals it: 1 for the device it names, 0 when none carries it,
// more when two devices carry one GUID (the callers refuse such a match). The outputs hold the
// handle and the bootloader-version word of the target counted last (with a match text, the
// first that matched).
int16_t GetNumCompatibleTargets(const std::string& matchText, int32_t& handle, int32_t& bootloaderMode);
// Downloads and identity from files on the one target.
int32_t m_PerformUnattendedOperations(bool guidFromFile, bool macFromFile, const std::string& imageFile,
                                      const std::string& bootloaderFile, const std::string& matchText);
// The GUID from the command line on the one target.
int32_t WriteGuid(const std::string& matchText, const std::string& guidText);
// A GUID as the match text of "/X" gives it: its hex digits, upper case, no blanks.
std::string GuidDigits(const ByteArray& guid);
// Two or more targets on the bus carry the GUID `matchText` (as GuidDigits gives it): a run that
// names the device by that GUID would take whichever the scan found first. The run or entry is
// refused: an ERROR line from `procedure` names the nodes and ends with `outcome` (what is not
// done). True when refused.
bool RefusedAsDoubled(const std::string& procedure, const std::string& matchText, const std::string& outcome);
// Node numbers as a sentence names them: "node #1 and node #2" (more are comma-separated before
// the last), each number after `word` ("node #" here, "node " in the main window's boxes).
std::string NodeList(const std::vector<int16_t>& nodes, const std::string& word = "node #");

int32_t ProgramGuidFromString(int32_t handle, const std::string& guidText);
int32_t ProgramGuidFromFile(int32_t handle, const std::string& fileName);
int32_t ProgramMacFromFile(int32_t handle, const std::string& fileName);
int32_t ProgramImageAndCneFromFile(int32_t handle, const std::string& fileName);
int32_t ProgramBootloaderImageFromFile(int32_t handle, const std::string& fileName);
int32_t initCNEFactoryDefaults(int32_t handle);

// Identity texts as files, the command line and the main window's dialogs give them: the hex
// digits after the blanks, "0x", "&H", CR and LF are removed. Every GUID and MAC address set on
// a device passes here. "" (with the bytes) only for exactly 16 (GUID) or 12 (MAC) hex digits
// that are neither all zeros nor all ones, which no device can carry; otherwise why not, as the
// phrase the refusals quote ("expected 16 hex digits", "all ones: no device can carry that
// GUID"), and no bytes.
std::string GuidTextError(const std::string& text, ByteArray& bytes);
std::string MacTextError(const std::string& text, ByteArray& bytes);
// True when the text is a GUID or MAC address as above.
bool ParseGuidText(const std::string& text, ByteArray& bytes);
bool ParseMacText(const std::string& text, ByteArray& bytes);
// A key batch entry's device ID, with the same separators removed: hex digits, two for each
// byte. "" with the bytes; otherwise why the text is no device ID (the bytes empty).
std::string ParseDeviceIdText(const std::string& text, ByteArray& bytes);

// The first field of a text file as the platform's delimited-text input reads it; false when
// the file cannot be read. At most the first 4 KiB of the file are read.
bool ReadFirstField(const std::string& fileName, std::string& field);

// ---------------------------------------------------------------- key batches

enum KeyOperationType : int32_t { kKeyInvalid = 0, kKeyRead = 1, kKeyWrite = 2 };

struct KeyOperation {
    int32_t OperationType = kKeyInvalid;
    ByteArray DeviceId;   // 8 GUID bytes, or the single byte 2 for "--single"
    std::string KeyName;
    std::string DataFile;  // relative to KeyDataFolder
    ByteArray Data;
    int32_t Result = -1;
    // The entry cannot be performed as written (an unknown verb, too few words, a tag left open,
    // a data file outside the batch's folder, missing or unreadable): it is never sent and stands
    // in the report as a FAILED row. Its type is 0 for an unknown verb; it carries no data.
    bool Refused = false;
};

// Element 0 holds no operation; operations are 1 to n in file order.
using KeyOperationList = std::vector<KeyOperation>;

// A batch holds at most this many operations; further entries are not performed (and fail the run).
inline constexpr size_t kMaxKeyOperations = 1000;

int32_t PerformKeyBatchOperation(const std::string& batchFileName);
// `leftOut`, when given, receives the number of entries past kMaxKeyOperations. A UTF-8 byte-order
// mark at the batch's start is skipped; a batch saved as UTF-16 or UTF-32 text is refused as a
// whole (-1), with its ERROR line.
int32_t GetKeyOperationsFromFile(const std::string& batchFileName, KeyOperationList& operations,
                                 size_t* leftOut = nullptr);
// Performs the operations not refused, in order; a request to end the program (SIGTERM, Ctrl-C)
// stops it before the next one, and those not performed keep Result -1 (FAILED rows). 1 when any
// operation succeeded, else -1.
int32_t PerformKeyOperations(KeyOperationList& operations);
// The report (a row per operation, refused ones as FAILED, and a line for `leftOut` entries past
// the limit) and the data files of the successful reads. -1 when the report could not be written;
// a data file that could not be written fails its row (Result -1) and the rest goes on.
int32_t DumpKeyBatchOutput(KeyOperationList& operations, const std::string& batchFileName, size_t leftOut = 0);
// The key data of a data file: 1, or -1 when there is none (no such file, nothing but comments,
// too large). `why`, when given, receives the cause where the file is not the plain text a key's
// data is written in ("is UTF-16 text", "holds a NUL byte in its data"); a UTF-8 byte-order mark
// at its start is skipped.
int32_t GetKeyDataFromFile(const std::string& fileName, ByteArray& data, std::string* why = nullptr);
// The entries of a batch's text as GetKeyOperationsFromFile reads them, appended to the list: one
// operation per entry, an entry that cannot be performed as written marked Refused (with its ERROR
// line), a device ID that is not hex bytes among them (its row then shows no device). Returns
// the number of entries past kMaxKeyOperations, which are left out. Also the data of a key data
// file's text.
size_t ParseKeyOperations(const std::string& text, const std::string& batchFileName, KeyOperationList& operations);
int32_t KeyDataFromText(const std::string& text, ByteArray& data, std::string* why = nullptr);

std::string StripComments(const std::string& line);
std::string StripHTML(const std::string& line, const std::string& lineNumber = "- unspecified -");
int32_t SplitArguments(std::string& line, std::vector<std::string>& words);

// The report's name beside the batch file: a final ".txt" or ".html" (any case) becomes
// ".out.txt" or ".out.html"; any other name gets ".out.txt" appended.
std::string ReportFileName(const std::string& batchFileName);

}  // namespace basAutomation
