/*
 * Runs a command line against a tree of commands, where each command owns its children and points
 * back to its parent. ExecuteC starts at the root, adds the help and completion commands, lets
 * Find walk the words down to one command, and hands the leftover arguments to ExecuteSelf, which
 * parses flags, checks them and runs. Persistent flags, output streams and help or usage functions
 * are found by climbing the parent pointers, so a setting on the root reaches the whole tree. Flag
 * lookups first merge the ancestors' persistent flags into the command's own set.
 */
#include "command/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "base/text.h"

namespace grellix::command {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Status;

// Help, usage and version texts are a command's output too: a lost write is a failure.
Status FlushOutput(std::ostream& out) {
  // Buffered text may fail only when it is flushed, so the state is tested afterwards. Stream
  // error bits persist, so an earlier failed write is caught here too.
  out.flush();
  if (!out) return base::Fail("write standard output: I/O error");
  return base::Ok();
}

namespace {

constexpr size_t kMinNamePadding = 11;

Error ArgError(std::string text) {
  return Error::New(std::move(text), ErrorKind::kInvalidArgument);
}

std::string TrimRight(std::string_view s) {
  size_t end = s.size();
  while (end > 0 &&
         (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r')) {
    --end;
  }
  return std::string(s.substr(0, end));
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps a replacement that itself contains the pattern from
    // being expanded again without end. The pattern must not be empty, since that matches at every
    // position.
    pos += to.size();
  }
  return text;
}

// Whether a flag spelled as written takes its value from the next argument.
bool TakesSeparateValue(std::string_view arg, FlagSet& flags) {
  // In "--name=value" the value is part of the same word, so the next word is left alone.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    const Flag* f = flags.Lookup(arg.substr(2));
    // An unknown flag is assumed to take a value: in "--foo bar", bar is skipped instead of being
    // tried as a command name. A flag with a NoOptDefVal can stand alone.
    return f == nullptr || f->NoOptDefVal().empty();
  }
  // Just the two-character form can claim the next word; a longer one such as "-ofile" is treated
  // as complete.
  if (arg.size() == 2 && arg[0] == '-') {
    const Flag* f = flags.ShorthandLookup(arg.substr(1));
    return f == nullptr || f->NoOptDefVal().empty();
  }
  return false;
}

// The help listings are short-lived views of flags the command owns.
std::shared_ptr<Flag> Borrow(Flag& f) { return std::shared_ptr<Flag>(std::shared_ptr<Flag>(), &f); }

}  // namespace

ArgsFunc NoArgs() {
  return [](Command& cmd, const Args& args) -> Status {
    if (!args.empty()) {
      return Fail(ArgError(fmt::format("unknown command {} for {}", base::Quote(args[0]),
                                       base::Quote(cmd.CommandPath()))));
    }
    return base::Ok();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](Command&, const Args&) -> Status { return base::Ok(); };
}

ArgsFunc ExactArgs(size_t n) {
  return [n](Command&, const Args& args) -> Status {
    if (args.size() != n) {
      return Fail(ArgError(fmt::format("accepts {} arg(s), received {}", n, args.size())));
    }
    return base::Ok();
  };
}

ArgsFunc MaximumNArgs(size_t n) {
  return [n](Command&, const Args& args) -> Status {
    if (args.size() > n) {
      return Fail(ArgError(fmt::format("accepts at most {} arg(s), received {}", n, args.size())));
    }
    return base::Ok();
  };
}

ArgsFunc MinimumNArgs(size_t n) {
  return [n](Command&, const Args& args) -> Status {
    if (args.size() < n) {
      return Fail(
          ArgError(fmt::format("requires at least {} arg(s), only received {}", n, args.size())));
    }
    return base::Ok();
  };
}

ArgsFunc RangeArgs(size_t min, size_t max) {
  return [min, max](Command&, const Args& args) -> Status {
    // Both bounds are inclusive: RangeArgs(1, 3) accepts one, two or three arguments.
    if (args.size() < min || args.size() > max) {
      return Fail(ArgError(
          fmt::format("accepts between {} and {} arg(s), received {}", min, max, args.size())));
    }
    return base::Ok();
  };
}

std::unique_ptr<Command> Command::New(std::string use, std::string short_desc) {
  return std::make_unique<Command>(std::move(use), std::move(short_desc));
}

// The flag sets are named after the first word of the member use, so that member has to be
// declared before them in the class. The parameter use_line is already moved from by then.
Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)),
      short_desc(std::move(short_text)),
      flags_(std::make_unique<FlagSet>(use.substr(0, use.find(' ')))),
      persistent_flags_(std::make_unique<FlagSet>(use.substr(0, use.find(' ')))) {}

