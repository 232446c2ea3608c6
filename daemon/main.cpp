// lumvale_daemon: the daemon program's entry. Everything, the command line included,
// lives in core-lib.
#include "core-lib/cli/process_main.h"

int main(int argc, char** argv) { return lumvale::cli::process_main(argc, argv); }
