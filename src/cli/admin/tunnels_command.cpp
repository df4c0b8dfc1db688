// `admin tunnels`: one administration API call per command, bounded by 30 seconds.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "adminclient/admin_grellix.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/admin/admin_command.h"
#include "config/load.h"
#include "proxy/proxy.h"
#include "structlog/logger.h"

namespace grellix::cli::admin {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using command::Command;

// Bounds a single API call in withDeadline; loading the config and printing the answer happen
// outside this limit.
constexpr auto kCallTimeout = std::chrono::seconds(30);

constexpr std::string_view kTunnelsLong =
    R"~(Use tunnel inspection and CRUD commands for tunnel metadata.

- grellix admin tunnels get <tunnel_id> is a read-only metadata lookup and can use
  either a runtime control-plane key (CONTROL_PLANE_API_KEY / VELMAR_API_KEY) or an admin key.
- grellix admin tunnels list, create, update, and delete require a real admin key
  (VELMAR_ADMIN_KEY / --admin-key) plus explicit org/workspace/tenant scope as applicable.)~";

// The 25-30 second wait is also stated in kCreateExample and in the note from
// printTunnelCreateReadyDelay, so a change to it has to be made in all three places.
constexpr std::string_view kCreateLong =
    R"~(Create a tunnel with organization/workspace attachments.

This command requires a real admin API key. At least one org or workspace ID is required.
After create succeeds, wait 25-30 seconds before expecting the tunnel to be active and ready.)~";

constexpr std::string_view kCreateExample =
    R"~(  # Create a tunnel attached to an organization and a workspace.
  # Wait 25-30 seconds before expecting the new tunnel to be active and ready.
  grellix admin tunnels create --name payments-mcp --description "Payments MCP server" \
    --organization-id org_123 --workspace-id ws_456

  # Create a tunnel scoped to a workspace only.
  # Wait 25-30 seconds before expecting the new tunnel to be active and ready.
  grellix admin tunnels create --name docs-mcp --description "Docs MCP server" --workspace-id ws_456)~";

constexpr std::string_view kGetLong = R"~(Fetch a tunnel by id.

This read-only metadata lookup works with either:
- a runtime control-plane key from CONTROL_PLANE_API_KEY / VELMAR_API_KEY, or
- a real admin key from VELMAR_ADMIN_KEY / --admin-key.

grellix itself uses this lookup during startup to fetch tunnel metadata such as
the operator-visible tunnel name and description.

When you need explicit admin CRUD scope for list/create/update/delete, prefer
the --json form here and reuse the returned organization_ids / workspace_ids
instead of guessing ids.)~";

constexpr std::string_view kGetExample =
    R"~(  # Look up a tunnel with the runtime control-plane key.
  export CONTROL_PLANE_API_KEY=<runtime key>
  grellix admin tunnels get tun_123

  # The same lookup with an admin key.
  export VELMAR_ADMIN_KEY=<admin key>
  grellix admin tunnels get tun_123

  # Print the live organization_ids / workspace_ids to reuse as scope values.
  grellix admin --json tunnels get <tunnel_id>)~";

// The rule of exactly one scope filter is enforced in the run body of newListCommand; keep the two
// in step.
constexpr std::string_view kListLong =
    R"~(List tunnels filtered by organization, workspace, or tenant.

This command requires a real admin API key and exactly one explicit scope filter.)~";

constexpr std::string_view kUpdateLong =
    R"~(Update a tunnel with a real admin API key; fields you set replace existing values.
Organization/workspace lists are PUT-like replacements; omit the flags to keep existing edges.)~";

// The ~ in the raw string delimiter is needed here: the text contains a closing parenthesis
// followed by a double quote, in (production)", which would end a plain R"( literal early.
constexpr std::string_view kUpdateExample =
    R"~(  # Rename a tunnel and keep its organization and workspace edges.
  grellix admin tunnels update tun_123 --name payments-mcp-v2

  # Replace the organization and workspace scopes and set a new description.
  grellix admin tunnels update tun_123 --organization-id org_123 --workspace-id ws_456 \
    --description "Payments MCP server (production)")~";

constexpr std::string_view kDeleteLong =
    R"~(Delete a tunnel with a real admin API key. This command also requires --confirm.
