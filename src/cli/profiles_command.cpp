/*
 * Builds the init and profiles commands and does their work on a directory of YAML profiles. Both
 * init and profiles add resolve the profile's path, obtain the contents, validate them and only
 * then call writeProfileFile, so a refused input leaves the directory as it was. Editing goes
 * through a temporary copy beside the profile, which replaces the profile's contents only after
 * the editor has succeeded and the text validates. The handlers look up the environment through
 * the EnvLookup their closures hold, and they return failures as a Status instead of printing
 * them.
 */
#include "cli/profiles_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/profile_samples.h"
#include "cli/quarn_workspace.h"
#include "cli/stdio_preflight.h"
#include "cli/web_properties.h"
#include "config/config.h"
#include "config/load.h"
#include "log/redact.h"

namespace grellix::cli {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Names the profile that init creates when --profile is not given; the sample to render is chosen
// separately.
constexpr std::string_view kDefaultInitProfile = "sample_mcp_with_dcr";

// A flag that cannot be read as a string counts as empty, so callers test for emptiness only.
std::string stringFlag(command::Command& cmd, std::string_view name) {
  return cmd.Flags().GetString(name).value_or("");
}
bool boolFlag(command::Command& cmd, std::string_view name) {
  return cmd.Flags().GetBool(name).value_or(false);
}

// Mode 0700 asks for access by the owner alone.
Status createProfileDir(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("create profile directory {}", dir)));
  }
  return base::Ok();
}

// A write may take fewer bytes than offered, so the loop drops what was taken and offers the rest;
// an interrupted call is simply repeated. The descriptor stays open on failure, and closing it is
// the caller's part.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// "/p/dev.yaml" gives "dev". Without a slash, rfind returns npos, and adding 1 wraps it to 0, so
// the whole path is taken as the file name.
std::string profileNameOf(const std::string& path) {
  std::string base = path.substr(path.rfind('/') + 1);
  if (base.size() >= 5 && base.compare(base.size() - 5, 5, ".yaml") == 0) {
    base.resize(base.size() - 5);
  }
  return base;
}

// --- init --------------------------------------------------------------------------------

std::string joinLines(const std::vector<std::string>& lines) { return base::Join(lines, "\n"); }

// How messages name a sample's contents before they are written anywhere.
std::string renderedSampleLabel(std::string_view sample) {
  return fmt::format("{} (rendered from the flags)", sample);
}

