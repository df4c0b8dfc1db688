#include "cli/runtimes_command.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/plugin_command.h"

namespace grellix::cli {

namespace {

using base::Status;
using command::Command;
using quarnplugin::Payload;

struct CommonFlags {
  std::string admin_profile;
  std::string admin_key;
  std::string control_plane_base_url;
  bool json = false;
};

std::string stringFlag(Command& cmd, std::string_view name) {
  auto v = cmd.AllFlags().GetString(name);
  return v ? *v : std::string();
}

std::vector<std::string> listFlag(Command& cmd, std::string_view name) {
  auto v = cmd.Flags().GetStringSlice(name);
  return v ? *v : std::vector<std::string>{};
}

CommonFlags commonFlags(Command& cmd) {
  auto json = cmd.AllFlags().GetBool("json");
  return {stringFlag(cmd, "admin-profile"), stringFlag(cmd, "admin-key"),
          stringFlag(cmd, "control-plane-base-url"), json && *json};
}

std::string text(const Payload& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The payload with --json, else the text.
Status emit(Command& cmd, bool json, const Payload& payload, const std::string& line) {
  std::ostream& out = cmd.OutOrStdout();
  if (json) return quarnplugin::writeJSON(out, payload);
  return writeStdout(out, line);
}

// The text on one terminal line: line breaks and tabs shown as \xNN like every other control.
std::string oneVisibleLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\x0a";
    } else if (c == '\t') {
      out += "\\x09";
    } else {
      out += c;
    }
  }
  return base::VisibleControls(out);
}

// Why connect's runtime is not healthy, in one line from its payload; empty when the payload
// has an error text of its own (printed instead) or is no connect payload.
std::string unhealthyReason(const base::Error& err) {
  const quarnplugin::PayloadError* pe = quarnplugin::AsPayloadError(err);
  if (pe == nullptr || !pe->payload.is_object()) return "";
  const Payload& p = pe->payload;
  if (!text(p, "error").empty() || !text(p, "remote_error").empty()) return "";
  std::string head = "runtime " + text(p, "alias");
  if (auto code = p.find("exit_code"); code != p.end() && code->is_number_integer()) {
    std::string line = head + " exited with status " + std::to_string(code->get<int>());
    if (std::string log = text(p, "log_path"); !log.empty()) line += " (log " + log + ")";
    return line;
  }
  head += " is not healthy: ";
  auto local = p.find("local");
  if (local != p.end() && local->is_object()) {
    auto issues = local->find("issues");
    if (issues != local->end() && issues->is_array() && !issues->empty() &&
        issues->front().is_string()) {
      return head + issues->front().get<std::string>();
    }
  }
  return head + "runtime_state " + text(p, "runtime_state");
}

void addScopeFlags(Command& cmd, std::string_view purpose) {
  cmd.Flags().StringSlice("organization-id", {},
                          "Organization scope for remote tunnel " + std::string(purpose));
  cmd.Flags().StringSlice("workspace-id", {},
                          "Workspace scope for remote tunnel " + std::string(purpose));
}

std::unique_ptr<Command> createCommand(std::shared_ptr<quarnplugin::Manager> manager) {
  auto cmd = Command::New("create", "Create or reuse a remote tunnel alias");
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().String("alias", "", "Alias to create");
  cmd->Flags().String("name", "", "Remote tunnel name override");
  cmd->Flags().String("description", "", "Remote tunnel description override");
  addScopeFlags(*cmd, "creation");
  (void)cmd->MarkFlagRequired("alias");
  cmd->run = [manager](Command& c, const command::Args&) -> Status {
    CommonFlags f = commonFlags(c);
    auto payload =
        manager->Create(stringFlag(c, "alias"), stringFlag(c, "name"), stringFlag(c, "description"),
                        f.admin_profile, f.admin_key, f.control_plane_base_url,
                        listFlag(c, "organization-id"), listFlag(c, "workspace-id"));
    if (!payload) return base::Fail(payload.error());
    return emit(c, f.json, *payload,
                "Created alias " + text(*payload, "alias") + " for tunnel " +
                    text((*payload)["tunnel"], "id") + "\n");
  };
  return cmd;
}

