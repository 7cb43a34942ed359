// The fixed frame of the console screen: patterned background, title
// banner, menu window with the six menu buttons, and the empty table window.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"
#include "tui/button.h"

namespace quentar {

// The ids of the menu buttons: the command each one gives. WaitForCommand
// answers them beside its navigation codes.
enum MenuCommand : uint16_t {
    CmdSort = 10,
    CmdDisplay = 11,
    CmdPrint = 12,
    CmdHelp = 13,
    CmdQuit = 14,
    CmdUpdate = 15,
};

extern Button* MenuChain;  // the Sort button once DrawMenuBar has run
// Sort, Display, Update, Print, Quit, Help, in that order.
extern Button MenuButtons[6];

// Set ScreenRows from the text mode, paint the background and open the
// banner window.
void DrawBanner();
// The start of banner line 1: the watched directory, shortened from the left
// to fit the 52 columns before the date.
std::string BannerDirectoryText(const std::string& directory);
// "Thursday, Sept 30, 1993".
std::string BannerDateText(const CalendarDate& date);

// Open the menu window with its buttons and the table window; show the pointer.
void DrawMenuBar();

}  // namespace quentar
