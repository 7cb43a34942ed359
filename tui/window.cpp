// The window stack: pop-up windows that grow out of their centre in a few
// steps, each step saving the cells it covers on one last-in-first-out
// stack, and shrink back through the same steps when closed.
#include "tui/window.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "tui/console.h"
#include "tui/mouse.h"

namespace quentar {

int16_t AnimationSteps = 4;
uint16_t AnimationDelay = 10;

namespace {

SavedWindow* WindowStack = nullptr;

struct FrameChars {
    uint8_t topLeft, topRight, bottomLeft, bottomRight, horizontal, vertical;
};

constexpr FrameChars FrameStyles[] = {
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
    {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3},
    {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA},
};

constexpr uint8_t ShadowAttribute = 0x08;  // dark grey on black

void PutCharAt(int col, int row, uint8_t ch) {
    GotoXY(col, row);
    CPrintf("%c", ch);
}

void ShadeCell(uint16_t segment, int col, int row) {
    const auto offset = static_cast<uint16_t>((row - 1) * 160 + (col - 1) * 2 + 1);
    PokeByte(segment, offset, ShadowAttribute);
}

}  // namespace

std::string BreakBetweenWords(const std::string& text, size_t width) {
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t lineEnd = std::min(text.find("\n\r", from), text.size());
        std::string line = text.substr(from, lineEnd - from);
        while (line.size() > width) {
            size_t cut = line.rfind(' ', width);
            // Only blanks before it: no word ends within the line.
            if (cut == std::string::npos || line.find_first_not_of(' ') >= cut) cut = width;
            out += line.substr(0, cut) + "\n\r";
            const size_t next = line.find_first_not_of(' ', cut);
            if (next == std::string::npos) {
                line.clear();
                break;
            }
            line.erase(0, next - 1);  // keep one blank in front
            line[0] = ' ';
        }
        out += line;
        if (lineEnd >= text.size()) return out;
        out += "\n\r";
        from = lineEnd + 2;
    }
}

uint16_t OpenWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t style,
                    uint8_t foreground, uint8_t background, const char* title) {
    const TextState screen = GetTextState();
    const int SW = screen.screenwidth, SH = screen.screenheight;

    // Differences are signed; the arithmetic stays in int so that a window
    // near column 255 cannot wrap round to the left of the screen.
    int L = left, T = top, R = right, B = bottom;
    if (R - L < 3) R = L + 3;
    if (B - T < 3) B = T + 3;
    R += 2;
    B += 2;
    if (L < 1) L = 1;
    if (T < 1) T = 1;
    if (R > SW) R = SW;
    if (B > SH) B = SH;

    if (AnimationSteps < 1) AnimationSteps = 1;

    const int W = R - L, H = B - T;
    const int CX = L + W / 2, CY = T + H / 2;

    uint16_t pushResult = 0;
    for (int n = AnimationSteps + 1; n >= 2; --n) {
        Delay(AnimationDelay);
        const int QX = W / n, QY = H / n;
        int l = CX - QX, r = CX + QX, t = CY - QY, b = CY + QY;
        if (r - l < 4) ++r;
        if (b - t < 4) ++b;
        if (l < 1) l = 1;
        if (r < 1) r = 1;
        if (t < 1) t = 1;
        if (b < 1) b = 1;
        if (n == 2) l = L, t = T, r = R, b = B;

        // A rectangle with a negative side is refused by the copy below;
        // allocate at least one cell so that the refusal is what reports it.
        const long cellCount =
            static_cast<long>(r - l + 1 > 0 ? r - l + 1 : 1) * (b - t + 1 > 0 ? b - t + 1 : 1);
        auto* cells = new (std::nothrow) uint8_t[static_cast<size_t>(cellCount) * 2];
        if (!cells) {
            CPutStr("Not enough memory on heap to open window");
            return 1;
        }

        const TextState saved = GetTextState();
        SetWindow(1, 1, SW, SH);
        if (!GetText(l, t, r, b, cells)) {
            delete[] cells;
            CPutStr("Error with coordinates..could not open window");
            return 1;
        }

        SavedWindow record;
        record.curx = saved.curx;
        record.cury = saved.cury;
        record.winleft = saved.winleft;
        record.winright = saved.winright;
        record.wintop = saved.wintop;
        record.winbottom = saved.winbottom;
        record.attribute = saved.attribute;
        record.cells = cells;
        record.cellleft = static_cast<uint8_t>(l);
        record.celltop = static_cast<uint8_t>(t);
        record.cellright = static_cast<uint8_t>(r);
        record.cellbottom = static_cast<uint8_t>(b);
        pushResult = PushSavedWindow(record);
        if (pushResult != 0) {
            delete[] cells;  // nothing will ever put these back
            CPutStr("Error pushing screen params\n");
        }

        // Column r and row b are saved but left for the shadow.
        SetWindow(l, t, r - 1, b - 1);
        TextBackground(background);
        TextColor(foreground);
        ClrScr();
        SetWindow(l + 1, t + 1, r - 2, b - 2);
    }

    SetWindow(1, 1, SW, SH);

    if (style < 3) {
        const FrameChars& f = FrameStyles[style];
        for (int col = L; col <= R - 1; ++col) {
            PutCharAt(col, T, f.horizontal);
            PutCharAt(col, B - 1, f.horizontal);
        }
        for (int row = T; row <= B - 1; ++row) {
            PutCharAt(L, row, f.vertical);
            PutCharAt(R - 1, row, f.vertical);
        }
        PutCharAt(L, T, f.topLeft);
        PutCharAt(L, B - 1, f.bottomLeft);
        PutCharAt(R - 1, T, f.topRight);
        PutCharAt(R - 1, B - 1, f.bottomRight);
    }

    const uint16_t segment = ScreenSegment();
    for (int col = L + 1; col <= R - 1; ++col) ShadeCell(segment, col, B);
    for (int row = T + 1; row <= B; ++row) ShadeCell(segment, R, row);

    if (title && title[0] != '\0') {
        const size_t length = std::strlen(title);
        const long J = static_cast<long>(L) + (R - L) / 2 - static_cast<long>((length + 2) / 2);
        if (J > L) {
            GotoXY(static_cast<int>(J), T);
            CPrintf(" %s ", title);
        }
    }

    SetWindow(L + 1, T + 1, R - 2, B - 2);
    return pushResult;
}