// The steps run from cheap checks to the write: tunnel ID, path, rendering, validation, command
// preflight. The file is touched only when they have all passed, and the report comes last.
Status runInit(command::Command& cmd, const EnvLookup& env) {
  std::string tunnel_id = trim(stringFlag(cmd, "tunnel-id"));
  if (tunnel_id.empty()) {
    return Fail(fmt::format(
        "tunnel ID is required.\n{}\nUse `grellix admin tunnels create --help` or `grellix "
        "admin tunnels list --help` to acquire one, then rerun `grellix init`; for the full "
        "first-use flow run `grellix help quickstart`",
        joinLines(canonicalWebPropertyLines("Canonical setup URLs:"))));
  }
  // The flag's default names the default profile; an empty name given is refused, as by
  // profiles add.
  std::string name = trim(stringFlag(cmd, "profile"));
  std::string mcp_url = stringFlag(cmd, "mcp-server-url");
  std::string mcp_command = stringFlag(cmd, "mcp-command");
  std::string sample = trim(stringFlag(cmd, "sample"));
  // An explicit --sample wins; otherwise the choice rests on which of the two MCP flags holds
  // something.
  if (sample.empty()) sample = defaultInitSampleName(mcp_url, mcp_command);

  auto paths = config::ProfilePath(name, stringFlag(cmd, "profile-dir"), env);
  if (!paths) return Fail(paths.error());
  const auto& [path, dir] = *paths;

  sampleProfileRequest req;
  req.tunnel_id = stringFlag(cmd, "tunnel-id");
  req.base_url = stringFlag(cmd, "control-plane-base-url");
  req.api_key_ref = stringFlag(cmd, "control-plane-api-key-ref");
  req.health_listen_addr = stringFlag(cmd, "health-listen-addr");
  req.open_browser = boolFlag(cmd, "open-web-ui");
  req.mcp_server_url = mcp_url;
  req.mcp_command = mcp_command;
  auto contents = generateProfileSample(sample, req);
  if (!contents) return Fail(contents.error());
  // Messages name what was checked, the rendered sample; the profile path is not written yet.
  if (auto st = config::ValidateProfileBytes(renderedSampleLabel(sample), *contents); !st) {
    return st;
  }
  std::vector<std::string> not_checked;
  // Runs before the write, so a command that fails the preflight leaves no profile behind. A blank
  // command has nothing to check.
  if (!base::TrimSpace(mcp_command).empty()) {
    auto r = checkStdioCommand(mcp_command);
    if (!r) {
      // The message may quote a word or script of the command: it shows it through the rule.
      return Fail(Error::WrapText(
          r.error(), "mcp-command preflight failed: " + log::RedactCommandLine(r.error().what())));
    }
    not_checked = std::move(r->not_checked);
  }
  // Without --force an existing profile of this name makes this step fail.
  if (auto st = writeProfileFile(path, dir, *contents, boolFlag(cmd, "force")); !st) return st;

  // The printed commands find this profile again: the directory is named when it was given.
  std::vector<std::string> select = {"--profile", name};
  // Asks whether the flag was given, not whether it is empty, and prints the resolved directory
  // instead of the flag's own text.
  if (cmd.Flags().Changed("profile-dir")) select.insert(select.end(), {"--profile-dir", dir});
  // For a profile dev in the default directory, command("run") gives `grellix run --profile dev`.
  // ShellJoin builds the line from separate words, so a directory with blanks remains one argument
  // when pasted.
  auto command = [&](std::string_view verb) {
    std::vector<std::string> words = {"grellix", std::string(verb)};
    words.insert(words.end(), select.begin(), select.end());
    return base::ShellJoin(words);
  };
  std::string text = fmt::format("Created profile {} at {}\nSample: {}\n", name, path, sample);
  // What the preflight let pass unread is said, so nobody takes it for checked.
  for (const auto& note : not_checked) text += fmt::format("mcp-command preflight: {}\n", note);
  text += fmt::format("Next:\n  {}\n  {}\n", command("doctor"), command("run"));
  for (const auto& line : canonicalWebPropertyLines("Canonical setup URLs:")) text += line + "\n";
  text +=
      fmt::format("Connector runtime note:\n  {}\n", connectorSettingsRuntimeNote(command("run")));
  // The profile stays written when the report is lost; the status still tells.
  return writeStdout(cmd.OutOrStdout(), text);
}

// --- profiles ----------------------------------------------------------------------------

Status runList(command::Command& cmd, const EnvLookup& env) {
  auto dir = config::ResolveProfileDir(stringFlag(cmd, "profile-dir"), env);
  if (!dir) return Fail(dir.error());
  auto entries = listProfiles(*dir);
  if (!entries) return Fail(entries.error());
  std::string text;
  if (boolFlag(cmd, "json")) {
    // Starts as an array so that an empty directory prints an empty list instead of null; the
    // ordered type keeps name before path.
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& e : *entries) doc.push_back({{"name", e.name}, {"path", e.path}});
    // The JSON form is chosen before the emptiness test, so a script never meets the "No profiles
    // found" sentence in its place.
    text = base::MarshalJSONIndent(doc) + "\n";
  } else if (entries->empty()) {
    text = fmt::format("No profiles found in {}\n", *dir);
  } else {
    for (const auto& e : *entries) text += fmt::format("{}\t{}\n", e.name, e.path);
  }
  return writeStdout(cmd.OutOrStdout(), text);
}

