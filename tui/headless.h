// A console backend without a terminal, for tests: the test scripts keys
// and mouse states at points of a virtual clock, and reads the cells back
// through the console's own accessors. Nothing here ever sleeps for real.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include "tui/console.h"

namespace quentar {

class HeadlessBackend : public ConsoleBackend {
public:
    // standardOutput: act as a terminal on standard output, so that what
    // the C library prints while the console runs goes into the screen.
    explicit HeadlessBackend(int terminalRows = 25, bool mouse = true, bool standardOutput = false)
        : terminalRows_(terminalRows), mouse_(mouse), standardOutput_(standardOutput) {}

    // Script input. Each event becomes available at virtual time `at`
    // (default: now, i.e. already waiting).
    void PushKey(int pcCode, uint64_t at = 0);
    void PushKeys(const std::string& text, uint64_t at = 0);
    // Characters typed on a UTF-8 terminal: each as its code page 437 code
    // ('?' without one) carrying its own bytes, as the renderer hands them on.
    void PushText(const std::string& utf8, uint64_t at = 0);
    void PushExtended(int scanCode, uint64_t at = 0);  // 0, then the scan code
    // The mouse at 1-based cell (col, row) with these button bits.
    void PushMouse(int col, int row, int buttons, uint64_t at = 0);
    // The terminal takes this size at `at`, as if resized by its user.
    void PushResize(int cols, int rows, uint64_t at = 0);

    void Present(const uint8_t*, int, int, int, bool, int, int) override { ++presents; }
    bool WaitInput(int timeoutMs, InputEvent& ev) override;
    void Sleep(unsigned ms) override { now_ += ms; slept += ms; }
    uint64_t NowMs() override { return now_; }
    int TerminalRows() override { return terminalRows_; }
    int TerminalCols() override { return terminalCols_; }
    bool HasMouse() override { return mouse_; }
    bool TakesStandardOutput() override { return standardOutput_; }

    int presents = 0;
    uint64_t slept = 0;  // total of Sleep calls, ms

    // Thrown when the program waits for input that the test never scripted,
    // so a test fails instead of hanging.
    struct InputExhausted : std::runtime_error {
        InputExhausted() : std::runtime_error("headless console: waiting for input that never comes") {}
    };

private:
    struct Timed {
        uint64_t at;
        InputEvent ev;
        bool resize = false;  // a new terminal size instead of an event
        int cols = 0, rows = 0;
    };
    int terminalRows_;
    int terminalCols_ = ScreenCols;
    bool mouse_;
    bool standardOutput_;
    uint64_t now_ = 0;
    uint64_t idleSince_ = 0;
    std::deque<Timed> script_;
};

}  // namespace quentar
