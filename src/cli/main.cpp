#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/exit_cleanup.h"
#include "base/process_args.h"
#include "cli/root_command.h"
#include "version/version.h"

int main(int argc, char** argv) {
  // Broken pipes surface as write errors, not as a silent death of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // However a signal ends it, what it started for the coding agent and its own files go
  // with it (issue 73); run's SIGINT and SIGTERM stay its stop.
  grellix::base::InstallExitSignalHandlers();
  grellix::version::InitVersion(argc > 0 ? argv[0] : "");
  // The support bundle describes how the process was started.
  grellix::base::SetProcessArgs(argc, argv);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status =
      grellix::cli::runMain(args, grellix::cli::processEnvLookup(), std::cout, std::cerr);
  // Whatever a command's own end left registered.
  grellix::base::EndAtExit();
  return status;
}
