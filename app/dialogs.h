// The console's small modal dialogs: the two-way questions of Print and
// Quit, the choice of sort method and the report file name. All of them
// stand in the same window (25, 10)-(55, 15), yellow frame on blue, over
// whatever the console shows, and answer only to their own buttons or keys.
//
// Mouse pointer: callers hide it before asking. AskTwoWay shows it while it
// waits and leaves it shown; AskSortMethod and AskReportFileName leave it
// hidden, as they found it.
#pragma once

#include <cstdint>
#include <string>

namespace quentar {

// Open the dialog window, print the question in white and wait until one of
// its two buttons (ids 1 and 2) is chosen by its hot key or a click.
// Returns 1 or 2; the window stays open, buttons drawn, for the caller to
// use and close.
uint16_t AskTwoWay(const char* question, const char* label1, const char* label2);

// Offer the three sort methods as buttons "Size", "Name" and "Change",
// the current method named in the text. Returns the chosen SortMethod
// (1, 2 or 3); the window is closed again.
uint8_t AskSortMethod(uint8_t current);

// Ask for the report file's name in a one-line text field: characters are
// typed (the name keeps exactly the bytes typed, UTF-8 included; the field
// shows each in code page 437, or as '?'), Backspace erases one character,
// Enter accepts, Esc cancels. True
// with the name when a non-empty name was accepted; the window is closed again.
bool AskReportFileName(std::string& name);

}  // namespace quentar
