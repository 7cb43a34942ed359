// The program's entry point and the usage text.
#pragma once

namespace quentar {

// The program's mode: true when it was started with switches (batch mode,
// no screen), false for the console. Set once by ProgramMain.
extern bool BatchMode;

// Runs the program; returns the exit status.
int ProgramMain(int argc, char** argv);
// The usage text on standard output.
void PrintUsage();

}  // namespace quentar
