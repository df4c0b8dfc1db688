// Typed command-line flags that remember whether they were given.
//
// A FlagSet tells a flag given on the command line (or Set by code) from one left at its
// default: the configuration layer's precedence rests on that difference.
//
//   command::FlagSet fs("run");
//   fs.String("control-plane.tunnel-id", "", "Identifier for this client/tunnel");
//   fs.StringArray("mcp.server-url", {}, "Target MCP server URL (repeatable)");
//   fs.Duration("control-plane.poll-timeout", std::chrono::seconds(30), "Long-poll timeout");
//   fs.Lookup("log.file")->SetDefValue("stdout");       // listing shows "stdout"
//   if (auto st = fs.Parse(args); !st) return st;        // "unknown flag: --x", ...
//   if (fs.Changed("control-plane.tunnel-id")) ...
//   auto id = fs.GetString("control-plane.tunnel-id");   // Result<std::string>
//   auto st = fs.Set("mcp.server-url", "channel=main,url=http://127.0.0.1:1/mcp");  // given
//
// Parsing follows the usual long-option rules: "--name value", "--name=value", bool flags as
// "--name" or "--name=false", shorthand letters ("-v", "-abc", "-xvalue"), "--" ends the flags,
// and positional arguments may stand between flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace grellix::command {

enum class FlagKind {
  kString,       // "string"
  kStringArray,  // "stringArray": each occurrence appends, values are taken whole
  kStringSlice,  // "stringSlice": each occurrence appends its comma-separated values
  kInt,          // "int"
  kBool,         // "bool"
  kDuration,     // "duration": a duration text such as 30s or 1m30s
};

// The kind's type name as the listing and Lookup report it ("stringArray").
std::string_view FlagKindName(FlagKind kind);

using FlagValue =
    std::variant<std::string, std::vector<std::string>, int64_t, bool, std::chrono::nanoseconds>;

class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage, FlagValue default_value,
       FlagKind kind);

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  FlagKind Kind() const { return kind_; }
  std::string_view Type() const { return FlagKindName(kind_); }
  // The default as text ("30s", "[]", "false"); the listing shows it. SetDefValue changes only
  // what is shown, never the value.
  const std::string& DefValue() const { return def_value_; }
  void SetDefValue(std::string text) { def_value_ = std::move(text); }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  // True once the flag was given on the command line or through FlagSet::Set.
  bool Changed() const { return changed_; }
  const FlagValue& Value() const { return value_; }
  // The current value as text, in the same form as DefValue.
  std::string ValueString() const;
  // Parses and stores text without marking the flag as given; string arrays and slices
  // replace their default on the first call and append afterwards.
  base::Status SetValue(std::string_view text);
  // The value a bare "--name" takes ("true" for bool flags, empty for the others).
  const std::string& NoOptDefVal() const { return no_opt_def_val_; }

  // Free-form markers used by the command layer (e.g. "required").
  std::map<std::string, std::string>& Annotations() { return annotations_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }

 private:
  friend class FlagSet;

  std::string name_;
  std::string shorthand_;
  std::string usage_;
  FlagKind kind_;
  FlagValue value_;
  std::string def_value_;
  std::string no_opt_def_val_;
  bool hidden_ = false;
  bool changed_ = false;
  bool list_replaced_ = false;  // a list's first SetValue replaces its default
  std::map<std::string, std::string> annotations_;
};

class FlagSet {
 public:
  using NormalizeFunc = std::function<std::string(std::string_view)>;

  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Definitions. Each returns the new flag; defining a name (or shorthand) twice is a
  // programming error and aborts.
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& StringP(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& StringArray(std::string name, std::vector<std::string> def, std::string usage);
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  Flag& Int(std::string name, int64_t def, std::string usage);
  Flag& Bool(std::string name, bool def, std::string usage);
  Flag& BoolP(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // Shares an existing flag (persistent flags of a parent command); a name already present
  // is left alone.
  void AddFlag(std::shared_ptr<Flag> flag);
  void AddFlagSet(const FlagSet& other);

  // Lookup by name, after normalisation; nullptr when there is no such flag.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view letter);
  bool Changed(std::string_view name) const;
  // Stores the value and marks the flag as given, as if it stood on the command line.
  base::Status Set(std::string_view name, std::string_view value);
  base::Status MarkHidden(std::string_view name);

  // Typed reads; fail when the flag is missing ("flag accessed but not defined: x") or of
  // another kind.
  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringArray(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  base::Result<int64_t> GetInt(std::string_view name) const;
  base::Result<bool> GetBool(std::string_view name) const;
  base::Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;

  // Parses flags out of args; the rest are the positional arguments (Args()).
  base::Status Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  // Positional arguments that came before "--" (the index into Args() where "--" stood, or
  // -1 when there was none).
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // Names pass through the hook when flags are defined and looked up, so that several
  // spellings reach one flag. Setting it re-keys the flags already defined.
  void SetNormalizeFunc(NormalizeFunc fn);
  std::string NormalizeName(std::string_view name) const;

  // Every flag (sorted by name unless SetSortFlags(false)), or only the given ones.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  void Visit(const std::function<void(Flag&)>& fn) const;
  bool HasFlags() const { return !order_.empty(); }
  bool HasAvailableFlags() const;  // any flag that is not hidden
  void SetSortFlags(bool sort) { sort_flags_ = sort; }

  // The listing of the visible flags, one line each:
  //   "  -v, --version              version for grellix"
  //   "      --log.file string      Log file path (default \"stdout\")"
  std::string FlagUsages() const;
  // Writes FlagUsages to Output() (standard error when none is set).
  void PrintDefaults() const;
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream* Output() const { return output_; }

 private:
  Flag& Define(std::string name, std::string shorthand, std::string usage, FlagValue def,
               FlagKind kind);
  std::vector<std::shared_ptr<Flag>> Sorted() const;
  base::Status ParseLong(std::string_view arg, std::span<const std::string>& rest);
  base::Status ParseShort(std::string_view arg, std::span<const std::string>& rest);
  base::Status SetParsed(Flag& flag, std::string_view value, std::string_view as_written);

  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> shorthands_;
  std::vector<std::shared_ptr<Flag>> order_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
  bool parsed_ = false;
  bool sort_flags_ = true;
  NormalizeFunc normalize_;
  std::ostream* output_ = nullptr;
};

}  // namespace grellix::command
