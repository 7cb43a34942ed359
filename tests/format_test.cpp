// The growable printf: every length comes out whole, on either side of the
// stack buffer's size, and after what the string held.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "base/format.h"

using namespace quentar;

namespace {

int Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Append(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = AppendFormatted(out, format, args);
    va_end(args);
    return n;
}

TEST(AppendFormatted, EveryLengthComesOutWhole) {
    for (const size_t length : {0, 1, 254, 255, 256, 257, 5000}) {
        SCOPED_TRACE(length);
        const std::string filler(length, 'a');
        std::string out = "kept:";
        EXPECT_EQ(Append(out, "%s|%d", filler.c_str(), 42), static_cast<int>(length + 3));
        EXPECT_EQ(out, "kept:" + filler + "|42");
    }
}

}  // namespace