Result<std::string> profileDataFromAddFlags(std::string_view source_file, std::string_view sample,
                                            const sampleProfileRequest& req) {
  std::string file = trim(source_file);
  std::string name = trim(sample);
  // Equal emptiness means both flags or neither were given, and both cases are refused; blanks
  // were trimmed first, so a blank value counts as not given.
  if (file.empty() == name.empty()) return Fail("set exactly one of --from-file or --sample");
  if (!name.empty()) return generateProfileSample(name, req);
  // The source may be any path the user names, so the read is bounded both in size and in time.
  auto data = base::ReadUserFile(file, base::kUserConfigFileLimit, base::kUserFileReadTimeout);
  if (!data) return Fail(Error::Wrap(data.error(), fmt::format("read source profile {}", file)));
  return data;
}

// Takes the same path as init, but without the command preflight and with a plain one-line report.
Status runAdd(command::Command& cmd, const std::string& arg, const EnvLookup& env) {
  std::string name = trim(arg);
  auto paths = config::ProfilePath(name, stringFlag(cmd, "profile-dir"), env);
  if (!paths) return Fail(paths.error());
  const auto& [path, dir] = *paths;
  // Only these three inputs have flags here; the base URL, key reference and health address stay
  // blank and take the sample's defaults.
  sampleProfileRequest req;
  req.tunnel_id = stringFlag(cmd, "tunnel-id");
  req.mcp_server_url = stringFlag(cmd, "mcp-server-url");
  req.mcp_command = stringFlag(cmd, "mcp-command");
  std::string from_file = trim(stringFlag(cmd, "from-file"));
  auto contents = profileDataFromAddFlags(from_file, stringFlag(cmd, "sample"), req);
  if (!contents) return Fail(contents.error());
  // Messages name the source that failed; the profile path is not written yet.
  std::string source =
      from_file.empty() ? renderedSampleLabel(trim(stringFlag(cmd, "sample"))) : from_file;
  // Contents copied with --from-file pass the same validation as a rendered sample.
  if (auto st = config::ValidateProfileBytes(source, *contents); !st) return st;
  if (auto st = writeProfileFile(path, dir, *contents, boolFlag(cmd, "force")); !st) return st;
  return writeStdout(cmd.OutOrStdout(), fmt::format("Added profile {} at {}\n", name, path));
}

// Removes the temporary file on every way out (after the rename there is nothing left).
struct removeOnExit {
  // An empty path switches the removal off; runEdit clears it once it has removed the file itself.
  std::string path;
  ~removeOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// What an interrupted `profiles edit` left beside the profile: ".<name>.XXXXXX.yaml", a
// regular file older than any edit in flight would leave it unmodified (no link followed).
void removeAgedEditCopies(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.c_str());
  // Cleaning up is best effort: a directory that cannot be opened is passed over, and the caller's
  // own step goes on.
  if (d == nullptr) return;
  const std::string prefix = "." + std::string(name) + ".";
  // Names are gathered first and removed after the directory is closed, so nothing is deleted
  // while the listing is being read.
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // For the name dev the prefix ".dev." has 5 characters, so a match such as ".dev.a1B2c3.yaml"
    // has 5 + 6 + 5 = 16. The exact length passes over copies of a longer name:
    // ".dev.x.a1B2c3.yaml" has 18.
    if (n.size() != prefix.size() + 6 + 5 || n.substr(0, prefix.size()) != prefix ||
        n.substr(n.size() - 5) != ".yaml") {
      continue;
    }
    // These are the six places that mkstemps fills in; a dot or other sign among them marks a file
    // of another origin, which is left alone.
    std::string_view mark = n.substr(prefix.size(), 6);
    if (std::all_of(mark.begin(), mark.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      left.emplace_back(n);
    }
  }
  ::closedir(d);
  const time_t now = ::time(nullptr);
  for (const auto& n : left) {
    std::string path = dir + "/" + n;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Age is counted from the last modification, so a copy saved recently in an open editor stays.
    if (now - st.st_mtime < base::kLeftTemporaryAge.count()) continue;
    (void)::unlink(path.c_str());
  }
}

