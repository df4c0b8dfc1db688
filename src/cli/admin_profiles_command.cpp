#include "cli/admin_profiles_command.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cli/output.h"
#include "quarnplugin/manager.h"

namespace grellix::cli {

namespace {

using base::Status;
using command::Command;
using quarnplugin::Payload;

bool jsonFlag(Command& cmd) {
  auto v = cmd.AllFlags().GetBool("json");
  return v && *v;
}

std::string stringFlag(Command& cmd, std::string_view name) {
  auto v = cmd.Flags().GetString(name);
  return v ? *v : std::string();
}

// The payload with --json, else the text.
Status emit(Command& cmd, const Payload& payload, const std::string& text) {
  std::ostream& out = cmd.OutOrStdout();
  if (jsonFlag(cmd)) return quarnplugin::writeJSON(out, payload);
  return writeStdout(out, text);
}

// The active mark is not what `runtimes` commands use; said beside the text answer (issue 67)
// whenever the mark names another profile than their fallback.
void noteActiveIsNotSelected(Command& cmd, const std::string& active) {
  if (jsonFlag(cmd) || active.empty() || active == "default") return;
  cmd.ErrOrStderr() << "note: runtimes commands choose their admin profile by --admin-profile, "
                       "the alias's recorded profile or LUMBRA_ADMIN_PROFILE, else \"default\", "
                       "not by the active mark: use --admin-profile "
                    << active << " or export LUMBRA_ADMIN_PROFILE=" << active << "\n";
}

}  // namespace

std::unique_ptr<Command> newAdminProfilesCommandWithRuntime(EnvLookup env, std::ostream& out,
                                                            std::ostream& err,
                                                            quarnplugin::session::Runtime runtime) {
  auto manager = std::make_shared<quarnplugin::Manager>(std::move(env), std::move(runtime));
  auto group =
      Command::New("admin-profiles", "Manage grellix admin profiles used by runtimes commands");
  group->SetOut(&out);
  group->SetErr(&err);
  group->PersistentFlags().Bool("json", false, "Emit JSON output");

  auto list = Command::New("list", "List saved admin profiles");
  list->args = command::ArbitraryArgs();
  list->run = [manager](Command& cmd, const command::Args&) -> Status {
    auto payload = manager->ListAdminProfiles();
    if (!payload) return base::Fail(payload.error());
    std::string text;
    const Payload& profiles = (*payload)["profiles"];
    for (const auto& p : profiles) {
      text += p["name"].get<std::string>() + "\t" + p["control_plane_base_url"].get<std::string>();
      if (p["active"].get<bool>()) text += "\t(active)";
      text += "\n";
    }
    if (profiles.empty()) {
      text = "No admin profiles found in " + (*payload)["path"].get<std::string>() + "\n";
    }
    return emit(cmd, *payload, text);
  };
  group->AddCommand(std::move(list));

  auto set = Command::New("set <name>", "Create or update an admin profile");
  set->args = command::ExactArgs(1);
  set->Flags().String("control-plane-base-url", "", "Control-plane base URL");
  set->Flags().String("admin-key", "",
                      "Admin key reference to store, using env:NAME or file:/path");
  set->Flags().Bool("activate", true, "Mark the profile as active after saving");
  set->run = [manager](Command& cmd, const command::Args& args) -> Status {
    auto activate = cmd.Flags().GetBool("activate");
    auto payload = manager->SetAdminProfile(args[0], stringFlag(cmd, "control-plane-base-url"),
                                            stringFlag(cmd, "admin-key"), !activate || *activate);
    if (!payload) return base::Fail(payload.error());
    const Payload& p = (*payload)["profile"];
    auto st = emit(cmd, *payload,
                   "Saved admin profile " + p["name"].get<std::string>() + " (" +
                       p["control_plane_base_url"].get<std::string>() + ")\n");
    if (st && (!activate || *activate)) noteActiveIsNotSelected(cmd, p["name"].get<std::string>());
    return st;
  };
  group->AddCommand(std::move(set));

  auto activate = Command::New("activate <name>", "Mark an existing admin profile as active");
  activate->args = command::ExactArgs(1);
  activate->run = [manager](Command& cmd, const command::Args& args) -> Status {
    auto payload = manager->ActivateAdminProfile(args[0]);
    if (!payload) return base::Fail(payload.error());
    const std::string active = (*payload)["active_profile"].get<std::string>();
    auto st = emit(cmd, *payload, "Activated admin profile " + active + "\n");
    if (st) noteActiveIsNotSelected(cmd, active);
    return st;
  };
  group->AddCommand(std::move(activate));

  auto del = Command::New("delete <name>", "Delete an unused admin profile");
  del->args = command::ExactArgs(1);
  del->run = [manager](Command& cmd, const command::Args& args) -> Status {
    auto payload = manager->DeleteAdminProfile(args[0]);
    if (!payload) return base::Fail(payload.error());
    return emit(cmd, *payload, "Deleted admin profile " + args[0] + "\n");
  };
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace grellix::cli
