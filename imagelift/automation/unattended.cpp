// The unattended operations on the one target that speaks the download protocol: downloads from
// packages, GUID and MAC from files or from the command line, factory defaults and the start of
// the application. A target running its application is reset into its bootloader first and the
// attempt returns 2, so that the scheduler runs it again once the device list is rebuilt.
#include "automation/automation.h"
#include "automation/text_input.h"

#include <algorithm>
#include <cctype>

#include "bootloader/commands.h"
#include "bootloader/download.h"
#include "bootloader/fwp.h"
#include "bootloader/module.h"
#include "bootloader/state.h"
#include "bus1394/node_records.h"
#include "fs/fs.h"
#include "support/byte_utils.h"
#include "vbrt/convert.h"
#include "vbrt/error.h"

namespace basAutomation {

namespace {

using basDebug::ERROR_LEVEL;
using basDebug::TRACE;
using basDebug::USER;
using basDebug::WARNING;

// "<code>(0x<hex>)" as the failure lines write a result.
std::string codeText(int32_t code) { return vb::CStr(code) + "(0x" + vb::Hex(code) + ")"; }
std::string codeTextSpaced(int32_t code) { return vb::CStr(code) + " (0x" + vb::Hex(code) + ")"; }

bool exists(const std::string& file) { return fs::FileExists(std::string_view(file)); }

void logMissing(const std::string& file) {
    StatusDisplay("ERROR: \"" + file + "\" does not exist.  Can't perform operation!", ERROR_LEVEL);
}

// A package is refused before any device step when it is no package (its header does not read
// with its magic, or the file is shorter than the header) or when an image record cannot be what
// it says (bytes before the file or inside its header, past the end of the file, or an image past
// the address space); a record of length 0 or less holds no image and is never in the way. The
// hardware model is the bootloader download's to test, once the target is known. True (and
// logged) when the package is refused.
bool refusedAsPackage(const std::string& file, const basBootloader::FwpHeader& header) {
    const basBootloader::PackageCheck check =
        basBootloader::CheckPackage(header, fs::GetFileSize64(file).Value(), basBootloader::kConfigDataAddress,
                                    /*targetModel=*/std::nullopt, /*overrideModel=*/false);
    switch (check.Verdict) {
    case basBootloader::PackageVerdict::NotAPackage:
    case basBootloader::PackageVerdict::TooShort:
        StatusDisplay("ERROR: \"" + file + "\" is not a valid firmware package.  Can't perform operation!",
                      ERROR_LEVEL);
        return true;
    case basBootloader::PackageVerdict::ImpossibleRecords:
        StatusDisplay(
            "ERROR: \"" + file + "\" is not a valid firmware package: its " + check.Why + ".  Can't perform operation!",
            ERROR_LEVEL);
        return true;
    default: return false;
    }
}

// A FIFO or a device given where a file belongs would block the run on its first read.
void logNotARegularFile(const std::string& file) {
    StatusDisplay("ERROR: \"" + file + "\" is not a regular file.  Can't perform operation!", ERROR_LEVEL);
}

// A package whose application image and configuration are both empty programs nothing.
bool holdsNothing(const basBootloader::FwpHeader& header) {
    return header.Image1.Length <= 0 && header.Cne.Length <= 0;
}

void logEmptyPackage(const std::string& file) {
    StatusDisplay("ERROR: \"" + file +
                      "\" contains neither an application image nor a CNE (configuration data).  Can't perform operation!",
                  ERROR_LEVEL);
}

void logInvalidIdentity(const char* what, const std::string& text, const std::string& why) {
    StatusDisplay(std::string("ERROR: invalid ") + what + " text '" + text + "' (" + why + ").  Can't perform operation!",
                  ERROR_LEVEL);
}

// The text without the separators the byte conversion ignores.
std::string withoutHexSeparators(const std::string& text) {
    std::string clean = text;
    for (const char* drop : {" ", "0x", "&H", "\r", "\n"}) clean = vb::Replace(clean, drop, "");
    return clean;
}

// The first character that is no hex digit, or 0 when there is none.
char firstNonHexDigit(const std::string& digits) {
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return c;
    return 0;
}

// Exactly `digits` hex digits once the separators the byte conversion ignores are gone, and
// not all zeros or all ones: "" with the bytes, otherwise why not. A GUID of all ones is what
// an unprogrammed node reads, all zeros none at all: a device given either is no longer found
// as a target, by this program or any other. A MAC address of all ones is the broadcast
// address, all zeros no address.
std::string identityTextError(const std::string& text, size_t digits, const char* what, ByteArray& bytes) {
    bytes.clear();
    const std::string clean = withoutHexSeparators(text);
    if (clean.size() != digits || firstNonHexDigit(clean) != 0 || basUtils::HexString2Ascii(clean, bytes) != 1 ||
        bytes.size() != digits / 2) {
        bytes.clear();
        return "expected " + vb::CStr(int32_t(digits)) + " hex digits";
    }
    const auto all = [&](uint8_t b) { return std::all_of(bytes.begin(), bytes.end(), [b](uint8_t x) { return x == b; }); };
    const char* pattern = all(0xFF) ? "all ones" : all(0x00) ? "all zeros" : nullptr;
    if (!pattern) return "";
    bytes.clear();
    return std::string(pattern) + ": no device can carry that " + what;
}

const char kAppModeLine[] =
    "The device is running in application mode.  Resetting the device to bootloader mode and re-starting the process...";

// The persistent parameters; a failure is only logged (the bootloader often fails to answer).
bool initializePersistentParams(int32_t handle) {
    const int32_t r = basBootloader::InitializePersistentParams(handle);
    if (r != 1) {
        StatusDisplay("mnuInitializePersistentParameters failure: InitializePersistentParams call failed, code " +
                          codeTextSpaced(r),
                      ERROR_LEVEL);
        StatusDisplay("mnuInitializePersistentParameters: continuing anyway - failure was likely due to only a failed "
                      "response from the bootloader",
                      ERROR_LEVEL);
        return false;
    }
    StatusDisplay("Successfully Initialized the Persistent Parameters.", USER);
    return true;
}

// Starts the application image; a failure is expected when the application answers no more.
void startApplication(int32_t handle) {
    int32_t crcFlag = 0;
    const int32_t r = basBootloader::StartImage(handle, basBootloader::kImageApplication, crcFlag);
    if (r != 1)
        StatusDisplay("mnuStartApplication failure: StartApplication call failed, code " + vb::CStr(r) + ", CRC flag=" +
                          vb::CStr(crcFlag) + " (0x" + vb::Hex(crcFlag) +
                          ").  This could be expected; the bootloader cannot response if it has launched the "
                          "application image.",
                      WARNING);
}

// A usable target: on the bus, with an opened handle.
bool usable(const basBootloader::BootloaderTarget& t) {
    return t.Device.NodeNumber != bas1394::kNoNode && t.Handle > 0 && t.Handle != basBootloader::kHandleCreated;
}

// A target's GUID as the match text of "/X" gives it.
std::string guidDigits(const basBootloader::BootloaderTarget& t) { return GuidDigits(t.Info.Guid); }

bool refusedAsDoubled(const char* procedure, const std::string& matchText) {
    return RefusedAsDoubled(procedure, matchText, "Exiting without performing operations!");
}

// The GUID `guid` (most significant byte first) is to go to the target `handle`. When another
// device on the bus already carries it, the two could no longer be told apart: the GUID is
// refused, naming both nodes. True (and logged) when it is refused.
bool refusedAsTaken(int32_t handle, const std::string& text, const ByteArray& guid) {
    const int16_t node = basBootloader::GetBootloaderDevice(handle).NodeNumber;
    const std::vector<int16_t> others = basBootloader::NodesCarryingGuid(guid, node);
    if (others.empty()) return false;
    logInvalidIdentity("GUID", text,
                       NodeList(others) + (others.size() > 1 ? " already carry it" : " already carries it") +
                           ": node #" + vb::CStr(int32_t(node)) +
                           " cannot take it as well, two devices with one GUID cannot be told apart");
    return true;
}

}  // namespace

std::string GuidDigits(const ByteArray& guid) { return vb::Trim(vb::Replace(basUtils::ByteArrayToHexString(guid), " ", "")); }

bool RefusedAsDoubled(const std::string& procedure, const std::string& matchText, const std::string& outcome) {
    std::vector<int16_t> nodes;
    for (const auto& t : basBootloader::State.TargetList)
        if (usable(t) && guidDigits(t) == matchText) nodes.push_back(t.Device.NodeNumber);
    if (nodes.size() < 2) return false;
    StatusDisplay(procedure + ": " + vb::CStr(int32_t(nodes.size())) + " devices on the bus carry the GUID '" + matchText +
                      "' (" + NodeList(nodes) + "); they cannot be told apart.  " + outcome,
                  ERROR_LEVEL);
    return true;
}

std::string NodeList(const std::vector<int16_t>& nodes, const std::string& word) {
    std::string out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) out += i + 1 == nodes.size() ? " and " : ", ";
        out += word + vb::CStr(int32_t(nodes[i]));
    }
    return out;
}

