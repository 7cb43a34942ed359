// The emulated text console: cell buffer, active window, cursor, colours,
// formatted output, emulated memory and the key queue. Plain C++ over the
// buffer; the backend only ever sees finished cells.
#include "tui/console.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>

#include "base/cp437.h"
#include "base/format.h"

namespace quentar {

int16_t ScreenRows = 25;

namespace {

constexpr uint32_t VideoModeAddress = 0x449;   // 0040:0049
constexpr uint16_t ColourScreenSegment = 0xB800;
constexpr uint16_t MonoScreenSegment = 0xB000;  // video mode 7
constexpr uint8_t NormalAttribute = 0x07;

struct Console {
    uint8_t cells[MaxScreenRows * ScreenCols * 2];
    int rows = 25;
    uint8_t videoMode = ModeC80;
    int winLeft = 1, winTop = 1, winRight = ScreenCols, winBottom = 25;
    int curX = 1, curY = 1;  // relative to the window
    // The last column of a row has been written: the cursor stays on it,
    // and the next character (not a line break) starts the next row, so
    // that a line of exactly the window's width takes one row.
    bool wrapPending = false;
    // Where teletype output goes on (absolute), while nothing else has put
    // the cursor elsewhere; 0 when it starts at the window's cursor.
    int ttyCol = 0, ttyRow = 0;
    // Standard output while the console runs: the teletype stream in place
    // of the one it had.
    FILE* teletype = nullptr;
    FILE* savedStdout = nullptr;
    uint8_t attribute = NormalAttribute;
    int cursorShape = NormalCursor;
    std::unique_ptr<ConsoleBackend> backend;
    struct Key {
        int code;
        std::string text;  // the bytes of the character typed, if it is one
    };
    // A list, not a deque: the console is made by the first call, which the
    // global Mouse's construction makes before main, and a list takes no
    // memory while it is empty (a deque allocates at once, and with no
    // memory to be had that ended the program before it could say so).
    std::list<Key> keys;
    MouseHardware mouse;
    bool pointerShown = false;
    int pointerCol = 0, pointerRow = 0;
    uint64_t generation = 1;  // bumped by every change the terminal must see
    uint64_t presented = 0;

    Console() { Reset(25); }

