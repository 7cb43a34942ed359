/*
 * Records screens on top of the headless backend: Present adds to frames and WaitInput to
 * keyFrames, both through MakeFrame, and Showed searches the presented ones.
 */
#include "support/screen_capture.h"

namespace quentar {

namespace {
CapturedFrame MakeFrame(const uint8_t* cells, int rows, int pointerCol, int pointerRow, uint64_t at) {
    CapturedFrame frame;
    // Two bytes a cell, copied so that the frame outlives the caller's buffer.
    frame.cells.assign(cells, cells + static_cast<size_t>(rows) * ScreenCols * 2);
    frame.rows = rows;
    frame.pointerCol = pointerCol;
    frame.pointerRow = pointerRow;
    frame.at = at;
    return frame;
}
}  // namespace

void CaptureBackend::Present(const uint8_t* cells, int rows, int curCol, int curRow, bool cursorVisible,
                             int pointerCol, int pointerRow) {
    HeadlessBackend::Present(cells, rows, curCol, curRow, cursorVisible, pointerCol, pointerRow);
    frames.push_back(MakeFrame(cells, rows, pointerCol, pointerRow, NowMs()));
}

bool CaptureBackend::WaitInput(int timeoutMs, InputEvent& ev) {
    if (!HeadlessBackend::WaitInput(timeoutMs, ev)) return false;
    // Taken before the caller receives the key, so it is the screen which that key answers.
    if (ev.kind == InputEvent::Key) keyFrames.push_back(SnapshotScreen());
    return true;
}

bool CaptureBackend::Showed(const std::string& text) const {
    for (const CapturedFrame& frame : frames) {
        std::string shown;
        for (int row = 1; row <= frame.rows; ++row) {
            for (int col = 1; col <= ScreenCols; ++col) shown.push_back(static_cast<char>(frame.Char(col, row)));
            // The row end keeps text from matching across two rows unless it holds '\n' itself.
            shown.push_back('\n');
        }
        if (shown.find(text) != std::string::npos) return true;
    }
    return false;
}

CapturedFrame SnapshotScreen() {
    return MakeFrame(ScreenCells(), ScreenHeight(), 0, 0, NowMs());
}

}  // namespace quentar