std::string GuidTextError(const std::string& text, ByteArray& bytes) { return identityTextError(text, 16, "GUID", bytes); }
std::string MacTextError(const std::string& text, ByteArray& bytes) {
    return identityTextError(text, 12, "MAC address", bytes);
}
bool ParseGuidText(const std::string& text, ByteArray& bytes) { return GuidTextError(text, bytes).empty(); }
bool ParseMacText(const std::string& text, ByteArray& bytes) { return MacTextError(text, bytes).empty(); }

std::string ParseDeviceIdText(const std::string& text, ByteArray& bytes) {
    bytes.clear();
    const std::string clean = withoutHexSeparators(text);
    if (clean.empty()) return "it holds no hex digits";
    // The byte conversion reads a pair up to its first non-digit: "0I" would be byte 0, and the
    // entry would go to another device.
    if (const char c = firstNonHexDigit(clean)) {
        const auto u = static_cast<unsigned char>(c);
        const std::string shown = u >= 0x20 && u < 0x7F ? std::string(1, c) : "0x" + vb::Hex(int32_t(u));
        return "'" + shown + "' is not a hex digit";
    }
    if (clean.size() % 2 != 0)
        return "it has an odd number of hex digits (" + vb::CStr(int32_t(clean.size())) + "), two make a byte";
    if (basUtils::HexString2Ascii(clean, bytes) != 1) {
        bytes.clear();
        return "it cannot be read as hex bytes";
    }
    return "";
}