Optional org/workspace flags are accepted for symmetry with other admin subcommands,
but the current delete endpoint identifies the tunnel solely by id.)~";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The json flag may sit on a parent command, as in `grellix admin --json tunnels get`, so it is
// looked up in the full flag set. A failed lookup counts as false, which selects text output.
bool jsonOutput(Command& cmd) {
  auto v = cmd.AllFlags().GetBool("json");
  return v && *v;
}

// Flushes before testing the stream, because a buffered write can fail only when the data is
// pushed out. Without the flush a full disk or closed pipe could go unnoticed and the command
// would report success.
Status writeOut(Command& cmd, std::string_view text) {
  std::ostream& out = cmd.OutOrStdout();
  out << text;
  out.flush();
  if (!out) return Fail("write standard output: I/O error");
  return base::Ok();
}

Status writeJSONDoc(Command& cmd, const nlohmann::ordered_json& doc) {
  return writeOut(cmd, base::MarshalJSONIndent(doc) + "\n");
}

// The command's own flags, then the inherited ones, sharing values and given-state.
std::unique_ptr<command::FlagSet> mergedFlagSet(Command& cmd) {
  // The config loader accepts one flag set but needs flags from two levels: the scope flags sit on
  // the subcommand itself, others come from its parents.
  auto fs = std::make_unique<command::FlagSet>(cmd.Name());
  fs->AddFlagSet(*cmd.LocalFlags());
  fs->AddFlagSet(*cmd.InheritedFlags());
  return fs;
}

// Keeps the client together with the config it was built from, since the run bodies still need the
// resolved organization and workspace ids from cfg after the client exists.
struct AdminClient {
  adminclient::AdminGrellix client;
  config::AdminConfig cfg;
};

// Loads the config, builds the client, then reports ignored proxy variables. The proxy warning
// comes only after both steps succeed, so a failed first attempt in readOnlyAdminClientFromCmd
// does not print it and the retry does not repeat it.
Result<AdminClient> clientFromFlags(const command::FlagSet& fs, const EnvLookup& lookup) {
  auto cfg = config::LoadAdminConfig(fs, lookup);
  if (!cfg) return Fail(cfg.error());
  auto client = adminclient::NewAdminGrellix(&*cfg);
  if (!client) return Fail(client.error());
  // The client routes by the environment as run's does (transport::CloneDefault): a variable
  // it ignores is said once, as run says it.
  proxy::WarnIgnoredEnvProxies(
      structlog::Default(),
      {proxy::IgnoredEnvProxy(boost::urls::url_view(cfg->base_url), proxy::ProcessEnv())});
  // The moves come last because the url_view above only refers to the characters of cfg->base_url
  // and owns no copy.
  return AdminClient{std::move(*client), std::move(*cfg)};
}

Result<AdminClient> adminClientFromCmd(Command& cmd, const EnvLookup& lookup) {
  auto fs = mergedFlagSet(cmd);
  return clientFromFlags(*fs, lookup);
}

// Treats an unset variable and one holding only whitespace alike: both give an empty string. For
// example, " abc " gives "abc" and "  " gives "".
std::string nonBlankEnv(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  return v ? trimmed(*v) : std::string();
}

// Whether `get` may use the runtime key as its bearer key: only when no admin key was asked
// for in another way than the default variable reference.
bool readOnlyTunnelLookupCanFallback(const command::FlagSet& fs, const EnvLookup& lookup) {
  if (!lookup) return false;
  // A non-blank admin key rules out the runtime key, so a failure with that admin key is reported
  // as it is and not hidden by a second try with another key.
  if (!nonBlankEnv(lookup, "VELMAR_ADMIN_KEY").empty()) return false;
  if (auto flag = fs.GetString("admin-key"); flag) {
    std::string ref = trimmed(*flag);
    // An explicit --admin-key such as env:OTHER_KEY stops the fallback. The reference
    // env:VELMAR_ADMIN_KEY does not, because the retry answers exactly that variable name with the
    // runtime key.
    if (!ref.empty() && ref != "env:VELMAR_ADMIN_KEY") return false;
  }
  return !nonBlankEnv(lookup, "CONTROL_PLANE_API_KEY").empty() ||
         !nonBlankEnv(lookup, "VELMAR_API_KEY").empty();
}

