// The fixed frame of the console screen and the six menu buttons, which
// outlive every screen.
#include "view/banner.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "base/format.h"
#include "platform/system.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"

namespace quentar {

Button* MenuChain = nullptr;
Button MenuButtons[6];

namespace {

enum MenuIndex { SortButton, DisplayButton, UpdateButton, PrintButton, QuitButton, HelpButton };

constexpr uint8_t BackgroundChar = 0xB1;  // medium shade
constexpr uint8_t BackgroundAttr = 0x13;  // cyan on blue
constexpr double VersionNumber = 1.06;
// Banner line 1 before the date: the watched directory, with a blank in
// front and at least one blank before the date at column 53.
constexpr size_t DirectoryRoom = 50;

const char* const DayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};

struct MenuEntry {
    MenuIndex button;
    const char* label;
    MenuCommand id;
    int16_t compactRow;
    int16_t tallRow;
};

// Top to bottom of the screen.
constexpr MenuEntry MenuLayout[] = {
    {SortButton, "Sort", CmdSort, 9, 10},          {UpdateButton, "Update", CmdUpdate, 11, 16},
    {PrintButton, "Print", CmdPrint, 13, 22},      {DisplayButton, "Display", CmdDisplay, 16, 31},
    {HelpButton, "Help", CmdHelp, 18, 37},         {QuitButton, "Quit", CmdQuit, 21, 44},
};

// The order WaitForCommand asks them in.
constexpr MenuIndex ChainOrder[] = {SortButton, DisplayButton, UpdateButton, PrintButton, HelpButton, QuitButton};

constexpr int16_t ButtonColumn = 64;
constexpr int16_t ButtonWidth = 11;

void PaintBackground() {
    const uint16_t segment = ScreenSegment();
    for (int cell = 0; cell < ScreenRows * ScreenCols; ++cell) {
        const uint16_t offset = static_cast<uint16_t>(cell * 2);
        PokeByte(segment, offset, BackgroundChar);
        PokeByte(segment, static_cast<uint16_t>(offset + 1), BackgroundAttr);
    }
}

}  // namespace

std::string BannerDirectoryText(const std::string& directory) {
    // The name as the system gives it (UTF-8), each character in its code
    // page 437 glyph where there is one, else one '?' per character.
    std::string text = " ";
    text += CutAtFront(Utf8ToCp437(directory), DirectoryRoom);
    return text;
}

std::string BannerDateText(const CalendarDate& date) {
    const char* day = date.weekday >= 0 && date.weekday < 7 ? DayNames[date.weekday] : "?";
    const char* month = date.month >= 1 && date.month <= 12 ? MonthNames[date.month - 1] : "?";
    char text[64];
    std::snprintf(text, sizeof text, "%s, %s %d, %d", day, month, date.day, date.year);
    return text;
}

void DrawBanner() {
    ScreenRows = GetTextState().screenheight;
    PaintBackground();

    OpenWindow(1, 1, 78, 4, 2, 3, 1, "");
    TextColor(3);
    CPutStr(BannerDirectoryText(CurrentDirectory()));
    GotoXY(53, 1);
    CPrintf("%s\n\r", BannerDateText(Today()).c_str());
    TextColor(15);
    CPrintf("                                 Quentar\n\r");
    TextColor(3);
    GotoXY(63, 3);
    CPrintf("Version %.2f", VersionNumber);
}

void DrawMenuBar() {
    OpenWindow(60, 7, 79, static_cast<uint8_t>(ScreenRows), 1, 14, 1, "");

    const bool tall = ScreenRows > 43;
    for (const MenuEntry& entry : MenuLayout)
        MenuButtons[entry.button].Setup(ButtonColumn, tall ? entry.tallRow : entry.compactRow, ButtonWidth,
                                        tall ? 3 : 1, entry.label, static_cast<int16_t>(entry.id));

    MenuChain = &MenuButtons[ChainOrder[0]];
    for (size_t n = 0; n + 1 < std::size(ChainOrder); ++n)
        MenuButtons[ChainOrder[n]].SetNext(&MenuButtons[ChainOrder[n + 1]]);
    MenuButtons[ChainOrder[std::size(ChainOrder) - 1]].SetNext(nullptr);

    OpenWindow(1, 7, 57, static_cast<uint8_t>(ScreenRows), 1, 15, 1, "");
    TheMouse.Show();
}

}  // namespace quentar