bool ReadFirstField(const std::string& fileName, std::string& field) {
    std::string content;
    field.clear();
    // Only the first field matters: the first 4 KiB of the file hold it.
    if (!ReadFileStart(fileName, 4096, content)) return false;
    const auto fields = SplitDelimitedFields(content);
    if (!fields.empty()) field = fields.front();
    return true;
}

int16_t GetNumCompatibleTargets(const std::string& matchText, int32_t& handle, int32_t& bootloaderMode) {
    int16_t count = 0;
    try {
        for (const auto& t : basBootloader::State.TargetList) {
            if (!usable(t)) continue;
            // With a match text, the count is of the targets that carry it (more than one when
            // two devices share the GUID); the outputs hold the first of them.
            if (!matchText.empty() && guidDigits(t) != matchText) continue;
            if (matchText.empty() || count == 0) {
                handle = t.Handle;
                bootloaderMode = t.Info.BootloaderVersion;
            }
            ++count;
        }
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in GetNumCompatibleTargets"), ERROR_LEVEL);
    }
    return count;
}

int32_t m_PerformUnattendedOperations(bool guidFromFile, bool macFromFile, const std::string& imageFile,
                                      const std::string& bootloaderFile, const std::string& matchText) {
    try {
        // 1. Every file first, then every text: nothing reaches the device before all are good.
        std::vector<std::string> files;
        if (!imageFile.empty()) files.push_back(imageFile);
        if (!bootloaderFile.empty()) files.push_back(bootloaderFile);
        if (guidFromFile) files.push_back(State.GuidFileName);
        if (macFromFile) files.push_back(State.MacFileName);
        for (const auto& f : files)
            if (!exists(f)) {
                logMissing(f);
                return 0;
            }
        for (const auto& f : files)
            if (!fs::IsRegularFile(f)) {
                logNotARegularFile(f);
                return -1;
            }
        for (const std::string* package : {&imageFile, &bootloaderFile}) {
            if (package->empty()) continue;
            if (refusedAsPackage(*package, basBootloader::LoadFWPQuiet(*package))) return -1;
        }
        if (!imageFile.empty() && holdsNothing(basBootloader::LoadFWPQuiet(imageFile))) {
            logEmptyPackage(imageFile);
            return -1;
        }
        ByteArray guid, mac;
        std::string guidText, macText;
        if (guidFromFile) {
            if (!ReadFirstField(State.GuidFileName, guidText)) guidText.clear();
            if (const std::string why = GuidTextError(guidText, guid); !why.empty()) {
                logInvalidIdentity("GUID", guidText, why);
                return -1;
            }
        }
        if (macFromFile) {
            if (!ReadFirstField(State.MacFileName, macText)) macText.clear();
            if (const std::string why = MacTextError(macText, mac); !why.empty()) {
                logInvalidIdentity("MAC", macText, why);
                return -1;
            }
        }

        // 2. Exactly one target.
        int32_t handle = 0, bootloaderMode = 0;
        const int16_t n = GetNumCompatibleTargets(matchText, handle, bootloaderMode);
        if (!matchText.empty() && n < 1) {
            StatusDisplay("m_PerformUnattendedOperations: failed to find a match for device '" + matchText +
                              "' on the bus.  Exiting without performing operations!",
                          ERROR_LEVEL);
            return 0;
        }
        if (!matchText.empty() && refusedAsDoubled("m_PerformUnattendedOperations", matchText)) return 0;
        if (n == 0) {
            StatusDisplay("There are no targets on the 1394 bus that are compatible with firmware downloading from "
                          "this application.",
                          ERROR_LEVEL);
            return 0;
        }
        if (n > 1) {
            StatusDisplay("There are " + vb::CStr(int32_t(n)) +
                              " targets on the 1394 bus that are compatible with firmware downloading from this "
                              "application.  Cannot proceed.",
                          ERROR_LEVEL);
            return 0;
        }

        // Nothing reaches the device while the GUID from the file is another device's.
        if (guidFromFile && refusedAsTaken(handle, guidText, guid)) return -1;

        // 3. The application runs: into the bootloader, and again after the next device list.
        if (bootloaderMode == 0) {
            StatusDisplay(kAppModeLine, USER);
            basBootloader::ResetDevice(handle, basBootloader::kResetStayInBootloader);
            return 2;
        }

        // 4. The steps, each while the ones before succeeded.
        int32_t status = 1;
        if (guidFromFile) {
            WorkBegun(GuidFromFileWork(State.GuidFileName));
            initializePersistentParams(handle);
            status = ProgramGuidFromFile(handle, State.GuidFileName);
            if (status != 1) {
                StatusDisplay("ERROR: ProgramGuidFromFile failed, code " + codeText(status) +
                                  " in basAutomation.m_PerformUnattendedOperations",
                              ERROR_LEVEL);
                return status;
            }
            StatusDisplay("Successfully set the GUID to the new value.", USER);
            WorkDone(GuidFromFileWork(State.GuidFileName));
        }
        if (macFromFile) {
            WorkBegun(MacFromFileWork(State.MacFileName));
            status = ProgramMacFromFile(handle, State.MacFileName);
            if (status != 1) {
                StatusDisplay("ERROR: ProgramMacFromFile failed, code " + codeText(status) +
                                  " in basAutomation.m_PerformUnattendedOperations",
                              ERROR_LEVEL);
                return status;
            }
            StatusDisplay("Successfully programmed MAC address", TRACE);
            WorkDone(MacFromFileWork(State.MacFileName));
        }
        if (!imageFile.empty()) {
            status = ProgramImageAndCneFromFile(handle, imageFile);
            if (status != 1) {
                StatusDisplay("ProgramImageAndCneFromFile failed, code " + codeText(status) +
                                  " in basAutomation.m_PerformUnattendedOperations",
                              WARNING);
                return status;
            }
        }
        if (!bootloaderFile.empty()) {
            WorkBegun(BootloaderImageWork(bootloaderFile));
            status = ProgramBootloaderImageFromFile(handle, bootloaderFile);
            if (status != 1) {
                StatusDisplay("ERROR: ProgramBootloaderImageFromFile failed, code " + codeText(status) +
                                  " in basAutomation.m_PerformUnattendedOperations",
                              ERROR_LEVEL);
                return status;
            }
            StatusDisplay("Successfully programmed new bootloader firmware image.", USER);
            WorkDone(BootloaderImageWork(bootloaderFile));
        }
        startApplication(handle);
        return status;
    } catch (...) {
        // Whatever succeeded before, the attempt as a whole failed.
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in m_PerformUnattendedOperations"),
                      ERROR_LEVEL);
        return -1;
    }
}

