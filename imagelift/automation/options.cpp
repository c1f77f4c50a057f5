// The option table, the test whether a command line names an operation, and the interpreter: a
// parse of the tokens into a request, and one attempt of the unattended operations it asks for.
#include "automation/automation.h"
#include "automation/status_file.h"

#include "bootloader/fwp.h"
#include "forms/end_request.h"
#include "fs/fs.h"
#include "support/program_context.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"

namespace basAutomation {

namespace {

void addOption(const char* letter, const char* name, const char* longName, int16_t minArgs, int16_t maxArgs,
               bool isOperation) {
    CommandLineOption row;
    row.Name = name;
    row.Letter = letter;
    row.LongNames[1] = longName;
    row.MinArgs = minArgs;
    row.MaxArgs = maxArgs;
    row.IsOperation = isOperation;
    State.OptionTable.push_back(std::move(row));
}

// The value of a token: from its third character on, trimmed.
std::string valueOf(const std::string& token) { return vb::Trim(token.size() > 2 ? token.substr(2) : ""); }

std::string withoutQuotes(const std::string& text) { return vb::Replace(text, "\"", ""); }
std::string withoutQuotesAndBlanks(const std::string& text) { return vb::Replace(withoutQuotes(text), " ", ""); }

}  // namespace

int32_t InitializeCommandLineOptions() {
    try {
        State.OptionTable.assign(1, CommandLineOption{});
        addOption("D", "DownloadImageAndCne", "--download", 1, 1, true);
        addOption("B", "DownloadBootloader", "--download-bootloader", 1, 1, true);
        addOption("C", "DownloadCne", "--download-config", 1, 1, true);
        addOption("Q", "DownloadImage", "--download-image", 1, 1, true);
        addOption("O", "Override", "--override", 0, 0, false);
        addOption("G", "SetGuid", "--set-guid", 1, 1, true);
        addOption("M", "SetGuid", "--set-mac", 1, 1, true);
        addOption("S", "ShowStatus", "--show-status", 0, 0, false);
        addOption("I", "GetSystemInformation", "--information", 0, 0, true);
        addOption("R", "ExecuteKeybatchOperation", "--key-batch", 1, 1, true);
        addOption("X", "MatchGuid", "--match-guid", 1, 1, false);
        return 1;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in InitializeCommandLineOptions"),
                      basDebug::ERROR_LEVEL);
        return -1;
    }
}

bool HasOperationOption(const std::vector<std::string>& tokens) {
    // Start-up asks before it builds the table (to know early that nobody answers message boxes).
    if (State.OptionTable.size() <= 1) InitializeCommandLineOptions();
    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string token = vb::UCase(tokens[i]);
        // "/A" and "/F" have no row, yet each is a whole run of its own.
        if (token == "/A" || token == "/F") return true;
        const std::string head = token.substr(0, 2);
        for (size_t row = 1; row < State.OptionTable.size(); ++row) {
            const auto& option = State.OptionTable[row];
            if (option.IsOperation && head == "/" + option.Letter) return true;
        }
    }
    return false;
}

bool OptionTakesValue(char letter) {
    if (State.OptionTable.size() <= 1) InitializeCommandLineOptions();
    const std::string wanted = vb::UCase(std::string(1, letter));
    for (size_t row = 1; row < State.OptionTable.size(); ++row)
        if (State.OptionTable[row].Letter == wanted) return State.OptionTable[row].MinArgs > 0;
    return false;
}

namespace {

// The device work of this attempt, in the order it is done, for the account of a run stopped
// before it ends (see EndRun).
void planWork() {
    auto& s = State;
    s.Attempted = true;
    s.Plan.clear();
    const auto add = [&](std::string what, bool writesFlash) { s.Plan.push_back({std::move(what), writesFlash}); };
    const bool download = !s.ImageFileName.empty() || !s.BootloaderFileName.empty() || s.ProgramGuidFromFileFlag ||
                          s.ProgramMacFromFileFlag;
    if (s.ProgramGuidFromFileFlag) add(GuidFromFileWork(s.GuidFileName), false);
    if (s.ProgramMacFromFileFlag) add(MacFromFileWork(s.MacFileName), false);
    if (!s.ImageFileName.empty()) {
        const basBootloader::FwpHeader header = basBootloader::LoadFWPQuiet(s.ImageFileName);
        const bool read = basBootloader::IsValidFwp(header);
        if (!read || header.Image1.Length > 0) add(ApplicationImageWork(s.ImageFileName), true);
        if (read && header.Cne.Length > 0) add(ConfigDataWork(s.ImageFileName), true);
    }
    if (!s.BootloaderFileName.empty()) add(BootloaderImageWork(s.BootloaderFileName), true);
    if (!download && !s.GuidText.empty()) add(GuidWork(s.GuidText), false);
    if (s.KeyBatchRequested) add(KeyBatchWork(s.KeyBatchFileName), false);
}

}  // namespace

