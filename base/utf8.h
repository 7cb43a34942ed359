// UTF-8, read and written: the keyboard's bytes and the texts the console
// shows come in as UTF-8, and the export writes its names out as UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace quentar {

// The UTF-8 character at the start of the `n` bytes at `p`: Whole, with its
// code in `ch`; Partial when the bytes end inside it (more may follow);
// Broken when no character starts there, a byte cuts it off, or it is
// overlong, a surrogate or beyond Unicode. `used` is how many bytes it
// took: those of the character, those there are, or those to drop.
enum class Utf8Status { Whole, Partial, Broken };
struct Utf8Decoded {
    Utf8Status status;
    size_t used;
};
Utf8Decoded DecodeUtf8(const char* p, size_t n, char32_t& ch);

// Appends the UTF-8 form of `ch` (a Unicode scalar value) to `out`.
void AppendUtf8(std::string& out, char32_t ch);

}  // namespace quentar
