/*
 * Builds the commands that install, remove and export the embedded plugin bundle. One helper gives
 * the same three children to two groups: the visible `plugin` group meant for `quarn`, and a
 * hidden `quarn` group inside the hidden top-level `plugin`. Each child reads its flag, leaves the
 * work to quarnplugin, passes an error on unchanged and otherwise prints the result with the next
 * steps. The output goes through writeStdout, so a lost write fails the command as well. The
 * streams are handed on as pointers and have to outlive the commands.
 */
#include "cli/plugin_command.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <sstream>

#include "base/text.h"
#include "cli/output.h"
#include "quarnplugin/quarnplugin.h"

namespace grellix::cli {
namespace {

constexpr std::string_view kPluginGroupShort =
    "Install, uninstall, or export the embedded Quarn plugin bundle";

std::unique_ptr<command::Command> newInstallCommand(EnvLookup env, std::ostream& out,
                                                    std::ostream& err) {
  auto cmd =
      command::Command::New("install", "Install the embedded Lumbra Quarn plugin into QUARN_HOME");
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->Flags().String("quarn-home", "", "Override QUARN_HOME for plugin installation");
  // env is captured by value because the lambda runs long after this function has returned.
  cmd->run = [env](command::Command& c, const command::Args&) -> base::Status {
    auto home = c.Flags().GetString("quarn-home");
    if (!home) return base::Fail(home.error());
    // An empty value counts as not given, so `--quarn-home ""` also falls back to the home
    // resolved from the environment.
    std::string h = home->empty() ? quarnplugin::ResolveQuarnHome(env) : *home;
    // Install also receives the path of the running program, which is an empty string when it
    // cannot be determined.
    auto det = quarnplugin::Install(h, currentExecutablePath());
    if (!det) return base::Fail(det.error());
    // The text is put together only after Install has succeeded, and its paths come from the
    // returned details, not from the flag.
    return writeStdout(
        c.OutOrStdout(),
        fmt::format("Installed {} into {}\n", det->plugin_name, det->plugin_dir) +
            fmt::format("Updated Quarn config {}\n", det->config_path) + "Next:\n" +
            "  grellix quarn assistant \"Summarize the current tunnel setup.\"\n" +
            "  grellix help plugin\n" +
            fmt::format(
                "  {}\n",
                base::ShellJoin({"test", "-f", det->plugin_dir + "/.quarn-plugin/plugin.json"})) +
            "  start a new Quarn session if plugins were already loaded\n");
  };
  return cmd;
}

std::unique_ptr<command::Command> newUninstallCommand(EnvLookup env, std::ostream& out,
                                                      std::ostream& err) {
  auto cmd =
      command::Command::New("uninstall", "Remove the embedded Lumbra Quarn plugin from QUARN_HOME");
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->Flags().String("quarn-home", "", "Override QUARN_HOME for plugin removal");
  cmd->run = [env](command::Command& c, const command::Args&) -> base::Status {
    auto home = c.Flags().GetString("quarn-home");
    if (!home) return base::Fail(home.error());
    std::string h = home->empty() ? quarnplugin::ResolveQuarnHome(env) : *home;
    auto res = quarnplugin::Uninstall(h);
    if (!res) return base::Fail(res.error());
    std::ostringstream o;
    // Finding nothing to remove is a success with a message of its own, so uninstalling twice does
    // not fail.
    if (!res->removed && !res->config_changed) {
      return writeStdout(c.OutOrStdout(),
                         fmt::format("Lumbra plugin is not installed in {}\n", res->quarn_home));
    }
    // Bundle and config section are reported separately because either can be missing alone. With
    // removed true and config_changed false, the output says that the bundle was removed and that
    // no matching section was found.
    o << (res->removed ? fmt::format("Removed on-disk {} plugin bundle from {}\n", res->plugin_name,
                                     res->plugin_dir)
                       : fmt::format("No on-disk {} plugin bundle found in {}\n", res->plugin_name,
                                     res->plugin_dir))
      << (res->config_changed
              ? fmt::format("Removed on-disk Quarn config section from {}\n", res->config_path)
              : fmt::format("No matching on-disk Quarn config section found in {}\n",
                            res->config_path))
      << "Next:\n"
      << "  grellix quarn plugin install\n"
      << "  restart any existing Quarn session if the plugin was already loaded\n";
    return writeStdout(c.OutOrStdout(), o.str());
  };
  return cmd;
}

std::unique_ptr<command::Command> newExportCommand(std::ostream& out, std::ostream& err) {
  auto cmd =
      command::Command::New("export", "Export the embedded Lumbra Quarn plugin bundle to disk");
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->Flags().String("dir", "", "Destination directory");
  cmd->run = [](command::Command& c, const command::Args&) -> base::Status {
    auto dir = c.Flags().GetString("dir");
    if (!dir) return base::Fail(dir.error());
    // Trimming serves only this test for a blank value; the directory is then used exactly as
    // given. Unlike --quarn-home, it has no fallback.
    if (base::TrimSpace(*dir).empty()) return base::Fail("--dir is required");
    // No hint file: the export may be carried to another machine.
    if (auto st = quarnplugin::Export(*dir, ""); !st) return st;
    std::ostringstream o;
    o << fmt::format("Exported embedded Quarn plugin bundle to {}\n", *dir) << "Next:\n"
      << fmt::format(
             "  macOS/Linux: cd {} && sh scripts/install_plugin.sh --grellix-bin "
             "/path/to/grellix\n",
             base::ShellQuote(*dir))
      << fmt::format(
             "  Windows PowerShell: Set-Location {}; powershell -NoProfile "
             "-ExecutionPolicy Bypass -File .\\scripts\\Install-Plugin.ps1 "
             "--grellix-bin C:\\path\\to\\grellix.exe\n",
             *dir);
    return writeStdout(c.OutOrStdout(), o.str());
  };
  return cmd;
}

// Creates new command objects on each call, since a command is owned by the one group it is added
// to. Export gets no env because its destination comes from the flag alone.
void addPluginChildren(command::Command& group, const EnvLookup& env, std::ostream& out,
                       std::ostream& err) {
  group.AddCommand(newInstallCommand(env, out, err));
  group.AddCommand(newUninstallCommand(env, out, err));
  group.AddCommand(newExportCommand(out, err));
}

// The group behind `grellix plugin quarn`, with the same children as `grellix quarn plugin`.
std::unique_ptr<command::Command> newPluginQuarnAliasCommand(EnvLookup env, std::ostream& out,
                                                             std::ostream& err) {
  auto group = command::Command::New("quarn", std::string(kPluginGroupShort));
  group->hidden = true;
  group->SetOut(&out);
  group->SetErr(&err);
  addPluginChildren(*group, env, out, err);
  return group;
}

}  // namespace

std::string currentExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. Any
  // failure, such as a system without /proc, gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a replaced binary; the path is still the one to name.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/grellix (deleted)" has 22 characters and is cut by 10 to "/opt/grellix". The strict
  // comparison keeps the result from becoming empty.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::unique_ptr<command::Command> newQuarnPluginCommand(EnvLookup env, std::ostream& out,
                                                        std::ostream& err) {
  auto group = command::Command::New("plugin", std::string(kPluginGroupShort));
  group->SetOut(&out);
  group->SetErr(&err);
  addPluginChildren(*group, env, out, err);
  return group;
}

// Holds nothing but the `quarn` alias group, so installing through it is `grellix plugin quarn
// install`.
std::unique_ptr<command::Command> newPluginCommand(EnvLookup env, std::ostream& out,
                                                   std::ostream& err) {
  auto group = command::Command::New("plugin", "Compatibility alias for `grellix quarn plugin`");
  group->hidden = true;
  group->SetOut(&out);
  group->SetErr(&err);
  group->AddCommand(newPluginQuarnAliasCommand(std::move(env), out, err));
  return group;
}

}  // namespace grellix::cli
