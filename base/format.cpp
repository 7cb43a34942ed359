// The growable printf.
#include "base/format.h"

#include <cstdio>

namespace quentar {

int AppendFormatted(std::string& out, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    // Most texts fit on the stack: one pass, and no allocation beyond the
    // string's own.
    char small[256];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    if (needed >= 0 && static_cast<size_t>(needed) < sizeof small) {
        out.append(small, static_cast<size_t>(needed));
    } else if (needed >= 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(needed) + 1);  // room for vsnprintf's NUL
        std::vsnprintf(out.data() + at, static_cast<size_t>(needed) + 1, format, again);
        out.resize(at + static_cast<size_t>(needed));
    }
    va_end(again);
    return needed;
}

std::string CutAtFront(const std::string& text, size_t room) {
    if (text.size() <= room || room <= 3) return text;
    return "..." + text.substr(text.size() - (room - 3));
}

}  // namespace quentar
