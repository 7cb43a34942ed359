#!/bin/sh
# The link of a layer's link check, run by the build: the linker's own
# message first and then, on a failure, the rule that was broken.
# Usage: layer_link.sh LAYER "USED LAYERS" TABLE LINK-COMMAND...
layer=$1 uses=$2 table=$3
shift 3
"$@" && exit 0
status=$?
if [ -n "$uses" ]; then with="the layers it uses ($uses) and those below them"; else with="no other layer"; fi
echo "layer check: the $layer layer, linked with $with alone, leaves a name undefined: the object the linker names takes it from a layer above its own or beside it; the layers and what each may use are the table of QUENTAR_LAYERS and QUENTAR_USES_<layer> in $table" >&2
exit "$status"
