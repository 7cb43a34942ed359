// PLACEHOLDER until the banner lands.
#include "view/banner.h"
#include "tui/mouse.h"
namespace quentar {
int16_t ScreenRows = 25;
Button* MenuChain = nullptr;
Button MenuButtons[6];
Mouse TheMouse;
void DrawBanner() {}
void DrawMenuBar() {}
}  // namespace quentar