    void Reset(int newRows) {
        rows = newRows;
        winLeft = 1, winTop = 1, winRight = ScreenCols, winBottom = rows;
        curX = curY = 1;
        wrapPending = false;
        ttyCol = ttyRow = 0;
        attribute = NormalAttribute;
        for (int i = 0; i < MaxScreenRows * ScreenCols; ++i) {
            cells[2 * i] = ' ';
            cells[2 * i + 1] = NormalAttribute;
        }
        ++generation;
    }
    uint8_t* Cell(int col, int row) { return &cells[((row - 1) * ScreenCols + (col - 1)) * 2]; }
};

Console& C() {
    static Console console;
    return console;
}

bool OnScreen(int l, int t, int r, int b) {
    const Console& c = C();
    return l >= 1 && t >= 1 && r <= ScreenCols && b <= c.rows && l <= r && t <= b;
}

// Scroll the active window up by one row, the new bottom row blank.
void ScrollWindow() {
    Console& c = C();
    for (int row = c.winTop; row < c.winBottom; ++row)
        std::memmove(c.Cell(c.winLeft, row), c.Cell(c.winLeft, row + 1),
                     static_cast<size_t>(c.winRight - c.winLeft + 1) * 2);
    for (int col = c.winLeft; col <= c.winRight; ++col) {
        uint8_t* cell = c.Cell(col, c.winBottom);
        cell[0] = ' ';
        cell[1] = c.attribute;
    }
}

void LineDown() {
    Console& c = C();
    if (c.winTop + c.curY - 1 >= c.winBottom)
        ScrollWindow();
    else
        ++c.curY;
}

void PutChar(unsigned char ch) {
    Console& c = C();
    c.ttyCol = c.ttyRow = 0;
    if (ch == '\a') return;  // the PC beeps; a terminal program stays quiet
    const bool wrap = c.wrapPending;
    c.wrapPending = false;
    if (ch == '\n') {
        LineDown();
    } else if (ch == '\r') {
        c.curX = 1;
    } else if (ch == '\b') {
        if (c.curX > 1) --c.curX;
    } else {
        if (wrap) {
            c.curX = 1;
            LineDown();
        }
        uint8_t* cell = c.Cell(c.winLeft + c.curX - 1, c.winTop + c.curY - 1);
        cell[0] = ch;
        cell[1] = c.attribute;
        if (c.winLeft + c.curX - 1 >= c.winRight)
            c.wrapPending = true;
        else
            ++c.curX;
    }
    ++c.generation;
}

// The whole screen up by one row, as the PC's teletype output scrolls it;
// the new bottom row is blank in `attribute`.
void ScrollScreen(uint8_t attribute) {
    Console& c = C();
    std::memmove(c.Cell(1, 1), c.Cell(1, 2), static_cast<size_t>(c.rows - 1) * ScreenCols * 2);
    for (int col = 1; col <= ScreenCols; ++col) {
        uint8_t* cell = c.Cell(col, c.rows);
        cell[0] = ' ';
        cell[1] = attribute;
    }
}

// What the C library prints while the console runs, written as the PC's
// BIOS teletype writes it: at the cursor, in screen coordinates, each cell
// keeping its attribute; a line feed at the bottom scrolls the whole screen
// (the new row takes the attribute under the cursor). Text-mode standard
// output puts a carriage return before every line feed. Where the output
// ends inside the active window, the window's cursor follows.
void Teletype(const char* bytes, size_t n) {
    Console& c = C();
    int col = c.ttyCol, row = c.ttyRow;
    if (col == 0) {
        col = std::clamp(c.winLeft + c.curX - 1, 1, ScreenCols);
        row = std::clamp(c.winTop + c.curY - 1, 1, c.rows);
    }
    const auto lineFeed = [&] {
        if (row < c.rows)
            ++row;
        else
            ScrollScreen(c.Cell(col, row)[1]);
    };
    for (size_t i = 0; i < n; ++i) {
        const auto ch = static_cast<unsigned char>(bytes[i]);
        if (ch == '\n') {
            col = 1;
            lineFeed();
        } else if (ch == '\r') {
            col = 1;
        } else if (ch == '\b') {
            if (col > 1) --col;
        } else if (ch == '\a') {
            // The PC beeps; a terminal program stays quiet.
        } else {
            c.Cell(col, row)[0] = ch;
            if (++col > ScreenCols) {
                col = 1;
                lineFeed();
            }
        }
    }
    if (col >= c.winLeft && col <= c.winRight && row >= c.winTop && row <= c.winBottom) {
        c.curX = col - c.winLeft + 1;
        c.curY = row - c.winTop + 1;
        c.wrapPending = false;
    }
    c.ttyCol = col;
    c.ttyRow = row;
    ++c.generation;
}

ssize_t WriteTeletype(void*, const char* bytes, size_t n) {
    Teletype(bytes, n);
    return static_cast<ssize_t>(n);
}

// Standard output into the screen while the console runs, and back.
void TakeStandardOutput() {
    Console& c = C();
    cookie_io_functions_t io{};
    io.write = WriteTeletype;
    FILE* stream = fopencookie(nullptr, "w", io);
    if (stream == nullptr) return;  // then it stays where it was
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stdout);
    c.savedStdout = stdout;
    c.teletype = stream;
    stdout = stream;
}

void GiveStandardOutputBack() {
    Console& c = C();
    if (c.teletype == nullptr) return;
    stdout = c.savedStdout;
    std::fclose(c.teletype);
    c.teletype = nullptr;
    c.savedStdout = nullptr;
}

void Pump(int timeoutMs) {
    Console& c = C();
    if (!c.backend) return;
    InputEvent ev;
    bool first = true;
    while (c.backend->WaitInput(first ? timeoutMs : 0, ev)) {
        first = false;
        if (!TerminalLargeEnough()) {
            // Under the size notice a key or a press is dropped; a release
            // still counts, so no button stays down for ever.
            if (ev.kind == InputEvent::Mouse) c.mouse.buttons &= ev.buttons;
            continue;
        }
        if (ev.kind == InputEvent::Key) {
            c.keys.push_back({ev.key & 0xFF, std::move(ev.text)});
        } else {
            c.mouse.present = true;
            c.mouse.col = std::clamp(ev.px, 0, ScreenCols - 1);
            c.mouse.row = std::clamp(ev.py, 0, c.rows - 1);
            if ((ev.buttons & ~c.mouse.buttons) != 0) {
                if (c.mouse.pressed == 0) {
                    c.mouse.pressCol = c.mouse.col;
                    c.mouse.pressRow = c.mouse.row;
                }
                c.mouse.pressed |= ev.buttons & ~c.mouse.buttons;
            }
            c.mouse.buttons = ev.buttons;
        }
        if (!c.keys.empty()) break;
    }
}

}  // namespace

