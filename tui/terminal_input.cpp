#include "tui/terminal_input.h"

#include <algorithm>
#include <cstdlib>

#include "tui/terminal_map.h"

namespace quentar {

namespace {

constexpr char Esc = '\033';
// A control sequence longer than this is no key: the rest of it is skipped
// as it comes, however long it is.
constexpr size_t LongestSequence = 32;
// What ends a control string: BEL, or ST (ESC \); CAN and SUB cancel it.
constexpr unsigned char Bel = 0x07, Can = 0x18, Sub = 0x1A;

constexpr int ScanUp = 0x48, ScanDown = 0x50, ScanLeft = 0x4B, ScanRight = 0x4D;
constexpr int ScanHome = 0x47, ScanEnd = 0x4F, ScanPgUp = 0x49, ScanPgDn = 0x51;
constexpr int ScanInsert = 0x52, ScanDelete = 0x53, ScanShiftTab = 0x0F, ScanF1 = 0x3B;

// Terminal button numbers (low two bits of a report) to the driver's bits.
constexpr int ButtonBits[3] = {1, 4, 2};  // left, middle, right

bool IsParameter(unsigned char c) { return c >= 0x30 && c <= 0x3F; }
bool IsIntermediate(unsigned char c) { return c >= 0x20 && c <= 0x2F; }
bool IsFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Numbers separated by ';'; false when anything else stands among them.
bool Numbers(const std::string& text, std::vector<int>& out) {
    out.clear();
    int value = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (value < 100000) value = value * 10 + (c - '0');
            digits = true;
        } else if (c == ';') {
            out.push_back(digits ? value : -1);
            value = 0;
            digits = false;
        } else {
            return false;
        }
    }
    if (digits || !text.empty()) out.push_back(digits ? value : -1);
    return true;
}

}  // namespace

void TerminalInput::AddKeySequence(const std::string& sequence, int scanCode) {
    if (sequence.size() < 2 || sequence[0] != Esc) return;
    described_.emplace_back(sequence, scanCode);
}

void TerminalInput::Feed(const char* bytes, size_t length, uint64_t nowMs) {
    if (length == 0) return;
    pending_.append(bytes, length);
    lastByteMs_ = nowMs;
    Run(false);
}

void TerminalInput::Expire(uint64_t nowMs) {
    if (Deadline() == 0 || nowMs < Deadline()) return;
    Run(true);
}

uint64_t TerminalInput::Deadline() const {
    return pending_.empty() && skip_ == Skip::None ? 0 : lastByteMs_ + EscapeDelayMs;
}

bool TerminalInput::Next(InputEvent& ev) {
    if (events_.empty()) return false;
    ev = std::move(events_.front());
    events_.pop_front();
    return true;
}

bool TerminalInput::TakeInterrupt() {
    const bool seen = interrupt_;
    interrupt_ = false;
    return seen;
}

void TerminalInput::Run(bool timeUp) {
    for (;;) {
        if (skip_ != Skip::None) {
            Skipping();
            if (skip_ != Skip::None) {
                // Still inside when no byte came within the delay: the
                // sequence or string was cut off, and what came of it goes.
                if (!timeUp) return;
                skip_ = Skip::None;
                pending_.clear();
            }
        }
        if (pending_.empty()) return;
        const bool alt = altSequence_;
        const size_t before = events_.size();
        const size_t used = Step(timeUp);
        if (used == 0) return;
        if (alt) {
            // The sequence after an Alt's ESC: whatever it made goes.
            events_.resize(before);
            altSequence_ = false;
        }
        pending_.erase(0, used);
    }
}

// The bytes of a control sequence past its limit, or of a control string,
// dropped as they come without being kept; stops at the end of it, or
// before the ESC of a string's terminator whose second byte has not come.
void TerminalInput::Skipping() {
    size_t i = 0;
    while (i < pending_.size() && skip_ != Skip::None) {
        const auto c = static_cast<unsigned char>(pending_[i]);
        if (skip_ == Skip::Sequence) {
            if (IsParameter(c) || IsIntermediate(c)) {
                ++i;
                continue;
            }
            if (IsFinal(c)) ++i;  // its final byte; any other byte breaks it off and is read anew
            skip_ = Skip::None;
            continue;
        }
        if (c == Bel || c == Can || c == Sub) {
            ++i;
            skip_ = Skip::None;
        } else if (c == static_cast<unsigned char>(Esc)) {
            if (i + 1 == pending_.size()) break;  // ST, or the start of what follows
            if (pending_[i + 1] == '\\') i += 2;
            skip_ = Skip::None;  // an ESC of anything else ends the string and begins anew
        } else {
            ++i;
        }
    }
    pending_.erase(0, i);
}

size_t TerminalInput::Step(bool timeUp) {
    return pending_[0] == Esc ? Escape(timeUp) : Character(timeUp);
}

