// hlppack IN OUT: packs the plain help text IN into the seven-bit help
// file OUT that the help viewer reads. Run by the build.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "hlppack.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hlppack IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "hlppack: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "hlppack: cannot read %s\n", argv[1]);
        return 1;
    }

    std::vector<uint8_t> packed;
    size_t badAt = 0;
    if (!quentar::PackHelpText(text, packed, badAt)) {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < badAt; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::fprintf(stderr, "%s:%zu:%zu: character %u cannot be packed in seven bits\n", argv[1],
                     line, column, static_cast<unsigned char>(text[badAt]));
        return 1;
    }

    // Written under a temporary name first, so a failed run never leaves a
    // half-written help file that the build would take as up to date.
    const std::string temporary = std::string(argv[2]) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    bool ok = out != nullptr;
    if (ok && !packed.empty()) ok = std::fwrite(packed.data(), 1, packed.size(), out) == packed.size();
    if (out && std::fclose(out) != 0) ok = false;
    if (ok && std::rename(temporary.c_str(), argv[2]) != 0) ok = false;
    if (!ok) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "hlppack: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
