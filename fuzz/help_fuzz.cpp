// Fuzzes the help file reader: any file content, unpacked and split as the
// viewer does into an area of exactly its size (so the sanitizers see any
// step outside it), and again into small areas to reach the caps. Checks
// what the viewer relies on: the text ends inside the area, every line lies
// inside it and holds no line feed, "~" lines after the first are empty,
// and packing the unpacked text gives back the file's bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/hlppack.h"
#include "view/help.h"

using namespace quentar;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckLines(const char* area, size_t areaChars, const HelpLines& lines, int found) {
    Require(found >= 0 && found <= HelpLineCount);
    for (int i = 0; i < HelpLineCount; ++i) {
        const char* line = lines[i];
        if (i >= found) {
            Require(line == nullptr);
            continue;
        }
        Require(line >= area && line < area + areaChars);
        const size_t room = static_cast<size_t>(area + areaChars - line);
        const size_t length = strnlen(line, room);
        Require(length < room);  // terminated inside the area
        Require(std::memchr(line, '\n', length) == nullptr);
        if (i > 0) Require(line[0] != '~');
    }
}

void Unpack(const uint8_t* data, size_t n, size_t areaChars) {
    auto area = std::make_unique<char[]>(areaChars);
    const size_t count = UnpackHelp(data, n, area.get(), areaChars);
    Require(count == std::min<size_t>((8 * n) / 7 + 2, areaChars - 1));
    Require(area[areaChars - 1] == 0);
    for (size_t i = 0; i < areaChars; ++i) Require(static_cast<unsigned char>(area[i]) < 128);

    // The text up to its first zero packs back into the file's first bits.
    const size_t length = strnlen(area.get(), areaChars);
    std::vector<uint8_t> packed;
    size_t bad = 0;
    Require(PackHelpText(std::string_view(area.get(), length), packed, bad));
    for (size_t b = 0; b < 7 * length; ++b) {
        const int fileBit = b / 8 < n ? (data[b / 8] >> (7 - b % 8)) & 1 : 0;
        Require(((packed[b / 8] >> (7 - b % 8)) & 1) == fileBit);
    }

    HelpLines lines;
    const int found = SplitHelpLines(area.get(), areaChars, lines);
    CheckLines(area.get(), areaChars, lines, found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = std::min(size, HelpReadBytes);
    Unpack(data, n, HelpAreaChars);
    Unpack(data, n, 1 + size % 64);
    return 0;
}