std::string GuidFromFileWork(const std::string& file) { return "the GUID from '" + file + "'"; }
std::string MacFromFileWork(const std::string& file) { return "the MAC address from '" + file + "'"; }
std::string ApplicationImageWork(const std::string& file) { return "the application image from '" + file + "'"; }
std::string ConfigDataWork(const std::string& file) { return "the configuration data (CNE) from '" + file + "'"; }
std::string BootloaderImageWork(const std::string& file) { return "the bootloader image from '" + file + "'"; }
std::string GuidWork(const std::string& guid) { return "the GUID " + guid; }
std::string KeyBatchWork(const std::string& file) { return "the key batch '" + file + "'"; }

// A step begun or done is progress for the watch over a run asked to end.
void WorkBegun(const std::string& what) {
    forms::NoteProgress();
    for (auto& work : State.Plan)
        if (work.What == what && !work.Done) {
            work.Begun = true;
            return;
        }
}

void WorkDone(const std::string& what) {
    forms::NoteProgress();
    for (auto& work : State.Plan)
        if (work.What == what && !work.Done) {
            work.Done = true;
            return;
        }
}

AttemptResult ReadAttemptResult(int32_t result) {
    switch (result) {
    case 1: return AttemptResult::Done;
    case 2: return AttemptResult::RunAgain;
    case 0: return AttemptResult::NothingPerformed;
    default: return AttemptResult::Failed;
    }
}

UnattendedRequest ParseUnattendedRequest(const std::vector<std::string>& tokens, const std::string& commandLineText) {
    UnattendedRequest request;
    const auto say = [&](std::string text, int32_t level) { request.Lines.push_back({std::move(text), level}); };
    const auto needValue = [&](const std::string& head, const std::string& token, const char* what) {
        if (!withoutQuotesAndBlanks(valueOf(token)).empty()) return;
        say("ERROR: option " + head + " needs " + what + ".  Can't perform operation!", basDebug::ERROR_LEVEL);
        request.ValueMissing = true;
    };
    // A second package of a kind leaves the first one undone, which is said and fails the run.
    std::string imageOption, bootloaderOption;
    const auto setPackage = [&](std::string& file, std::string& setBy, const std::string& option,
                                const std::string& value) {
        if (!file.empty() && !value.empty() && file != value) {
            request.PackagesLeftOut.push_back("ERROR: the package '" + file + "' of option " + setBy +
                                              " was not downloaded: option " + option + " names '" + value +
                                              "' in its place.");
            request.NotCarriedOut = true;
        }
        file = value;
        setBy = option;
    };
    // The whole command line (trimmed, upper-cased): "/A" and "/F" are meant to stand alone on it.
    const std::string wholeLine = vb::UCase(vb::Trim(commandLineText));

    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        const std::string head = vb::UCase(token.substr(0, 2));
        if (token == "/O") {
            request.OverrideHardwareCompatibility = true;
            say("Override Hardware Compatibility checking is enabled.", basDebug::USER);
        } else if (token == "/S") {
            request.ShowStatusOnExit = true;
            say("Automatically showing output file on exit.", basDebug::USER);
        } else if (token == "/A") {
            setPackage(request.ImageFileName, imageOption, token, "DTCP\\GUID\\MACID\\Config_Image.fwp");
            request.GuidFileName = "DTCP\\GUID\\MACID\\GUID.txt";
            request.MacFileName = "DTCP\\GUID\\MACID\\MACID.txt";
            request.ProgramGuidFromFileFlag = true;
            request.ProgramMacFromFileFlag = true;
            if (wholeLine != "/A")
                say("The /A command cannot be used with other command-line options!", basDebug::ERROR_LEVEL);
        } else if (token == "/F") {
            setPackage(request.ImageFileName, imageOption, token, "DTCP\\GUID\\MACID\\Config_Image.fwp");
            if (wholeLine != "/F")
                say("The /F command cannot be used with other command-line options!", basDebug::ERROR_LEVEL);
        } else if (head == "/D") {
            needValue(head, token, "a file name");
            setPackage(request.ImageFileName, imageOption, head, withoutQuotes(valueOf(token)));
        } else if (head == "/G") {
            needValue(head, token, "a GUID");
            request.GuidText = withoutQuotesAndBlanks(valueOf(token));
        } else if (head == "/M" || head == "/C" || head == "/Q" || head == "/I") {
            // Named as operations, yet nothing carries them out: say so, or an empty status
            // file would read as success.
            say("Option " + head + " is not supported; nothing was performed.", basDebug::ERROR_LEVEL);
            request.NotCarriedOut = true;
        } else if (head == "/X") {
            needValue(head, token, "a GUID");
            request.MatchText = withoutQuotesAndBlanks(valueOf(token));
        } else if (head == "/B") {
            needValue(head, token, "a file name");
            setPackage(request.BootloaderFileName, bootloaderOption, head, withoutQuotes(valueOf(token)));
        } else if (head == "/R") {
            needValue(head, token, "a file name");
            request.KeyBatchRequested = true;
            request.KeyBatchFileName = withoutQuotes(valueOf(token));
        }
    }
    return request;
}