int32_t WriteGuid(const std::string& matchText, const std::string& guidText) {
    int32_t status = -1;
    try {
        ByteArray bytes;
        if (const std::string why = GuidTextError(guidText, bytes); !why.empty()) {
            logInvalidIdentity("GUID", guidText, why);
            return -1;
        }
        int32_t handle = 0, bootloaderMode = 0;
        const int16_t n = GetNumCompatibleTargets(matchText, handle, bootloaderMode);
        if (!matchText.empty() && n < 1) {
            StatusDisplay("WriteGuid: failed to find a match for device '" + matchText +
                              "' on the bus.  Exiting without performing operations!",
                          ERROR_LEVEL);
            return -1;
        }
        if (!matchText.empty() && refusedAsDoubled("WriteGuid", matchText)) return -1;
        if (n == 0) {
            StatusDisplay("WriteGuid: there are no targets on the 1394 bus that are compatible with firmware "
                          "downloading from this application.",
                          ERROR_LEVEL);
            return 0;
        }
        if (n > 1) {
            StatusDisplay("WriteGuid: there are " + vb::CStr(int32_t(n)) +
                              " targets on the 1394 bus that are compatible with firmware downloading from this "
                              "application.  Cannot proceed.",
                          ERROR_LEVEL);
            return 0;
        }
        if (refusedAsTaken(handle, guidText, bytes)) return -1;
        status = 1;
        if (bootloaderMode == 0) {
            StatusDisplay(kAppModeLine, USER);
            basBootloader::ResetDevice(handle, basBootloader::kResetStayInBootloader);
            status = 2;
        }
        // The persistent parameters once per process; the GUID follows on the next attempt.
        if (status == 1 && !State.PersistentParamsInitialized) {
            State.PersistentParamsInitialized = true;
            status = initializePersistentParams(handle) ? 2 : 1;
        }
        if (status == 1) {
            WorkBegun(GuidWork(guidText));
            status = ProgramGuidFromString(handle, guidText);
            if (status != 1) {
                StatusDisplay("ERROR: ProgramGuidFromString failed, code " + codeText(status) + " in basAutomation.WriteGuid",
                              ERROR_LEVEL);
                return status;
            }
            StatusDisplay("Successfully set the GUID to the new value.", USER);
            WorkDone(GuidWork(guidText));
        }
        if (status == 1) startApplication(handle);
        return status;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in WriteGuid"), ERROR_LEVEL);
        return -1;
    }
}

