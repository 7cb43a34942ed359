// A headless backend that also keeps every frame the console presents and
// the screen as it stood whenever a key was handed over, so that a test can
// look at what was on the screen while the program waited or paused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tui/headless.h"

namespace quentar {

struct CapturedFrame {
    std::vector<uint8_t> cells;  // rows x 80 x 2 bytes
    int rows = 0;
    int pointerCol = 0, pointerRow = 0;
    uint64_t at = 0;  // virtual time

    uint8_t Char(int col, int row) const { return cells[((row - 1) * 80 + (col - 1)) * 2]; }
    uint8_t Attr(int col, int row) const { return cells[((row - 1) * 80 + (col - 1)) * 2 + 1]; }
};

class CaptureBackend : public HeadlessBackend {
public:
    using HeadlessBackend::HeadlessBackend;

    void Present(const uint8_t* cells, int rows, int curCol, int curRow, bool cursorVisible,
                 int pointerCol, int pointerRow) override;
    bool WaitInput(int timeoutMs, InputEvent& ev) override;

    // Whether any presented frame showed `text` (rows end in '\n'), so that
    // a test can tell what a dialog displayed while the program waited in it.
    bool Showed(const std::string& text) const;

    std::vector<CapturedFrame> frames;     // every presented frame
    std::vector<CapturedFrame> keyFrames;  // the screen when each key event was delivered
};

// The current screen, as a frame.
CapturedFrame SnapshotScreen();

}  // namespace quentar
