// The program's one message buffer: a failing operation writes its message
// here (lines separated by "\n\r") and the error box shows it. It sits
// below every layer, so that code with no screen of its own, the
// measurement above all, can leave a message without depending on windows.
#pragma once

namespace quentar {

inline constexpr int ErrorTextBytes = 500;
inline char ErrorText[ErrorTextBytes];

}  // namespace quentar
