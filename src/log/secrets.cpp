#include "log/secrets.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "base/json.h"
#include "base/text.h"
#include "log/redact.h"

namespace grellix::log {

namespace {

// One hidden value and the parts of it a later text may show alone: without the quotes around
// it, the value of "name=value" and of "user:password", and what precedes a query's next "&".
void addValue(std::string_view value, std::vector<std::string>& out) {
  value = base::TrimSpace(value);
  if (value.empty()) return;
  out.emplace_back(value);
  // A value that holds blanks goes whole only: its words are no secrets of their own.
  if (value.find_first_of(" \t\r\n") != std::string_view::npos) return;
  std::string_view bare = value;
  while (!bare.empty() && (bare.front() == '\'' || bare.front() == '"')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '\'' || bare.back() == '"')) bare.remove_suffix(1);
  if (bare != value) out.emplace_back(bare);
  for (char sep : {'=', ':'}) {
    if (size_t at = bare.find(sep); at != std::string_view::npos) {
      out.emplace_back(bare.substr(at + 1));
    }
  }
  if (size_t amp = bare.find('&'); amp != std::string_view::npos) {
    out.emplace_back(bare.substr(0, amp));
  }
}

// The text between the quotes of a quoted form.
std::string unquoted(std::string quoted) {
  if (quoted.size() >= 2) return quoted.substr(1, quoted.size() - 2);
  return quoted;
}

// The value as written and as later texts spell it: a JSON string (also with <>& escaped, as
// the program writes JSON), a %q quoting (error texts quote program words so), both nested (a
// quoted error inside a JSON text), and a shell word.
std::vector<std::string> spellings(const std::string& value) {
  std::vector<std::string> out = {value};
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  const nlohmann::json text = base::ToValidUTF8(value);
  add(unquoted(text.dump()));
  add(unquoted(base::MarshalJSON(text)));
  const std::string q = unquoted(base::Quote(value));
  add(q);
  add(unquoted(nlohmann::json(base::ToValidUTF8(q)).dump()));
  add(base::ShellQuote(value));
  return out;
}

// A character a value is made of: an ASCII letter or digit, or "_". A non-ASCII character
// bounds a value: a server's message may quote one in curly quotes ("key \u201cV\u201d").
bool valueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) || c == '_');
}

bool hexChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether the text at pos holds v as a whole value: bounded on each side where v begins or
// ends with a value character by what cannot be part of the same value: not a value character,
// nor "." or "-" between value characters ("h.example", "tunnel_0123", "x-key" hold no other
// value); an escape ("\n", "\u0022", "%20") or a glued short flag ("-p") before it is a
// boundary.
bool wholeValueAt(std::string_view text, size_t pos, std::string_view v) {
  if (valueChar(v.front()) && pos > 0) {
    const char before = text[pos - 1];
    const bool escape =
        (pos >= 2 && text[pos - 2] == '\\') ||
        (pos >= 3 && text[pos - 3] == '%' && hexChar(text[pos - 2]) && hexChar(before)) ||
        (pos >= 6 && text[pos - 6] == '\\' && text[pos - 5] == 'u' && hexChar(text[pos - 4]) &&
         hexChar(text[pos - 3]) && hexChar(text[pos - 2]) && hexChar(before));
    // A short flag glued to its value ("-p123456") starts the value after its letter.
    const bool glued_flag = pos >= 2 && std::isalpha(static_cast<unsigned char>(before)) &&
                            text[pos - 2] == '-' && (pos == 2 || !valueChar(text[pos - 3]));
    if (!escape && !glued_flag) {
      if (valueChar(before)) return false;
      if ((before == '.' || before == '-') && pos >= 2 && valueChar(text[pos - 2])) return false;
    }
  }
  const size_t end = pos + v.size();
  if (valueChar(v.back()) && end < text.size()) {
    const char after = text[end];
    if (valueChar(after)) return false;
    if ((after == '.' || after == '-') && end + 1 < text.size() && valueChar(text[end + 1])) {
      return false;
    }
  }
  return true;
}

class registry {
 public:
  void Add(const std::vector<std::string>& values) {
    std::unique_lock lock(mu_);
    bool added = false;
    for (const auto& v : values) {
      if (v.size() < kMinSecretLength || v.find(kRedacted) != std::string::npos) continue;
      for (auto& s : spellings(v)) {
        if (std::find(values_.begin(), values_.end(), s) != values_.end()) continue;
        values_.push_back(std::move(s));
        added = true;
      }
    }
    if (!added) return;
    std::stable_sort(
        values_.begin(), values_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    any_.store(true, std::memory_order_release);
  }

  bool Any() const { return any_.load(std::memory_order_acquire); }

  bool Apply(std::string* text) const {
    if (!any_.load(std::memory_order_acquire) || text->size() < kMinSecretLength) return false;
    std::shared_lock lock(mu_);
    bool found = false;
    for (const auto& v : values_) {
      for (size_t pos = text->find(v); pos != std::string::npos;) {
        if (!wholeValueAt(*text, pos, v)) {
          pos = text->find(v, pos + 1);
          continue;
        }
        found = true;
        text->replace(pos, v.size(), kRedacted);
        pos = text->find(v, pos + kRedacted.size());
      }
    }
    return found;
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> values_;  // longest first, so a secret holding another goes whole
  std::atomic<bool> any_{false};
};

registry& runSecrets() {
  static registry* r = new registry();  // never destroyed: records may be written at exit
  return *r;
}

}  // namespace

std::vector<std::string> CommandLineSecrets(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& v : CommandLineHiddenValues(line)) addValue(v, out);
  return out;
}

void RegisterSecrets(const std::vector<std::string>& values) { runSecrets().Add(values); }

void RegisterCommandLineSecrets(std::string_view line) {
  RegisterSecrets(CommandLineSecrets(line));
}

bool ApplyRunSecrets(std::string* text) { return runSecrets().Apply(text); }

bool AnyRunSecrets() { return runSecrets().Any(); }

std::string MaskRunSecrets(std::string_view text) {
  std::string out(text);
  ApplyRunSecrets(&out);
  return out;
}

bool ApplyRunSecretsIn(nlohmann::json* value) {
  if (value->is_string()) return ApplyRunSecrets(&value->get_ref<std::string&>());
  bool found = false;
  if (value->is_object() || value->is_array()) {
    for (auto& item : *value) found = ApplyRunSecretsIn(&item) || found;
  }
  return found;
}

}  // namespace grellix::log
