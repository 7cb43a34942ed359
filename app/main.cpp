/*
 * Passes the command line unchanged to ProgramMain, whose result becomes the exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return quentar::ProgramMain(argc, argv); }
