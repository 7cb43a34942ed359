// The console's dialogs: two-way questions, the sort method and the report
// file name, all in the one small window of the console's dialogs.
#include "app/dialogs.h"

#include <vector>

#include "table/dirtable.h"
#include "tui/button.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"

namespace quentar {

namespace {

// Every dialog uses the same window: interior (26, 11)-(55, 15).
void OpenDialogWindow() { OpenWindow(25, 10, 55, 15, 2, 14, 1, ""); }

// Wait on the chain until it answers with one of the ids 1..last; the
// navigation keys and anything else are passed over.
uint16_t WaitForAnswer(Button* first, uint16_t last) {
    for (;;) {
        const uint16_t answer = WaitForCommand(first);
        if (answer >= 1 && answer <= last) return answer;
    }
}

const char* MethodName(uint8_t method) {
    switch (method) {
    case SortBySize: return "Size";
    case SortByName: return "Name";
    case SortByChange: return "Change";
    default: return "none";
    }
}

// The text field of the file-name dialog: absolute columns 28..53 of row 14.
constexpr int FieldColumn = 3;  // relative to the interior
constexpr int FieldRow = 4;
constexpr int FieldWidth = 26;
constexpr size_t MaxNameLength = 4096;
constexpr int KeyBackspace = 8;
constexpr int KeyDelete = 127;  // what many terminals send for Backspace
constexpr int KeyEnter = 13;
constexpr int KeyEscape = 27;

// One character of the name: its cell in the field, and the bytes typed
// for it, which go into the name unchanged.
struct TypedCharacter {
    char shown;
    std::string bytes;
};

// Show the end of the name in the field, with room for the cursor after it.
void DrawField(const std::vector<TypedCharacter>& name) {
    const size_t room = FieldWidth - 1;
    std::string shown;
    for (size_t i = name.size() > room ? name.size() - room : 0; i < name.size(); ++i) shown += name[i].shown;
    TextColor(0);
    TextBackground(3);
    GotoXY(FieldColumn, FieldRow);
    CPutStr(shown + std::string(FieldWidth - shown.size(), ' '));
    GotoXY(FieldColumn + static_cast<int>(shown.size()), FieldRow);
}

}  // namespace

uint16_t AskTwoWay(const char* question, const char* label1, const char* label2) {
    Button pair[2];
    OpenDialogWindow();
    TextColor(15);
    CPutStr(question);
    pair[0].Setup(28, 14, 10, 1, label1, 1);
    pair[1].Setup(43, 14, 10, 1, label2, 2);
    pair[0].SetNext(&pair[1]);
    pair[1].SetNext(nullptr);
    TheMouse.Show();
    return WaitForAnswer(&pair[0], 2);
}

uint8_t AskSortMethod(uint8_t current) {
    Button three[3];
    OpenDialogWindow();
    TextColor(15);
    CPrintf("\n   Sort by?  (now by %s)", MethodName(current));
    // Three buttons of 8 columns, shadows included, fill the interior.
    three[0].Setup(27, 14, 8, 1, "Size", SortBySize);
    three[1].Setup(37, 14, 8, 1, "Name", SortByName);
    three[2].Setup(47, 14, 8, 1, "Change", SortByChange);
    three[0].SetNext(&three[1]);
    three[1].SetNext(&three[2]);
    three[2].SetNext(nullptr);
    TheMouse.Show();
    const uint16_t answer = WaitForAnswer(&three[0], 3);
    TheMouse.Hide();
    CloseWindow();
    return static_cast<uint8_t>(answer);
}

bool AskReportFileName(std::string& name) {
    OpenDialogWindow();
    TextColor(15);
    CPutStr("\n  Write the report to file:");
    GotoXY(2, 5);
    TextColor(14);
    CPutStr("Enter accepts, Esc cancels");
    SetCursorType(NormalCursor);

    std::vector<TypedCharacter> typed;
    size_t bytes = 0;
    bool accepted = false;
    for (;;) {
        DrawField(typed);
        std::string text;
        const int key = GetKey(text);
        if (key == 0) {
            GetCh();  // an extended key: no editing keys of that kind here
            continue;
        }
        if (key == KeyEnter) {
            accepted = !typed.empty();
            break;
        }
        if (key == KeyEscape) break;
        if (key == KeyBackspace || key == KeyDelete) {
            if (!typed.empty()) {
                bytes -= typed.back().bytes.size();
                typed.pop_back();
            }
            continue;
        }
        // A character the code page has shows as its glyph, any other as '?'.
        if (text.empty() && key >= 0x20 && key < 0x7F) text.assign(1, static_cast<char>(key));
        if (text.empty() || bytes + text.size() > MaxNameLength) continue;
        bytes += text.size();
        typed.push_back({key >= 0x20 && key != 0x7F ? static_cast<char>(key) : '?', std::move(text)});
    }

    SetCursorType(NoCursor);
    CloseWindow();
    if (accepted) {
        name.clear();
        for (const TypedCharacter& ch : typed) name += ch.bytes;
    }
    return accepted;
}

}  // namespace quentar
