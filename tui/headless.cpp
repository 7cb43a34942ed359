/*
 * Plays scripted keys, mouse states and terminal sizes against a virtual clock that moves only
 * when the console waits or sleeps. The Push methods append in call order without sorting, and
 * WaitInput looks only at the front, so entries must be pushed in time order or an early one is
 * held up behind a later one.
 */
#include "tui/headless.h"

#include <algorithm>

#include "tui/terminal_input.h"

namespace quentar {

namespace {
// After this much virtual time with nothing scripted, the program is stuck.
constexpr uint64_t IdleLimitMs = 10 * 60 * 1000;
}  // namespace

void HeadlessBackend::PushKey(int pcCode, uint64_t at) {
    InputEvent ev;
    ev.kind = InputEvent::Key;
    ev.key = pcCode;
    // A time already past, such as the default 0, becomes the current time.
    script_.push_back({std::max(at, now_), ev});
}

void HeadlessBackend::PushKeys(const std::string& text, uint64_t at) {
    for (unsigned char ch : text) PushKey(ch, at);
}

void HeadlessBackend::PushText(const std::string& utf8, uint64_t at) {
    TerminalInput decoder(true);
    decoder.Feed(utf8.data(), utf8.size(), 0);
    decoder.Expire(TerminalInput::EscapeDelayMs);
    InputEvent ev;
    while (decoder.Next(ev)) script_.push_back({std::max(at, now_), ev});
}

void HeadlessBackend::PushExtended(int scanCode, uint64_t at) {
    PushKey(0, at);
    PushKey(scanCode, at);
}

void HeadlessBackend::PushMouse(int col, int row, int buttons, uint64_t at) {
    InputEvent ev;
    ev.kind = InputEvent::Mouse;
    ev.px = col - 1;
    ev.py = row - 1;
    ev.buttons = buttons;
    script_.push_back({std::max(at, now_), ev});
}

void HeadlessBackend::PushResize(int cols, int rows, uint64_t at) {
    Timed entry{std::max(at, now_), InputEvent{}};
    entry.resize = true;
    entry.cols = cols;
    entry.rows = rows;
    script_.push_back(entry);
}

bool HeadlessBackend::WaitInput(int timeoutMs, InputEvent& ev) {
    while (!script_.empty() && script_.front().resize &&
           script_.front().at <= now_ + static_cast<uint64_t>(timeoutMs)) {
        const Timed& entry = script_.front();
        // Reaching the resize uses up part of the wait: at 100 with a timeout of 200, a resize due
        // at 150 leaves 150, so the wait still ends at 300.
        timeoutMs -= static_cast<int>(std::max(now_, entry.at) - now_);
        now_ = std::max(now_, entry.at);
        terminalCols_ = entry.cols;
        terminalRows_ = entry.rows;
        // This destroys what entry refers to, so its fields are read first.
        script_.pop_front();
        idleSince_ = now_;
    }
    if (!script_.empty() && script_.front().at <= now_ + static_cast<uint64_t>(timeoutMs)) {
        now_ = std::max(now_, script_.front().at);
        ev = script_.front().ev;
        script_.pop_front();
        idleSince_ = now_;
        return true;
    }
    now_ += static_cast<uint64_t>(timeoutMs);
    // A pending entry, however distant, prevents the throw; with none left, it takes over 600000
    // ms since the last one was consumed.
    if (script_.empty() && now_ - idleSince_ > IdleLimitMs) throw InputExhausted();
    return false;
}

}  // namespace quentar
