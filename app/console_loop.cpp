// The console's command loop: the six menu commands, the eight navigation
// keys, and the Print and Quit questions.
#include "app/console_loop.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "platform/system.h"
#include "view/statusline.h"
#include "table/dirtable.h"
#include "table/update.h"
#include "tui/button.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"
#include "view/banner.h"
#include "view/help.h"
#include "view/report.h"
#include "view/tableview.h"

namespace quentar {

uint16_t DirtyFlag = 0;
Button* DialogButtons = nullptr;

namespace {

enum Command : uint16_t {
    CmdSort = 10,
    CmdDisplay = 11,
    CmdPrint = 12,
    CmdHelp = 13,
    CmdQuit = 14,
    CmdUpdate = 15,
    CmdUp = 80,
    CmdDown = 81,
    CmdLeft = 82,
    CmdRight = 83,
    CmdHome = 84,
    CmdEnd = 85,
    CmdPageUp = 86,
    CmdPageDown = 87,
};

// Printer and File share one pair of the dialog buttons, Yes and No the other.
Button* ChoiceButtons() { return DialogButtons; }
Button* YesNoButtons() { return DialogButtons + 2; }

// The table window is cleared in its current colours before a redraw that
// moves the list by more than one line.
void Navigate(uint16_t command) {
    const int count = RecordCount();
    const int page = ScreenRows - 13;  // one line stays visible across a page
    int top = TopIndex;
    bool clear = true;
    switch (command) {
    case CmdUp:
        top = std::max(top - 1, 1);
        clear = false;
        break;
    case CmdDown:
        top = std::max(std::min(top + 1, count), 1);
        clear = false;
        break;
    case CmdLeft:
        if (HistoryOffset > 0) --HistoryOffset;
        clear = false;
        break;
    case CmdRight:
        if (HistoryOffset < HistorySlots - 1 && GetDate(HistoryOffset + 1).Dated()) ++HistoryOffset;
        clear = false;
        break;
    case CmdHome: top = 1; break;
    case CmdEnd: top = std::max(count, 1); break;
    case CmdPageUp: top = std::max(top - page, 1); break;
    case CmdPageDown: top = std::max(std::min(top + page, count), 1); break;
    }
    TopIndex = static_cast<int16_t>(top);
    if (clear) ClrScr();
    DrawTable(HistoryOffset);
}

void Sort() {
    TheMouse.Hide();
    const uint8_t method = AskSortMethod(GetSortMethod(), DialogButtons);
    SetSortMethod(method);
    SortTable();
    // The table is drawn from the newest slot; the next key starts there too.
    HistoryOffset = 0;
    DrawTable(0);
    TheMouse.Show();
}

void Update() {
    // An Update that could not list the directory has aged the table
    // without refilling it (its box has said why). The console puts the
    // table back as it was, so that Quit's Yes cannot save that aged table
    // and cost the file its oldest measurement for nothing.
    std::vector<uint8_t> before(DirTable, DirTable + TableBytes);
    if (UpdateTable(1)) {  // leaves the pointer hidden
        DirtyFlag = 1;
    } else {
        std::copy(before.begin(), before.end(), DirTable);
    }
    TextBackground(1);
    ClrScr();
    HistoryOffset = 0;
    DrawTable(0);
    DrawStatusLine();
    if (LeftOutSubdirs > 0) {  // told over the new table
        LeftOutText(ErrorText, ErrorTextBytes);
        ShowError();
    }
    TheMouse.Show();
}

// The error box over `heading` and the reason (the print client's may be
// UTF-8 in the user's language); pointer hidden.
void ShowFailure(const std::string& heading, const std::string& reason) {
    std::snprintf(ErrorText, sizeof ErrorText, "%s\n\r %s", heading.c_str(), Utf8ToCp437(reason).c_str());
    ShowError();
}

void PrintToPrinter() {
    const uint16_t ready = AskTwoWay("\n     Is the printer ready?", "Yes", "No", YesNoButtons());
    if (ready == 1) {
        TheMouse.Hide();
        ClrScr();
        CPutStr("\n\n    Printing...");
        TheMouse.Show();
        std::string error;
        const bool printed = PrintReportToPrinter(error);
        TheMouse.Hide();
        if (!printed) ShowFailure("Cannot print the report:", error);
    } else {
        TheMouse.Hide();
    }
    CloseWindow();
    TheMouse.Show();
}

// The heading of a report file that failed, on the error box's first line:
// a long name is cut at its front, so that the reason still shows below it.
std::string ReportFailureHeading(const std::string& name) {
    const std::string lead = "Cannot write the report to ";
    // Less the box's leading blank, the colon, and the last column: a line
    // that fills the box wraps, and its line break would leave a blank line.
    const size_t room = ErrorBoxColumns - 3 - lead.size();
    if (name.size() <= room) return lead + name + ":";
    return lead + "..." + name.substr(name.size() - (room - 3)) + ":";
}

void PrintToFile() {
    std::string name;
    if (AskReportFileName(name)) {
        std::string error;
        if (!PrintReportToFile(name, error)) ShowFailure(ReportFailureHeading(name), error);
    }
    TheMouse.Show();
}

void Print() {
    TheMouse.Hide();
    const uint16_t where = AskTwoWay("\n  Print to Printer or File?", "Printer", "File", ChoiceButtons());
    TheMouse.Hide();
    CloseWindow();
    if (where == 1)
        PrintToPrinter();
    else
        PrintToFile();
}

void CloseConsoleWindows() {
    CloseWindow();  // table
    CloseWindow();  // menu
    CloseWindow();  // banner
}

void Display() {
    TheMouse.Hide();
    CloseConsoleWindows();
    TextMode(ScreenRows == 25 ? ModeC4350 : ModeC80);
    DrawBanner();
    SetCursorType(NoCursor);
    DrawMenuBar();
    DrawTable(HistoryOffset);
    DrawStatusLine();
    TheMouse.Reset();
    TheMouse.Show();
}

void Quit() {
    if (DirtyFlag) {
        TheMouse.Hide();
        if (AskTwoWay("\n      Save Current State?", "Yes", "No", YesNoButtons()) == 1) {
            // Under the lock a batch run takes for its Update and save; what
            // such a run saved meanwhile is merged, not replaced. A failure
            // shows itself in the dialog for 5 s.
            // A file found damaged or dated after today was not merged:
            // the box says so, and what the file holds now.
            if (SaveTableLocked() && !SaveNotice().empty()) {
                std::snprintf(ErrorText, ErrorTextBytes, "%s", SaveNotice().c_str());
                ShowError();
            }
        }
        TheMouse.Hide();
        CloseWindow();
    } else {
        TheMouse.Hide();
    }
    CloseConsoleWindows();
    SetCursorType(NormalCursor);
    TextColor(7);
    TextBackground(0);
    ClrScr();
}

}  // namespace

bool ConsoleCommand(uint16_t command, const char* programPath) {
    switch (command) {
    case CmdSort: Sort(); break;
    case CmdDisplay: Display(); break;
    case CmdPrint: Print(); break;
    case CmdHelp: ShowHelp(programPath); break;
    case CmdQuit: Quit(); return false;
    case CmdUpdate: Update(); break;
    case CmdUp:
    case CmdDown:
    case CmdLeft:
    case CmdRight:
    case CmdHome:
    case CmdEnd:
    case CmdPageUp:
    case CmdPageDown: Navigate(command); break;
    default: break;
    }
    return true;
}

void ConsoleLoop(const char* programPath) {
    HistoryOffset = 0;
    DrawTable(0);
    DrawStatusLine();
    while (ConsoleCommand(WaitForCommand(MenuChain), programPath)) {
    }
}

}  // namespace quentar
