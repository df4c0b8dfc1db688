#include "log/secrets.h"

#include <algorithm>
#include <atomic>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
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

// Adds the spellings of values to list (kept longest first, so a secret holding another goes
// whole); true when one was new.
bool addSpellings(const std::vector<std::string>& values, std::vector<std::string>& list) {
  bool added = false;
  for (const auto& v : values) {
    if (v.size() < kMinSecretLength || v.find(kRedacted) != std::string::npos) continue;
    for (auto& s : spellings(v)) {
      if (std::find(list.begin(), list.end(), s) != list.end()) continue;
      list.push_back(std::move(s));
      added = true;
    }
  }
  if (added) {
    std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
  }
  return added;
}

// What a JSON number is written with.
bool numberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class registry {
 public:
  void Add(const std::vector<std::string>& values) {
    std::unique_lock lock(mu_);
    if (!addSpellings(values, values_)) return;
    numbers_.clear();
    for (const auto& v : values_) {
      if (std::all_of(v.begin(), v.end(), numberChar)) numbers_.push_back(v);
    }
    any_numbers_.store(!numbers_.empty(), std::memory_order_release);
    any_.store(true, std::memory_order_release);
  }

  bool Any() const { return any_.load(std::memory_order_acquire); }

  bool Apply(std::string* text) const {
    if (!any_.load(std::memory_order_acquire) || text->size() < kMinSecretLength) return false;
    std::shared_lock lock(mu_);
    return ApplySecretSpellings(values_, text);
  }

  // Only the secrets a number can spell: those made of what a number is written with.
  bool ApplyToNumber(std::string* text) const {
    if (!any_numbers_.load(std::memory_order_acquire) || text->size() < kMinSecretLength) {
      return false;
    }
    std::shared_lock lock(mu_);
    return ApplySecretSpellings(numbers_, text);
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> values_;   // longest first, so a secret holding another goes whole
  std::vector<std::string> numbers_;  // those of values_ a JSON number can spell
  std::atomic<bool> any_{false};
  std::atomic<bool> any_numbers_{false};
};

// The value percent-decoded, when it is valid percent-encoding holding an escape.
std::optional<std::string> percentDecoded(std::string_view value) {
  if (value.find('%') == std::string_view::npos) return std::nullopt;
  auto pct = boost::urls::make_pct_string_view(value);
  if (!pct) return std::nullopt;
  return pct->decode();
}

// The text with the hex digits of every percent escape in upper (or lower) case.
std::string escapesInCase(std::string_view text, bool upper) {
  std::string out(text);
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] != '%' || !hexChar(out[i + 1]) || !hexChar(out[i + 2])) continue;
    for (size_t k = i + 1; k <= i + 2; ++k) {
      const auto c = static_cast<unsigned char>(out[k]);
      out[k] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    }
    i += 2;
  }
  return out;
}

// A credential and what a text may make of it: percent-decoded (a URL's or a form's spelling)
// and percent-encoded (a query or a Location that carries it); every spelling holding escapes
// also with them in either case, as encoders differ there ("%2F", "%2f").
void addCredential(std::string value, std::vector<std::string>& out) {
  if (value.empty()) return;
  const size_t first = out.size();
  if (auto decoded = percentDecoded(value)) out.push_back(std::move(*decoded));
  std::string encoded = boost::urls::encode(value, boost::urls::unreserved_chars);
  if (encoded != value) out.push_back(std::move(encoded));
  out.push_back(std::move(value));
  for (size_t i = first, end = out.size(); i < end; ++i) {
    if (out[i].find('%') == std::string::npos) continue;
    for (bool upper : {true, false}) {
      std::string other = escapesInCase(out[i], upper);
      if (other != out[i]) out.push_back(std::move(other));
    }
  }
}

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

std::vector<std::string> SecretSpellings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  addSpellings(values, out);
  return out;
}

