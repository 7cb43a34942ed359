// The help viewer: packed help file, its unpacking and splitting, and the
// paged Help window with its error box.
#include "view/help.h"

#include <cerrno>
#include <vector>

#include "platform/readfile.h"
#include "platform/system.h"
#include "tui/button.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"

namespace quentar {

namespace {

constexpr const char* HelpFileName = "QUENTAR.HLP";

// Button ids are the character codes of the labels' first letters.
constexpr int16_t NextId = 78;
constexpr int16_t PrevId = 80;
constexpr int16_t ExitId = 69;
constexpr int16_t OkId = 1;

// Link the buttons that belong on this page and return the chain's start.
// Only the chain is drawn, so a button missing from a page can neither be
// seen nor chosen there.
Button* LinkPageButtons(int page, Button& next, Button& prev, Button& exit) {
    // Every chain ends at the exit button, so it must be cut here first. The links are rebuilt for
    // each page: first page Next, Exit; last page Prev, Exit; pages between Next, Prev, Exit.
    exit.SetNext(nullptr);
    if (page == 0) {
        next.SetNext(&exit);
        return &next;
    }
    prev.SetNext(&exit);
    if (page == HelpPageCount - 1) return &prev;
    next.SetNext(&prev);
    return &next;
}

// Expects the pointer already hidden, as ShowHelpFile leaves it, and returns with it shown. Other
// commands are ignored until OK is chosen.
void ShowMissingFile(const std::string& path) {
    OpenWindow(5, 17, 75, 22, 2, 143, 1, "Error");
    TextColor(15);
    CPrintf(" The help file could not be found.  Please ensure that\n\r");
    CPrintf(" %s exists.\n\r", Utf8ToCp437(path).c_str());
    Button ok;
    ok.Setup(35, 21, 10, 1, "OK", OkId);
    ok.SetNext(nullptr);
    TheMouse.Show();
    while (WaitForCommand(&ok) != OkId) {
    }
    TheMouse.Hide();
    CloseWindow();
    TheMouse.Show();
}

}  // namespace

// Swaps the last path component for the help file's name: "/opt/q/prog" gives
// "/opt/q/QUENTAR.HLP". A null path or one without a slash gives the bare name, which is then
// looked up in the current directory.
std::string HelpFilePath(const char* programPath) {
    const std::string program = programPath ? programPath : "";
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) return HelpFileName;
    return program.substr(0, slash + 1) + HelpFileName;
}

// Unpacks 7-bit characters stored without gaps, high bit first. The result always ends in a zero
// within the area, which SplitHelpLines relies on to find the end of the text.
size_t UnpackHelp(const uint8_t* bytes, size_t n, char* area, size_t areaChars) {
    if (areaChars == 0) return 0;
    for (size_t i = 0; i < areaChars; ++i) area[i] = 0;
    // Rounded up generously: 7 bytes hold 8 characters and give 10, the last two being zeros
    // because bytes past the end read as 0.
    size_t count = (8 * static_cast<uint64_t>(n)) / 7 + 2;
    if (count > areaChars - 1) count = areaChars - 1;
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = 7 * i;
        const size_t at = bit / 8;
        const unsigned hi = at < n ? bytes[at] : 0;
        const unsigned lo = at + 1 < n ? bytes[at + 1] : 0;
        const unsigned word = (hi << 8) | lo;
        // A character spans at most two bytes. For i = 1, bit is 7, so the shift is 2: the lowest
        // bit of the first byte, then the top six of the second.
        area[i] = static_cast<char>((word >> (9 - bit % 8)) & 0x7F);
    }
    return count;
}

// Splits in place: the entries point into `area`, which must outlive them. Runs of newlines count
// as one, and entries past the returned count stay null.
int SplitHelpLines(char* area, size_t areaChars, HelpLines& lines) {
    lines.fill(nullptr);
    if (areaChars == 0) return 0;
    area[areaChars - 1] = 0;
    size_t pos = 0;
    int found = 0;
    while (found < HelpLineCount) {
        while (area[pos] == '\n') ++pos;
        if (area[pos] == 0) break;
        lines[found++] = area + pos;
        while (area[pos] != '\n' && area[pos] != 0) ++pos;
        if (area[pos] == '\n') area[pos++] = 0;
    }
    // Since empty lines are skipped above, a line starting with '~' is what yields a blank row on
    // a page.
    for (int i = 1; i < found; ++i)
        if (lines[i][0] == '~') area[lines[i] - area] = 0;
    return found;
}

void ShowHelp() {
    // Beside the real executable, however it was started; beside the name
    // it was started by only when the system cannot tell.
    const std::string executable = ExecutablePath();
    ShowHelpFile(HelpFilePath(executable.empty() ? program_invocation_name : executable.c_str()));
}

void ShowHelpFile(const std::string& path) {
    TheMouse.Hide();
    const FileContents file = ReadFile(path, HelpReadBytes, FinalLink::Followed);
    if (file.outcome != ReadOutcome::Read) {
        ShowMissingFile(path);
        return;
    }
    const std::string& data = file.data;

    // Must live as long as the page loop, which prints through pointers into it.
    std::vector<char> area(HelpAreaChars);
    UnpackHelp(reinterpret_cast<const uint8_t*>(data.data()), data.size(), area.data(), area.size());
    HelpLines lines;
    SplitHelpLines(area.data(), area.size(), lines);

    Button next, prev, exit;
    next.SetNext(&prev);
    prev.SetNext(&exit);
    exit.SetNext(nullptr);

    OpenWindow(4, 3, 76, 23, 2, 14, 1, "Help");
    next.Setup(13, 20, 17, 3, "Next Screen", NextId);
    prev.Setup(32, 20, 17, 3, "Prev Screen", PrevId);
    exit.Setup(51, 20, 17, 3, "Exit Help", ExitId);

    int page = 0;
    uint16_t command = 0;
    do {
        // On the first pass the pointer is still hidden from the start of the function; later
        // passes find it shown for WaitForCommand.
        if (TheMouse.IsVisible()) TheMouse.Hide();
        ClrScr();
        TextColor(15);
        for (int i = 0; i < HelpPageLines; ++i) {
            // Null entries print as blank rows, so a short file still fills each page.
            const char* line = lines[page * HelpPageLines + i];
            CPrintf(" %s\n\r", line ? line : "");
        }
        Button* chain = LinkPageButtons(page, next, prev, exit);
        for (Button* b = chain; b; b = b->Next()) b->DrawRaised();
        TheMouse.Show();
        command = WaitForCommand(chain);
        // A command that doesn't apply to this page just redraws it.
        if (command == NextId && page < HelpPageCount - 1) ++page;
        if (command == PrevId && page > 0) --page;
    } while (command != ExitId);

    TheMouse.Hide();
    CloseWindow();
    TheMouse.Show();
}

}  // namespace quentar