void ConsoleStart(std::unique_ptr<ConsoleBackend> backend) {
    Console& c = C();
    GiveStandardOutputBack();  // from a console started before, if any
    c.backend = std::move(backend);
    c.keys.clear();
    c.mouse = MouseHardware{};
    c.mouse.present = c.backend && c.backend->HasMouse();
    TextMode(ModeC4350);
    if (c.backend && c.backend->TakesStandardOutput()) TakeStandardOutput();
}

void ConsoleStop() {
    Console& c = C();
    if (!c.backend) return;
    GiveStandardOutputBack();
    ConsolePresent();
    c.backend.reset();
    c.mouse = MouseHardware{};
}

ConsoleBackend* ActiveBackend() { return C().backend.get(); }

bool ScreenFitsTerminal() {
    const Console& c = C();
    return !c.backend || (c.backend->TerminalCols() >= ScreenCols && c.backend->TerminalRows() >= c.rows);
}

bool TerminalLargeEnough() {
    const Console& c = C();
    return !c.backend || (c.backend->TerminalCols() >= ScreenCols && c.backend->TerminalRows() >= 25);
}

TextState GetTextState() {
    const Console& c = C();
    TextState s;
    s.winleft = static_cast<uint8_t>(c.winLeft);
    s.wintop = static_cast<uint8_t>(c.winTop);
    s.winright = static_cast<uint8_t>(c.winRight);
    s.winbottom = static_cast<uint8_t>(c.winBottom);
    s.attribute = c.attribute;
    s.normattr = NormalAttribute;
    s.currmode = c.videoMode;
    s.screenheight = static_cast<uint8_t>(c.rows);
    s.screenwidth = ScreenCols;
    s.curx = static_cast<uint8_t>(c.curX);
    s.cury = static_cast<uint8_t>(c.curY);
    return s;
}

void SetWindow(int left, int top, int right, int bottom) {
    if (!OnScreen(left, top, right, bottom)) return;
    Console& c = C();
    c.winLeft = left, c.winTop = top, c.winRight = right, c.winBottom = bottom;
    c.curX = c.curY = 1;
    c.wrapPending = false;
    c.ttyCol = c.ttyRow = 0;
}

void TextColor(int colour) {
    Console& c = C();
    c.attribute = static_cast<uint8_t>((c.attribute & 0x70) | (colour & 0x8F));
}

void TextBackground(int colour) {
    Console& c = C();
    c.attribute = static_cast<uint8_t>((c.attribute & 0x8F) | ((colour << 4) & 0x70));
}

void ClrScr() {
    Console& c = C();
    for (int row = c.winTop; row <= c.winBottom; ++row)
        for (int col = c.winLeft; col <= c.winRight; ++col) {
            uint8_t* cell = c.Cell(col, row);
            cell[0] = ' ';
            cell[1] = c.attribute;
        }
    c.curX = c.curY = 1;
    c.wrapPending = false;
    c.ttyCol = c.ttyRow = 0;
    ++c.generation;
}

void GotoXY(int col, int row) {
    Console& c = C();
    if (col < 1 || row < 1 || col > c.winRight - c.winLeft + 1 || row > c.winBottom - c.winTop + 1)
        return;
    c.curX = col;
    c.curY = row;
    c.wrapPending = false;
    c.ttyCol = c.ttyRow = 0;
}

int WhereX() { return C().curX; }
int WhereY() { return C().curY; }

int CPrintf(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    const int n = AppendFormatted(text, format, args);
    va_end(args);
    CPutStr(text);
    return n;
}

void CPutStr(const std::string& text) {
    for (unsigned char ch : text) PutChar(ch);
}

std::string Utf8ToCp437(const std::string& text) {
    // Each character, or each run of bytes that is none, becomes one cell,
    // as DisplayName judges them: a control character (C0, DEL, C1) has no
    // code here and a stray byte no character, so both come out as '?'.
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        char32_t ch = 0;
        const Utf8Decoded decoded = DecodeUtf8(text.data() + i, text.size() - i, ch);
        const int code = decoded.status == Utf8Status::Whole ? UnicodeToCp437(ch) : -1;
        // Codes below 0x20 have glyphs too, but the console takes them as
        // line breaks and the like.
        shown.push_back(code >= 0x20 && code != 0x7F ? static_cast<char>(code) : '?');
        i += decoded.used;
    }
    return shown;
}

bool GetText(int left, int top, int right, int bottom, uint8_t* dest) {
    if (!OnScreen(left, top, right, bottom)) return false;
    Console& c = C();
    const size_t rowBytes = static_cast<size_t>(right - left + 1) * 2;
    for (int row = top; row <= bottom; ++row, dest += rowBytes)
        std::memcpy(dest, c.Cell(left, row), rowBytes);
    return true;
}