// One typed character (or control key) at the start of pending_.
size_t TerminalInput::Character(bool timeUp) {
    const auto lead = static_cast<unsigned char>(pending_[0]);
    if (lead == 3) {
        interrupt_ = true;
        return 1;
    }
    if (lead < 0x80) {
        const int key = PcKeyForCharacter(lead);
        if (key >= 0) PushKey(key, lead >= 0x20 && lead < 0x7F ? std::string(1, static_cast<char>(lead)) : "");
        return 1;
    }
    if (!utf8_) {
        const char32_t ch = byteToUnicode_ ? byteToUnicode_(lead) : 0;
        const int key = ch == 0 ? '?' : PcKeyForCharacter(ch);
        if (key >= 0) PushKey(key, std::string(1, static_cast<char>(lead)));
        return 1;
    }
    char32_t ch = 0;
    const Utf8Decoded decoded = DecodeUtf8(pending_.data(), pending_.size(), ch);
    if (decoded.status == Utf8Status::Partial) return timeUp ? decoded.used : 0;  // the rest may follow
    if (decoded.status == Utf8Status::Broken) return decoded.used;             // dropped
    const int key = PcKeyForCharacter(ch);
    if (key >= 0) PushKey(key, pending_.substr(0, decoded.used));
    return decoded.used;
}

// An escape sequence (or a lone ESC, or Alt with a key) at the start of pending_.
size_t TerminalInput::Escape(bool timeUp) {
    const std::string& p = pending_;
    if (p.size() == 1) {
        if (!timeUp) return 0;
        PushKey(27);
        return 1;
    }
    const auto second = static_cast<unsigned char>(p[1]);
    if (second == Esc) {
        // ESC before a whole key sequence is that key with Alt, the way
        // several terminals send Alt with an arrow or a function key
        // ("ESC ESC [ A"): dropped with it, like Alt with a letter. Before
        // anything else the first ESC was the key on its own.
        if (p.size() == 2 && !timeUp) return 0;
        if (p.size() >= 3 && (p[2] == '[' || p[2] == 'O')) {
            altSequence_ = true;
            return 1;
        }
        PushKey(27);
        return 1;
    }
    if (second == '[' || second == 'O') {
        // X10 mouse report: three raw bytes follow "ESC [ M".
        if (second == '[' && p.size() >= 3 && p[2] == 'M') {
            if (p.size() < 6) return timeUp ? p.size() : 0;
            X10Mouse(static_cast<unsigned char>(p[3]) - 32, static_cast<unsigned char>(p[4]) - 32,
                     static_cast<unsigned char>(p[5]) - 32);
            return 6;
        }
        // The Linux console's F1-F5: "ESC [ [ A" to "ESC [ [ E".
        if (second == '[' && p.size() >= 3 && p[2] == '[') {
            if (p.size() < 4) return timeUp ? p.size() : 0;
            if (p[3] >= 'A' && p[3] <= 'E') PushExtended(ScanF1 + (p[3] - 'A'));
            return 4;
        }
        // At most LongestSequence bytes are looked at, however the bytes
        // came in, so that where a read cut them never changes the result.
        const size_t end = std::min(p.size(), LongestSequence);
        size_t i = 2;
        while (i < end && IsParameter(static_cast<unsigned char>(p[i]))) ++i;
        while (i < end && IsIntermediate(static_cast<unsigned char>(p[i]))) ++i;
        if (i >= LongestSequence) {  // too long for a key: dropped, the rest of it too
            skip_ = Skip::Sequence;
            return i;
        }
        if (i >= p.size()) return timeUp ? p.size() : 0;  // unfinished: waits, or is dropped whole
        if (!IsFinal(static_cast<unsigned char>(p[i]))) return i;  // broken off: what came so far is dropped
        KeySequence(p.substr(0, i + 1));
        return i + 1;
    }
    // A control string (DCS, OSC, APC, PM, SOS): its content is no key,
    // whatever it holds, up to its end.
    if (second == 'P' || second == ']' || second == '_' || second == '^' || second == 'X') {
        skip_ = Skip::String;
        return 2;
    }
    // Alt with a key: the whole key goes, a character of several bytes too.
    if (second >= 0x80 && utf8_) {
        char32_t ch = 0;
        const Utf8Decoded decoded = DecodeUtf8(p.data() + 1, p.size() - 1, ch);
        if (decoded.status == Utf8Status::Partial && !timeUp) return 0;  // the rest of the character may follow
        return 1 + decoded.used;
    }
    return 2;
}