std::string Command::Name() const {
  // Without a space, find returns npos and substr keeps the whole string; "help [command]" gives
  // "help".
  size_t sp = use.find(' ');
  return use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  // The cast is needed because AllFlags merges persistent flags into flags_ and so cannot be
  // const.
  auto* self = const_cast<Command*>(this);
  if (self->AllFlags().HasAvailableFlags() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Commands() const {
  // The result is a sorted copy of borrowed pointers. children_ itself stays in insertion order,
  // which is the order FindNext searches.
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // This width only grows: removing a child in InitDefaultHelpCmd does not shrink it. NamePadding
  // reads it to align the listing.
  max_child_name_len_ = std::max(max_child_name_len_, child->Name().size());
  children_.push_back(std::move(child));
  return *children_.back();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  // The help command does not count as available, so a parent whose only child is help shows no
  // command list. UsageString lets it back in when there are others to list.
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

void Command::MergePersistentFlags() {
  // Flags are added from this command outward to the root, so a nearer definition goes in before
  // one of the same name further up. The merge is repeated on each lookup because ancestors may
  // have gained flags since the last one.
  flags_->AddFlagSet(*persistent_flags_);
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    flags_->AddFlagSet(*p->persistent_flags_);
  }
}

FlagSet& Command::AllFlags() {
  MergePersistentFlags();
  return *flags_;
}

std::unique_ptr<FlagSet> Command::LocalFlags() {
  MergePersistentFlags();
  // Inherited means the very flag object of an ancestor; a local flag of the same name
  // shadows it.
  std::set<const Flag*> inherited;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    p->persistent_flags_->VisitAll([&](Flag& f) { inherited.insert(&f); });
  }
  auto out = std::make_unique<FlagSet>(Name());
  flags_->VisitAll([&](Flag& f) {
    if (inherited.count(&f) == 0) out->AddFlag(Borrow(f));
  });
  return out;
}

std::unique_ptr<FlagSet> Command::InheritedFlags() {
  auto local = LocalFlags();
  auto out = std::make_unique<FlagSet>(Name());
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    p->persistent_flags_->VisitAll([&](Flag& f) {
      // The lookup is by name, so a shadowed ancestor flag is left out. If both root and child
      // define "config", just the child's is listed, as a local flag.
      if (local->Lookup(f.Name()) == nullptr) out->AddFlag(Borrow(f));
    });
  }
  return out;
}

Status Command::MarkFlagRequired(std::string_view name) {
  Flag* f = AllFlags().Lookup(name);
  if (f == nullptr) {
    return Fail(ArgError(fmt::format("flag {} does not exist", base::Quote(name))));
  }
  // The mark sits on the flag object itself, so marking an inherited flag makes it required for
  // every command that shares it. ValidateRequiredFlags tests for the key and ignores its value.
  f->Annotations()["required"] = "true";
  return base::Ok();
}

Status Command::ValidateRequiredFlags() {
  std::vector<std::string> missing;
  AllFlags().VisitAll([&](Flag& f) {
    // Names are collected first so that one error can list all the missing flags.
    if (f.Annotations().count("required") != 0 && !f.Changed()) {
      missing.push_back(base::Quote(f.Name()));
    }
  });
  if (missing.empty()) return base::Ok();
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
  return Fail(ArgError(fmt::format("required flag(s) {} not set", list)));
}

std::ostream& Command::OutOrStdout() const {
  // The nearest stream set on the way to the root wins, so setting one on the root redirects every
  // command that has none nearer.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

HelpFunc Command::GetHelpFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    // The function found may belong to an ancestor, but callers pass it the command they started
    // from, so a root help function still describes the right command.
    if (c->help_func_) return c->help_func_;
  }
  return [](Command& cmd, const Args&) { cmd.OutOrStdout() << cmd.HelpString(); };
}

UsageFunc Command::GetUsageFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->usage_func_) return c->usage_func_;
  }
  return [](Command& cmd) -> Status {
    cmd.OutOrStdout() << cmd.UsageString();
    return base::Ok();
  };
}

void Command::SetHelpCommand(std::unique_ptr<Command> help) {
  // Only stores the command; InitDefaultHelpCmd attaches it at the next execution.
  pending_help_command_ = std::move(help);
}

Status Command::Help() {
  // Both flags must exist before rendering to appear in the listing. UsageString adds the help
  // flag itself but not the version flag.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  GetHelpFunc()(*this, {});
  return FlushOutput(OutOrStdout());
}

Status Command::Usage() { return GetUsageFunc()(*this); }

size_t Command::NamePadding() const {
  // The column is as wide as the longest sibling name, but at least 11: a longest name of 7 gives
  // 11, one of 14 gives 14.
  if (parent_ == nullptr || parent_->max_child_name_len_ < kMinNamePadding) {
    return kMinNamePadding;
  }
  return parent_->max_child_name_len_;
}

