// PLACEHOLDER until the Update lands.
#include "table/update.h"
namespace quentar {
void UpdateTable(int) {}
void ShiftHistory() {}
}  // namespace quentar
