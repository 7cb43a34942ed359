// Push buttons drawn in character cells: a red face with a centred label
// whose first letter (the hot key) stands white on blue, and a half-block
// shadow. Buttons form chains through their next link, which the owner of
// the chain sets; WaitForCommand asks the buttons of a chain in order.
// All drawing is in absolute screen coordinates and leaves the caller's
// active window, colours and cursor as they were.
#pragma once

#include <cstdint>

#include "tui/console.h"

namespace quentar {

class Button {
public:
    Button() = default;
    ~Button();
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

    // Set the colours, take a copy of the label, place the button and draw it raised.
    void Setup(int16_t x, int16_t y, int16_t width, int16_t height, const char* label, int16_t id);
    void DrawRaised();
    void DrawPressed();
    // Pressed until every mouse button is released (or 100 ms), then raised.
    int Press();
    // Position test when column and row are both nonzero, else a key test.
    int16_t HitTest(char key, int16_t column, int16_t row) const;

    Button* Next() const { return next_; }
    void SetNext(Button* next) { next_ = next; }

    const char* Label() const { return label_ ? label_ : ""; }
    int16_t X() const { return x_; }
    int16_t Y() const { return y_; }
    int16_t Width() const { return width_; }
    int16_t Height() const { return height_; }
    int16_t Id() const { return id_; }

private:
    void BeginDrawing(bool& pointerWasVisible);
    void EndDrawing(bool pointerWasVisible);
    void DrawLabel(int column);

    TextState saved_{};
    int16_t x_ = 0, y_ = 0;
    char* label_ = nullptr;
    int16_t width_ = 0, height_ = 0;
    int16_t id_ = 0;
    Button* next_ = nullptr;
    uint16_t faceColour_ = 4, textColour_ = 15, shadowForeground_ = 0;
    uint16_t hotForeground_ = 15, hotBackground_ = 1, shadowBackground_ = 1;
};

}  // namespace quentar
