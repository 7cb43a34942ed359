// The console's command loop: the six menu commands, the eight navigation
// keys, and the Print and Quit questions.
#include "app/console_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/dialogs.h"
#include "base/format.h"
#include "platform/outputfile.h"
#include "platform/system.h"
#include "table/dirtable.h"
#include "table/save.h"
#include "table/sort.h"
#include "table/update.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"
#include "view/banner.h"
#include "view/help.h"
#include "view/report.h"
#include "view/statusline.h"
#include "view/tablescreen.h"
#include "view/tableview.h"

namespace quentar {

uint16_t DirtyFlag = 0;
int16_t HistoryOffset = 0;
int SaveLockWaitSeconds = DataFileLockSeconds;

namespace {

// The table window is cleared in its current colours before a redraw that
// moves the list by more than one line.
void Navigate(uint16_t command) {
    const int count = RecordCount();
    const int page = ScreenRows - 13;  // one line stays visible across a page
    int top = TopIndex;
    bool clear = true;
    switch (command) {
    case NavUp:
        top = std::max(top - 1, 1);
        clear = false;
        break;
    case NavDown:
        top = std::max(std::min(top + 1, count), 1);
        clear = false;
        break;
    case NavLeft:
        if (HistoryOffset > 0) --HistoryOffset;
        clear = false;
        break;
    case NavRight:
        if (HistoryOffset < HistorySlots - 1 && GetDate(HistoryOffset + 1).Dated()) ++HistoryOffset;
        clear = false;
        break;
    case NavHome: top = 1; break;
    case NavEnd: top = std::max(count, 1); break;
    case NavPageUp: top = std::max(top - page, 1); break;
    case NavPageDown: top = std::max(std::min(top + page, count), 1); break;
    }
    TopIndex = static_cast<int16_t>(top);
    if (clear) ClrScr();
    DrawTable(HistoryOffset);
}

void Sort() {
    TheMouse.Hide();
    const uint8_t method = AskSortMethod(GetSortMethod());
    SetSortMethod(method);
    SortTable();
    // The table is drawn from the newest slot; the next key starts there too.
    HistoryOffset = 0;
    DrawTable(0);
    TheMouse.Show();
}

void Update() {
    // Marked whatever the outcome: one that failed as a whole has left the
    // table as it was (its box has said why), and saving that changes nothing.
    UpdateWindow window;
    const UpdateResult result = UpdateTable(window);  // the window leaves the pointer hidden
    DirtyFlag = 1;
    TextBackground(1);
    ClrScr();
    HistoryOffset = 0;
    DrawTable(0);
    DrawStatusLine();
    if (result.leftOut > 0) {  // told over the new table
        LeftOutText(result, ErrorText, ErrorTextBytes);
        ShowError();
    }
    if (result.unreadable > 0) {  // the path kept short enough for a line of the box, behind its blank
        char text[ErrorTextBytes];
        UnreadableText(result, text, sizeof text, ErrorBoxColumns - 1);
        std::snprintf(ErrorText, ErrorTextBytes, "%s", Utf8ToCp437(text).c_str());
        ShowError();
    }
    TheMouse.Show();
}

// The error box over `heading` and the reason (the print client's may be
// UTF-8 in the user's language); pointer hidden.
void ShowFailure(const std::string& heading, const std::string& reason) {
    std::snprintf(ErrorText, ErrorTextBytes, "%s\n\r %s", heading.c_str(), Utf8ToCp437(reason).c_str());
    ShowError();
}

void PrintToPrinter() {
    const uint16_t ready = AskTwoWay("\n     Is the printer ready?", "Yes", "No");
    if (ready == 1) {
        TheMouse.Hide();
        ClrScr();
        CPutStr("\n\n    Printing...");
        TheMouse.Show();
        ConsolePresent();  // on the terminal before the print client starts, however long it takes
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
std::string ReportFailureHeading(const std::string& typed) {
    const std::string name = Utf8ToCp437(typed);  // as the file-name field showed it
    const std::string lead = "Cannot write the report to ";
    // Less the box's leading blank and the colon, with a column to spare.
    const size_t room = ErrorBoxColumns - 3 - lead.size();
    return lead + CutAtFront(name, room) + ":";
}

// The console's screen is the renderer's alone: a report written into a
// terminal (/dev/tty, /dev/stdout, another terminal's device) or into the
// console's own standard output or error would land behind its back.
// Decided on the opened file, however its name led there.
bool RefuseConsoleStream(int fd, std::string& reason) {
    if (isatty(fd)) {
        reason = "it is a terminal, where the report would be written over the screen";
        return true;
    }
    struct stat file {};
    if (fstat(fd, &file) != 0 || S_ISCHR(file.st_mode)) return false;  // /dev/null and the like take it harmlessly
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat own {};
        if (fstat(stream, &own) == 0 && SameFile(own, file)) {
            reason = stream == STDOUT_FILENO ? "it is the console's own standard output"
                                             : "it is the console's own standard error";
            return true;
        }
    }
    return false;
}

void PrintToFile() {
    std::string name;
    if (AskReportFileName(name)) {
        ConsolePresent();  // the dialog gone before the file is opened and written
        std::string error;
        OutputFile file = OpenOutputFile(name, DataFileName);
        if ((file.fd.Valid() && RefuseConsoleStream(file.fd.Get(), error)) || !PrintReportToFile(file, error))
            ShowFailure(ReportFailureHeading(name), error);
    }
    TheMouse.Show();
}

void Print() {
    TheMouse.Hide();
    const uint16_t where = AskTwoWay("\n  Print to Printer or File?", "Printer", "File");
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

// The console screen drawn anew in text mode `mode`.
void SwitchMode(int mode) {
    TheMouse.Hide();
    CloseConsoleWindows();
    TextMode(mode);
    DrawBanner();
    SetCursorType(NoCursor);
    DrawMenuBar();
    DrawTable(HistoryOffset);
    DrawStatusLine();
    TheMouse.Reset();
    TheMouse.Show();
}

void Display() { SwitchMode(ScreenRows == 25 ? ModeC4350 : ModeC80); }

// Whether the console ends: not when the user asked to save and the save
// failed or was given up (Esc while it waited for another run's lock).
bool Quit(const LoadResult& loaded) {
    if (DirtyFlag) {
        TheMouse.Hide();
        if (AskTwoWay("\n      Save Current State?", "Yes", "No") == 1) {
            // Under the lock a batch run takes for its Update and save; what
            // such a run saved meanwhile is merged, not replaced. A failure
            // shows itself in the dialog for 5 s.
            SaveMessages messages;
            const SaveResult saved = SaveTableLocked(messages, loaded, SaveLockWaitSeconds);
            if (!saved.saved) {
                // The measurements the user waited for are not thrown away:
                // the console stays, still marked changed, so that room can
                // be made (or the file made writable) and Quit tried again.
                TheMouse.Hide();
                CloseWindow();
                TheMouse.Show();
                return false;
            }
            // A file found damaged or dated after today was not merged:
            // the box says so, and what the file holds now.
            if (!saved.notice.empty()) {
                std::snprintf(ErrorText, ErrorTextBytes, "%s", saved.notice.c_str());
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
    return true;
}

}  // namespace

bool ConsoleCommand(uint16_t command, const LoadResult& loaded) {
    switch (command) {
    case CmdSort: Sort(); break;
    case CmdDisplay: Display(); break;
    case CmdPrint: Print(); break;
    case CmdHelp: ShowHelp(); break;
    case CmdQuit: return !Quit(loaded);
    case CmdUpdate: Update(); break;
    case NavUp:
    case NavDown:
    case NavLeft:
    case NavRight:
    case NavHome:
    case NavEnd:
    case NavPageUp:
    case NavPageDown: Navigate(command); break;
    // The terminal became too short for the 43/50-row mode: the 25-row
    // mode, as Display would choose it, rather than a locked console.
    case ScreenTooTall: SwitchMode(ModeC80); break;
    default: break;
    }
    return true;
}

void ConsoleLoop(const LoadResult& loaded) {
    HistoryOffset = 0;
    DrawTable(0);
    DrawStatusLine();
    while (ConsoleCommand(WaitForCommand(MenuChain, true), loaded)) {
    }
}

}  // namespace quentar
