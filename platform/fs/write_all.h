// Within the file layer: writing all of a buffer.
#pragma once

#include <string_view>

namespace fs::detail {
// Writes all of `bytes` to `fd`, going on after an interrupted write; false (errno set) on failure.
bool writeAll(int fd, std::string_view bytes);
}  // namespace fs::detail
