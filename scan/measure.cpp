// PLACEHOLDER until the measurement lands.
#include "scan/measure.h"
namespace quentar {
uint32_t ClusterBytes = 2048;
SubdirNode* SubdirList = nullptr;
int32_t SubdirCount = 0;
int32_t ListSubdirs(const char*) { return 0; }
void FreeSubdirList() {}
void FreeSubdirNode(SubdirNode*) {}
int32_t MeasureTree(const char*) { return 0; }
}  // namespace quentar
