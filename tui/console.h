// The text console: an emulated PC text screen of 80 columns by 25, 43 or
// 50 rows. Every screen operation of the program goes through here.
//
// The screen is a cell buffer laid out exactly like PC screen memory (two
// bytes per cell, character first, then attribute), reachable both through
// the windowed operations below and, byte by byte, through PeekByte and
// PokeByte at segment 0xB800 (0xB000 when the video-mode byte at 0040:0049
// is 7). Nothing in this file talks to a terminal: a ConsoleBackend (the
// ncurses renderer, or the headless one used by tests) is handed the cells
// whenever the console waits, delays or is told to present.
//
// Contract, in the PC's own terms: coordinates are 1-based; the active
// window is absolute; the cursor is relative to the active window; "\n"
// moves one row down in the same column, "\r" back to column 1; output that
// reaches the window's right edge continues on the next row: writing the
// last column leaves the cursor there, and the next character (not a line
// break) goes to the next row, so a line of exactly the window's width
// followed by "\n\r" takes one row; passing the bottom row scrolls the
// window up by one row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/utf8.h"

namespace quentar {

inline constexpr int ScreenCols = 80;
inline constexpr int MaxScreenRows = 50;

// The rows the program lays its screen out in (25, 43 or 50): the text
// mode's height, taken over by the banner after every mode change.
extern int16_t ScreenRows;

// The console's text state, eleven 8-bit values in the PC's order.
struct TextState {
    uint8_t winleft, wintop, winright, winbottom;  // absolute, 1-based
    uint8_t attribute;                              // current attribute
    uint8_t normattr;                               // normal attribute
    uint8_t currmode;                               // video mode
    uint8_t screenheight, screenwidth;
    uint8_t curx, cury;                             // relative to the window
};

// One input event from a backend. Keys are PC key codes: printable
// characters as themselves, Enter 13, Esc 27, Backspace 8, Tab 9; extended
// keys are delivered as key 0 followed by a second event with the scan code.
struct InputEvent {
    enum Kind { Key, Mouse } kind = Key;
    int key = 0;         // Key: one PC key code (0..255)
    // Key: the bytes the terminal sent for a typed character (in the
    // locale's encoding), so that a text field keeps exactly what was typed,
    // characters that code page 437 lacks included; empty for other keys.
    std::string text;
    int px = 0, py = 0;  // Mouse: 0-based cell column and row on the 80-column screen
    int buttons = 0;     // Mouse: bit 0 left, bit 1 right, bit 2 middle
};

// What a console backend provides. The console owns exactly one at a time.
class ConsoleBackend {
public:
    virtual ~ConsoleBackend() = default;
    // Show the cells: rows x 80 cells, two bytes each. The cursor is given in
    // absolute 1-based screen coordinates; pointerCol/Row (1-based) is the
    // cell under the mouse pointer, 0 when the pointer is hidden.
    virtual void Present(const uint8_t* cells, int rows, int curCol, int curRow,
                         bool cursorVisible, int pointerCol, int pointerRow) = 0;
    // Wait at most timeoutMs for one event (0: just look). False on timeout.
    virtual bool WaitInput(int timeoutMs, InputEvent& ev) = 0;
    // Block for ms milliseconds (virtual time in tests).
    virtual void Sleep(unsigned ms) = 0;
    // Milliseconds since some fixed point (virtual time in tests).
    virtual uint64_t NowMs() = 0;
    // Rows and columns the terminal can show (for choosing 25, 43 or 50
    // rows, and for telling whether the screen fits).
    virtual int TerminalRows() = 0;
    virtual int TerminalCols() = 0;
    // Whether the terminal reports the mouse.
    virtual bool HasMouse() = 0;
    // Whether standard output is the terminal: then what the program prints
    // with the C library while the console runs goes into the screen, as
    // teletype output at the cursor, so that the terminal and the screen
    // never disagree.
    virtual bool TakesStandardOutput() { return false; }
};

// Install a backend (the console keeps it until ConsoleStop) and enter the
// largest text mode the backend's terminal can show. Without a backend the
// console still works on its buffer (batch mode never starts one): no key
// is ever waiting and delays are real.
void ConsoleStart(std::unique_ptr<ConsoleBackend> backend);
// Present a last time, then release the backend (which gives the terminal back).
void ConsoleStop();
ConsoleBackend* ActiveBackend();
// Whether the terminal shows the whole screen of the current mode (always,
// without a backend). A terminal of at least 80 x 25 that is shorter than
// the mode shows the screen's top rows, and keys and clicks still count:
// the console goes to the 25-row mode when it next waits for a command.
bool ScreenFitsTerminal();
// Whether the terminal shows at least 80 x 25 (always, without a backend).
// While it does not, it shows a notice instead, and keys and clicks are
// dropped: nobody sees the screen they would act on. Ctrl-C, a signal,
// still ends the program.
bool TerminalLargeEnough();

// --- text state, window, colours, cursor -------------------------------
TextState GetTextState();
// Ignored for a rectangle not on the screen or inverted; homes the cursor.
void SetWindow(int left, int top, int right, int bottom);
void TextColor(int colour);       // 0-15, +128 for blink
void TextBackground(int colour);  // 0-7
void ClrScr();                    // clear the active window, cursor home
void GotoXY(int col, int row);    // relative; ignored outside the window
int WhereX();
int WhereY();
int CPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CPutStr(const std::string& text);  // output without formatting
// UTF-8 text that the system hands over (a path, a message of the print
// client in the user's language) as code-page-437 cells, the one way names
// reach the console: a character the code page
// has becomes its code (u umlaut 0x81), anything else outside printable ASCII
// (control bytes, bytes that are no UTF-8) becomes '?'.
std::string Utf8ToCp437(const std::string& text);


// --- cells ---------------------------------------------------------------
// Copy an absolute rectangle out to / in from 2 bytes per cell, row by row.
// Both refuse (return false, change nothing) a rectangle not on the screen.
bool GetText(int left, int top, int right, int bottom, uint8_t* dest);
bool PutText(int left, int top, int right, int bottom, const uint8_t* src);

enum CursorShape { NoCursor = 0, NormalCursor = 2 };
void SetCursorType(int shape);

// Text modes: 3 is 80 x 25; 64 is the 43/50-line mode (50 rows when the
// terminal shows 50, 43 when it shows 43, otherwise it stays at 25). The
// screen is reset: whole-screen window, normal attribute, cursor home.
inline constexpr int ModeC80 = 3;
inline constexpr int ModeC4350 = 64;
void TextMode(int mode);

// --- keyboard, timer ------------------------------------------------------
bool KbHit();          // presents, then looks for a waiting key
int GetCh();           // presents, blocks for one key code (no echo)
// GetCh, with the bytes of the character typed for that key (empty for a
// key that is no character), for a text field that keeps exactly them.
int GetKey(std::string& text);
void Delay(unsigned ms);
// Block until input may be waiting or ms pass; the idle wait between polls.
void WaitForInput(int ms);
uint64_t NowMs();
void ConsolePresent();  // push the cells to the terminal now (long work)

// The raw mouse as the terminal reports it; the driver emulation reads it.
struct MouseHardware {
    bool present = false;
    int col = 0, row = 0;  // 0-based cell
    int buttons = 0;
    // Buttons that went down since the driver last took them, and where the
    // first of those presses happened: a quick click whose press and release
    // reach the console in one batch is still seen once, and motion that
    // came with the press does not move it.
    int pressed = 0;
    int pressCol = 0, pressRow = 0;
};
const MouseHardware& GetMouseHardware();
void ClearMousePresses();
// Where the driver draws its pointer (1-based cell), or hidden.
void SetPointer(bool shown, int col, int row);

// --- emulated memory -----------------------------------------------------
uint8_t PeekByte(uint16_t segment, uint16_t offset);
void PokeByte(uint16_t segment, uint16_t offset, uint8_t value);
// The segment of screen memory for the current video mode.
uint16_t ScreenSegment();

// --- reading the screen (tests, renderer) --------------------------------
const uint8_t* ScreenCells();
int ScreenHeight();
uint8_t CellChar(int col, int row);
uint8_t CellAttr(int col, int row);
std::string RowText(int row, int fromCol = 1, int toCol = ScreenCols);

}  // namespace quentar
