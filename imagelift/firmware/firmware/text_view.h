// Where the download window shows configuration data as text: the program's text viewer.
#pragma once

#include <string>

namespace forms {
class Form;
}

namespace imagelift_firmware {

// Shows `text` in a new text viewer captioned `caption` (not modal), opened from `opener`.
void ShowConfigText(const std::string& caption, const std::string& text, forms::Form& opener);

}  // namespace imagelift_firmware