std::unique_ptr<Command> connectCommand(std::shared_ptr<quarnplugin::Manager> manager) {
  auto cmd =
      Command::New("connect", "Create or reuse a tunnel alias and run a native profile locally");
  cmd->args = command::ArbitraryArgs();
  auto& fl = cmd->Flags();
  fl.String("alias", "", "Alias to connect");
  fl.String("name", "", "Remote tunnel name override");
  fl.String("description", "", "Remote tunnel description override");
  addScopeFlags(*cmd, "lookup/creation");
  fl.String("tunnel-id", "", "Attach to an existing tunnel id without admin CRUD");
  fl.String("profile", "", "Profile name to write and run");
  fl.String("profile-dir", "", "Directory for generated native profiles");
  fl.String("mcp-server-url", "", "Remote MCP server URL");
  fl.String("mcp-command", "", "Local stdio MCP command");
  fl.String("runtime-api-key", "", "Runtime key reference to store in generated config");
  fl.String("grellix-bin", "", "Override the grellix binary path used for the launched runtime");
  (void)cmd->MarkFlagRequired("alias");
  cmd->run = [manager](Command& c, const command::Args&) -> Status {
    CommonFlags f = commonFlags(c);
    std::string program = stringFlag(c, "grellix-bin");
    if (program.empty()) program = currentExecutablePath();
    if (program.empty()) program = "grellix";
    quarnplugin::ConnectOptions opts{
        .alias = stringFlag(c, "alias"),
        .name = stringFlag(c, "name"),
        .description = stringFlag(c, "description"),
        .admin_profile = f.admin_profile,
        .admin_key = f.admin_key,
        .control_plane_base_url = f.control_plane_base_url,
        .organization_ids = listFlag(c, "organization-id"),
        .workspace_ids = listFlag(c, "workspace-id"),
        .tunnel_id = stringFlag(c, "tunnel-id"),
        .profile = stringFlag(c, "profile"),
        .profile_dir = stringFlag(c, "profile-dir"),
        .mcp_server_url = stringFlag(c, "mcp-server-url"),
        .mcp_command = stringFlag(c, "mcp-command"),
        .runtime_api_key = stringFlag(c, "runtime-api-key"),
        .grellix_bin = program,
    };
    auto payload = manager->Connect(opts);
    if (!payload) {
      if (!f.json) {
        if (std::string reason = unhealthyReason(payload.error()); !reason.empty()) {
          c.ErrOrStderr() << oneVisibleLine(reason) << "\n";
          c.ErrOrStderr().flush();
          return base::Fail(silentExitError(2));
        }
      }
      return maybeWritePayloadError(c, f.json, payload.error());
    }
    return emit(
        c, f.json, *payload,
        "Connected " + text(*payload, "alias") + " using " + text(*payload, "mode") + " mode\n");
  };
  return cmd;
}

std::unique_ptr<Command> listCommand(std::shared_ptr<quarnplugin::Manager> manager) {
  auto cmd = Command::New("list", "List local aliases and optionally remote scoped tunnels");
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().StringSlice("organization-id", {}, "Organization scope for remote listing");
  cmd->Flags().StringSlice("workspace-id", {}, "Workspace scope for remote listing");
  cmd->Flags().String("tenant-id", "", "Tenant scope for remote listing");
  cmd->run = [manager](Command& c, const command::Args&) -> Status {
    CommonFlags f = commonFlags(c);
    std::vector<std::string> orgs = listFlag(c, "organization-id");
    std::vector<std::string> workspaces = listFlag(c, "workspace-id");
    std::string tenant = stringFlag(c, "tenant-id");
    // The scope is checked before anything is read or written.
    int families = (orgs.empty() ? 0 : 1) + (workspaces.empty() ? 0 : 1) + (tenant.empty() ? 0 : 1);
    if (families > 1) {
      return base::Fail(
          "runtimes list accepts exactly one remote scope family: --organization-id, "
          "--workspace-id, or --tenant-id");
    }
    if (auto st = quarnplugin::validateListScope(orgs, workspaces, ""); !st) return st;
    auto payload = manager->ListRuntimes(f.admin_profile, f.admin_key, f.control_plane_base_url,
                                         orgs, workspaces, tenant);
    if (!payload) return base::Fail(payload.error());
    std::string lines;
    for (const auto& a : (*payload)["aliases"]) {
      lines += text(a, "alias") + "\t" + text(a, "tunnel_id") + "\n";
    }
    if (lines.empty()) lines = "No runtime aliases found in " + text(*payload, "state_root") + "\n";
    return emit(c, f.json, *payload, lines);
  };
  return cmd;
}

