// Field-wise reading of the automation's text files.
#include "automation/text_input.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unistd.h>

#include "fs/fs.h"

namespace basAutomation {

namespace {

bool lineEnd(char c) { return c == '\r' || c == '\n'; }

// Steps over one delimiter at `p` (a comma, or a line end of one or two characters).
size_t skipDelimiter(const std::string& text, size_t p) {
    if (p >= text.size()) return p;
    if (text[p] == ',') return p + 1;
    if (text[p] == '\r') return (p + 1 < text.size() && text[p + 1] == '\n') ? p + 2 : p + 1;
    if (text[p] == '\n') return p + 1;
    return p;
}

}  // namespace

std::vector<std::string> SplitDelimitedFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        std::string field;
        if (p < text.size() && text[p] == '"') {
            const size_t close = text.find('"', p + 1);
            const size_t end = close == std::string::npos ? text.size() : close;
            field = text.substr(p + 1, end - p - 1);
            p = close == std::string::npos ? text.size() : close + 1;
            while (p < text.size() && text[p] != ',' && !lineEnd(text[p])) ++p;
        } else {
            const size_t start = p;
            while (p < text.size() && text[p] != ',' && !lineEnd(text[p])) ++p;
            field = text.substr(start, p - start);
            while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
        }
        fields.push_back(std::move(field));
        p = skipDelimiter(text, p);
    }
    return fields;
}

std::string NotEightBitText(std::string& text) {
    const auto startsWith = [&](std::string_view mark) { return std::string_view(text).starts_with(mark); };
    if (startsWith("\xEF\xBB\xBF")) {
        text.erase(0, 3);
        return "";
    }
    // The 32-bit marks first: the little-endian one begins with the 16-bit one.
    using namespace std::string_view_literals;
    if (startsWith("\xFF\xFE\0\0"sv) || startsWith("\0\0\xFE\xFF"sv)) return "UTF-32 text";
    if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF")) return "UTF-16 text";
    // Without a mark: in UTF-16 or UTF-32 an ASCII character is one byte beside one or three zero
    // bytes, on one side or the other. Plain text has no zero bytes, or a stray one.
    for (const size_t unit : {size_t(4), size_t(2)}) {
        const size_t units = text.size() / unit;
        size_t little = 0, big = 0;
        for (size_t i = 0; i < units; ++i) {
            const std::string_view u(text.data() + i * unit, unit);
            const auto zerosFrom = [&](size_t from, size_t count) {
                return u.substr(from, count).find_first_not_of('\0') == std::string_view::npos;
            };
            if (u.front() != '\0' && zerosFrom(1, unit - 1)) ++little;
            if (u.back() != '\0' && zerosFrom(0, unit - 1)) ++big;
        }
        if (units > 0 && 2 * std::max(little, big) >= units) return unit == 4 ? "UTF-32 text" : "UTF-16 text";
    }
    return "";
}

bool ReadFileStart(const std::string& fileName, size_t limit, std::string& content) {
    content.clear();
    std::string name = fileName;
    // A FIFO or a device would block the read (or never end): only regular files are read,
    // opened without waiting.
    if (!fs::FileExists(name)) return false;
    const int fd = fs::OpenRegularFile(fs::ToNativePath(name));
    if (fd < 0) return false;
    content.resize(limit);
    size_t filled = 0;
    bool ok = true;
    while (filled < limit) {
        const ssize_t got = ::read(fd, content.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        filled += size_t(got);
    }
    ::close(fd);
    content.resize(ok ? filled : 0);
    return ok;
}

bool ReadBoundedFile(const std::string& fileName, size_t limit, std::string& content) {
    if (!ReadFileStart(fileName, limit + 1, content)) return false;
    if (content.size() > limit) {
        content.clear();
        return false;
    }
    return true;
}

}  // namespace basAutomation
