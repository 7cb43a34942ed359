// Fuzzes the decoder of the terminal's input: any bytes, fed at once and
// again in pieces (the first byte chooses where they are cut, as reads
// cut them). Checks what the console relies on: keys are PC codes, an
// extended key is 0 and then a scan code, the mouse reports hold only the
// three button bits and cells on the screen's side of zero, a typed
// character carries its bytes; how the bytes arrive in pieces changes
// nothing; once the escape delay has passed nothing is left waiting.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tui/terminal_input.h"

using namespace quentar;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string Describe(const InputEvent& ev) {
    if (ev.kind == InputEvent::Key) return "k" + std::to_string(ev.key) + "'" + ev.text;
    return "m" + std::to_string(ev.px) + "," + std::to_string(ev.py) + ":" + std::to_string(ev.buttons);
}

std::vector<std::string> Drain(TerminalInput& input) {
    std::vector<std::string> out;
    InputEvent ev;
    bool scanCodeNext = false;
    while (input.Next(ev)) {
        if (ev.kind == InputEvent::Key) {
            Require(ev.key >= 0 && ev.key <= 255);
            if (scanCodeNext) {
                Require(ev.key != 0 && ev.text.empty());
                scanCodeNext = false;
            } else if (ev.key == 0) {
                Require(ev.text.empty());
                scanCodeNext = true;
            }
        } else {
            Require(!scanCodeNext);
            Require((ev.buttons & ~7) == 0);
            Require(ev.px >= 0 && ev.py >= 0);
        }
        out.push_back(Describe(ev));
    }
    Require(!scanCodeNext);
    return out;
}

std::vector<std::string> Decode(const uint8_t* data, size_t size, size_t piece, bool utf8) {
    TerminalInput input(utf8, [](unsigned char byte) -> char32_t { return byte >= 0xA0 ? byte : 0; });
    std::vector<std::string> events;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        input.Feed(reinterpret_cast<const char*>(data) + at, n, 1000);
        for (std::string& e : Drain(input)) events.push_back(std::move(e));
    }
    input.Expire(1000 + TerminalInput::EscapeDelayMs);
    Require(input.Deadline() == 0);
    for (std::string& e : Drain(input)) events.push_back(std::move(e));
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 8;
    for (bool utf8 : {true, false}) {
        const std::vector<std::string> whole = Decode(data + 1, size - 1, size, utf8);
        Require(Decode(data + 1, size - 1, piece, utf8) == whole);
    }
    return 0;
}
