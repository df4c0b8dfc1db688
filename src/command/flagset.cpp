/*
 * Stores typed flags, fills them from command-line words and renders their help listing. A flag is
 * one shared object reached through the name map, the shorthand map and the definition-order list,
 * so sets that share it see the same value and the same "given" mark. Parse takes words off a span
 * and passes dash words to ParseLong or ParseShort, which may take the following word as a value.
 * Both store through SetParsed, as Set does, and that is where a flag becomes marked as given.
 * Flag::SetValue underneath converts the text by kind and leaves the mark alone.
 */
#include "command/flagset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/duration.h"
#include "base/text.h"

namespace grellix::command {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

Error FlagError(std::string text) {
  return Error::New(std::move(text), ErrorKind::kInvalidArgument);
}

// Values are written the way a CSV writer writes one record, so "[a,b]" reads back.
bool CsvNeedsQuotes(std::string_view field) {
  // An empty field is written as nothing at all, so {"a", "", "b"} becomes a,,b and CsvSplit gives
  // the empty middle value back.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first character is tested for blanks: " a" gets quotes, "a b" does not.
  unsigned char c = static_cast<unsigned char>(field[0]);
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Quotes the fields that need it and doubles the quotes inside them: the values a and b,"c" are
// written as a,"b,""c""".
std::string CsvJoin(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& v = values[i];
    if (!CsvNeedsQuotes(v)) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Splits one record, the reverse of CsvJoin. The text a,"b,c", gives "a", "b,c" and an empty last
// value. Empty text gives no values rather than one empty value, and line breaks are ordinary
// characters of a field.
Result<std::vector<std::string>> CsvSplit(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A doubled quote stands for one literal quote and keeps the field open; a single one
          // closes it.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += text[i++];
      }
      if (!closed) return Fail(FlagError("extraneous or missing \" in quoted-field"));
      // After a closing quote only a comma or the end of the text may follow, so "a"b is refused.
      if (i < text.size() && text[i] != ',') {
        return Fail(FlagError("extraneous or missing \" in quoted-field"));
      }
    } else {
      size_t end = text.find(',', i);
      std::string_view piece = text.substr(i, end == std::string_view::npos ? end : end - i);
      if (piece.find('"') != std::string_view::npos) {
        return Fail(FlagError("bare \" in non-quoted-field"));
      }
      field.assign(piece);
      i += piece.size();
    }
    out.push_back(std::move(field));
    if (i >= text.size()) break;
    ++i;  // the comma
    // A comma at the very end announces one more field, which is empty: "a," gives "a" and "".
    if (i == text.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Reads a decimal 64-bit integer and requires the whole text to be consumed, so "12x" and " 5" are
// syntax errors. Error messages quote the text as given, with any plus sign.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is removed first. That would let "+-5"
  // through as -5, hence the separate test for "+-" below.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits[0] == '-' && digits.size() == 1) ||
      (ec == std::errc() && ptr != digits.data() + digits.size()) ||
      ec == std::errc::invalid_argument || text.starts_with("+-")) {
    return Fail(FlagError(fmt::format("parsing {}: invalid syntax", base::Quote(text))));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(FlagError(fmt::format("parsing {}: value out of range", base::Quote(text))));
  }
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(FlagError(fmt::format("parsing {}: invalid syntax", base::Quote(text))));
}

// The kind must agree with the alternative held in the variant, as std::get throws otherwise.
// Lists come out in brackets: {"a", "b"} as [a,b] and an empty list as [], the text that
// DefaultIsZero looks for.
std::string ValueText(const FlagValue& value, FlagKind kind) {
  switch (kind) {
    case FlagKind::kString:
      return std::get<std::string>(value);
    case FlagKind::kStringArray:
    case FlagKind::kStringSlice:
      return "[" + CsvJoin(std::get<std::vector<std::string>>(value)) + "]";
    case FlagKind::kInt:
      return std::to_string(std::get<int64_t>(value));
    case FlagKind::kBool:
      return std::get<bool>(value) ? "true" : "false";
    case FlagKind::kDuration:
      return base::FormatDuration(std::get<std::chrono::nanoseconds>(value));
  }
  return "";
}

// The placeholder after the flag name in the listing: a `quoted` word in the usage, else a
// word for the kind.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  // A back-quoted word becomes the placeholder and stays in the text without its quotes: "Read
  // `file` first" gives "file" and "Read file first". A lone back quote is left as it is, and the
  // kind decides the placeholder.
  const std::string& usage = flag.Usage();
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (flag.Kind()) {
    case FlagKind::kBool:
      return {"", usage};
    case FlagKind::kStringSlice:
      return {"strings", usage};
    default:
      return {std::string(flag.Type()), usage};
  }
}