bool PutText(int left, int top, int right, int bottom, const uint8_t* src) {
    if (!OnScreen(left, top, right, bottom)) return false;
    Console& c = C();
    const size_t rowBytes = static_cast<size_t>(right - left + 1) * 2;
    for (int row = top; row <= bottom; ++row, src += rowBytes)
        std::memcpy(c.Cell(left, row), src, rowBytes);
    ++c.generation;
    return true;
}

void SetCursorType(int shape) {
    C().cursorShape = shape;
    ++C().generation;
}

void TextMode(int mode) {
    Console& c = C();
    int newRows = 25;
    if (mode == ModeC4350 && c.backend) {
        const int available = c.backend->TerminalRows();
        newRows = available >= 50 ? 50 : available >= 43 ? 43 : 25;
    } else if (mode == ModeC4350) {
        newRows = 50;
    }
    c.videoMode = ModeC80;
    c.Reset(newRows);
}

bool KbHit() {
    Console& c = C();
    if (c.keys.empty()) {
        ConsolePresent();
        Pump(0);
    }
    return !c.keys.empty();
}

int GetCh() {
    std::string text;
    return GetKey(text);
}

int GetKey(std::string& text) {
    Console& c = C();
    text.clear();
    while (c.keys.empty()) {
        ConsolePresent();
        if (!c.backend) return 27;  // no keyboard at all: answer as Esc
        Pump(50);
    }
    const int key = c.keys.front().code;
    text = std::move(c.keys.front().text);
    c.keys.pop_front();
    return key;
}

void Delay(unsigned ms) {
    Console& c = C();
    ConsolePresent();
    if (c.backend)
        c.backend->Sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WaitForInput(int ms) {
    Console& c = C();
    ConsolePresent();
    if (!c.keys.empty()) return;
    if (c.backend)
        Pump(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t NowMs() {
    Console& c = C();
    if (c.backend) return c.backend->NowMs();
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void ConsolePresent() {
    Console& c = C();
    if (!c.backend || c.presented == c.generation) return;
    c.presented = c.generation;
    const int absCol = c.winLeft + c.curX - 1, absRow = c.winTop + c.curY - 1;
    c.backend->Present(c.cells, c.rows, absCol, absRow, c.cursorShape != NoCursor,
                       c.pointerShown ? c.pointerCol : 0, c.pointerShown ? c.pointerRow : 0);
}

const MouseHardware& GetMouseHardware() {
    Pump(0);
    return C().mouse;
}

void ClearMousePresses() { C().mouse.pressed = 0; }

void SetPointer(bool shown, int col, int row) {
    Console& c = C();
    if (c.pointerShown == shown && c.pointerCol == col && c.pointerRow == row) return;
    c.pointerShown = shown;
    c.pointerCol = col;
    c.pointerRow = row;
    ++c.generation;
}

namespace {
// Linear address to a byte of the screen buffer, or null.
uint8_t* ScreenByte(uint32_t linear) {
    Console& c = C();
    const uint32_t base = static_cast<uint32_t>(ScreenSegment()) << 4;
    if (linear < base || linear >= base + static_cast<uint32_t>(c.rows) * ScreenCols * 2) return nullptr;
    return &c.cells[linear - base];
}
}  // namespace

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
    const uint32_t linear = (static_cast<uint32_t>(segment) << 4) + offset;
    if (linear == VideoModeAddress) return C().videoMode;
    const uint8_t* p = ScreenByte(linear);
    return p ? *p : 0;
}

void PokeByte(uint16_t segment, uint16_t offset, uint8_t value) {
    const uint32_t linear = (static_cast<uint32_t>(segment) << 4) + offset;
    if (linear == VideoModeAddress) {
        C().videoMode = value;
        ++C().generation;
        return;
    }
    if (uint8_t* p = ScreenByte(linear)) {
        *p = value;
        ++C().generation;
    }
}

uint16_t ScreenSegment() { return C().videoMode == 7 ? MonoScreenSegment : ColourScreenSegment; }

const uint8_t* ScreenCells() { return C().cells; }
int ScreenHeight() { return C().rows; }

uint8_t CellChar(int col, int row) { return C().Cell(col, row)[0]; }
uint8_t CellAttr(int col, int row) { return C().Cell(col, row)[1]; }

std::string RowText(int row, int fromCol, int toCol) {
    std::string text;
    for (int col = fromCol; col <= toCol; ++col) text += static_cast<char>(CellChar(col, row));
    return text;
}

}  // namespace quentar
