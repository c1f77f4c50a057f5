// The command line's tokens as a request of the unattended run: what each option asks for, what
// it says of itself, and the refusals; no module data and no device is touched by the parse.
#include "automation/automation.h"
#include "support/program_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using basAutomation::ParseUnattendedRequest;
using basAutomation::UnattendedRequest;

// The request's fields that differ from an empty request, in a fixed order, one per line.
std::string Text(const UnattendedRequest& r) {
    std::string out;
    const auto put = [&](const std::string& line) { out += line + "\n"; };
    if (!r.ImageFileName.empty()) put("image " + r.ImageFileName);
    if (!r.BootloaderFileName.empty()) put("bootloader " + r.BootloaderFileName);
    if (r.ProgramGuidFromFileFlag) put("GUID from " + r.GuidFileName.value_or("(Initialize's file)"));
    if (r.ProgramMacFromFileFlag) put("MAC from " + r.MacFileName.value_or("(Initialize's file)"));
    if (r.GuidText) put("GUID '" + *r.GuidText + "'");
    if (!r.MatchText.empty()) put("match " + r.MatchText);
    if (r.KeyBatchRequested) put("batch '" + r.KeyBatchFileName.value_or("?") + "'");
    if (r.OverrideHardwareCompatibility) put("override");
    if (r.ShowStatusOnExit) put("show status");
    for (const auto& line : r.Lines) put((line.Level == basDebug::USER ? "USER " : "ERROR ") + line.Text);
    if (r.ValueMissing) put("value missing");
    if (r.NotCarriedOut) put("not carried out");
    for (const auto& line : r.PackagesLeftOut) put("left out: " + line);
    return out;
}

TEST(UnattendedRequest, EachOptionAsTheTokensGiveIt) {
    const char* const kAll = "DTCP\\GUID\\MACID\\";
    const struct {
        std::vector<std::string> tokens;  // from index 1, as the command-line parser cuts them
        const char* commandLine;  // the whole line, as start-up hands it over
        std::string expected;
    } cases[] = {
        {{}, "", ""},
        {{"/O"}, "/O", "override\nUSER Override Hardware Compatibility checking is enabled.\n"},
        {{"/S"}, "/S", "show status\nUSER Automatically showing output file on exit.\n"},
        // "/O" and "/S" count only as whole tokens; other letters do nothing.
        {{"/OX", "/SX", "/Z VALUE", "--download"}, "/OX /SX /Z VALUE --download", ""},
        {{"/A"},
         " /a ",
         std::string("image ") + kAll + "Config_Image.fwp\nGUID from " + kAll + "GUID.txt\nMAC from " + kAll +
             "MACID.txt\n"},
        {{"/F"}, "/F", std::string("image ") + kAll + "Config_Image.fwp\n"},
        {{"/A", "/O"},
         "/A /O",
         std::string("image ") + kAll + "Config_Image.fwp\nGUID from " + kAll + "GUID.txt\nMAC from " + kAll +
             "MACID.txt\noverride\nERROR The /A command cannot be used with other command-line options!\n"
             "USER Override Hardware Compatibility checking is enabled.\n"},
        {{"/S", "/F"},
         "/S /F",
         std::string("image ") + kAll +
             "Config_Image.fwp\nshow status\nUSER Automatically showing output file on "
             "exit.\nERROR The /F command cannot be used with other command-line options!\n"},
        // Quotes go from file names, blanks stay; from GUIDs both go.
        {{"/D \"MY PKG.FWP\"", "/B BOOT.FWP"}, "", "image MY PKG.FWP\nbootloader BOOT.FWP\n"},
        {{"/G \"0A3C 7E10 0001 0002\"", "/X 0A3C7E10 00010003"},
         "",
         "GUID '0A3C7E1000010002'\nmatch 0A3C7E1000010003\n"},
        {{"/R \"KEY BATCH.TXT\"", "/D APP.FWP"}, "", "image APP.FWP\nbatch 'KEY BATCH.TXT'\n"},
        // Only the first two characters name the option.
        {{"/DAPP.FWP"}, "", "image APP.FWP\n"},
        // Named as operations and not supported.
        {{"/M 000A3C000001", "/I", "/C CNE.FWP", "/Q IMG.FWP"},
         "",
         "ERROR Option /M is not supported; nothing was performed.\n"
         "ERROR Option /I is not supported; nothing was performed.\n"
         "ERROR Option /C is not supported; nothing was performed.\n"
         "ERROR Option /Q is not supported; nothing was performed.\nnot carried out\n"},
        // A value that is missing, or only quotes and blanks.
        {{"/D", "/G \" \"", "/X", "/B \"\"", "/R"},
         "",
         "GUID ''\nbatch ''\n"
         "ERROR ERROR: option /D needs a file name.  Can't perform operation!\n"
         "ERROR ERROR: option /G needs a GUID.  Can't perform operation!\n"
         "ERROR ERROR: option /X needs a GUID.  Can't perform operation!\n"
         "ERROR ERROR: option /B needs a file name.  Can't perform operation!\n"
         "ERROR ERROR: option /R needs a file name.  Can't perform operation!\nvalue missing\n"},
        // One package of each kind: a second one leaves the first undone; the same one twice does not.
        {{"/D A.FWP", "/B BOOT.FWP", "/D B.FWP", "/B BOOT.FWP"},
         "",
         "image B.FWP\nbootloader BOOT.FWP\nnot carried out\n"
         "left out: ERROR: the package 'A.FWP' of option /D was not downloaded: option /D names 'B.FWP' in its "
         "place.\n"},
        {{"/D APP.FWP", "/A"},
         "/D APP.FWP /A",
         std::string("image ") + kAll + "Config_Image.fwp\nGUID from " + kAll + "GUID.txt\nMAC from " + kAll +
             "MACID.txt\nERROR The /A command cannot be used with other command-line options!\nnot carried out\n"
             "left out: ERROR: the package 'APP.FWP' of option /D was not downloaded: option /A names '" +
             kAll + "Config_Image.fwp' in its place.\n"},
        // The last GUID and match given count.
        {{"/G 1111111111111111", "/G 2222222222222222", "/X 1", "/X 2"}, "", "GUID '2222222222222222'\nmatch 2\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tokens{""};
        tokens.insert(tokens.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(Text(ParseUnattendedRequest(tokens, c.commandLine)), c.expected) << c.commandLine;
    }
}

TEST(UnattendedRequest, ParsingChangesNoModuleDataAndNoSwitch) {
    imagelift::ProgramContext ctx;
    imagelift::ScopedContext scoped(ctx);
    basAutomation::ResetState();
    const auto request = ParseUnattendedRequest(
        {"", "/O", "/S", "/A", "/G 0A3C7E1000010002", "/R KEYS.TXT", "/B BOOT.FWP"}, "/O /S /A /G /R /B");
    EXPECT_TRUE(request.OverrideHardwareCompatibility);
    const auto& s = basAutomation::State;
    EXPECT_FALSE(ctx.OverrideHardwareCompatibility);
    EXPECT_FALSE(s.ShowStatusOnExit);
    EXPECT_TRUE(s.ImageFileName.empty());
    EXPECT_TRUE(s.BootloaderFileName.empty());
    EXPECT_TRUE(s.GuidFileName.empty());
    EXPECT_TRUE(s.GuidText.empty());
    EXPECT_FALSE(s.KeyBatchRequested);
    EXPECT_FALSE(s.ProgramGuidFromFileFlag);
}

}  // namespace
