// What the load, the merge and the save of the table share and nobody else
// uses: the data file's path, the image put into a table, why a file that
// is there cannot be used, and the data file as this table last saw it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/readfile.h"
#include "table/dirtable.h"

namespace quentar::table_internal {

// The data file lives in the current directory; a relative name reaches it
// whatever the length of the directory's path.
inline std::string DataFilePath() { return DataFileName; }

// The header, then as many records as it announces and a table can take;
// whatever the image does not supply stays zero. `table` must be zero.
void LoadImageInto(uint8_t* table, const uint8_t* data, size_t length);

// Why a data file that is there cannot be loaded or saved over; "" when it
// can (read, missing, or no regular file).
std::string ReadProblem(const FileContents& file);

// What the data file held when this table was last loaded from it or saved
// to it, so that a save sees whether another run has written it meanwhile.
// It is the table's own state, not a result of one call: it describes the
// file that the table in memory (DirTable) stands for, lives as long as
// that table, and changes with every load and every save of it.
struct FileBaseline {
    enum class Kind { None, Absent, Image };
    Kind kind = Kind::None;  // None: never loaded; Absent: no file, or none that could be read
    std::string image;       // when Image: the file's bytes (a table's worth at most)
};
FileBaseline& TableBaseline();

}  // namespace quentar::table_internal
