/*
 * The program's entry point, which hands its arguments to ExportMain and returns its status.
 */
#include "export/export_main.h"

int main(int argc, char** argv) { return quentar::ExportMain(argc, argv); }