// SIGINT, SIGTERM and SIGHUP wait while the editor runs (it gets them itself, from a terminal):
// once it has returned, a signal that came discards the edit, removes its temporary file and
// ends the command by that signal, as it would have ended.
class signalsHeldForTheEditor {
 public:
  // Blocking makes a signal wait as pending instead of ending the process. The old mask is kept
  // for Release, and held_ stays false if the call fails, which turns the other methods into
  // no-ops.
  signalsHeldForTheEditor() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    held_ = ::pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  ~signalsHeldForTheEditor() { Release(); }
  // The signal that came meanwhile, or 0.
  int Taken() {
    if (!held_) return 0;
    timespec none{};
    // The zero timeout makes this a poll: it takes one pending signal or returns at once with -1.
    // A signal taken here is consumed and will not arrive after Release, which is why runEdit
    // raises it again.
    int sig = ::sigtimedwait(&set_, nullptr, &none);
    return sig > 0 ? sig : 0;
  }
  // May be called more than once: the first call restores the mask and clears held_, so the later
  // one from the destructor does nothing.
  void Release() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    held_ = false;
  }

 private:
  sigset_t set_{}, old_{};
  bool held_ = false;
};

// Loads the profile or a seed, lets the editor work on a temporary copy, then validates and saves.
// The profile itself is not written before the last step, so an abandoned edit leaves it as it
// was.
Status runEdit(command::Command& cmd, const std::string& arg, const EnvLookup& env) {
  std::string name = trim(arg);
  auto paths = config::ProfilePath(name, stringFlag(cmd, "profile-dir"), env);
  if (!paths) return Fail(paths.error());
  const auto& [path, dir] = *paths;
  if (auto st = createProfileDir(dir); !st) return st;

  std::string content;
  // Read as an own file, as init and profiles add write it: a link there is refused, not edited
  // into a copy.
  if (auto existing = base::ReadFile(path, base::kUserConfigFileLimit)) {
    content = std::move(*existing);
  } else if (base::Is(existing.error(), base::ErrorKind::kNotFound)) {
    // A missing profile is no error: the editor opens on a rendered sample with fixed stand-by
    // values, and the profile comes into being only when the result is saved. Other read errors
    // stop the command, so an unreadable profile is not replaced by the seed.
    auto seed = sampleMCPWithDCRProfile("tunnel_00000000000000000000000000000000",
                                        "http://127.0.0.1:3001/mcp", "");
    if (!seed) return Fail(seed.error());
    content = std::move(*seed);
  } else {
    return Fail(Error::Wrap(existing.error(), fmt::format("read profile {}", path)));
  }

  // Runs before this edit makes its own copy, so it looks only at those of earlier runs.
  removeAgedEditCopies(dir, name);
  std::string tmpl = fmt::format("{}/.{}.XXXXXX.yaml", dir, name);
  // mkstemps replaces the six X in place, so tmpl holds the real path afterwards; 5 is the length
  // of the ".yaml" that has to stay at the end. The name has to keep the form that
  // removeAgedEditCopies looks for.
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    return Fail(Error::Wrap(base::PathError("open", tmpl, errno),
                            fmt::format("create temporary profile file in {}", dir)));
  }
  // Declared only now that the path is final. From here on each return removes the copy, also when
  // validation refuses the edit.
  removeOnExit cleanup{tmpl};
  if (auto st = writeAll(fd, content, tmpl); !st) {
    ::close(fd);
    return Fail(Error::Wrap(st.error(), fmt::format("write temporary profile {}", tmpl)));
  }
  // Some write errors surface only at close, so its result is checked. The file has to be closed
  // before the editor starts, which works by path.
  if (::close(fd) != 0) {
    return Fail(Error::Wrap(base::PathError("close", tmpl, errno),
                            fmt::format("close temporary profile {}", tmpl)));
  }
  // chmod is not subject to the umask, so the owner can read and write the copy whatever the umask
  // was at creation.
  if (::chmod(tmpl.c_str(), 0600) != 0) {
    return Fail(Error::Wrap(base::PathError("chmod", tmpl, errno),
                            fmt::format("chmod temporary profile {}", tmpl)));
  }
  // Signals are held only around the editor; before this point they act as usual.
  signalsHeldForTheEditor held;
  Status edited_by = runProfileEditor(tmpl, env);
  // Raising the signal may end the process without running destructors, so the copy is removed by
  // hand first. The mask then has to be restored, or the raised signal would just stay pending,
  // and the default action is set so that the signal ends the command.
  if (int sig = held.Taken(); sig != 0) {
    ::unlink(tmpl.c_str());
    // Keeps the destructor from unlinking the same name a second time if the process lives on.
    cleanup.path.clear();
    held.Release();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  held.Release();
  // An editor that fails or cannot start ends the command here, with nothing saved.
  if (!edited_by) return edited_by;
  // Opened afresh by path, because many editors save by putting a new file in place of the old
  // one.
  auto edited = base::ReadFile(tmpl, base::kUserConfigFileLimit);
  if (!edited) {
    return Fail(Error::Wrap(edited.error(), fmt::format("read edited profile {}", tmpl)));
  }
  // The message names the profile and not the copy, whose path is gone by the time the user reads
  // it.
  if (auto st = config::ValidateProfileBytes(path, *edited); !st) {
    return Fail(
        Error::Wrap(st.error(), fmt::format("profile did not validate; not saving {}", path)));
  }
  // Asks for exactly 0600, where writeProfileFile lets the umask have its say.
  if (auto st = base::WriteFile(path, *edited, 0600, base::FileModeRule::kExact); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("save profile {}", path)));
  }
  return writeStdout(cmd.OutOrStdout(), fmt::format("Saved profile {} at {}\n", name, path));
}