int32_t ProgramGuidFromString(int32_t handle, const std::string& guidText) {
    ByteArray bytes;
    if (const std::string why = GuidTextError(guidText, bytes); !why.empty()) {
        logInvalidIdentity("GUID", guidText, why);
        return -1;
    }
    // The target takes each quadlet least significant byte first.
    basUtils::ChangeEndian(bytes);
    const int32_t r = basBootloader::ProgramGUID(handle, bytes);
    if (r != 1)
        StatusDisplay("ProgramGuidFromString: basBootloader.ProgramGUID returned code 0x" + vb::Hex(r), ERROR_LEVEL);
    return r;
}

int32_t ProgramGuidFromFile(int32_t handle, const std::string& fileName) {
    if (!exists(fileName)) {
        logMissing(fileName);
        return -1;
    }
    std::string field;
    ReadFirstField(fileName, field);
    const int32_t r = ProgramGuidFromString(handle, field);
    if (r != 1)
        StatusDisplay("ProgramGuidFromFile: basAutomation.ProgramGuidFromString returned code 0x" + vb::Hex(r),
                      ERROR_LEVEL);
    return r;
}

int32_t ProgramMacFromFile(int32_t handle, const std::string& fileName) {
    if (!exists(fileName)) {
        logMissing(fileName);
        return 0;
    }
    std::string field;
    ReadFirstField(fileName, field);
    ByteArray bytes;
    if (const std::string why = MacTextError(field, bytes); !why.empty()) {
        logInvalidIdentity("MAC", field, why);
        return -1;
    }
    // Twelve digits and "0000" make two quadlets, each sent least significant byte first.
    bytes.push_back(0);
    bytes.push_back(0);
    basUtils::ChangeEndian(bytes);
    const int32_t r = basBootloader::ProgramMAC(handle, bytes);
    if (r != 1)
        StatusDisplay("Failed to Program new MAC address.  basBootloader.ProgramMAC failed, code " + codeTextSpaced(r) +
                          " in ProgramMacFromFile",
                      ERROR_LEVEL);
    return r;
}

