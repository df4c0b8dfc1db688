// The command tree: nested commands with their own and inherited (persistent) flags,
// argument-count checks, help and usage output, a version flag and shell completion.
//
//   auto root = command::Command::New("grellix", "Grellix for the Velmar MCP control plane");
//   root->version = "0.0.7";
//   auto run = command::Command::New("run", "Run the grellix poller");
//   run->args = command::NoArgs();
//   run->run = [](command::Command& cmd, const std::vector<std::string>&) -> base::Status {
//     auto id = cmd.Flags().GetString("control-plane.tunnel-id");
//     ...
//   };
//   run->Flags().String("control-plane.tunnel-id", "", "Identifier for this client/tunnel");
//   root->AddCommand(std::move(run));
//   root->SetArgs({"run", "--control-plane.tunnel-id", "tunnel_..."});
//   base::Status st = root->ExecuteContext(base::Context::Background());
//
// Errors and usage are not printed by the tree (silence_errors/silence_usage default to
// true): the caller decides what reaches the terminal.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/flagset.h"

namespace grellix::command {

class Command;

using Args = std::vector<std::string>;
using RunFunc = std::function<base::Status(Command&, const Args&)>;
using ArgsFunc = std::function<base::Status(Command&, const Args&)>;
using HelpFunc = std::function<void(Command&, const Args&)>;
using UsageFunc = std::function<base::Status(Command&)>;

// Argument-count checks ("accepts at most 1 arg(s), received 2").
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(size_t n);
ArgsFunc MaximumNArgs(size_t n);
ArgsFunc MinimumNArgs(size_t n);
ArgsFunc RangeArgs(size_t min, size_t max);

class Command {
 public:
  // The first word of use is the command's name ("help [topic|command]" names "help").
  static std::unique_ptr<Command> New(std::string use, std::string short_desc = "");
  Command(std::string use, std::string short_desc);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  // Non-empty on the root: adds --version/-v.
  std::string version;
  // Unset: any arguments, except that the root with children refuses unknown commands.
  ArgsFunc args;
  // Unset: the command only groups others; invoking it prints its help.
  RunFunc run;
  // Runs before run on this command or any below it (the nearest one wins).
  RunFunc persistent_pre_run;
  bool silence_errors = true;
  bool silence_usage = true;

  std::string Name() const;
  // "grellix admin tunnels".
  std::string CommandPath() const;
  // "grellix admin tunnels list [flags]".
  std::string UseLine() const;
  std::string NameAndAliases() const;
  bool HasAlias(std::string_view name) const;

  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasParent() const { return parent_ != nullptr; }
  // Children, sorted by name.
  std::vector<Command*> Commands() const;
  Command& AddCommand(std::unique_ptr<Command> child);
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  bool IsAvailableCommand() const;
  bool Runnable() const { return static_cast<bool>(run); }

  // The flags the command defines here. Once the command runs (or AllFlags is called) the set
  // also holds its persistent flags and those its ancestors made persistent, as shared
  // objects, so a parent sees what a child parsed.
  FlagSet& Flags() { return *flags_; }
  FlagSet& AllFlags();
  FlagSet& PersistentFlags() { return *persistent_flags_; }
  // Own flags (including own persistent ones) and inherited ones, for the help text.
  std::unique_ptr<FlagSet> LocalFlags();
  std::unique_ptr<FlagSet> InheritedFlags();
  // Parse fails while a required flag was not given: `required flag(s) "a" not set`.
  base::Status MarkFlagRequired(std::string_view name);

  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  // Replaceable output. Unset ones are inherited from the parent.
  void SetHelpFunc(HelpFunc fn) { help_func_ = std::move(fn); }
  void SetUsageFunc(UsageFunc fn) { usage_func_ = std::move(fn); }
  HelpFunc GetHelpFunc() const;
  UsageFunc GetUsageFunc() const;
  // Replaces the built-in "help [command]" command.
  void SetHelpCommand(std::unique_ptr<Command> help);
  Command* HelpCommand() const { return help_command_; }
  // "{{.Version}}" and "{{.Name}}" are filled in; default "{{.Name}} version {{.Version}}\n".
  void SetVersionTemplate(std::string tmpl) { version_template_ = std::move(tmpl); }
  // Leave out the "completion" command that the root otherwise adds.
  void DisableCompletionCommand() { completion_disabled_ = true; }

  base::Status Help();
  base::Status Usage();
  // The default usage text (Usage:, Available Commands:, Flags:, ...).
  std::string UsageString();
  std::string HelpString();

  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  void SetArgs(std::vector<std::string> args) {
    args_ = std::move(args);
    args_set_ = true;
  }
  // Runs the command that the arguments name, from the root. Without SetArgs the
  // arguments are empty.
  base::Status Execute();
  base::Status ExecuteContext(const base::Context& ctx);
  // As ExecuteContext; also gives the command that was found (nullptr when none).
  std::pair<Command*, base::Status> ExecuteC(const base::Context& ctx);

  // The command named by the leading non-flag arguments and the arguments left for it.
  // Fails only on the root with children when the first argument names no command.
  std::pair<Command*, base::Status> Find(const Args& args, Args* rest = nullptr);

  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();
  void InitDefaultHelpCmd();
  void InitDefaultCompletionCmd();

 private:
  void MergePersistentFlags();
  Command* FindNext(std::string_view name) const;
  Args StripFlags(const Args& args);
  Args ArgsMinusFirst(const Args& args, std::string_view name);
  base::Status ExecuteSelf(const Args& args, bool& help_requested);
  base::Status ValidateRequiredFlags();
  size_t NamePadding() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  size_t max_child_name_len_ = 0;
  std::unique_ptr<FlagSet> flags_;
  std::unique_ptr<FlagSet> persistent_flags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  HelpFunc help_func_;
  UsageFunc usage_func_;
  std::unique_ptr<Command> pending_help_command_;
  Command* help_command_ = nullptr;
  std::string version_template_;
  bool completion_disabled_ = false;
  base::Context ctx_;
  std::vector<std::string> args_;
  bool args_set_ = false;
};

// Flushes what a command wrote to out; a lost write is "write standard output: I/O error".
base::Status FlushOutput(std::ostream& out);

// The "completion" command with one child per shell (bash, zsh, fish, powershell); each
// writes a script, built from the root's tree, that completes command names and flags.
std::unique_ptr<Command> NewCompletionCommand();

// The completion script of the tree under root for shell ("bash", "zsh", "fish",
// "powershell"); fails for another shell.
base::Result<std::string> GenerateCompletion(Command& root, std::string_view shell);

}  // namespace grellix::command
