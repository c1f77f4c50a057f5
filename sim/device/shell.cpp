#include "device/shell.h"

#include <algorithm>

#include "bus/wire.h"

namespace sim::lumarel {

void ShellConsole::Input(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = data[i];
        received_.push_back(char(c));
        if (TakeEscape(c)) continue;
        const bool lineEnd = c == '\r' || c == '\n';
        // CR LF (or LF CR) ends one line, not two.
        if (lineEnd && lastWasCr_ && c == '\n') {
            lastWasCr_ = false;
            continue;
        }
        lastWasCr_ = c == '\r';
        if (lineEnd) {
            EndLine();
            continue;
        }
        if (c == 0x08 || c == 0x7F) {  // backspace edits the line being typed
            if (!line_.empty()) line_.pop_back();
        } else if (c == kInterrupt) {
            Interrupt();
            continue;
        } else if (c < 0x20 && c != '\t') {
            // Any other control character is no text of the line: the echo shows it in caret
            // notation (^A for 1), so the terminal sees that it arrived.
            if (echo_) Out(Caret(c));
            continue;
        } else {
            line_.push_back(char(c));
        }
        if (echo_) Out(&c, 1);
    }
}

std::string ShellConsole::Caret(uint8_t c) { return std::string{'^', char(c + 0x40)}; }

// Ctrl+C, as a serial console takes it: the line being typed is dropped, "^C" and a line end
// show it, and the prompt comes anew (the answer to an empty line), so the next command starts
// clean.
void ShellConsole::Interrupt() {
    if (echo_) Out(Caret(kInterrupt) + "\r\n");
    line_.clear();
    recalled_ = history_.size();
    draft_.clear();
    if (handler_) Out(handler_(std::string()));
}

void ShellConsole::EndLine() {
    if (echo_) Out("\r\n");
    std::string line;
    line.swap(line_);
    if (!line.empty() && (history_.empty() || history_.back() != line)) {
        history_.push_back(line);
        if (history_.size() > kHistoryLines) history_.pop_front();
    }
    recalled_ = history_.size();
    draft_.clear();
    if (handler_) Out(handler_(line));
}

// ESC starts a sequence. ESC [ takes parameter and intermediate bytes up to a final byte
// (0x40-0x7E); ESC O takes one final byte; ESC and any other printable byte is a two-byte
// sequence. A control character inside a sequence (a line end, a backspace) ends it unfinished
// and counts as itself. Nothing of a sequence is kept but its state.
bool ShellConsole::TakeEscape(uint8_t c) {
    switch (escape_) {
    case Escape::None:
        if (c != 0x1B) return false;
        escape_ = Escape::Esc;
        return true;
    case Escape::Esc:
        escape_ = c == '[' ? Escape::Csi : c == 'O' ? Escape::Ss3 : c == 0x1B ? Escape::Esc : Escape::None;
        return c >= 0x20 || c == 0x1B;
    case Escape::Csi:
        if (c >= 0x20 && c <= 0x3F) return true;  // parameters, intermediates
        escape_ = Escape::None;
        if (c >= 0x40 && c <= 0x7E) {
            CursorKey(c);
            return true;
        }
        return TakeEscape(c);
    case Escape::Ss3:
        escape_ = Escape::None;
        if (c >= 0x40 && c <= 0x7E) {
            CursorKey(c);
            return true;
        }
        return TakeEscape(c);
    }
    return false;
}

void ShellConsole::CursorKey(uint8_t final) {
    if (final == 'A') {  // Up: the line entered before the one shown
        if (recalled_ == 0 || history_.empty()) return;
        if (recalled_ == history_.size()) draft_ = line_;
        ReplaceLine(history_[--recalled_]);
    } else if (final == 'B') {  // Down: the next one, and after the newest the line being typed
        if (recalled_ >= history_.size()) return;
        ++recalled_;
        ReplaceLine(recalled_ == history_.size() ? draft_ : history_[recalled_]);
    }
    // Right (C), Left (D) and any other key: nothing.
}

void ShellConsole::ReplaceLine(const std::string& line) {
    if (echo_) {
        std::string out;
        for (size_t i = 0; i < line_.size(); ++i) out += "\b \b";
        Out(out + line);
    }
    line_ = line;
}

void ShellConsole::Emit(const std::string& text) {
    Out(text);
}

void ShellFifo::Put(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        ++totalIn_;
        if (fifo_.size() >= capacity_) {
            ++charsLost_;
            continue;
        }
        fifo_.push_back(data[i]);
    }
}

std::vector<uint8_t> ShellFifo::Take(size_t max) {
    const size_t n = std::min(max, fifo_.size());
    std::vector<uint8_t> out(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(n));
    fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(n));
    totalOut_ += uint32_t(n);
    return out;
}

static uint16_t RingSize(uint16_t wanted) {
    uint16_t size = 4;
    while (size < wanted && size < 1024) size = uint16_t(size * 2);
    return size;
}

ShellRing::ShellRing(uint16_t size) : ring_(RingSize(size), 0) {}

void ShellRing::Put(const uint8_t* data, size_t n) {
    const uint16_t mask = Mask();
    for (size_t i = 0; i < n; ++i) {
        head_ = uint16_t(head_ + 1);
        ring_[head_ & mask] = data[i];
    }
}

void ShellRing::Render(uint8_t* out, bool bigEndian) const {
    wire::Put32(out, 0, bigEndian);  // status: the UART is fine
    wire::Put16(out + 4, Mask(), bigEndian);
    wire::Put16(out + 6, head_, bigEndian);
    std::copy(ring_.begin(), ring_.end(), out + 8);
}

void ShellRing::Clear() {
    std::fill(ring_.begin(), ring_.end(), 0);
    head_ = 0;
}

}  // namespace sim::lumarel