// Decides whether the listing omits the default. It tests the default's text and not the value, so
// a string flag with an empty default that got SetDefValue("stdout") is listed with that default.
bool DefaultIsZero(const Flag& flag) {
  const std::string& d = flag.DefValue();
  switch (flag.Kind()) {
    case FlagKind::kBool:
      return d == "false";
    case FlagKind::kDuration:
      return d == "0" || d == "0s";
    case FlagKind::kInt:
      return d == "0";
    case FlagKind::kString:
      return d.empty();
    case FlagKind::kStringArray:
    case FlagKind::kStringSlice:
      return d == "[]";
  }
  return false;
}

std::string KindMismatch(const Flag& flag, std::string_view wanted) {
  return fmt::format("trying to get {} value of flag of type {}", wanted, flag.Type());
}

}  // namespace

std::string_view FlagKindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kString:
      return "string";
    case FlagKind::kStringArray:
      return "stringArray";
    case FlagKind::kStringSlice:
      return "stringSlice";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kBool:
      return "bool";
    case FlagKind::kDuration:
      return "duration";
  }
  return "";
}

Flag::Flag(std::string name, std::string shorthand, std::string usage, FlagValue default_value,
           FlagKind kind)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      kind_(kind),
      value_(std::move(default_value)) {
  // Taken from value_, since default_value has already been moved from at this point.
  def_value_ = ValueText(value_, kind_);
  // This is what lets a bare "--name" switch a bool on. It also means that a bool does not take
  // the next word as its value.
  if (kind_ == FlagKind::kBool) no_opt_def_val_ = "true";
}

std::string Flag::ValueString() const { return ValueText(value_, kind_); }

// Conversion comes before storing in each case that can fail, so rejected text leaves the old
// value in place. For a slice with default [x], the texts "a,b" and then "c" give [a,b] and then
// [a,b,c]; a string array would keep "a,b" as one value.
Status Flag::SetValue(std::string_view text) {
  switch (kind_) {
    case FlagKind::kString:
      value_ = std::string(text);
      return base::Ok();
    case FlagKind::kStringArray:
    case FlagKind::kStringSlice: {
      std::vector<std::string> add;
      if (kind_ == FlagKind::kStringArray) {
        add.emplace_back(text);
      } else {
        auto split = CsvSplit(text);
        if (!split) return Fail(split.error());
        add = std::move(*split);
      }
      auto& list = std::get<std::vector<std::string>>(value_);
      // Kept apart from changed_, because SetValue can be called directly without marking the flag
      // as given. A slice given empty text still gets here and ends up empty, without its default.
      if (!list_replaced_) {
        list.clear();
        list_replaced_ = true;
      }
      list.insert(list.end(), add.begin(), add.end());
      return base::Ok();
    }
    case FlagKind::kInt: {
      auto v = ParseInt(text);
      if (!v) return Fail(v.error());
      value_ = *v;
      return base::Ok();
    }
    case FlagKind::kBool: {
      auto v = ParseBool(text);
      if (!v) return Fail(v.error());
      value_ = *v;
      return base::Ok();
    }
    case FlagKind::kDuration: {
      auto v = base::ParseDuration(text);
      if (!v) return Fail(v.error());
      value_ = *v;
      return base::Ok();
    }
  }
  return base::Ok();
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Registers a new flag in the name map, the definition order and, if it has one, the shorthand
// map. The flag lives on the heap, so the returned reference stays valid as the containers grow,
// for as long as something still holds the flag.
Flag& FlagSet::Define(std::string name, std::string shorthand, std::string usage, FlagValue def,
                      FlagKind kind) {
  auto flag = std::make_shared<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                     std::move(def), kind);
  // Normalised before the duplicate test, so two spellings that the hook maps to one name count as
  // a redefinition.
  flag->name_ = NormalizeName(flag->name_);
  if (flags_.count(flag->name_) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag->name_.c_str());
    std::abort();
  }
  if (!flag->shorthand_.empty()) {
    // A shorthand must be a single byte because ParseShort looks up one character at a time.
    if (flag->shorthand_.size() != 1 || shorthands_.count(flag->shorthand_) != 0) {
      std::fprintf(stderr, "%s: shorthand %s for --%s is invalid or in use\n", name_.c_str(),
                   flag->shorthand_.c_str(), flag->name_.c_str());
      std::abort();
    }
    shorthands_[flag->shorthand_] = flag;
  }
  flags_[flag->name_] = flag;
  order_.push_back(flag);
  return *flag;
}

