// The arguments the process was started with, kept by main for readers that describe the
// running program, and the process environment read at the moment of the call.
//
//   int main(int argc, char** argv) { base::SetProcessArgs(argc, argv); ... }
//   std::vector<std::string> args = base::ProcessArgs();   // program path first
//   std::vector<std::string> env = base::ProcessEnvironment();  // "NAME=value" entries
#pragma once

#include <string>
#include <vector>

namespace grellix::base {

// Keeps a copy of argv[0..argc); a later call replaces it.
void SetProcessArgs(int argc, const char* const* argv);
// The kept arguments; empty when main kept none.
std::vector<std::string> ProcessArgs();
// The current environment, one "NAME=value" entry each, in the process's order.
std::vector<std::string> ProcessEnvironment();

}  // namespace grellix::base
