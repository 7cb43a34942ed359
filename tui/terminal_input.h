// What the terminal sends, turned into PC key codes and mouse states. The
// renderer feeds it the bytes it reads; nothing here touches a terminal, so
// every sequence can be checked on its own.
//
// Recognised whatever the terminal description says: the common VT
// sequences for the arrows, Home, End, PgUp, PgDn, Insert, Delete, F1-F10
// and Shift-Tab (CSI and SS3 forms, the Linux console's F1-F5), and the
// mouse reports in both formats (SGR "ESC [ < b ; x ; y M/m" and X10
// "ESC [ M b x y"). Sequences the description adds are recognised too.
// Everything else that starts with ESC is dropped whole, so an unknown key
// never acts as Esc: a control sequence of any length, and a control string
// (DCS, OSC, APC, PM, SOS) up to its ST or BEL, as long as its bytes keep
// coming within the escape delay of each other. ESC followed by another
// key within the escape delay is that key with Alt, which the PC reports
// as a code that selects nothing, so it is dropped as well. Only the three
// mouse buttons count: wheel and tilt reports (SGR 64-67), and buttons
// beyond the third, are dropped and leave the held buttons as they were.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tui/console.h"

namespace quentar {

class TerminalInput {
public:
    // How long an ESC waits for the rest of its sequence, in ms, counted
    // from the last byte that arrived: long enough for a sequence that a
    // remote link splits between packets, short enough that Esc alone
    // still answers at once.
    static constexpr uint64_t EscapeDelayMs = 100;

    // utf8: the terminal's characters come as UTF-8. Otherwise every byte
    // is one character, which `byteToUnicode` (the locale's own table)
    // names; without it a byte above 0x7F has no known glyph.
    explicit TerminalInput(bool utf8, char32_t (*byteToUnicode)(unsigned char) = nullptr)
        : utf8_(utf8), byteToUnicode_(byteToUnicode) {}

    // A sequence that the terminal description gives for an extended key:
    // it stands for that PC scan code (before the common meaning).
    void AddKeySequence(const std::string& sequence, int scanCode);

    // Bytes as they arrived, at `nowMs`.
    void Feed(const char* bytes, size_t length, uint64_t nowMs);
    // Once the escape delay has passed: what still waits is decided (a lone
    // ESC is Esc; an unfinished sequence or character is dropped).
    void Expire(uint64_t nowMs);
    // When what waits must be decided (ms), or 0 when nothing waits.
    uint64_t Deadline() const;

    // The next decided event. Extended keys come as key 0, then the scan code.
    bool Next(InputEvent& ev);
    // Whether Ctrl-C arrived as a byte (the terminal made no signal of it).
    bool TakeInterrupt();

private:
    // Decide the sequence at the start of pending_. Returns the number of
    // bytes it took, or 0 when it needs more (never when timeUp).
    size_t Step(bool timeUp);
    void Skipping();
    size_t Escape(bool timeUp);
    size_t Character(bool timeUp);
    void ControlSequence(const std::string& sequence);
    void KeySequence(const std::string& sequence);
    void SgrMouse(const std::string& params, bool release);
    void X10Mouse(int b, int x, int y);
    void MouseButton(int low, bool down);
    void PushKey(int key, std::string text = {});
    void PushExtended(int scanCode);
    void PushMouse(int x, int y);
    void Run(bool timeUp);

    bool utf8_;
    char32_t (*byteToUnicode_)(unsigned char);
    std::vector<std::pair<std::string, int>> described_;
    std::string pending_;
    uint64_t lastByteMs_ = 0;
    std::deque<InputEvent> events_;
    int buttons_ = 0;
    // Inside a control sequence longer than any key, or a control string:
    // its bytes are dropped as they come.
    enum class Skip { None, Sequence, String };
    Skip skip_ = Skip::None;
    bool altSequence_ = false;  // the sequence at the start of pending_ came with Alt
    bool interrupt_ = false;
};

}  // namespace quentar