std::string Command::HelpString() {
  std::string out;
  std::string text = TrimRight(long_desc.empty() ? short_desc : long_desc);
  if (!text.empty()) out += text + "\n\n";
  // A command that neither runs nor has children prints just its description.
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

std::string Command::UsageString() {
  InitDefaultHelpFlag();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + NameAndAliases();
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      if (!c->IsAvailableCommand() && c != help_command_) continue;
      // The inner braces take the padding as the field width: with 11, "serve" is followed by six
      // fill spaces, then the separating one.
      out += fmt::format("\n  {:<{}} {}", c->Name(), c->NamePadding(), c->short_desc);
    }
  }
  auto local = LocalFlags();
  if (local->HasAvailableFlags()) out += "\n\nFlags:\n" + TrimRight(local->FlagUsages());
  auto inherited = InheritedFlags();
  if (inherited->HasAvailableFlags()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(inherited->FlagUsages());
  }
  if (HasAvailableSubCommands()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  out += "\n";
  return out;
}

void Command::InitDefaultHelpFlag() {
  // Merging first makes an inherited "help" flag or "h" shorthand visible. An existing help flag
  // is kept, and when "h" is taken the new flag gets only its long form.
  MergePersistentFlags();
  if (flags_->Lookup("help") != nullptr) return;
  std::string name = Name().empty() ? "this command" : Name();
  if (flags_->ShorthandLookup("h") == nullptr) {
    flags_->BoolP("help", "h", false, "help for " + name);
  } else {
    flags_->Bool("help", false, "help for " + name);
  }
}

void Command::InitDefaultVersionFlag() {
  // Commands without a version get no such flag, which is why ExecuteSelf tests version before
  // reading it.
  if (version.empty()) return;
  MergePersistentFlags();
  if (flags_->Lookup("version") != nullptr) return;
  std::string usage = "version for " + (Name().empty() ? std::string("this command") : Name());
  if (flags_->ShorthandLookup("v") == nullptr) {
    flags_->BoolP("version", "v", false, usage);
  } else {
    flags_->Bool("version", false, usage);
  }
}

void Command::InitDefaultHelpCmd() {
  // A pending command is always installed. Otherwise the default is added once, and only where
  // there are subcommands, so repeated executions do not add another.
  if (!pending_help_command_ && (!HasSubCommands() || help_command_ != nullptr)) return;
  if (pending_help_command_) {
    if (help_command_ != nullptr) {
      // The old help command is removed before its replacement is added. help_command_ must be
      // reassigned right after, because it still points at the erased child.
      auto it = std::find_if(children_.begin(), children_.end(),
                             [&](const auto& c) { return c.get() == help_command_; });
      if (it != children_.end()) children_.erase(it);
    }
    help_command_ = &AddCommand(std::move(pending_help_command_));
    return;
  }
  auto help = Command::New("help [command]", "Help about any command");
  help->long_desc = "Help provides help for any command in the application.\nSimply type " +
                    Name() + " help [path to command] for full details.";
  help->run = [](Command& cmd, const Args& args) -> Status {
    Command& root = cmd.Root();
    auto [found, st] = root.Find(args);
    // An unknown first word leaves the search at the root, which is an error unless there were no
    // words at all. An unknown later word stops at the last match, so "help serve nope" shows the
    // help of serve.
    if (found == nullptr || !st || (found == &root && !args.empty())) {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      return Fail(ArgError(fmt::format("unknown help topic {}", base::Quote(joined))));
    }
    return found->Help();
  };
  help_command_ = &AddCommand(std::move(help));
}

void Command::InitDefaultCompletionCmd() {
  if (completion_disabled_ || !HasSubCommands()) return;
  // A child already named "completion" is kept and no default is added beside it.
  for (const auto& c : children_) {
    if (c->Name() == "completion") return;
  }
  AddCommand(NewCompletionCommand());
}

Command* Command::FindNext(std::string_view name) const {
  // Names and aliases must match in full, and the first child added wins when two match.
  for (const auto& c : children_) {
    if (c->Name() == name || c->HasAlias(name)) return c.get();
  }
  return nullptr;
}

Args Command::StripFlags(const Args& args) {
  FlagSet& flags = AllFlags();
  Args commands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are plain arguments and cannot select a command.
    if (s == "--") break;
    if (s.starts_with("-")) {
      // Skips the flag's value as well. With a value-taking --config, {"--config", "a.toml",
      // "serve"} yields {"serve"}. If the flag is the last word, the index simply passes the end.
      if (TakesSeparateValue(s, flags)) ++i;
      continue;
    }
    if (!s.empty()) commands.push_back(s);
  }
  return commands;
}