// The typed definers fix which value type goes with which FlagKind. ValueText, SetValue and the
// typed getters call std::get on the strength of that pairing, so a new definer has to keep it.
Flag& FlagSet::String(std::string name, std::string def, std::string usage) {
  return Define(std::move(name), "", std::move(usage), std::move(def), FlagKind::kString);
}
Flag& FlagSet::StringP(std::string name, std::string shorthand, std::string def,
                       std::string usage) {
  return Define(std::move(name), std::move(shorthand), std::move(usage), std::move(def),
                FlagKind::kString);
}
Flag& FlagSet::StringArray(std::string name, std::vector<std::string> def, std::string usage) {
  return Define(std::move(name), "", std::move(usage), std::move(def), FlagKind::kStringArray);
}
Flag& FlagSet::StringSlice(std::string name, std::vector<std::string> def, std::string usage) {
  return Define(std::move(name), "", std::move(usage), std::move(def), FlagKind::kStringSlice);
}
Flag& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return Define(std::move(name), "", std::move(usage), def, FlagKind::kInt);
}
Flag& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Define(std::move(name), "", std::move(usage), def, FlagKind::kBool);
}
Flag& FlagSet::BoolP(std::string name, std::string shorthand, bool def, std::string usage) {
  return Define(std::move(name), std::move(shorthand), std::move(usage), def, FlagKind::kBool);
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return Define(std::move(name), "", std::move(usage), def, FlagKind::kDuration);
}

// Shares the flag instead of copying it, so a value parsed through one set shows in the other. A
// null pointer is ignored.
void FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  if (!flag || flags_.count(flag->Name()) != 0) return;
  if (!flag->Shorthand().empty()) {
    // A shorthand already taken here stays with the local flag.
    if (shorthands_.count(flag->Shorthand()) == 0) shorthands_[flag->Shorthand()] = flag;
  }
  flags_[flag->Name()] = flag;
  // The move has to come last, as the maps above still copy the pointer.
  order_.push_back(std::move(flag));
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  // Merging the same set again changes nothing, because AddFlag skips names already present.
  for (const auto& flag : other.order_) AddFlag(flag);
}

std::string FlagSet::NormalizeName(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

void FlagSet::SetNormalizeFunc(NormalizeFunc fn) {
  normalize_ = std::move(fn);
  // Map keys cannot be changed in place, so a new map is built and swapped in. The shorthand map
  // and the order list point to the same Flag objects and need no update, but the new name is also
  // seen by other sets that share a flag.
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> rekeyed;
  for (auto& [name, flag] : flags_) {
    std::string n = NormalizeName(name);
    flag->name_ = n;
    rekeyed[n] = flag;
  }
  flags_ = std::move(rekeyed);
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(NormalizeName(name));
  return it == flags_.end() ? nullptr : it->second.get();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(NormalizeName(name));
  return it == flags_.end() ? nullptr : it->second.get();
}

Flag* FlagSet::ShorthandLookup(std::string_view letter) {
  // Shorthands do not pass through the normalising hook. The map's transparent comparator allows a
  // search by string_view without building a string.
  auto it = shorthands_.find(letter);
  return it == shorthands_.end() ? nullptr : it->second.get();
}

// An unknown name gives false, the same answer as for a flag left at its default.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->Changed();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Fail(FlagError(fmt::format("no such flag -{}", name)));
  return SetParsed(*f, value, name);
}

Status FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr)
    return Fail(FlagError(fmt::format("flag {} does not exist", base::Quote(name))));
  // A hidden flag still parses and can be looked up; it is left out of the listing here and of the
  // completion scripts.
  f->SetHidden(true);
  return base::Ok();
}

