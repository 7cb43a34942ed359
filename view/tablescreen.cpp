// The Update's progress window and the save's messages on the console.
#include "view/tablescreen.h"

#include <algorithm>
#include <cstdio>

#include "platform/filelock.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"

namespace quentar {

namespace {

constexpr int BarCells = 20;
constexpr unsigned char ShadeChar = 0xB1;
constexpr unsigned char BlockChar = 0xDB;

void PutChars(unsigned char ch, int n) {
    for (int i = 0; i < n; ++i) CPrintf("%c", ch);
}

}  // namespace

void UpdateWindow::Started() {
    TheMouse.Hide();
    OpenWindow(25, static_cast<uint8_t>(ScreenRows / 2 - 2), 55, static_cast<uint8_t>(ScreenRows / 2 + 2), 2, 14,
               5, "");
    CPrintf("           Working...\n\r\n");
    CPrintf("    ");
    PutChars(ShadeChar, BarCells);
    barColumn_ = WhereX() - BarCells;
    ConsolePresent();
}

void UpdateWindow::Measuring(int done, int total) {
    const int16_t progress = static_cast<int16_t>(100 * done);
    GotoXY(barColumn_, WhereY());
    PutChars(BlockChar, progress / total / 5);
    ConsolePresent();
}

void UpdateWindow::Failed(const char* message) {
    // The message names a directory as the system spells it: shown in the
    // code page's letters, with no byte of the name taken as a line break.
    std::snprintf(ErrorText, ErrorTextBytes, "%s", Utf8ToCp437(message).c_str());
    ShowError();
}

void UpdateWindow::Finished() { CloseWindow(); }

void SaveMessages::Failed(const std::string& reason) {
    TextColor(15);
    TextBackground(4);
    ClrScr();
    CPrintf("\n ERROR - Cannot save file!");
    // The reason on the lines below, broken between words so that each
    // line fits the window behind a blank.
    const TextState window = GetTextState();
    const size_t room = static_cast<size_t>(std::max(window.winright - window.winleft - 1, 8));
    CPutStr("\n\r" + BreakBetweenWords(" " + reason, room + 1));
    Delay(5000);
}

void SaveMessages::Waiting() {
    CPrintf("\n\r  Waiting for another run...");
    ConsolePresent();
}

bool SaveMessages::KeepWaiting(int ms) {
    // The real time passes whatever clock the console keeps; a key that
    // came meanwhile is read at once.
    SaveReport::KeepWaiting(ms);
    while (KbHit())
        if (GetCh() == 27) gaveUp_ = true;
    return !gaveUp_;
}

void SaveMessages::Unlocked(const std::string& why) {
    std::snprintf(ErrorText, ErrorTextBytes, "Cannot take the lock %s%s:\n\r %s.\n\r The save goes on without it.",
                  DataFileName, LockFileSuffix, why.c_str());
    ShowError();
}

}  // namespace quentar
