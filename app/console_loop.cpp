// PLACEHOLDER until the console loop lands.
#include "app/console_loop.h"
#include "tui/console.h"
#include "tui/mouse.h"
namespace quentar {
int16_t TopIndex = 1;
uint16_t DirtyFlag = 0;
Button* DialogButtons = nullptr;
void ConsoleLoop(const char*) {
    CPrintf("Quentar console: press Q to quit");
    while (true) {
        int key = GetCh();
        if (key == 'q' || key == 'Q') break;
    }
}
}  // namespace quentar