bool ApplySecretSpellings(const std::vector<std::string>& spellings, std::string* text) {
  if (text->size() < kMinSecretLength) return false;
  bool found = false;
  for (const auto& v : spellings) {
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

void RegisterCredentials(const std::vector<std::string>& values) {
  std::vector<std::string> all;
  for (const auto& v : values) addCredential(v, all);
  RegisterSecrets(all);
}

std::vector<std::string> CredentialSpellings(const std::vector<std::string>& values) {
  std::vector<std::string> all;
  for (const auto& v : values) addCredential(v, all);
  return SecretSpellings(all);
}

namespace {

// The password of a text read wide: whatever lies between the first ":" after "scheme://" and
// the last "@", since a password holding "#", "?", "/", "\\" or a blank ends the authority by
// the grammar (a reader takes the rest for a fragment, a path or a port). A user holding such a
// character, or a "host:port/" before the "@" (an "@" in a path or query), is no password.
// A scheme-relative "//user:password@host" is read the same way (issue 75).
void addWideUserInfo(std::string_view url, std::vector<std::string>& out) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  if (sep == std::string_view::npos) {
    if (!url.starts_with("//")) return;
    start = 2;
  }
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return;
  std::string_view userinfo = url.substr(start, at - start);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view user = userinfo.substr(0, colon), password = userinfo.substr(colon + 1);
  if (password.empty() || user.find_first_of("/?#") != std::string_view::npos) return;
  size_t digits = password.find_first_not_of("0123456789");
  if (digits != 0 && (digits == std::string_view::npos || password[digits] == '/')) return;
  out.emplace_back(password);
  out.push_back(base::Base64Encode(userinfo));
}

}  // namespace

std::vector<std::string> URLCredentials(std::string_view url) {
  std::vector<std::string> out;
  url = base::TrimSpace(url);
  // A scheme-relative "//user:password@host/..." is a URL without its scheme.
  auto parsed =
      url.starts_with("//") ? boost::urls::parse_relative_ref(url) : boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) addWideUserInfo(url, out);
  if (!parsed) return out;
  if (parsed->has_password()) {
    out.emplace_back(parsed->encoded_password());
    out.push_back(parsed->password());
    // As the transport sends it: "Authorization: Basic <base64(user:password)>", decoded.
    out.push_back(base::Base64Encode(parsed->user() + ":" + parsed->password()));
  }
  for (auto param : parsed->encoded_params()) {
    if (!param.has_value || param.value.empty()) continue;
    if (!base::IsSensitiveQueryName(param.key.decode())) continue;
    out.emplace_back(param.value);
    // As a form reader decodes it ("+" a blank) and a form writer encodes it (a blank "+"),
    // the way a server reads a query and writes it back (issue 75).
    std::string form(param.value);
    std::replace(form.begin(), form.end(), '+', ' ');
    if (auto decoded = percentDecoded(form)) form = std::move(*decoded);
    if (form != param.value) out.push_back(form);
    std::string written = boost::urls::encode(form, boost::urls::unreserved_chars);
    for (size_t blank = written.find("%20"); blank != std::string::npos;
         blank = written.find("%20", blank + 1)) {
      written.replace(blank, 3, "+");
    }
    if (written != param.value) out.push_back(std::move(written));
  }
  return out;
}

bool ApplyRunSecrets(std::string* text) { return runSecrets().Apply(text); }

bool AnyRunSecrets() { return runSecrets().Any(); }

bool ApplyRunSecretsInNumber(std::string* text) { return runSecrets().ApplyToNumber(text); }

std::string MaskRunSecrets(std::string_view text) {
  std::string out(text);
  ApplyRunSecrets(&out);
  return out;
}

bool ApplyRunSecretsIn(nlohmann::json* value) {
  if (value->is_string()) return ApplyRunSecrets(&value->get_ref<std::string&>());
  if (value->is_number_integer()) {
    std::string number = value->dump();
    if (!ApplyRunSecretsInNumber(&number)) return false;
    *value = std::move(number);
    return true;
  }
  bool found = false;
  if (value->is_object() || value->is_array()) {
    for (auto& item : *value) found = ApplyRunSecretsIn(&item) || found;
  }
  return found;
}

namespace {

// The end of the JSON string that starts at text[open] (its closing quote), or npos when what
// follows is no JSON string (a raw control byte, no closing quote).
size_t jsonStringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') ++i;
  }
  return std::string_view::npos;
}

// Whether text is one JSON value (a NUL is never part of one).
bool isJSONDocument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return false;
  try {
    // Checked without building the document's tree: a large view passes here (issue 77).
    return nlohmann::json::accept(text);
  } catch (const std::exception&) {
    return false;  // no byte makes the filter throw
  }
}