Status runSamplesList(command::Command& cmd) {
  std::string text;
  for (const auto& name : sortedSampleNames()) {
    text += fmt::format("{}\t{}\n", name, findProfileSample(name)->summary);
  }
  return writeStdout(cmd.OutOrStdout(), text);
}

Status runSamplesShow(command::Command& cmd, const std::string& arg) {
  const profileSampleDefinition* s = findProfileSample(arg);
  if (s == nullptr) {
    return Fail(
        Error::Errorf("unknown sample {}; run `grellix profiles samples list`", base::Quote(arg)));
  }
  // Rendered before anything is printed, so a failing generator gives an error and not half a
  // description.
  auto example = s->generate(s->example);
  if (!example) return Fail(example.error());
  std::string text = fmt::format("Sample: {}\nSummary: {}\n", s->name, s->summary);
  if (!s->use_when.empty()) text += fmt::format("Use when: {}\n", s->use_when);
  // A heading without items is left out altogether.
  auto list = [&](std::string_view title, const std::vector<std::string>& items) {
    if (items.empty()) return;
    text += fmt::format("{}:\n", title);
    for (const auto& i : items) text += fmt::format("  - {}\n", i);
  };
  list("Required", s->required_flags);
  list("Optional", s->optional_flags);
  list("Notes", s->caveats);
  text += "\n" + *example;
  return writeStdout(cmd.OutOrStdout(), text);
}

}  // namespace

// A URL wins over a command: the stdio sample is chosen only for a blank URL with a command that
// is not blank. Both given, or neither, yield the DCR sample.
std::string defaultInitSampleName(std::string_view mcp_server_url, std::string_view mcp_command) {
  if (base::TrimSpace(mcp_server_url).empty() && !base::TrimSpace(mcp_command).empty()) {
    return "sample_mcp_stdio_local";
  }
  return "sample_mcp_with_dcr";
}

// Makes the directory, clears old leftovers and then writes. The contents are not checked here, so
// callers validate them first.
Status writeProfileFile(const std::string& path, const std::string& dir, std::string_view contents,
                        bool force) {
  if (auto st = createProfileDir(dir); !st) return st;
  // What a killed write of this profile left beside it (no lock: only files long past any
  // write in flight).
  const size_t slash = path.rfind('/');
  // "/p/dev.yaml" splits into "/p/" and "dev.yaml". Without a slash the directory is "." and slash
  // + 1 wraps to 0, which keeps the whole path as the file name.
  base::RemoveLeftTemporaries(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                              path.substr(slash + 1), base::kLeftTemporaryAge);
  // Copies left by an interrupted edit have a name form of their own, so they need this second
  // pass.
  removeAgedEditCopies(dir, profileNameOf(path));
  auto fail = [&](Error e) {
    return Fail(Error::Wrap(std::move(e), fmt::format("write profile {}", path)));
  };
  auto exists = [&] {
    return Fail(Error::Errorf("profile {} already exists; pass --force to replace it",
                              base::Quote(profileNameOf(path))));
  };
  // A link is not followed and nothing but a regular file is replaced (base::WriteFile).
  Status written = base::WriteFile(path, contents, 0600, base::FileModeRule::kUmask,
                                   force ? base::IfExists::kReplace : base::IfExists::kFail);
  // The write itself refuses an existing file, so there is no gap between a test and the write in
  // which another process could create it. Only this error gets the hint about --force; others
  // keep their cause.
  if (!written && !force && base::Is(written.error(), base::ErrorKind::kExists)) return exists();
  if (!written) return fail(written.error());
  return base::Ok();
}

