// The three sort orders of the table.
#include "table/sort.h"

#include <cstdio>
#include <cstring>

#include "table/dirtable.h"

namespace quentar {

using namespace layout;

int16_t CompareRecords(const uint8_t* a, const uint8_t* b) {
    switch (GetSortMethod()) {
    case SortBySize:
        return Get32(a + SizeOffset) > Get32(b + SizeOffset) ? -1 : 1;
    case SortByName:
        for (int i = 0;; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
            if (b[i] == 0 || i == NameBytes - 1) return 0;
        }
    case SortByChange: {
        // Two's-complement arithmetic on the stored values, markers included.
        const int32_t changeA = static_cast<int32_t>(static_cast<uint32_t>(Get32(a + SizeOffset)) -
                                                     static_cast<uint32_t>(Get32(a + SizeOffset + 4)));
        const int32_t changeB = static_cast<int32_t>(static_cast<uint32_t>(Get32(b + SizeOffset)) -
                                                     static_cast<uint32_t>(Get32(b + SizeOffset + 4)));
        if (changeA == changeB) return 0;
        return changeA > changeB ? -1 : 1;
    }
    default:
        std::printf("Memory corruption error detected!\n");
        return 0;
    }
}

void SortTable() {
    const int count = UsableRecordCount();
    if (count < 2) return;
    // Insertion sort over whole 37-byte slots, reserved bytes included. It
    // stays in bounds whatever the comparison answers (method 1 never
    // answers 0, a corrupt method always does), and 255 records are few.
    uint8_t held[SlotBytes];
    for (int i = 2; i <= count; ++i) {
        std::memcpy(held, RecordSlot(i), SlotBytes);
        int j = i;
        while (j > 1 && CompareRecords(held, RecordSlot(j - 1)) < 0) {
            std::memcpy(RecordSlot(j), RecordSlot(j - 1), SlotBytes);
            --j;
        }
        std::memcpy(RecordSlot(j), held, SlotBytes);
    }
}

}  // namespace quentar
