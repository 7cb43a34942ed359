// UTF-8, read and written: the keyboard's bytes and the texts the console
// shows come in as UTF-8, and the export writes its names out as UTF-8.
// Names that the system hands over are made safe to show here too, below
// every layer, so that a message built anywhere can carry one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// `text` (a file or directory name, or a message that carries one) as it
// may reach a terminal, standard error, cron's mail, a report or an error
// box: every control character (C0, DEL, C1 as UTF-8 encodes it) and every
// byte that is no part of a UTF-8 character becomes '?', so that no name
// can move a cursor, start an escape sequence or begin a line of its own.
// Letters, in any script, stay as they are.
std::string DisplayName(std::string_view text);

}  // namespace quentar
