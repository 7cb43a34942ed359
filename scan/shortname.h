// Record names for subdirectories whose real names do not fit a record.
//
// A record and a list node hold at most 12 characters. A name of 1 to 12
// bytes of printable ASCII stands as it is; any other name (longer, or with
// a tab, an escape, a UTF-8 byte...) is given "prefix~HASHH": up to six
// readable characters of the name, a tilde and five characters of a hash of
// the whole name. The same name gets the same short name on every run; if
// two names of one listing would meet on one short name, the later one in
// byte order of the real names is hashed again with a salt.
#pragma once

#include <cstddef>

namespace quentar {

inline constexpr int ShortNameChars = 12;

// 1 to 12 bytes, each printable ASCII (0x20..0x7E).
bool FitsRecord(const char* name);

// The generated short name of `name` for a given salt (0 first), written
// zero-terminated into out (at least 13 bytes).
void MakeShortName(const char* name, unsigned salt, char* out);

// Fill shortNames[i] (blocks of at least 13 bytes) for realNames[i], i < count
// (at most 256): unique among themselves whenever the real names are.
void AssignShortNames(int count, const char* const* realNames, char* const* shortNames);

}  // namespace quentar