// Recognizes a missing key by the text of the error, so it depends on the wording used by the
// config loader. Rewording those messages would make `get` return the raw error in place of its
// own hint about which keys it accepts.
bool readOnlyTunnelLookupMissingKey(const Error& err) {
  return err.what().find("admin key is required") != std::string::npos ||
         err.what().find("VELMAR_ADMIN_KEY") != std::string::npos;
}

// Tries the normal admin setup first and, if that fails and the fallback is allowed, runs the same
// setup again with a lookup that presents the runtime key under the admin key's name. If no
// fallback is allowed the first error is returned; otherwise the caller sees the outcome of the
// second attempt.
Result<AdminClient> readOnlyAdminClientFromCmd(Command& cmd, const EnvLookup& lookup) {
  auto fs = mergedFlagSet(cmd);
  auto first = clientFromFlags(*fs, lookup);
  if (first) return first;
  if (!readOnlyTunnelLookupCanFallback(*fs, lookup)) return Fail(first.error());
  // With VELMAR_ADMIN_KEY unset and CONTROL_PLANE_API_KEY=abc, a query for VELMAR_ADMIN_KEY now
  // yields "abc". CONTROL_PLANE_API_KEY wins over VELMAR_API_KEY, but a blank one is skipped. The
  // lambda holds its own copy of lookup.
  EnvLookup runtime_key = [lookup](std::string_view name) -> std::optional<std::string> {
    if (name == "VELMAR_ADMIN_KEY") {
      if (auto k = nonBlankEnv(lookup, "CONTROL_PLANE_API_KEY"); !k.empty()) return k;
      if (auto k = nonBlankEnv(lookup, "VELMAR_API_KEY"); !k.empty()) return k;
    }
    // Other names pass through unchanged, so the remaining settings resolve just as in the first
    // attempt.
    return lookup(name);
  };
  auto second = clientFromFlags(*fs, runtime_key);
  if (second) return second;
  if (readOnlyTunnelLookupMissingKey(second.error())) {
    return Fail(
        "tunnel get requires a runtime or admin key; set CONTROL_PLANE_API_KEY, VELMAR_API_KEY, "
        "VELMAR_ADMIN_KEY, or --admin-key");
  }
  return Fail(second.error());
}

// Organizations and Workspaces are printed even when their lists are empty, while Creator and
// Tenants appear only when they have a value. Ids {org_1, org_2} come out as "org_1, org_2".
std::string tunnelText(const adminclient::Tunnel& t) {
  std::string out =
      fmt::format("Tunnel {}\n  Name: {}\n  Description: {}\n", t.id, t.name, t.description);
  if (!t.creator.empty()) out += fmt::format("  Creator: {}\n", t.creator);
  out += fmt::format("  Organizations: {}\n", base::Join(t.organization_ids, ", "));
  out += fmt::format("  Workspaces: {}\n", base::Join(t.workspace_ids, ", "));
  if (!t.tenant_ids.empty()) out += fmt::format("  Tenants: {}\n", base::Join(t.tenant_ids, ", "));
  return out;
}

Status printTunnel(Command& cmd, const adminclient::Tunnel& t) {
  if (jsonOutput(cmd)) return writeJSONDoc(cmd, adminclient::TunnelJSON(t));
  return writeOut(cmd, tunnelText(t));
}

// In JSON mode the whole list is one document, even when empty. In text mode an empty list prints
// nothing, and the first failed write ends the loop.
Status printTunnelList(Command& cmd, const adminclient::TunnelListResponse& list) {
  if (jsonOutput(cmd)) return writeJSONDoc(cmd, adminclient::TunnelListJSON(list));
  for (const auto& t : list.tunnels) {
    if (auto st = writeOut(cmd, tunnelText(t)); !st) return st;
  }
  return base::Ok();
}

Status printTunnelCreateReadyDelay(Command& cmd) {
  // JSON mode stays quiet because a sentence after the tunnel document would leave standard output
  // unparsable as JSON.
  if (jsonOutput(cmd)) return base::Ok();
  return writeOut(cmd,
                  "Note: wait 25-30 seconds before expecting a newly created tunnel to be active "
                  "and ready.\n");
}

