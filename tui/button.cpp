// PLACEHOLDER until the buttons land.
#include "tui/button.h"
namespace quentar {
Button::~Button() { delete[] label_; }
void Button::Setup(int16_t, int16_t, int16_t, int16_t, const char*, int16_t) {}
void Button::DrawRaised() {}
void Button::DrawPressed() {}
int Button::Press() { return 0; }
int16_t Button::HitTest(char, int16_t, int16_t) const { return 0; }
}  // namespace quentar