// The kind is compared before std::get because string arrays and slices hold the same C++ type:
// GetStringArray on a slice flag fails with "trying to get stringArray value of flag of type
// stringSlice". Word should match what FlagKindName returns for KIND.
#define GRELLIX_FLAG_GET(Method, Type, KIND, Word)                                    \
  Result<Type> FlagSet::Method(std::string_view name) const {                         \
    const Flag* f = Lookup(name);                                                     \
    if (f == nullptr) {                                                               \
      return Fail(FlagError(fmt::format("flag accessed but not defined: {}", name))); \
    }                                                                                 \
    if (f->Kind() != KIND) return Fail(FlagError(KindMismatch(*f, Word)));            \
    return std::get<Type>(f->Value());                                                \
  }

GRELLIX_FLAG_GET(GetString, std::string, FlagKind::kString, "string")
GRELLIX_FLAG_GET(GetStringArray, std::vector<std::string>, FlagKind::kStringArray, "stringArray")
GRELLIX_FLAG_GET(GetStringSlice, std::vector<std::string>, FlagKind::kStringSlice, "stringSlice")
GRELLIX_FLAG_GET(GetInt, int64_t, FlagKind::kInt, "int")
GRELLIX_FLAG_GET(GetBool, bool, FlagKind::kBool, "bool")
GRELLIX_FLAG_GET(GetDuration, std::chrono::nanoseconds, FlagKind::kDuration, "duration")
#undef GRELLIX_FLAG_GET

Status FlagSet::SetParsed(Flag& flag, std::string_view value, std::string_view) {
  // Failure text names the flag in full however it was written. For an int flag "port" given x, it
  // reads: invalid argument "x" for "--port" flag: parsing "x": invalid syntax.
  if (auto st = flag.SetValue(value); !st) {
    std::string written = flag.Shorthand().empty()
                              ? fmt::format("--{}", flag.Name())
                              : fmt::format("-{}, --{}", flag.Shorthand(), flag.Name());
    return Fail(
        Error::WrapText(st.error(), fmt::format("invalid argument {} for \"{}\" flag: {}",
                                                base::Quote(value), written, st.error().what())));
  }
  // Reached only after the value was accepted, so a rejected value does not mark the flag as
  // given.
  flag.changed_ = true;
  return base::Ok();
}

// Expects a word that starts with "--" and has more after it, which Parse has checked. The span is
// passed by reference, so a value taken from it is also gone for Parse.
Status FlagSet::ParseLong(std::string_view arg, std::span<const std::string>& rest) {
  std::string_view name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(FlagError(fmt::format("bad flag syntax: {}", arg)));
  }
  std::string_view value;
  bool has_value = false;
  // Splits at the first equals sign, so "--url=a=b" gives the value "a=b". "--name=" passes an
  // empty value and does not take the next word.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Fail(FlagError(fmt::format("unknown flag: --{}", name)));
  if (!has_value) {
    // The bare-flag value goes before the next word: in "--verbose false" a bool becomes true and
    // "false" stays positional. A flag without one takes the next word even if it starts with a
    // dash.
    if (!flag->NoOptDefVal().empty()) {
      value = flag->NoOptDefVal();
    } else if (!rest.empty()) {
      value = rest.front();
      rest = rest.subspan(1);
    } else {
      return Fail(FlagError(fmt::format("flag needs an argument: {}", arg)));
    }
  }
  return SetParsed(*flag, value, arg);
}

// Works through the letters from the left. With v a bool and o a string flag, "-vofile" sets v to
// "true" and goes on with "ofile", where o takes "file" and the loop ends.
Status FlagSet::ParseShort(std::string_view arg, std::span<const std::string>& rest) {
  std::string_view shorts = arg.substr(1);
  while (!shorts.empty()) {
    std::string_view letter = shorts.substr(0, 1);
    Flag* flag = ShorthandLookup(letter);
    if (flag == nullptr) {
      return Fail(FlagError(fmt::format("unknown shorthand flag: '{}' in -{}", letter, shorts)));
    }
    std::string_view value;
    // Stays empty unless the flag has a bare value, so a flag that takes the remaining letters or
    // the next word ends the loop.
    std::string_view next;
    // The equals form needs at least one character after the sign. It is tested first so that
    // "-v=false" reaches a bool as "false".
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = shorts.substr(2);
    } else if (!flag->NoOptDefVal().empty()) {
      value = flag->NoOptDefVal();
      next = shorts.substr(1);
    } else if (shorts.size() > 1) {
      value = shorts.substr(1);
    } else if (!rest.empty()) {
      value = rest.front();
      rest = rest.subspan(1);
    } else {
      return Fail(FlagError(fmt::format("flag needs an argument: '{}' in -{}", letter, shorts)));
    }
    if (auto st = SetParsed(*flag, value, arg); !st) return st;
    shorts = next;
  }
  return base::Ok();
}

