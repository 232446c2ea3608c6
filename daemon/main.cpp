// lumvale_daemon: the daemon program's entry. Everything, the command line included,
// lives in core-lib.
#include "core-lib/cli/process_main.h"
#include "daemon/allocator.h"

int main(int argc, char** argv) {
  lumvale::daemon_program::configure_allocator();
  return lumvale::cli::process_main(argc, argv);
}
