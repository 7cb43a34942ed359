#include "base/utf8.h"

namespace quentar {

Utf8Decoded DecodeUtf8(const char* p, size_t n, char32_t& ch) {
    const auto lead = static_cast<unsigned char>(p[0]);
    ch = lead;
    if (lead < 0x80) return {Utf8Status::Whole, 1};
    // The length of the sequence and the smallest code it may carry, so
    // that overlong forms are refused.
    size_t length;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, ch = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, ch = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, ch = lead & 0x07, least = 0x10000;
    else return {Utf8Status::Broken, 1};  // a continuation byte or no lead at all
    for (size_t i = 1; i < length; ++i) {
        if (i >= n) return {Utf8Status::Partial, n};
        const auto next = static_cast<unsigned char>(p[i]);
        if ((next & 0xC0) != 0x80) return {Utf8Status::Broken, i};
        ch = (ch << 6) | (next & 0x3F);
    }
    if (ch < least || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return {Utf8Status::Broken, length};
    return {Utf8Status::Whole, length};
}

void AppendUtf8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
        return;
    }
    // The lead byte carries the length; each continuation byte six bits.
    int tail = ch < 0x800 ? 1 : ch < 0x10000 ? 2 : 3;
    static constexpr unsigned char Lead[] = {0, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<char>(Lead[tail] | (ch >> (6 * tail))));
    while (tail-- > 0) out.push_back(static_cast<char>(0x80 | ((ch >> (6 * tail)) & 0x3F)));
}

std::string DisplayName(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t ch = 0;
        const Utf8Decoded decoded = DecodeUtf8(text.data() + i, text.size() - i, ch);
        const bool control = ch < 0x20 || (ch >= 0x7F && ch <= 0x9F);
        if (decoded.status == Utf8Status::Whole && !control)
            shown.append(text, i, decoded.used);
        else
            shown += '?';
        i += decoded.used;
    }
    return shown;
}

}  // namespace quentar