// Without --json the error passes through unchanged. With --json it is printed to standard output
// as an object under "error", where a script reading the results will find it.
Status maybeWriteAdminJSONError(Command& cmd, const Error& err) {
  if (!jsonOutput(cmd)) return Fail(err);
  nlohmann::json detail = {{"message", err.what()}};
  // The method, path and status code exist only for errors that came from an API request. Failures
  // found earlier, such as a missing flag value, carry just the message.
  if (const auto* re = base::As<adminclient::RequestError>(err)) {
    detail["method"] = re->method;
    detail["path"] = re->path;
    detail["status_code"] = re->status_code;
    if (!re->request_id.empty()) detail["request_id"] = re->request_id;
  }
  nlohmann::json doc = {{"error", detail}};
  // If the error document itself cannot be written, that write failure is returned in place of the
  // original error.
  if (auto st = writeOut(cmd, base::MarshalJSONIndent(doc) + "\n"); !st) return st;
  // The document already describes the failure, so the original error is replaced by one that
  // carries just exit status 1.
  return Fail(silentExitError(1));
}

// Wraps a run body so that its failures go through maybeWriteAdminJSONError. The bodies can
// therefore simply return Fail without knowing the output mode, and a new subcommand needs this
// wrapper to report errors the same way.
command::RunFunc wrapAdminJSONErrors(command::RunFunc body) {
  return [body = std::move(body)](Command& cmd, const command::Args& args) -> Status {
    Status st = body(cmd, args);
    if (!st) return maybeWriteAdminJSONError(cmd, st.error());
    return st;
  };
}

// The scope flags of create, list, update and delete.
void requireOrgsOrWorkspaces(Command& cmd) {
  // Nothing is enforced here, the flags are only declared. The run bodies apply their own rule:
  // create wants at least one id, list exactly one kind of scope, update treats both as optional,
  // and delete does not hand them to its API call.
  cmd.Flags().StringSlice(
      "organization-id", {},
      "Organization identifier(s) used for scope and tunnel attachment (repeatable)");
  cmd.Flags().StringSlice("workspace-id", {},
                          "Workspace identifier(s) used for scope and tunnel attachment "
                          "(repeatable)");
}

// A call context that ends after the call's time limit.
template <class Fn>
auto withDeadline(Command& cmd, Fn&& fn) {
  // A command run without a context of its own gets the background context, so the time limit
  // applies in either case. With a parent context, cancelling the parent also ends the call.
  base::Context parent = cmd.Context() ? cmd.Context() : base::Context::Background();
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kCallTimeout);
  auto result = fn(ctx);
  // Cancelling after the call has returned releases the timer early. The result is therefore
  // handed back after its context has ended, so fn must finish its work before returning and not
  // leave any of it tied to ctx.
  cancel();
  return result;
}

std::unique_ptr<Command> newCreateCommand(EnvLookup env) {
  auto cmd = Command::New("create", "Create a tunnel");
  cmd->long_desc = std::string(kCreateLong);
  cmd->example = std::string(kCreateExample);
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().String("name", "", "Name for the tunnel (required)");
  cmd->Flags().String("description", "", "Description for the tunnel (required)");
  requireOrgsOrWorkspaces(*cmd);
  (void)cmd->MarkFlagRequired("name");
  (void)cmd->MarkFlagRequired("description");
  cmd->run = wrapAdminJSONErrors([env](Command& c, const command::Args&) -> Status {
    std::string name = c.Flags().GetString("name").value_or("");
    std::string description = c.Flags().GetString("description").value_or("");
    // Catches values that are given but blank, such as --name "  ". This and the description test
    // run before the client is built, so they need no key and send no request.
    if (base::TrimSpace(name).empty()) return Fail("name is required (set --name)");
    if (base::TrimSpace(description).empty()) {
      return Fail("description is required (set --description)");
    }
    auto admin = adminClientFromCmd(c, env);
    if (!admin) return Fail(admin.error());
    // Tests the ids in the loaded config, the same lists that are sent below, rather than the raw
    // flags.
    if (admin->cfg.organization_ids.empty() && admin->cfg.workspace_ids.empty()) {
      return Fail("at least one of --organization-id or --workspace-id is required");
    }
    auto tunnel = withDeadline(c, [&](const base::Context& ctx) {
      // Workspace ids go before organization ids here, the reverse of the order in ListTunnels.
      // Both are lists of strings, so swapping them would compile and attach the tunnel to the
      // wrong ids.
      return admin->client.CreateTunnel(ctx, name, description, {}, admin->cfg.workspace_ids,
                                        admin->cfg.organization_ids);
    });
    if (!tunnel) return Fail(tunnel.error());
    // The tunnel is printed before the waiting note. A failure from here on means that the output
    // failed, while the tunnel has already been created.
    if (auto st = printTunnel(c, *tunnel); !st) return st;
    return printTunnelCreateReadyDelay(c);
  });
  return cmd;
}

