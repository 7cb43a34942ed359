// The program's one message buffer: whoever shows a failure writes its
// message here (lines separated by "\n\r") and the error box shows it.
// Operations with no screen of their own return what failed and leave the
// buffer alone; its size bounds the messages they make.
#pragma once

namespace quentar {

inline constexpr int ErrorTextBytes = 500;
inline char ErrorText[ErrorTextBytes];

}  // namespace quentar