Args Command::ArgsMinusFirst(const Args& args, std::string_view name) {
  FlagSet& flags = AllFlags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-")) {
      if (TakesSeparateValue(s, flags)) ++i;
      continue;
    }
    // Removes just the first match that is not a flag's value, using the same skipping rules as
    // StripFlags. With a value-taking --name, removing "serve" from {"--name", "serve", "serve",
    // "x"} leaves {"--name", "serve", "x"}.
    if (s == name) {
      Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

std::pair<Command*, Status> Command::Find(const Args& args, Args* rest) {
  Command* cmd = this;
  Args remaining = args;
  // Each round goes one level down and strips with the flags of the command reached so far, since
  // they decide which words are values. Flags stay in remaining for ExecuteSelf: if -q takes no
  // value, {"-q", "serve", "x"} ends at serve with {"-q", "x"}.
  while (true) {
    Args words = cmd->StripFlags(remaining);
    if (words.empty()) break;
    Command* next = cmd->FindNext(words[0]);
    if (next == nullptr) break;
    remaining = cmd->ArgsMinusFirst(remaining, words[0]);
    cmd = next;
  }
  if (rest != nullptr) *rest = remaining;
  // Leftover words are rejected here only for a root that has subcommands and no validator. Deeper
  // commands leave them to their own validator or run function.
  if (!cmd->args && cmd->HasSubCommands() && !cmd->HasParent()) {
    Args words = cmd->StripFlags(remaining);
    if (!words.empty()) {
      return {cmd, Fail(ArgError(fmt::format("unknown command {} for {}", base::Quote(words[0]),
                                             base::Quote(cmd->CommandPath()))))};
    }
  }
  return {cmd, base::Ok()};
}

Status Command::ExecuteSelf(const Args& argv, bool& help_requested) {
  // The built-in flags must be defined before Parse, or it would not know them.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();
  FlagSet& flags = AllFlags();
  if (auto st = flags.Parse(argv); !st) return st;
  // Help is settled before any argument or required-flag check, so it works on an otherwise
  // incomplete command line. With "--help=false" execution goes on. The caller prints the text.
  if (flags.Changed("help") && flags.GetBool("help").value_or(false)) {
    help_requested = true;
    return base::Ok();
  }
  if (!version.empty() && flags.GetBool("version").value_or(false)) {
    std::string tmpl =
        version_template_.empty() ? "{{.Name}} version {{.Version}}\n" : version_template_;
    tmpl = ReplaceAll(std::move(tmpl), "{{.Version}}", version);
    OutOrStdout() << ReplaceAll(std::move(tmpl), "{{.Name}}", Name());
    return FlushOutput(OutOrStdout());
  }
  // A command that only groups others answers with its help instead of an error.
  if (!Runnable()) {
    help_requested = true;
    return base::Ok();
  }
  const Args& positional = flags.Args();
  if (args) {
    if (auto st = this->args(*this, positional); !st) return st;
  }
  // The nearest hook, starting with this command's own, runs alone; those further up are not
  // chained. It receives the command being executed, not the one that defined it.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (auto st = p->persistent_pre_run(*this, positional); !st) return st;
      break;
    }
  }
  // Checked after the hook, so a required flag that the hook marks as changed passes.
  if (auto st = ValidateRequiredFlags(); !st) return st;
  return run(*this, positional);
}

Status Command::Execute() { return ExecuteContext(base::Context::Background()); }

Status Command::ExecuteContext(const base::Context& ctx) { return ExecuteC(ctx).second; }

std::pair<Command*, Status> Command::ExecuteC(const base::Context& ctx) {
  // Execution starts at the root from wherever it is called, so the root's args_ are the ones
  // used.
  if (parent_ != nullptr) return Root().ExecuteC(ctx);
  // Both commands must be in the tree before Find runs, so that their names resolve.
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();
  ctx_ = ctx;
  Args rest;
  auto [cmd, found] = Find(args_, &rest);
  auto report = [&](Command& c, const Status& st) {
    // Silencing on either the failing command or the root is enough; commands in between are not
    // consulted.
    if (!st && !c.silence_errors && !silence_errors) {
      c.ErrOrStderr() << "Error: " << st.error().what() << "\n";
    }
  };
  if (!found) {
    report(*cmd, found);
    return {cmd, found};
  }
  cmd->ctx_ = ctx;
  bool help_requested = false;
  Status st = cmd->ExecuteSelf(rest, help_requested);
  // Help counts as success, so the result depends only on whether the text could be written.
  if (st && help_requested) {
    cmd->GetHelpFunc()(*cmd, rest);
    Status written = FlushOutput(cmd->OutOrStdout());
    if (!written) report(*cmd, written);
    return {cmd, written};
  }
  if (!st) {
    report(*cmd, st);
    // Usage follows errors from run as well as from parsing, unless the command or the root
    // silences it. It goes to the output stream, while the error line goes to the error stream.
    if (!cmd->silence_usage && !silence_usage) cmd->OutOrStdout() << cmd->UsageString() << "\n";
  }
  return {cmd, st};
}

}  // namespace grellix::command
