// PLACEHOLDER until the terminal renderer lands.
#include "tui/terminal.h"
namespace quentar {
std::unique_ptr<ConsoleBackend> MakeTerminalBackend(std::string& error) {
    error = "the terminal renderer is not built yet";
    return nullptr;
}
}  // namespace quentar
