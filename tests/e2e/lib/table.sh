# Data file images byte by byte, for scripts that need a table of known
# contents: little-endian fields, zero bytes, and a record of a name and
# its three sizes, all written to standard output.

le16() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
zeros() { head -c "$1" /dev/zero; }
record() {  # NAME (as printf bytes) SIZE0 SIZE1 SIZE2
    local name
    name=$(printf "$1" | head -c 12)
    printf '%s' "$name"; zeros $((13 - ${#name}))
    le32 "$2"; le32 "$3"; le32 "$4"; zeros 12
}
