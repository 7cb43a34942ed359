// Push buttons: the raised and the pressed look, the press animation and
// the hit test by position or hot key.
#include "tui/button.h"

#include <cstring>
#include <string>

#include "tui/mouse.h"

namespace quentar {

namespace {

constexpr char FullBlock = '\xDB';
constexpr char LowerHalfBlock = '\xDC';
constexpr char UpperHalfBlock = '\xDF';

// One blank, then count copies of ch.
std::string BlankThen(int count, char ch) {
    std::string text(static_cast<size_t>(count > 0 ? count : 0) + 1, ch);
    text[0] = ' ';
    return text;
}

void PutAt(int col, int row, const std::string& text) {
    GotoXY(col, row);
    CPutStr(text);
}

}  // namespace

Button::~Button() { delete[] label_; }

void Button::Setup(int16_t x, int16_t y, int16_t width, int16_t height, const char* label, int16_t id) {
    faceColour_ = 4;
    textColour_ = 15;
    shadowForeground_ = 0;
    hotForeground_ = 15;
    hotBackground_ = 1;
    shadowBackground_ = 1;

    const char* text = label ? label : "";
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    delete[] label_;
    label_ = copy;

    x_ = x;
    y_ = y;
    id_ = id;
    height_ = height;
    width_ = width;
    DrawRaised();
}

// Both looks hide the pointer only when it is shown, work on the whole
// screen, and hand the caller back its colours, window and cursor.
void Button::BeginDrawing(bool& pointerWasVisible) {
    pointerWasVisible = TheMouse.IsVisible();
    if (pointerWasVisible) TheMouse.Hide();
    saved_ = GetTextState();
    SetWindow(1, 1, saved_.screenwidth, saved_.screenheight);
    TextColor(faceColour_);
}

void Button::EndDrawing(bool pointerWasVisible) {
    if (pointerWasVisible) TheMouse.Show();
    TextColor(saved_.attribute & 0x0F);
    TextBackground((saved_.attribute >> 4) & 7);
    SetWindow(saved_.winleft, saved_.wintop, saved_.winright, saved_.winbottom);
    GotoXY(saved_.curx, saved_.cury);
}

void Button::DrawLabel(int column) {
    const int length = static_cast<int>(std::strlen(Label()));
    if (length == 0) return;
    GotoXY(column, y_ + height_ / 2);
    TextColor(hotForeground_);
    TextBackground(hotBackground_);
    CPutStr(std::string(1, label_[0]));
    TextColor(textColour_);
    TextBackground(faceColour_);
    CPutStr(label_ + 1);
}

void Button::DrawRaised() {
    bool pointerWasVisible = false;
    BeginDrawing(pointerWasVisible);

    const std::string face(static_cast<size_t>(width_ > 0 ? width_ : 0), FullBlock);
    for (int row = y_; row < y_ + height_; ++row) PutAt(x_, row, face);

    const int length = static_cast<int>(std::strlen(Label()));
    DrawLabel(x_ + width_ / 2 - length / 2);

    TextColor(shadowForeground_);
    TextBackground(shadowBackground_);
    PutAt(x_ + width_, y_, std::string(1, LowerHalfBlock));
    for (int i = 1; i <= height_; ++i) PutAt(x_ + width_, y_ + i, std::string(1, FullBlock));
    PutAt(x_, y_ + height_, BlankThen(width_, UpperHalfBlock));

    EndDrawing(pointerWasVisible);
}

void Button::DrawPressed() {
    bool pointerWasVisible = false;
    BeginDrawing(pointerWasVisible);

    // The blank takes the caller's background: the face moves right by one.
    const std::string face = BlankThen(width_, FullBlock);
    for (int row = y_; row < y_ + height_; ++row) PutAt(x_, row, face);

    const int length = static_cast<int>(std::strlen(Label()));
    DrawLabel(x_ + width_ / 2 + 1 - length / 2);

    GotoXY(x_, y_ + height_);
    TextBackground(shadowBackground_);
    CPutStr(std::string(static_cast<size_t>(width_ >= 0 ? width_ + 1 : 0), ' '));

    EndDrawing(pointerWasVisible);
}

int Button::Press() {
    DrawPressed();
    int16_t x = 0, y = 0;
    if (TheMouse.Read(x, y) != 0) {
        // Held for as long as any mouse button stays down. A key already
        // waiting makes WaitForInput return at once, so pause instead.
        do {
            if (KbHit())
                Delay(10);
            else
                WaitForInput(10);
        } while (TheMouse.Read(x, y) != 0);
    } else {
        Delay(100);
    }
    DrawRaised();
    // What the chosen command does next may block (a print job, a save
    // waiting for a lock): the terminal shows the button raised meanwhile.
    ConsolePresent();
    return 0;
}

int16_t Button::HitTest(char key, int16_t column, int16_t row) const {
    if (column != 0 && row != 0) {
        const bool inside = x_ <= column && column < x_ + width_ && y_ <= row && row < y_ + height_;
        return inside ? id_ : 0;
    }
    // An empty label has no hot key.
    return label_ && label_[0] != '\0' && label_[0] == key ? id_ : 0;
}

}  // namespace quentar