// Masks the numbers in a stretch of a JSON text that lies outside its strings: a number that
// spells a registered secret (a digits-only credential a server writes as a JSON number, issue
// 75) becomes the masked text as a JSON string. Appends to out from copied on; true when one
// was found.
bool maskJSONNumbers(std::string_view in, size_t from, size_t to, size_t& copied,
                     std::string& out) {
  bool found = false;
  for (size_t i = from; i < to;) {
    const char c = in[i];
    if (c != '-' && !(c >= '0' && c <= '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < to && numberChar(in[end])) ++end;
    std::string number(in.substr(i, end - i));
    if (ApplyRunSecretsInNumber(&number)) {
      found = true;
      out.append(in.substr(copied, i - copied));
      out += base::MarshalJSON(nlohmann::json(number));
      copied = end;
    }
    i = end;
  }
  return found;
}

// The values of a JSON text masked as they read, each changed one written again escaped: the
// text stays the JSON it was, its member names as they are (the program's own words, issue 75:
// a password "enabled" leaves every view its "enabled" members).
bool maskJSONStrings(std::string* text) {
  const std::string_view in = *text;
  std::string out;
  bool found = false;
  size_t copied = 0;
  size_t from = 0;  // the start of the stretch outside strings
  for (size_t open = in.find('"'); open != std::string_view::npos; open = in.find('"', open)) {
    size_t close = jsonStringEnd(in, open);
    if (close == std::string_view::npos) break;
    found = maskJSONNumbers(in, from, open, copied, out) || found;
    from = close + 1;
    size_t next = in.find_first_not_of(" \t\r\n", close + 1);
    if (next != std::string_view::npos && in[next] == ':') {
      open = close + 1;  // a member name
      continue;
    }
    std::string_view token = in.substr(open, close + 1 - open);
    std::string value;
    if (token.find('\\') == std::string_view::npos) {
      value = token.substr(1, token.size() - 2);
    } else {
      try {
        auto decoded = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
        if (decoded.is_string()) value = decoded.get<std::string>();
      } catch (const std::exception&) {
        value.clear();
      }
    }
    if (ApplyRunSecrets(&value)) {
      found = true;
      out.append(in.substr(copied, open - copied));
      out += base::MarshalJSON(nlohmann::json(base::ToValidUTF8(value)));
      copied = close + 1;
    }
    open = close + 1;
  }
  found = maskJSONNumbers(in, from, in.size(), copied, out) || found;
  if (!found) return false;
  out.append(in.substr(copied));
  *text = std::move(out);
  return true;
}

// One line: a JSON document (also after an event stream's "data: ") by its strings, any other
// text as it stands. *json tells which.
bool maskLine(std::string* line, bool* json) {
  std::string_view v = *line;
  size_t skip = v.starts_with("data:") ? (v.starts_with("data: ") ? 6 : 5) : 0;
  *json = isJSONDocument(v.substr(skip));
  if (*json) {
    std::string body(v.substr(skip));
    if (!maskJSONStrings(&body)) return false;
    *line = line->substr(0, skip) + body;
    return true;
  }
  return ApplyRunSecrets(line);
}

}  // namespace

bool ApplyRunSecretsInDocument(std::string* text) {
  if (!AnyRunSecrets() || text->size() < kMinSecretLength) return false;
  if (isJSONDocument(*text)) return maskJSONStrings(text);
  // Line by line: an event stream's frames and a file of JSON lines keep their JSON.
  std::string out;
  bool found = false, any_json = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    size_t next = end == std::string::npos ? text->size() : end + 1;
    std::string line = text->substr(start, (end == std::string::npos ? text->size() : end) - start);
    bool json = false;
    found = maskLine(&line, &json) || found;
    any_json = any_json || json;
    out += line;
    if (end != std::string::npos) out += '\n';
    start = next;
  }
  if (found) *text = std::move(out);
  // A value that runs across the lines of a plain text (a password holding LF); JSON lines
  // carry one escaped.
  if (any_json) return found;
  return ApplyRunSecrets(text) || found;
}

}  // namespace grellix::log
