// PLACEHOLDER until the mouse lands.
#include "tui/mouse.h"
#include "tui/console.h"
namespace quentar {
Mouse::Mouse() {}
Mouse::~Mouse() {}
void Mouse::Reset() {}
void Mouse::Show() {}
void Mouse::Hide() {}
uint16_t Mouse::Read(int16_t& x, int16_t& y) { x = y = 0; return 0; }
uint16_t WaitForCommand(Button*) { return static_cast<uint16_t>(GetCh()); }
}  // namespace quentar
