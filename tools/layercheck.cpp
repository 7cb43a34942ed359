// layercheck LAYOUT: judges what the compiler opened for every object of the
// program's layers (see layercheck.h) against the layer table, as the build
// wrote it into LAYOUT. Run by the build before the program is linked; a
// broken rule fails the build with a message naming the rule and the table.
#include <cstdio>
#include <string>

#include "layercheck.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: layercheck LAYOUT\n");
        return 2;
    }
    quentar::layercheck::Layout layout;
    std::string error;
    if (!quentar::layercheck::ReadLayout(argv[1], layout, error)) {
        std::fprintf(stderr, "layercheck: %s\n", error.c_str());
        return 2;
    }
    const auto faults = quentar::layercheck::Check(layout);
    for (const auto& fault : faults) std::fprintf(stderr, "layer check: %s\n", fault.c_str());
    if (!faults.empty()) {
        std::fprintf(stderr,
                     "layer check: the layers and what each may use are the table of QUENTAR_LAYERS and "
                     "QUENTAR_USES_<layer> in %s/CMakeLists.txt; include a layer's header by its folder "
                     "(\"scan/measure.h\") and only from a layer that uses it.\n",
                     layout.source.string().c_str());
        return 1;
    }
    return 0;
}