uint16_t CloseWindow() {
    for (int step = 0; step < AnimationSteps; ++step) {
        Delay(AnimationDelay);
        const TextState state = GetTextState();
        SetWindow(1, 1, state.screenwidth, state.screenheight);

        const SavedWindow record = PopSavedWindow();
        if (record.status != 0) {
            CPutStr("Error restoring screen...no more screens?");
            return 1;
        }

        // The cells go back where they came from. For every window of at
        // least 5 x 5 cells this is the outer rectangle of the step whose
        // interior is active; for smaller ones that interior may never have
        // become active, and only the recorded rectangle has the block's size.
        if (!PutText(record.cellleft, record.celltop, record.cellright, record.cellbottom,
                     record.cells)) {
            delete[] record.cells;
            CPutStr("Error with coordinates..could not open window");
            return 1;
        }

        TextColor(record.attribute & 0x0F);
        TextBackground((record.attribute >> 4) & 7);
        SetWindow(record.winleft, record.wintop, record.winright, record.winbottom);
        GotoXY(record.curx, record.cury);
        delete[] record.cells;
    }
    return 0;
}

uint16_t ShowError() {
    // The pointer never stands on an error box, whoever shows one: hidden
    // here when the caller left it shown, and shown again afterwards.
    const bool pointerShown = TheMouse.IsVisible();
    if (pointerShown) TheMouse.Hide();
    OpenWindow(10, 10, 70, 14, 2, 15, 4, "ERROR");
    std::string text(1, ' ');
    text.append(ErrorText, strnlen(ErrorText, ErrorTextBytes));
    CPutStr(BreakBetweenWords(text, ErrorBoxColumns));
    // One whole key: the scan code of an extended key left waiting would
    // read as a letter and choose a menu button (PgDn as Q, Down as P).
    if (GetCh() == 0) GetCh();
    const uint16_t closed = CloseWindow();
    if (pointerShown) TheMouse.Show();
    return closed;
}

uint16_t PushSavedWindow(SavedWindow record) {
    SavedWindow* below = WindowStack;
    auto* top = new (std::nothrow) SavedWindow;
    WindowStack = top;
    if (!top) {
        // The records below are abandoned: their cells can no longer be
        // matched with the windows above them. Release them at least.
        while (below) {
            SavedWindow* next = below->previous;
            delete[] below->cells;
            delete below;
            below = next;
        }
        CPutStr("\nNot enough memory to open window...");
        return 1;
    }
    *top = record;
    top->status = 0;
    top->previous = below;
    return 0;
}

SavedWindow PopSavedWindow() {
    SavedWindow copy;
    if (!WindowStack) {
        CPutStr("\nNo more windows to close...");
        copy.status = 1;
        return copy;
    }
    SavedWindow* top = WindowStack;
    WindowStack = top->previous;
    copy = *top;
    delete top;
    copy.previous = nullptr;
    copy.status = 0;
    return copy;
}

int WindowStackDepth() {
    int depth = 0;
    for (const SavedWindow* w = WindowStack; w; w = w->previous) ++depth;
    return depth;
}

}  // namespace quentar
