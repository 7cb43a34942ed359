// Stable, unique short names for long or unprintable directory names.
#include "scan/shortname.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quentar {

namespace {

constexpr int PrefixChars = 6;
constexpr int HashChars = 5;
constexpr int MaxNames = 256;
constexpr char HashDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool Printable(unsigned char ch) { return ch >= 0x20 && ch <= 0x7E; }

// FNV-1a over the bytes, then a SplitMix64 finish so that the salt and
// the last bytes reach every digit.
uint64_t HashName(const char* name, unsigned salt) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h ^= *p;
        h *= 0x100000001B3ull;
    }
    h ^= static_cast<uint64_t>(salt) * 0x9E3779B97F4A7C15ull;
    h += 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

bool Taken(const char* candidate, int count, char* const* shortNames, const bool* assigned) {
    for (int i = 0; i < count; ++i)
        if (assigned[i] && std::strcmp(candidate, shortNames[i]) == 0) return true;
    return false;
}

}  // namespace

bool FitsRecord(const char* name) {
    size_t length = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p, ++length)
        if (!Printable(*p) || length >= ShortNameChars) return false;
    return length > 0;
}

void MakeShortName(const char* name, unsigned salt, char* out) {
    int n = 0;
    // Readable characters only; never "~" (it marks the hash), never a
    // leading "." (it would read as a hidden directory) or blank.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p && n < PrefixChars; ++p) {
        if (*p <= 0x20 || *p > 0x7E || *p == '~') continue;
        if (n == 0 && *p == '.') continue;
        out[n++] = static_cast<char>(*p);
    }
    out[n++] = '~';
    uint64_t h = HashName(name, salt);
    for (int i = 0; i < HashChars; ++i) {
        out[n++] = HashDigits[h % 36];
        h /= 36;
    }
    out[n] = '\0';
}

void AssignShortNames(int count, const char* const* realNames, char* const* shortNames) {
    count = std::clamp(count, 0, MaxNames);
    bool assigned[MaxNames] = {};
    int generated[MaxNames];
    int pending = 0;
    for (int i = 0; i < count; ++i) {
        if (FitsRecord(realNames[i])) {
            std::strcpy(shortNames[i], realNames[i]);
            assigned[i] = true;
        } else {
            generated[pending++] = i;
        }
    }
    // Resolve meetings in a fixed order, so that the outcome depends only on
    // the set of names and not on the order the directory returned them.
    std::sort(generated, generated + pending,
              [&](int a, int b) { return std::strcmp(realNames[a], realNames[b]) < 0; });
    for (int g = 0; g < pending; ++g) {
        const int i = generated[g];
        char candidate[ShortNameChars + 1];
        for (unsigned salt = 0;; ++salt) {
            MakeShortName(realNames[i], salt, candidate);
            if (!Taken(candidate, count, shortNames, assigned)) break;
        }
        std::strcpy(shortNames[i], candidate);
        assigned[i] = true;
    }
}

}  // namespace quentar
