// The program's entry point and the usage text.
#pragma once

namespace quentar {

// Runs the program; returns the exit status.
int ProgramMain(int argc, char** argv);
// The usage text on standard output.
void PrintUsage();

}  // namespace quentar