Result<std::vector<profileListEntry>> listProfiles(const std::string& dir) {
  std::vector<profileListEntry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A directory that was never created simply holds no profiles; any other failure to open it is
    // reported.
    if (errno == ENOENT) return entries;
    return Fail(Error::Wrap(base::PathError("open", dir, errno),
                            fmt::format("read profile directory {}", dir)));
  }
  while (dirent* e = ::readdir(d)) {
    std::string file = e->d_name;
    if (file == "." || file == "..") continue;
    size_t dot = file.rfind('.');
    // The last dot decides, so "a.b.yaml" has the name "a.b", while "dev.yml" is passed over.
    if (dot == std::string::npos || file.substr(dot) != ".yaml") continue;
    std::string full = base::JoinPath({dir, file});
    struct stat st;
    // lstat looks at the entry itself, so a link is listed even when it points to a directory. An
    // entry that cannot be examined is listed as well.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string name = file.substr(0, dot);
    // A file whose name does not pass as a profile name is left out quietly instead of failing the
    // whole list.
    if (!config::ValidateProfileName(name)) continue;
    entries.push_back({name, full});
  }
  ::closedir(d);
  // readdir promises no order, so the list is sorted by name to give the same output each time.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Status runProfileEditor(const std::string& path, const EnvLookup& env) {
  auto setting = [&](std::string_view var) {
    // An empty EnvLookup is treated as if no variable were set.
    auto v = env ? env(var) : std::nullopt;
    return v ? trim(*v) : std::string();
  };
  std::string editor = setting("VISUAL");
  // The setting comes back trimmed, so a VISUAL of nothing but blanks still falls back to EDITOR.
  if (editor.empty()) editor = setting("EDITOR");
  if (editor.empty()) return Fail("set VISUAL or EDITOR to edit profiles");
  // The editor is a program of its own: the tunnel key stays here, the edited profile's too.
  base::SpawnOptions o(
      base::ChildEnv::Without(quarnChildWithheldVariables(env, std::nullopt, path)));
  // The setting is split into words: `vim -n` starts vim with -n, followed by the path. The path
  // is added afterwards as one argument, so blanks in it do no harm.
  o.argv = base::Fields(editor);
  o.argv.push_back(path);
  auto fail = [&](const Error& cause) {
    return Fail(Error::Wrap(cause, fmt::format("run editor {}", base::Quote(editor))));
  };
  auto proc = base::Process::Spawn(std::move(o));
  if (!proc) return fail(proc.error());
  // Waits without a deadline, as an edit may take as long as the user likes.
  auto status = (*proc)->Wait(base::Context::Background());
  if (!status) return fail(status.error());
  // An exit that is not a success counts as a failed edit, which lets the user abandon a change by
  // making the editor exit with an error.
  if (!status->Success()) return fail(Error::New(status->String()));
  return base::Ok();
}

