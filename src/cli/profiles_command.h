// `init` and the `profiles` group: profiles made from the built-in samples, listed, added
// from a file or sample, and edited with the operator's editor.
//
//   root->AddCommand(newInitCommand(env, out, err));
//   root->AddCommand(newProfilesCommand(env, out, err));
//
// Every check runs before a profile file is opened; `profiles edit` replaces a profile only
// by renaming a validated temporary file.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/root_command.h"
#include "command/command.h"

namespace grellix::cli {

std::unique_ptr<command::Command> newInitCommand(EnvLookup env, std::ostream& out,
                                                 std::ostream& err);
std::unique_ptr<command::Command> newProfilesCommand(EnvLookup env, std::ostream& out,
                                                     std::ostream& err);

// "sample_mcp_stdio_local" for a command without a URL, else "sample_mcp_with_dcr".
std::string defaultInitSampleName(std::string_view mcp_server_url, std::string_view mcp_command);

// Creates the directory (0700) and writes a new profile (0600); with force an existing file is
// replaced by a new one renamed over it, our own keeping its mode (base::WriteFile). A symbolic
// link or anything else that is not a regular file is refused, with force or without.
base::Status writeProfileFile(const std::string& path, const std::string& dir,
                              std::string_view contents, bool force);

struct profileListEntry {
  std::string name;
  std::string path;
};
// The *.yaml files of dir with valid profile names, sorted; a missing directory is empty.
base::Result<std::vector<profileListEntry>> listProfiles(const std::string& dir);

// Runs $VISUAL (else $EDITOR) with its own arguments and the file appended, and waits.
base::Status runProfileEditor(const std::string& path, const EnvLookup& env);

}  // namespace grellix::cli
