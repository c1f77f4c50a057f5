// Fuzz target: the GUID and MAC files of provisioning runs. Their first field becomes the
// device's identity only when it is exactly 16 (GUID) or 12 (MAC) hex digits, neither all zeros
// nor all ones.
#include "automation/automation.h"
#include "automation/text_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace basAutomation;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto fields = SplitDelimitedFields(text);
    size_t total = 0;
    for (const auto& f : fields) total += f.size();
    if (total > size) std::abort();
    const std::string first = fields.empty() ? std::string() : fields.front();

    // Accepted bytes are the identity's size and tell a device apart; refused ones are none.
    const auto check = [](bool accepted, const ByteArray& bytes, size_t size) {
        if (!accepted) {
            if (!bytes.empty()) std::abort();
            return;
        }
        bool allZeros = true, allOnes = true;
        for (uint8_t b : bytes) {
            allZeros = allZeros && b == 0x00;
            allOnes = allOnes && b == 0xFF;
        }
        if (bytes.size() != size || allZeros || allOnes) std::abort();
    };
    ByteArray bytes;
    check(ParseGuidText(first, bytes), bytes, 8);
    check(ParseMacText(first, bytes), bytes, 6);
    // The whole text as one value too (a command-line "/G" value).
    check(ParseGuidText(text, bytes), bytes, 8);
    return 0;
}