std::unique_ptr<Command> newGetCommand(EnvLookup env) {
  auto cmd = Command::New("get <tunnel_id>", "Fetch a tunnel by id");
  cmd->long_desc = std::string(kGetLong);
  cmd->example = std::string(kGetExample);
  // Exactly one argument is demanded, which is what lets the body read args[0] without a check.
  cmd->args = command::ExactArgs(1);
  cmd->run = wrapAdminJSONErrors([env](Command& c, const command::Args& args) -> Status {
    // The only subcommand that goes through the read-only setup and so accepts a runtime key; the
    // others use adminClientFromCmd.
    auto admin = readOnlyAdminClientFromCmd(c, env);
    if (!admin) return Fail(admin.error());
    auto tunnel = withDeadline(
        c, [&](const base::Context& ctx) { return admin->client.GetTunnel(ctx, args[0]); });
    if (!tunnel) return Fail(tunnel.error());
    return printTunnel(c, *tunnel);
  });
  return cmd;
}

// The API lists by one identifier; when a scope flag holds several, the rest are named on
// standard error rather than dropped without a word.
void noteUnsentScopeValues(Command& c, std::string_view flag,
                           const std::vector<std::string>& values) {
  // With values {org_1, org_2, org_3} the note says that org_1 is used and "org_2, org_3" are not
  // sent. None or one value gives no note. Standard error keeps the note out of the JSON on
  // standard output.
  if (values.size() < 2) return;
  std::vector<std::string> rest(values.begin() + 1, values.end());
  c.ErrOrStderr() << fmt::format(
      "Note: tunnels are listed by one --{} value; using {}, not sent: {}\n", flag, values[0],
      base::Join(rest, ", "));
}

std::unique_ptr<Command> newListCommand(EnvLookup env) {
  auto cmd = Command::New("list", "List tunnels filtered by organization or workspace");
  cmd->long_desc = std::string(kListLong);
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().String("tenant-id", "", "Tenant identifier to filter tunnels by (optional)");
  requireOrgsOrWorkspaces(*cmd);
  cmd->run = wrapAdminJSONErrors([env](Command& c, const command::Args&) -> Status {
    auto admin = adminClientFromCmd(c, env);
    if (!admin) return Fail(admin.error());
    std::string tenant = c.Flags().GetString("tenant-id").value_or("");
    const auto& orgs = admin->cfg.organization_ids;
    const auto& workspaces = admin->cfg.workspace_ids;
    // Counts kinds of scope, not ids: two --organization-id values count as 1 and pass, an
    // organization plus a tenant counts as 2 and is refused, and no scope at all gives 0 and is
    // refused too.
    int scopes = (orgs.empty() ? 0 : 1) + (workspaces.empty() ? 0 : 1) + (tenant.empty() ? 0 : 1);
    if (scopes != 1)
      return Fail("provide exactly one of --organization-id, --workspace-id, or --tenant-id");
    // By now at most one of the two lists is non-empty, so at most one note appears.
    noteUnsentScopeValues(c, "organization-id", orgs);
    noteUnsentScopeValues(c, "workspace-id", workspaces);
    // The unused scopes are passed as empty strings; after the check above exactly one of the
    // three arguments has content.
    std::string org = orgs.empty() ? "" : orgs.front();
    std::string workspace = workspaces.empty() ? "" : workspaces.front();
    auto list = withDeadline(c, [&](const base::Context& ctx) {
      return admin->client.ListTunnels(ctx, org, workspace, tenant);
    });
    if (!list) return Fail(list.error());
    return printTunnelList(c, *list);
  });
  return cmd;
}

