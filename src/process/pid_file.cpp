#include "process/pid_file.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"

namespace grellix::process {

std::string PIDFileContent(int pid) { return std::to_string(pid) + "\n"; }

base::Status WritePIDFile(const std::string& path, std::string_view content) {
  // The mode is part of the format: other programs read the file whatever our umask is.
  if (auto st = base::WriteFile(path, content, 0644, base::FileModeRule::kExact); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "write pid file " + path));
  }
  return base::Ok();
}

base::Status RemovePIDFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(
      base::Error::Wrap(base::PathError("remove", path, errno), "remove pid file " + path));
}

std::optional<PIDFileHooks> NewPIDFileHooks(const std::string& path, structlog::Logger logger) {
  return NewPIDFileHooks(path, std::move(logger), static_cast<int>(::getpid()));
}

std::optional<PIDFileHooks> NewPIDFileHooks(const std::string& path, structlog::Logger logger,
                                            int pid) {
  if (path.empty()) return std::nullopt;
  auto log = logger.With({structlog::String("component", "process")});
  std::string content = PIDFileContent(pid);
  PIDFileHooks hooks;
  hooks.on_start = [path, content, pid, log](const base::Context& ctx) -> base::Status {
    if (auto st = WritePIDFile(path, content); !st) return st;
    log.Info(ctx, "pid file written",
             {structlog::Int("pid", pid), structlog::String("path", path)});
    return base::Ok();
  };
  hooks.on_stop = [path](const base::Context&) { return RemovePIDFile(path); };
  return hooks;
}

}  // namespace grellix::process
