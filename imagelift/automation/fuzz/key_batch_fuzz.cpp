// Fuzz target: key-batch files and key data files, which operators write by hand (text or HTML).
// No entry may upset the parser; what it takes to perform is well formed, and what it refuses
// carries nothing.
#include "automation/automation.h"
#include "automation/text_input.h"
#include "testing/temp_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A batch folder with one key data file, so that write entries can find theirs.
const std::string& batchFolder() {
    static const testing_support::TempFolder temp("key_batch_fuzz");  // gone again when the run ends
    static const std::string folder = [] {
        std::ofstream(temp / "data.txt") << "# data\r\nABCD\r\n";
        return temp.str() + "/";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace basAutomation;
    const std::string input(reinterpret_cast<const char*>(data), size);
    State.KeyDataFolder = batchFolder();

    // As the batch file is read: a text in another encoding is refused as a whole, and a UTF-8
    // byte-order mark is no content.
    std::string text = input;
    const std::string encoding = NotEightBitText(text);
    if (!encoding.empty() && text != input) std::abort();
    if (encoding.empty() && text != input && input.substr(3) != text) std::abort();

    // The parser refuses entry by entry (a device ID that is not hex bytes among them): nothing
    // leaves it, and one bad entry never costs the others. It takes any bytes, the refused ones too.
    KeyOperationList operations(1);
    const size_t leftOut = ParseKeyOperations(encoding.empty() ? text : input, "fuzz.txt", operations);
    for (size_t i = 1; i < operations.size(); ++i) {
        const KeyOperation& op = operations[i];
        if (op.Result != -1) std::abort();
        // No NUL reaches a row of the report, a file name or the device.
        if (op.KeyName.find('\0') != std::string::npos || op.DataFile.find('\0') != std::string::npos) std::abort();
        if (op.Refused) {
            // Refused as written: a FAILED row, with nothing read for it.
            if (!op.Data.empty()) std::abort();
            continue;
        }
        // To be performed: a read or a write of a named key on a named device, a write with the
        // data of its file.
        if (op.OperationType != kKeyRead && op.OperationType != kKeyWrite) std::abort();
        if (op.KeyName.empty() || op.DeviceId.empty()) std::abort();
        if (op.OperationType == kKeyWrite && op.Data != ByteArray{'A', 'B', 'C', 'D'}) std::abort();
        if (op.OperationType == kKeyRead && !op.Data.empty()) std::abort();
    }
    if (operations.size() > kMaxKeyOperations + 1) std::abort();
    if (leftOut > 0 && operations.size() != kMaxKeyOperations + 1) std::abort();

    ByteArray key;
    if (KeyDataFromText(input, key) == 1 &&
        (key.empty() || key.size() > 65536 || std::find(key.begin(), key.end(), 0) != key.end()))
        std::abort();

    std::string line = text;
    std::vector<std::string> words;
    SplitArguments(line, words);
    for (const auto& w : words)
        if (w.empty() || w.find(' ') != std::string::npos) std::abort();
    return 0;
}