// A whole CSI or SS3 sequence.
void TerminalInput::KeySequence(const std::string& sequence) {
    for (const auto& [described, scanCode] : described_)
        if (described == sequence) {
            PushExtended(scanCode);
            return;
        }
    const char final = sequence.back();
    const std::string params = sequence.substr(2, sequence.size() - 3);
    if (sequence[1] == '[') {
        if (!params.empty() && params[0] == '<') {
            if (final == 'M' || final == 'm') SgrMouse(params.substr(1), final == 'm');
            return;
        }
        ControlSequence(sequence);
        return;
    }
    // SS3: the cursor keys and F1-F4 in application mode, the keypad in
    // application keypad mode. With modifiers: dropped.
    if (!params.empty()) return;
    switch (final) {
    case 'A': PushExtended(ScanUp); return;
    case 'B': PushExtended(ScanDown); return;
    case 'C': PushExtended(ScanRight); return;
    case 'D': PushExtended(ScanLeft); return;
    case 'H': PushExtended(ScanHome); return;
    case 'F': PushExtended(ScanEnd); return;
    case 'P': case 'Q': case 'R': case 'S': PushExtended(ScanF1 + (final - 'P')); return;
    case 'M': PushKey(13); return;
    case 'X': PushKey('=', "="); return;
    default:
        if (final >= 'j' && final <= 'y') {
            static const char Keypad[] = "*+,-./0123456789";
            const char ch = Keypad[final - 'j'];
            PushKey(ch, std::string(1, ch));
        }
        return;
    }
}

void TerminalInput::ControlSequence(const std::string& sequence) {
    const char final = sequence.back();
    std::vector<int> n;
    if (!Numbers(sequence.substr(2, sequence.size() - 3), n)) return;  // private forms: no keys
    // A modifier other than Shift (Ctrl, Alt, Meta) makes a key the PC
    // reports as a code of its own, which selects nothing.
    const int modifier = n.size() >= 2 ? n[1] : 1;
    const bool plain = modifier == 1 || modifier == -1;
    const bool shifted = plain || modifier == 2;
    switch (final) {
    case 'A': if (shifted) PushExtended(ScanUp); return;
    case 'B': if (shifted) PushExtended(ScanDown); return;
    case 'C': if (shifted) PushExtended(ScanRight); return;
    case 'D': if (shifted) PushExtended(ScanLeft); return;
    case 'H': if (shifted) PushExtended(ScanHome); return;
    case 'F': if (shifted) PushExtended(ScanEnd); return;
    case 'Z': if (n.empty() || plain) PushExtended(ScanShiftTab); return;
    case 'P': case 'Q': case 'R': case 'S':
        if (n.empty()) PushExtended(ScanF1 + (final - 'P'));
        return;
    case '~': break;
    default: return;  // focus reports and the like
    }
    if (n.empty()) return;
    const int code = n[0];
    if (code == 1 || code == 7 || code == 4 || code == 8 || code == 5 || code == 6 || code == 2 || code == 3) {
        if (!shifted) return;
        static const int Scan[9] = {0, ScanHome, ScanInsert, ScanDelete, ScanEnd, ScanPgUp, ScanPgDn, ScanHome, ScanEnd};
        PushExtended(Scan[code]);
        return;
    }
    if (!plain) return;
    if (code >= 11 && code <= 15) PushExtended(ScanF1 + (code - 11));
    else if (code >= 17 && code <= 21) PushExtended(ScanF1 + 5 + (code - 17));
}

void TerminalInput::MouseButton(int low, bool down) {
    if (low < 0 || low > 2) return;
    if (down)
        buttons_ |= ButtonBits[low];
    else
        buttons_ &= ~ButtonBits[low];
}

void TerminalInput::SgrMouse(const std::string& params, bool release) {
    std::vector<int> n;
    if (!Numbers(params, n) || n.size() != 3 || n[0] < 0 || n[1] < 1 || n[2] < 1) return;
    const int b = n[0];
    if (b & (64 | 128)) return;  // wheel, tilt, extra buttons: nothing
    const int low = b & 3;
    if (b & 32) {
        // Motion: with a button held, or (any-motion tracking) with none.
        if (low == 3) buttons_ = 0;
        else MouseButton(low, true);
    } else {
        MouseButton(low, !release);
    }
    PushMouse(n[1], n[2]);
}

void TerminalInput::X10Mouse(int b, int x, int y) {
    if (b < 0 || (b & (64 | 128))) return;
    const int low = b & 3;
    if (low == 3) buttons_ = 0;  // X10 says only that the buttons went up
    else MouseButton(low, true);
    PushMouse(x, y);
}

void TerminalInput::PushKey(int key, std::string text) {
    InputEvent ev;
    ev.kind = InputEvent::Key;
    ev.key = key;
    ev.text = std::move(text);
    events_.push_back(std::move(ev));
}

void TerminalInput::PushExtended(int scanCode) {
    PushKey(0);
    PushKey(scanCode);
}

void TerminalInput::PushMouse(int x, int y) {
    InputEvent ev;
    ev.kind = InputEvent::Mouse;
    ev.px = x > 0 ? x - 1 : 0;
    ev.py = y > 0 ? y - 1 : 0;
    ev.buttons = buttons_;
    events_.push_back(std::move(ev));
}

}  // namespace quentar
