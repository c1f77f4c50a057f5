// Fuzz target: the downloader's command-line parser, and the unattended run's request made of its
// tokens. The input is the command text as start-up hands it over. However it is quoted, the text
// comes back trimmed and is cut into tokens that are its own pieces in order, each after the first
// starting at its "/"; a first token without one is reported, and every problem is a message of
// its own. The request holds what the tokens name, consistently, and its parse sets no module
// data and no switch.
#include "app/bas_app.h"
#include "automation/automation.h"
#include "support/program_context.h"
#include "tests/quiet_program.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

bool isBlank(char c) { return c == ' '; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    supporttest::QuietProgram program;

    std::string text(reinterpret_cast<const char*>(data), size);
    if (basApp::ParseCommandLine(text) != 1) std::abort();
    if (!text.empty() && (isBlank(text.front()) || isBlank(text.back()))) std::abort();

    const auto& tokens = basApp::CommandLineTokens;
    const auto& errors = basApp::CommandLineErrors;
    if (tokens.empty() || !tokens[0].empty() || errors.empty() || !errors[0].empty()) std::abort();
    if (text.empty() != (tokens.size() == 1)) std::abort();
    size_t at = 0;
    for (size_t k = 1; k < tokens.size(); ++k) {
        const std::string& token = tokens[k];
        if (k > 1 && (token.empty() || token[0] != '/')) std::abort();
        const size_t found = text.find(token, at);
        if (found == std::string::npos) std::abort();
        at = found + token.size();
    }
    const bool slashFirst = !text.empty() && text[0] == '/';
    const std::string noSlash = "ERROR: expected '/' in command line position 1";
    if (!text.empty() && slashFirst == (errors.size() > 1 && errors[1] == noSlash)) std::abort();
    for (size_t k = 1; k < errors.size(); ++k) {
        if (errors[k].empty()) std::abort();
    }

    const basAutomation::UnattendedRequest request = basAutomation::ParseUnattendedRequest(tokens, text);
    // "/A" names both identity files and sets both flags; nothing else sets any of them.
    const bool fromFiles = request.ProgramGuidFromFileFlag;
    if (request.ProgramMacFromFileFlag != fromFiles || request.GuidFileName.has_value() != fromFiles ||
        request.MacFileName.has_value() != fromFiles)
        std::abort();
    if (request.KeyBatchRequested != request.KeyBatchFileName.has_value()) std::abort();
    // A refusal is said: a missing value by its ERROR line, a package left out fails the run.
    const bool saysValueMissing = std::any_of(request.Lines.begin(), request.Lines.end(), [](const auto& line) {
        return line.Text.rfind("ERROR: option /", 0) == 0;
    });
    if (request.ValueMissing != saysValueMissing) std::abort();
    if (!request.PackagesLeftOut.empty() && !request.NotCarriedOut) std::abort();
    for (const auto& line : request.Lines)
        if (line.Text.empty() || (line.Level != basDebug::USER && line.Level != basDebug::ERROR_LEVEL)) std::abort();
    // No value keeps a double quote; a GUID or a match keeps no blank either.
    for (const std::string* value : {&request.ImageFileName, &request.BootloaderFileName, &request.MatchText})
        if (value->find('"') != std::string::npos) std::abort();
    if (request.MatchText.find(' ') != std::string::npos) std::abort();
    if (request.GuidText && request.GuidText->find_first_of("\" ") != std::string::npos) std::abort();
    // The parse is pure: the module data and the override switch stay as they were.
    const auto& state = basAutomation::State;
    if (!state.ImageFileName.empty() || !state.BootloaderFileName.empty() || !state.GuidText.empty() ||
        state.KeyBatchRequested || state.ShowStatusOnExit || imagelift::Ctx().OverrideHardwareCompatibility)
        std::abort();
    return 0;
}