// Stops at the first error, leaving the flags read before it set. Positional arguments and the
// dash index start afresh on each call, but flag values and "given" marks carry over, so a second
// call appends to lists.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.clear();
  args_len_at_dash_ = -1;
  std::span<const std::string> rest = args;
  while (!rest.empty()) {
    const std::string& arg = rest.front();
    // Advanced before the word is handled, so that ParseLong and ParseShort find the following
    // word at the front.
    rest = rest.subspan(1);
    // A lone "-" and an empty word are positional arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        // Words after "--" are copied unread. For run --name x -- -v, with a string flag "name",
        // Args() is {"run", "-v"} and the dash index is 1.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), rest.begin(), rest.end());
        break;
      }
      if (auto st = ParseLong(arg, rest); !st) return st;
    } else {
      if (auto st = ParseShort(arg, rest); !st) return st;
    }
  }
  return base::Ok();
}

std::vector<std::shared_ptr<Flag>> FlagSet::Sorted() const {
  // Sorting a copy keeps the definition order intact, and a visitor may define further flags
  // without disturbing the loop that called it.
  std::vector<std::shared_ptr<Flag>> out = order_;
  if (sort_flags_) {
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  }
  return out;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (const auto& f : Sorted()) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (const auto& f : Sorted()) {
    if (f->Changed()) fn(*f);
  }
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(order_.begin(), order_.end(), [](const auto& f) { return !f->Hidden(); });
}

// Builds the listing in two passes. The first writes each line with a zero byte between the flag
// column and its usage and records the widest column; the second replaces that byte with padding.
std::string FlagSet::FlagUsages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const auto& f : Sorted()) {
    if (f->Hidden()) continue;
    // Both forms put the long name in the same column: six spaces take the room of "  -v, ".
    std::string line = f->Shorthand().empty()
                           ? fmt::format("      --{}", f->Name())
                           : fmt::format("  -{}, --{}", f->Shorthand(), f->Name());
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    if (!f->NoOptDefVal().empty() && f->Kind() != FlagKind::kBool) {
      line += fmt::format("[={}]", f->NoOptDefVal());
    } else if (f->Kind() == FlagKind::kBool && f->NoOptDefVal() != "true") {
      line += fmt::format("[={}]", f->NoOptDefVal());
    }
    // The marker is replaced by the padding once the widest name is known.
    line += '\0';
    // The length includes the zero byte, so maxlen is one more than the widest flag column.
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!DefaultIsZero(*f)) {
      if (f->Kind() == FlagKind::kString) {
        line += fmt::format(" (default {})", base::Quote(f->DefValue()));
      } else {
        line += fmt::format(" (default {})", f->DefValue());
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    // Usage text starts at column maxlen + 2 on each line. If the columns are 15 and 23 wide,
    // maxlen is 24: the first gets 1 + 9 + 1 spaces, the second 1 + 1 + 1, and both reach column
    // 26, which is also the indent for continuation lines.
    std::string text = line.substr(sidx + 1);
    // Continuation lines of a multi-line usage line up under the first.
    std::string indent = "\n" + std::string(maxlen + 2, ' ');
    std::string wrapped;
    for (char c : text) {
      if (c == '\n') {
        wrapped += indent;
      } else {
        wrapped += c;
      }
    }
    out += line.substr(0, sidx);
    out += ' ';
    out += std::string(maxlen - sidx, ' ');
    out += ' ';
    out += wrapped;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  // output_ is a plain pointer that the set does not own, so the stream must still exist when this
  // runs.
  std::ostream& out = output_ != nullptr ? *output_ : std::cerr;
  out << FlagUsages();
}

}  // namespace grellix::command