int32_t ProgramImageAndCneFromFile(int32_t handle, const std::string& fileName) {
    int32_t status = -1;
    try {
        if (!exists(fileName)) {
            logMissing(fileName);
            return -1;
        }
        const basBootloader::FwpHeader header = basBootloader::LoadFWPQuiet(fileName);
        if (refusedAsPackage(fileName, header)) return -1;
        if (holdsNothing(header)) {
            logEmptyPackage(fileName);
            return -1;
        }
        status = 1;
        if (header.Image1.Length <= 0) {
            StatusDisplay("File does not contain an application image: " + fileName, USER);
        } else {
            WorkBegun(ApplicationImageWork(fileName));
            const int32_t r = basBootloader::DownloadImage(handle, basBootloader::kImageApplication, fileName);
            if (r != 1) {
                StatusDisplay("Failed to Download Image.  basBootloader.DownloadImage failed, code " + codeTextSpaced(r) +
                                  " in ProgramImageAndCneFromFile",
                              ERROR_LEVEL);
                status = r;
            } else {
                StatusDisplay("Successfully programmed image from " + fileName + " to the device.", USER);
                WorkDone(ApplicationImageWork(fileName));
            }
        }
        if (status == 1) {
            if (header.Cne.Length <= 0) {
                StatusDisplay("File does not contain a CNE (configuration data): " + fileName, USER);
            } else {
                WorkBegun(ConfigDataWork(fileName));
                const int32_t r = basBootloader::DownloadImage(handle, basBootloader::kImageConfig, fileName);
                if (r != 1) {
                    StatusDisplay("Failed to Download Config (CNE) from FWP.  basBootloader.DownloadImage failed, code " +
                                      codeTextSpaced(r) + " in ProgramImageAndCneFromFile",
                                  ERROR_LEVEL);
                    status = r;
                } else {
                    StatusDisplay("Successfully programmed CNE from " + fileName + " to the device.", USER);
                    WorkDone(ConfigDataWork(fileName));
                    status = initCNEFactoryDefaults(handle);
                    if (status == 1)
                        StatusDisplay("Successfully set CNE to factory default.", USER);
                    else
                        StatusDisplay("Failed to Dset CNE to factory default.  ", ERROR_LEVEL);
                }
            }
        }
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in ProgramImageAndCneFromFile"), ERROR_LEVEL);
        return -1;
    }
    return status;
}

int32_t ProgramBootloaderImageFromFile(int32_t handle, const std::string& fileName) {
    try {
        if (!exists(fileName)) {
            logMissing(fileName);
            return -1;
        }
        const int32_t r = basBootloader::DownloadImage(handle, basBootloader::kImageBootloader, fileName);
        if (r != 1)
            StatusDisplay("Failed to Download Image.  basBootloader.DownloadImage failed, code " + codeTextSpaced(r) +
                              " in ProgramBootloaderImageFromFile",
                          ERROR_LEVEL);
        return r;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in ProgramBootloaderImageFromFile"),
                      ERROR_LEVEL);
        return -1;
    }
}

int32_t initCNEFactoryDefaults(int32_t handle) {
    try {
        if (handle < 1) {
            StatusDisplay("Invalid handle for the selected bootloader target.", ERROR_LEVEL);
            return -1;
        }
        const int32_t r = basBootloader::InitializeConfigToFactoryDefaults(handle);
        if (r != 1)
            StatusDisplay("Failed to initialize bootloader config to factory defaults.", ERROR_LEVEL);
        else
            StatusDisplay("Initialized bootloader config to factory defaults.", TRACE);
        return r;
    } catch (...) {
        StatusDisplay(vb::ErrorLine("Error #", vb::CurrentException(), " in initCNEFactoryDefaults"), ERROR_LEVEL);
        return -1;
    }
}

}  // namespace basAutomation