// The command keeps pointers to both streams, so they have to outlive it.
std::unique_ptr<command::Command> newInitCommand(EnvLookup env, std::ostream& out,
                                                 std::ostream& err) {
  auto cmd = command::Command::New("init", "Create a runnable first-use grellix profile");
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  // Extra words after init are accepted, and the handler does not look at them.
  cmd->args = command::ArbitraryArgs();
  auto& f = cmd->Flags();
  f.String("profile", std::string(kDefaultInitProfile), "Profile name to create");
  f.String("sample", "",
           "Built-in sample to materialize (auto-selects sample_mcp_stdio_local for "
           "--mcp-command, otherwise sample_mcp_with_dcr)");
  f.String("profile-dir", "", "Profile directory override");
  f.Bool("force", false, "Replace an existing profile");
  f.String("tunnel-id", "", "Tunnel ID to write into the generated profile");
  f.String("control-plane-base-url", std::string(config::kDefaultControlPlaneBaseURL),
           "Control-plane base URL to write into the generated profile");
  f.String("control-plane-api-key-ref", "env:CONTROL_PLANE_API_KEY",
           "Secret reference for the runtime control-plane API key");
  f.String("mcp-server-url", "", "MCP server URL for the generated profile");
  f.String("mcp-command", "", "MCP command for the generated profile");
  // The defaults given with the flags are what runInit passes on for flags left out, so changing
  // one changes the generated profile.
  f.String("health-listen-addr", "127.0.0.1:8080",
           "Health listener address to write into the generated profile. Use :0 to request an "
           "ephemeral port at runtime.");
  f.Bool("open-web-ui", false, "Set admin_ui.open_browser=true in the generated profile");
  cmd->run = [env = std::move(env)](command::Command& c, const command::Args&) {
    return runInit(c, env);
  };
  return cmd;
}

// Each handler that needs the environment copies env into its closure, so the returned tree does
// not depend on this call's arguments, apart from the two streams.
std::unique_ptr<command::Command> newProfilesCommand(EnvLookup env, std::ostream& out,
                                                     std::ostream& err) {
  auto group = command::Command::New("profiles", "Manage grellix YAML profiles");
  group->SetOut(&out);
  group->SetErr(&err);
  // Set on the group as a persistent flag, so that list, add and edit can all read it as if it
  // were their own.
  group->PersistentFlags().String("profile-dir", "", "Profile directory override");

  auto list = command::Command::New("list", "List configured profiles");
  list->Flags().Bool("json", false, "Emit profile list as JSON");
  list->run = [env](command::Command& c, const command::Args&) { return runList(c, env); };
  group->AddCommand(std::move(list));

  auto add = command::Command::New("add <name>", "Add a profile from a file or sample");
  // Exactly one argument is required before run is called, which is what lets the handler read
  // args[0] without a test.
  add->args = command::ExactArgs(1);
  add->Flags().String("from-file", "", "Copy profile YAML from this path");
  add->Flags().Bool("force", false, "Replace an existing profile");
  add->Flags().String("sample", "", "Generate a named sample profile");
  add->Flags().String("tunnel-id", "", "Tunnel ID for generated sample profiles");
  add->Flags().String("mcp-server-url", "", "MCP server URL for generated sample profiles");
  add->Flags().String("mcp-command", "", "MCP command for generated sample profiles");
  add->run = [env](command::Command& c, const command::Args& args) {
    return runAdd(c, args[0], env);
  };
  group->AddCommand(std::move(add));

  auto edit = command::Command::New("edit <name>", "Edit a profile and validate it before saving");
  edit->args = command::ExactArgs(1);
  edit->run = [env](command::Command& c, const command::Args& args) {
    return runEdit(c, args[0], env);
  };
  group->AddCommand(std::move(edit));

  auto samples =
      command::Command::New("samples", "List or inspect built-in grellix profile samples");
  auto samples_list = command::Command::New("list", "List built-in profile sample names");
  // The samples are built in, so these two handlers need neither the environment nor a profile
  // directory.
  samples_list->run = [](command::Command& c, const command::Args&) { return runSamplesList(c); };
  samples->AddCommand(std::move(samples_list));
  auto show =
      command::Command::New("show <name>", "Show a built-in profile sample plus required inputs");
  show->args = command::ExactArgs(1);
  show->run = [](command::Command& c, const command::Args& args) {
    return runSamplesShow(c, args[0]);
  };
  samples->AddCommand(std::move(show));
  group->AddCommand(std::move(samples));
  return group;
}

}  // namespace grellix::cli
