// printf-style text of any length, for the few interfaces that take a
// printf format (the console's CPrintf, the lines of a report), and a text
// cut to the room a message or a screen line has for it.
#pragma once

#include <cstdarg>
#include <string>

namespace quentar {

// Appends `format` filled in from `args` to `out`, however long the result;
// returns the number of bytes appended, or -1 (nothing appended) where the
// format cannot be filled in. `args` is used up, as by vsnprintf.
int AppendFormatted(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// `text` in at most `room` bytes: a longer one loses its start, which
// "..." stands for, so that its end (a path's last names) still shows.
// Unchanged where `room` is too small for "..." and anything after it.
std::string CutAtFront(const std::string& text, size_t room);

}  // namespace quentar
