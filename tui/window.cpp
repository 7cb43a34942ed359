// PLACEHOLDER until the window stack lands.
#include "tui/window.h"
namespace quentar {
int16_t AnimationSteps = 4;
uint16_t AnimationDelay = 10;
char ErrorText[ErrorTextBytes];
uint16_t OpenWindow(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, const char*) { return 0; }
uint16_t CloseWindow() { return 0; }
uint16_t ShowError() { return 0; }
uint16_t PushSavedWindow(SavedWindow) { return 0; }
SavedWindow PopSavedWindow() { SavedWindow w; w.status = 1; return w; }
int WindowStackDepth() { return 0; }
}  // namespace quentar
