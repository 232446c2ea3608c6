// lumvale_daemon: the daemon program's entry. It parses the command line and hands
// the chosen sub-command to the library; everything else lives in core-lib.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "core/edition.h"

int main(int argc, char** argv) {
  CLI::App app{"The personal archive daemon", "lumvale_daemon"};
  app.set_version_flag("-V,--version", std::string("lumvale_daemon ") + LV_VERSION);
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; a command line that does not parse exits 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  std::printf("%s", app.help().c_str());
  return 0;
}
