/*
 * Keeps one mutex-guarded copy of the argument list, replaced whole and handed out by value, and
 * copies the environment afresh on each call.
 */
#include "base/process_args.h"

#include <mutex>

extern char** environ;

namespace grellix::base {

namespace {

std::mutex& argsMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& keptArgs() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null argv or an early null entry ends the copy, however large argc is.
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    args.emplace_back(argv[i]);
  std::lock_guard<std::mutex> lock(argsMutex());
  keptArgs() = std::move(args);
}

std::vector<std::string> ProcessArgs() {
  std::lock_guard<std::mutex> lock(argsMutex());
  return keptArgs();
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // environ may be null, as after clearenv; the result is then empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace grellix::base
