// The help packer's encoding: each character's seven-bit code is written
// into one bit stream, most significant bit first, and the last byte is
// filled with zero bits. Header-only so that the build-time tool needs no
// part of the program, and the tests can pack what the viewer unpacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quentar {

// Pack text into out. A character above 127 cannot be packed, and a zero
// would end the text early: for either, false with its offset in badAt.
inline bool PackHelpText(std::string_view text, std::vector<uint8_t>& out, size_t& badAt) {
    out.assign((text.size() * 7 + 7) / 8, 0);
    size_t bit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == 0 || ch > 127) {
            badAt = i;
            out.clear();
            return false;
        }
        for (int b = 6; b >= 0; --b, ++bit)
            if ((ch >> b) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
    return true;
}

}  // namespace quentar
