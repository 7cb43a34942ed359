// PLACEHOLDER until the help packer lands: copies nothing, writes an empty file.
#include <cstdio>
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fclose(out);
    return 0;
}