using AliasOperation = base::Result<Payload> (quarnplugin::Manager::*)(std::string_view,
                                                                       std::string_view,
                                                                       std::string_view,
                                                                       std::string_view);

// status, stop and rm: one alias, no flags of their own.
std::unique_ptr<Command> aliasCommand(
    std::shared_ptr<quarnplugin::Manager> manager, std::string use, std::string short_desc,
    std::vector<std::string> aliases, AliasOperation op, bool payload_errors,
    std::function<std::string(const Payload&, const std::string&)> line) {
  auto cmd = Command::New(std::move(use), std::move(short_desc));
  cmd->aliases = std::move(aliases);
  cmd->args = command::ExactArgs(1);
  cmd->run = [manager, op, payload_errors, line](Command& c, const command::Args& args) -> Status {
    CommonFlags f = commonFlags(c);
    auto payload = payload_errors ? ((*manager).*op)(args[0], f.admin_profile, f.admin_key,
                                                     f.control_plane_base_url)
                                  : ((*manager).*op)(args[0], "", "", "");
    if (!payload) {
      if (payload_errors) return maybeWritePayloadError(c, f.json, payload.error());
      return base::Fail(payload.error());
    }
    return emit(c, f.json, *payload, line(*payload, args[0]));
  };
  return cmd;
}

}  // namespace

Status maybeWritePayloadError(Command& cmd, bool json, const base::Error& err) {
  const quarnplugin::PayloadError* pe = quarnplugin::AsPayloadError(err);
  if (pe == nullptr) return base::Fail(err);
  if (json) {
    if (!pe->payload.is_null()) {
      if (auto st = quarnplugin::writeJSON(cmd.OutOrStdout(), pe->payload); !st) return st;
    }
    return base::Fail(silentExitError(pe->code));
  }
  if (pe->payload.is_object()) {
    for (const char* key : {"error", "remote_error"}) {
      if (std::string t = text(pe->payload, key); !t.empty()) return base::Fail(t);
    }
  }
  return base::Fail(silentExitError(pe->code));
}

std::unique_ptr<Command> newRuntimesCommandWithRuntime(EnvLookup env, std::ostream& out,
                                                       std::ostream& err,
                                                       quarnplugin::session::Runtime runtime) {
  // One manager for the group, shared by its subcommands.
  auto manager = std::make_shared<quarnplugin::Manager>(std::move(env), std::move(runtime));
  auto group = Command::New("runtimes", "Manage native grellix runtimes");
  group->SetOut(&out);
  group->SetErr(&err);
  auto& pf = group->PersistentFlags();
  pf.String("admin-profile", "", "Admin profile name to use");
  pf.String("admin-key", "", "Admin key reference to store/use, using env:NAME or file:/path");
  pf.String("control-plane-base-url", "", "Control-plane base URL");
  pf.Bool("json", false, "Emit JSON output");
  group->AddCommand(createCommand(manager));
  group->AddCommand(connectCommand(manager));
  group->AddCommand(listCommand(manager));
  group->AddCommand(
      aliasCommand(manager, "status <alias>", "Inspect a local alias and its runtime state", {},
                   &quarnplugin::Manager::Status, true, [](const Payload& p, const std::string&) {
                     return text(p, "alias") + "\t" + text(p, "runtime_state") + "\t" +
                            text(p, "tunnel_id") + "\n";
                   }));
  group->AddCommand(aliasCommand(
      manager, "stop <alias>", "Stop the managed local runtime for an alias", {"disconnect"},
      &quarnplugin::Manager::Stop, true,
      [](const Payload&, const std::string& typed) { return "Stopped " + typed + "\n"; }));
  group->AddCommand(aliasCommand(manager, "rm <alias>",
                                 "Remove local runtime metadata without deleting the remote tunnel",
                                 {"remove"}, &quarnplugin::Manager::Remove, false,
                                 [](const Payload&, const std::string& typed) {
                                   return "Removed local runtime metadata for " + typed + "\n";
                                 }));
  return group;
}

}  // namespace grellix::cli