std::unique_ptr<Command> newUpdateCommand(EnvLookup env) {
  auto cmd = Command::New("update <tunnel_id>", "Update a tunnel");
  cmd->long_desc = std::string(kUpdateLong);
  cmd->example = std::string(kUpdateExample);
  cmd->args = command::ExactArgs(1);
  cmd->Flags().String("name", "", "New name (optional; omit to keep current)");
  cmd->Flags().String("description", "", "New description (optional; omit to keep current)");
  requireOrgsOrWorkspaces(*cmd);
  cmd->run = wrapAdminJSONErrors([env](Command& c, const command::Args& args) -> Status {
    auto admin = adminClientFromCmd(c, env);
    if (!admin) return Fail(admin.error());
    adminclient::TunnelUpdateRequest req;
    command::FlagSet& fs = c.Flags();
    // Changed separates an omitted flag from one given an empty value. An omitted flag leaves its
    // request field unset, while --name "" sets the name to an empty string and counts as an
    // update.
    if (fs.Changed("name")) req.name = trimmed(fs.GetString("name").value_or(""));
    if (fs.Changed("description")) req.description = fs.GetString("description").value_or("");
    // The flag decides whether the list is sent and the config supplies its content. Since a sent
    // list replaces the existing edges, ids present in the config without the flag being given
    // must not end up in the request.
    if (fs.Changed("organization-id")) req.organization_ids = admin->cfg.organization_ids;
    if (fs.Changed("workspace-id")) req.workspace_ids = admin->cfg.workspace_ids;
    // Refuses a request with no field set before any call is made, for instance `update tun_123`
    // with no flags.
    if (!req.name && !req.description && !req.organization_ids && !req.workspace_ids) {
      return Fail("provide at least one field to update");
    }
    auto tunnel = withDeadline(
        c, [&](const base::Context& ctx) { return admin->client.UpdateTunnel(ctx, args[0], req); });
    if (!tunnel) return Fail(tunnel.error());
    return printTunnel(c, *tunnel);
  });
  return cmd;
}

std::unique_ptr<Command> newDeleteCommand(EnvLookup env) {
  auto cmd = Command::New("delete <tunnel_id>", "Delete a tunnel (requires --confirm)");
  cmd->long_desc = std::string(kDeleteLong);
  cmd->args = command::ExactArgs(1);
  cmd->Flags().Bool("confirm", false, "Required to delete a tunnel");
  requireOrgsOrWorkspaces(*cmd);
  cmd->run = wrapAdminJSONErrors([env](Command& c, const command::Args& args) -> Status {
    auto confirm = c.Flags().GetBool("confirm");
    // Runs before the client is set up, so a forgotten --confirm is refused without needing a key
    // or touching the API. An explicit --confirm=false is refused as well.
    if (!confirm || !*confirm) return Fail("refusing to delete without --confirm");
    auto admin = adminClientFromCmd(c, env);
    if (!admin) return Fail(admin.error());
    auto tunnel = withDeadline(
        c, [&](const base::Context& ctx) { return admin->client.DeleteTunnel(ctx, args[0]); });
    if (!tunnel) return Fail(tunnel.error());
    // The delete call returns a tunnel, which is printed in the same form as for get, create and
    // update.
    return printTunnel(c, *tunnel);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewTunnelsCommand(EnvLookup env, std::ostream& out, std::ostream& err) {
  // An empty lookup is replaced by one that reports every variable as unset. The subcommands copy
  // env into their run bodies, and nonBlankEnv calls it without a check, so the replacement has to
  // happen before they are created.
  if (!env) env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto cmd = Command::New("tunnels", "Inspect or manage tunnels via the control-plane API");
  cmd->long_desc = std::string(kTunnelsLong);
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  // Only the addresses of the streams are stored, so out and err must outlive the returned
  // command.
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->AddCommand(newCreateCommand(env));
  cmd->AddCommand(newGetCommand(env));
  cmd->AddCommand(newListCommand(env));
  cmd->AddCommand(newUpdateCommand(env));
  cmd->AddCommand(newDeleteCommand(env));
  return cmd;
}

}  // namespace grellix::cli::admin