int32_t RunUnattendedRequest(const UnattendedRequest& request) {
    auto& s = State;
    // The module data as the tokens set it: the operations of this attempt start from nothing; the
    // GUID, the batch's file and the status display keep what an earlier attempt set.
    s.ImageFileName = request.ImageFileName;
    s.BootloaderFileName = request.BootloaderFileName;
    s.ProgramGuidFromFileFlag = request.ProgramGuidFromFileFlag;
    s.ProgramMacFromFileFlag = request.ProgramMacFromFileFlag;
    if (request.GuidFileName) s.GuidFileName = *request.GuidFileName;
    if (request.MacFileName) s.MacFileName = *request.MacFileName;
    if (request.GuidText) s.GuidText = *request.GuidText;
    s.KeyBatchRequested = request.KeyBatchRequested;
    if (request.KeyBatchFileName) s.KeyBatchFileName = *request.KeyBatchFileName;
    if (request.ShowStatusOnExit) s.ShowStatusOnExit = true;
    if (request.OverrideHardwareCompatibility) imagelift::Ctx().OverrideHardwareCompatibility = true;
    s.OperationFailed = false;
    for (const RequestLine& line : request.Lines) StatusDisplay(line.Text, line.Level);
    bool notCarriedOut = request.NotCarriedOut;

    planWork();

    if (request.ValueMissing) {
        s.OperationFailed = true;
        return -1;
    }
    int32_t r = 0;
    bool deviceWorkAsked = true;
    if (!s.ImageFileName.empty() || !s.BootloaderFileName.empty() || s.ProgramGuidFromFileFlag ||
        s.ProgramMacFromFileFlag) {
        r = m_PerformUnattendedOperations(s.ProgramGuidFromFileFlag, s.ProgramMacFromFileFlag, s.ImageFileName,
                                          s.BootloaderFileName, request.MatchText);
        // Only the download run happens: a GUID given beside it is not programmed, and the run
        // says so and fails (once, on the attempt that ends the run).
        if (!s.GuidText.empty() && ReadAttemptResult(r) != AttemptResult::RunAgain) {
            StatusDisplay(
                "ERROR: the GUID of option /G was not programmed: /G is not carried out together with "
                "a download (/D, /B, /A or /F).",
                basDebug::ERROR_LEVEL);
            notCarriedOut = true;
        }
    } else if (!s.GuidText.empty()) {
        r = WriteGuid(request.MatchText, s.GuidText);
    } else {
        deviceWorkAsked = false;
    }
    const AttemptResult attempt = ReadAttemptResult(r);
    // Said once, on the attempt that ends the run.
    if (attempt != AttemptResult::RunAgain)
        for (const std::string& line : request.PackagesLeftOut) StatusDisplay(line, basDebug::ERROR_LEVEL);
    // A key batch's result replaces the attempt's; a download that failed before it must still
    // fail the run.
    if (deviceWorkAsked && attempt != AttemptResult::Done && attempt != AttemptResult::RunAgain)
        s.OperationFailed = true;

    // A download that reset its target into the bootloader runs again first; the batch follows on
    // the attempt that completes it.
    int32_t result = r;
    if (s.KeyBatchRequested && attempt != AttemptResult::RunAgain) {
        result = PerformKeyBatchOperation(s.KeyBatchFileName);
    } else if (s.ShowStatusOnExit && attempt != AttemptResult::RunAgain &&
               fs::FileExists(std::string_view(s.StatusFileName))) {
        ShowStatusFile();
    }
    // An operation asked for and not carried out fails the run, whatever the others did.
    if (notCarriedOut) {
        s.OperationFailed = true;
        if (ReadAttemptResult(result) == AttemptResult::Done) result = -1;
    }
    return result;
}

int32_t PerformUnattendedOperations(const std::vector<std::string>& tokens) {
    int32_t result = -1;
    try {
        result = RunUnattendedRequest(ParseUnattendedRequest(tokens, basApp::CommandLineText));
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in PerformUnattendedOperations"),
                      basDebug::ERROR_LEVEL);
        result = -1;
    }
    State.LastResult = result;
    return result;
}

}  // namespace basAutomation
