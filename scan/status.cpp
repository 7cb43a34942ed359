// The status line's three live figures.
#include "scan/status.h"

#include "platform/dirsum.h"
#include "platform/system.h"
#include "table/dirtable.h"

namespace quentar {

namespace {

// Gathers its figures from the directory, the drive and the table, with marker values kept out of
// the sum so that they cannot distort it.
bool IsMarker(int32_t value) { return value == SizeNA || value == SizeError || value == SizeOverflow; }

}  // namespace

StatusFigures GatherStatusFigures() {
    StatusFigures figures;
    figures.currentDirBytes = CurrentDirFileBytes();

    const DriveInfo drive = QueryDrive(".");
    figures.freeKnown = drive.ok;
    figures.freeBytes = drive.ok ? drive.freeBytes : 0;

    const int count = UsableRecordCount();
    figures.subdirKnown = count > 0;
    // Records count from 1, so the loop includes count itself; an empty table leaves subdirK at
    // its default 0.
    for (int i = 1; i <= count; ++i) {
        const int32_t size = GetSize(i, 0);
        if (!IsMarker(size)) figures.subdirK += size;
    }
    return figures;
}

}  // namespace quentar
