// Reading rules, references, proxies and the sections other than MCP and Harpoon.
#include "config/internal/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cctype>
#include <variant>

#include "base/file.h"
#include "base/header_map.h"
#include "base/text.h"
#include "command/flagset.h"
#include "config/internal/text.h"
#include "log/secrets.h"
#include "net/client.h"

namespace grellix::config::internal {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// A flag that stores a string gives it back directly; one of another type is rendered by
// ValueString, so callers can treat each flag as text.
std::string flagText(const command::Flag& f) {
  if (const auto* s = std::get_if<std::string>(&f.Value())) return *s;
  return f.ValueString();
}

// resolveProxyFlag takes the variable's name from here. A flag missing from this list yields an
// empty name, which would then be looked up as it is, so a new proxy flag needs its own line.
std::string_view proxyVariable(std::string_view flag) {
  if (flag == "http-proxy") return "GRELLIX_HTTP_PROXY";
  if (flag == "control-plane.http-proxy") return "CONTROL_PLANE_HTTP_PROXY";
  if (flag == "mcp.http-proxy") return "MCP_HTTP_PROXY";
  if (flag == "harpoon.http-proxy") return "HARPOON_HTTP_PROXY";
  return {};
}

// Used both for a flag or variable given as empty text and, through ValidateTunnelID, for an ID
// that is blank or not set at all.
constexpr std::string_view kTunnelIDRequired =
    "tunnel ID is required; set --control-plane.tunnel-id or CONTROL_PLANE_TUNNEL_ID";
// Returned when neither variable supplies a key, and also when CONTROL_PLANE_API_KEY is set but
// empty.
constexpr std::string_view kAPIKeyRequired =
    "control plane API key is required; set --control-plane.api-key (env:/file:) or "
    "CONTROL_PLANE_API_KEY or VELMAR_API_KEY";

// Characters a URL path segment keeps unescaped.
bool pathSegmentSafe(char c) {
  // The ranges are spelled out rather than left to isalnum, so the locale has no say and the bytes
  // of a non-ASCII character are refused.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // '/', '?', '#' and '%' fall to the default, so an ID cannot add a segment, begin a query or
  // fragment, or bring an escape of its own.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Duration texts in Go's syntax ("30s", "1m30s").
Result<std::chrono::nanoseconds> parseDurationText(std::string_view text) {
  return base::ParseDuration(text);
}

// A flag that already holds a duration is used without a round trip through text; any other type
// is parsed from its text.
Result<std::chrono::nanoseconds> durationFlag(const command::Flag& f) {
  if (const auto* d = std::get_if<std::chrono::nanoseconds>(&f.Value())) return *d;
  return base::ParseDuration(flagText(f));
}

}  // namespace

// --- reading one setting --------------------------------------------------------------

bool flagGiven(const FlagSet& fs, std::string_view name) {
  // A flag still at its default does not count as given, and a name the set does not know reads as
  // not given instead of failing.
  const command::Flag* f = fs.Lookup(name);
  return f != nullptr && f->Changed();
}

// The text is returned even when the flag was not changed, and is then its default. Callers must
// test the second member before they use the first.
std::pair<std::string, bool> changedStringFlag(const FlagSet& fs, std::string_view name) {
  const command::Flag* f = fs.Lookup(name);
  if (f == nullptr) return {"", false};
  return {flagText(*f), f->Changed()};
}

// Drops the flag's default text. An explicit empty value and an absent flag look the same here;
// callers that must tell them apart use changedStringFlag.
std::string getValue(const FlagSet& fs, std::string_view name) {
  auto [text, given] = changedStringFlag(fs, name);
  return given ? text : std::string();
}

// No value means the flag was not given; an empty list means it was given with nothing in it.
// buildControlPlaneExtraHeaders relies on the difference to decide whether lower sources are read.
std::optional<std::vector<std::string>> givenListFlag(const FlagSet& fs, std::string_view name) {
  const command::Flag* f = fs.Lookup(name);
  if (f == nullptr || !f->Changed()) return std::nullopt;
  if (const auto* v = std::get_if<std::vector<std::string>>(&f->Value())) return *v;
  // A flag of another type becomes a list of one entry; its text is not split.
  return std::vector<std::string>{flagText(*f)};
}

// A value that is empty after trimming counts as not set, so the second member is true only
// together with usable text.
std::pair<std::string, bool> trimmedEnv(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  if (!v) return {"", false};
  std::string t = Trim(*v);
  bool ok = !t.empty();
  return {std::move(t), ok};
}

// The value is returned untrimmed, and only the empty text counts as unset: a variable holding a
// single space is still returned.
std::optional<std::string> nonEmptyEnv(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The order is flag, variable, default. Empty text at one step falls through to the next: with an
// empty --log.level and LOG_LEVEL=debug the result is "debug".
std::string firstNonEmpty(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                          std::string_view var, std::string_view def) {
  if (std::string v = getValue(fs, flag); !v.empty()) return v;
  if (auto v = nonEmptyEnv(lookup, var)) return *v;
  return std::string(def);
}

// A changed flag decides alone. If its text does not parse, the error is returned and the variable
// is not consulted, unlike firstNonEmpty, where an empty flag falls through. Range checks are left
// to the caller.
Result<int64_t> getInt(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                       std::string_view var, int64_t def) {
  if (const command::Flag* f = fs.Lookup(flag); f != nullptr && f->Changed()) {
    if (const auto* i = std::get_if<int64_t>(&f->Value())) return *i;
    auto v = base::Atoi(flagText(*f));
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("invalid value for --{}", flag)));
    return *v;
  }
  if (auto text = nonEmptyEnv(lookup, var)) {
    auto v = base::Atoi(*text);
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("invalid {}", var)));
    return *v;
  }
  return def;
}

// Same order as getInt. Because the test is whether the flag was changed, not whether it is true,
// an explicit false on the command line beats a variable that says true.
Result<bool> getBoolWithDefault(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                                std::string_view var, bool def) {
  if (const command::Flag* f = fs.Lookup(flag); f != nullptr && f->Changed()) {
    if (const auto* b = std::get_if<bool>(&f->Value())) return *b;
    auto v = base::ParseBool(flagText(*f));
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("invalid value for --{}", flag)));
    return *v;
  }
  if (auto text = nonEmptyEnv(lookup, var)) {
    auto v = base::ParseBool(*text);
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("parse {}", var)));
    return *v;
  }
  return def;
}

Result<bool> getBool(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                     std::string_view var) {
  return getBoolWithDefault(fs, lookup, flag, var, false);
}

// --- URLs, references, proxies --------------------------------------------------------

// "localhost:3001/mcp", "proxy.corp:3128": a host name and a port without a scheme, which the
// URL grammar reads as the scheme "localhost" and a path (issue 76).
bool hostPortWithoutScheme(const Url& u) {
  if (!u.encoded_host().empty() || u.has_authority()) return false;
  std::string_view path = u.encoded_path();
  // For "localhost:3001/mcp" the path is "3001/mcp" and its leading '3' gives the port away.
  // "mailto:ops" has the path "ops", so it is not taken for a host and port and meets the callers'
  // scheme-and-host check instead.
  return !path.empty() && path.front() >= '0' && path.front() <= '9';
}

Result<Url> parseURL(std::string_view text) {
  // The one reading (net/url.h), whose words leave the input out: it may carry credentials.
  auto r = net::ParseUrlReference(text);
  if (!r) return Fail(r.error());
  // The port is checked on the text as given, before the more specific checks on the parsed form.
  if (auto port = base::CheckURLPort(text); !port)
    return Fail(Error::Wrap(port.error(), "parse URL"));
  Url u(*r);
  // Must come before the general check below: such a text has a scheme but no host, so it would
  // otherwise get the vaguer message about both.
  if (hostPortWithoutScheme(u)) return Fail("parse URL: the scheme is missing (such as https://)");
  if (u.scheme().empty() || u.encoded_host().empty()) {
    return Fail("must include scheme and host");
  }
  if (auto st = net::CheckUserinfoBytes(u, false); !st) return Fail(st.error());
  u.set_scheme(Lower(u.scheme()));  // schemes compare without case
  return u;
}

Result<Url> parseHTTPProxyURL(std::string_view text) {
  auto r = net::ParseUrlReference(text);
  // "127.0.0.2:3128", "[::1]:3128": the mistake is the missing scheme, whatever the reader
  // made of the rest.
  if (!r && !net::StartsWithScheme(Trim(text)) && !Trim(text).starts_with("//")) {
    return Fail("a proxy needs a scheme such as http://");
  }
  if (!r) return Fail(r.error());
  if (auto port = base::CheckURLPort(text); !port)
    return Fail(Error::Wrap(port.error(), "parse URL"));
  Url u(*r);
  // Reached when the reader accepted the text, as with "proxy.corp:3128"; the check above covers
  // texts it rejected. Both give the same advice.
  if (hostPortWithoutScheme(u)) return Fail("a proxy needs a scheme such as http://");
  if (u.scheme().empty() || u.encoded_host().empty()) {
    return Fail("proxy URL must include scheme and host");
  }
  std::string scheme = Lower(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::Errorf("proxy URL scheme must be http or https, got {}", Q(scheme)));
  }
  // Read as the route and the transport read it: a proxy curl would drop is refused here.
  if (auto st = net::CheckUserinfoBytes(u, true); !st) return Fail(st.error());
  u.set_scheme(scheme);
  return u;
}

// Turns a path setting into a path. Empty input gives an empty path without an error, so the
// caller decides whether the setting is required. Text without the env: prefix is the path itself.
// Only one step is followed: if the variable holds "env:OTHER", that text is returned as the path.
Result<std::string> resolvePathReference(std::string_view setting, std::string_view value,
                                         const EnvLookup& lookup) {
  std::string v = Trim(value);
  if (v.empty()) return std::string();
  if (!HasPrefixFold(v, "env:")) return v;
  // Skips the four characters of "env:". The rest is trimmed, so "env: CA_PATH" looks up CA_PATH.
  std::string name = Trim(std::string_view(v).substr(4));
  if (name.empty()) {
    return Fail(Error::Errorf("invalid {} reference {}: env name is required", setting, Q(v)));
  }
  auto got = lookup(name);
  if (!got) {
    return Fail(Error::Errorf("invalid {} reference {}: environment variable {} is not set",
                              setting, Q(v), Q(name)));
  }
  std::string path = Trim(*got);
  if (path.empty()) {
    return Fail(Error::Errorf("invalid {} reference {}: environment variable {} is empty", setting,
                              Q(v), Q(name)));
  }
  return path;
}

// Accepts a proxy URL or env:NAME and records where the URL came from. Errors about a reference
// name the variable, never the value it holds, apart from what parseHTTPProxyURL itself reports.
Result<ProxyChoice> parseProxyReference(std::string_view setting, std::string_view value,
                                        const EnvLookup& lookup) {
  std::string v = Trim(value);
  if (v.empty()) return Fail("proxy value is required");
  // The prefix is matched in lower case only; any other spelling goes on to parseHTTPProxyURL as a
  // URL.
  if (v.rfind("env:", 0) == 0) {
    std::string name = Trim(std::string_view(v).substr(4));
    if (name.empty()) {
      return Fail(Error::Errorf(
          "invalid {} proxy: environment variable name is required after env:", setting));
    }
    auto got = lookup(name);
    if (!got) {
      return Fail(Error::Errorf("environment variable {} referenced by {} proxy is not set", name,
                                setting));
    }
    if (got->empty()) {
      return Fail(
          Error::Errorf("environment variable {} referenced by {} proxy is empty", name, setting));
    }
    auto u = parseHTTPProxyURL(Trim(*got));
    if (!u) {
      return Fail(
          Error::Wrap(u.error(), fmt::format("invalid {} proxy from env:{}", setting, name)));
    }
    // The source names the variable that holds the URL, not the setting that pointed to it.
    return ProxyChoice{std::move(*u), ProxySource("env:" + name)};
  }
  auto u = parseHTTPProxyURL(v);
  if (!u) return Fail(Error::Wrap(u.error(), fmt::format("invalid {} proxy", setting)));
  return ProxyChoice{std::move(*u), ProxySource(std::string(setting))};
}

// Has three outcomes: an error, a choice, or an empty optional when neither the flag nor its
// variable is set. The last is what lets resolveProxyWithFallback move on.
Result<std::optional<ProxyChoice>> resolveProxyFlag(const FlagSet& fs, const EnvLookup& lookup,
                                                    std::string_view flag) {
  if (auto [text, given] = changedStringFlag(fs, flag); given) {
    std::string v = Trim(text);
    // A flag given as blank is an error. It neither turns the proxy off nor falls through to the
    // variable.
    if (v.empty()) return Fail(Error::Errorf("invalid {} proxy: value is required", flag));
    auto p = parseProxyReference(flag, v, lookup);
    if (!p) return Fail(p.error());
    return std::optional<ProxyChoice>(std::move(*p));
  }
  std::string_view var = proxyVariable(flag);
  // An empty variable counts as unset, but one holding only blanks reaches parseProxyReference and
  // is refused there.
  if (auto value = nonEmptyEnv(lookup, var)) {
    auto p = parseProxyReference(flag, *value, lookup);
    if (!p) return Fail(Error::Wrap(p.error(), fmt::format("invalid {}", var)));
    if (!HasPrefixFold(Trim(*value), "env:")) p->source = ProxySource(std::string(var));
    return std::optional<ProxyChoice>(std::move(*p));
  }
  return std::optional<ProxyChoice>();
}

Result<ProxyChoice> resolveProxyWithFallback(const FlagSet& fs, const EnvLookup& lookup,
                                             std::string_view flag, const ProxyChoice& fallback) {
  // A broken setting of its own is reported, not covered up by the fallback; the fallback applies
  // only when nothing was set.
  auto own = resolveProxyFlag(fs, lookup, flag);
  if (!own) return Fail(own.error());
  if (*own) return std::move(**own);
  // Returned whole, so the source still names the setting the fallback came from rather than this
  // flag.
  if (fallback.url) return fallback;
  return ProxyChoice{std::nullopt, ProxySource("none")};
}

// --- secrets -----------------------------------------------------------------------------

Result<std::string> getControlPlaneAPIKey(std::string_view flag_text, const EnvLookup& lookup) {
  // A non-empty flag text must be an env: or file: reference; a literal key is refused at the end
  // of this branch. Once a reference is given, its failure is final and the variables below are
  // not tried.
  if (!flag_text.empty()) {
    if (flag_text.rfind("env:", 0) == 0) {
      // The name is taken exactly as written, without trimming, so a space after the colon becomes
      // part of the name that is looked up.
      std::string name(flag_text.substr(4));
      if (name.empty()) {
        return Fail(
            "invalid control-plane.api-key: environment variable name is required after env:");
      }
      auto v = lookup(name);
      // The hint strips the shell's marks. For "$KEY" it starts at 1 and takes the rest. For
      // "${KEY}", six characters long, it starts at 2 and takes 6 - 3 = 3, giving "KEY". The size
      // test keeps name[1] within the name, and a lone "$" gets no hint.
      if (!v) {
        // env:$NAME: a shell's spelling of the name (issue 76).
        const std::string hint =
            name.size() > 1 && name.front() == '$'
                ? fmt::format(" (write the name without $: env:{})",
                              std::string_view(name).substr(name[1] == '{' ? 2 : 1,
                                                            name.back() == '}' && name[1] == '{'
                                                                ? name.size() - 3
                                                                : std::string::npos))
                : "";
        return Fail(Error::Errorf(
            "environment variable {} referenced by --control-plane.api-key is not set{}", name,
            hint));
      }
      if (v->empty()) {
        return Fail(Error::Errorf(
            "environment variable {} referenced by --control-plane.api-key is empty", name));
      }
      // Handed on byte for byte; nothing here trims the value.
      return *v;
    }
    if (flag_text.rfind("file:", 0) == 0) {
      std::string path(flag_text.substr(5));
      // Besides giving a clear message, this guarantees that path.front() below has a character to
      // read.
      if (path.empty()) {
        return Fail("invalid control-plane.api-key: file path is required after file:");
      }
      auto data = base::ReadUserSecretFile(path);
      if (!data) {
        // No shell reads the reference: "~" is not the home directory here (issue 76).
        const std::string_view tilde =
            path.front() == '~' ? " (~ is not expanded: write the path out in full)" : "";
        return Fail(Error::Wrap(data.error(),
                                fmt::format("read control-plane api key file {}{}", path, tilde)));
      }
      std::string key = std::move(*data);
      if (key.empty()) {
        return Fail(Error::Errorf("file {} referenced by --control-plane.api-key is empty", path));
      }
      return key;
    }
    return Fail(Error::Errorf("invalid control-plane.api-key: value must be prefixed with {} or {}",
                              Q("env:"), Q("file:")));
  }
  // CONTROL_PLANE_API_KEY wins over VELMAR_API_KEY. If it is set but empty, that is an error and
  // not a reason to try the second variable; an empty VELMAR_API_KEY merely counts as unset.
  if (auto v = lookup("CONTROL_PLANE_API_KEY")) {
    if (v->empty()) return Fail(std::string(kAPIKeyRequired));
    return *v;
  }
  if (auto v = nonEmptyEnv(lookup, "VELMAR_API_KEY")) return *v;
  return Fail(std::string(kAPIKeyRequired));
}

// Fails for a value that consists wholly of a shell variable reference, "$KEY" or "${KEY}". Other
// text starting with '$' passes, because it may be a literal secret.
Status refuseShellReference(std::string_view key, std::string_view value) {
  std::string v = Trim(value);
  if (!v.starts_with('$')) return base::Ok();
  std::string_view name = std::string_view(v).substr(1);
  if (name.size() >= 2 && name.front() == '{' && name.back() == '}') {
    // Removes the braces: "${KEY}" has become "{KEY}" of five characters, and taking 3 from
    // position 1 leaves "KEY". An unmatched brace stays and makes the character check below let
    // the value through as a literal.
    name = name.substr(1, name.size() - 2);
  }
  // A shell variable name cannot be empty or begin with a digit, so "$" and "$5abc" are left
  // alone. The cast matters because isdigit is undefined for negative char values.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return base::Ok();
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return base::Ok();
  }
  return Fail(
      Error::Errorf("invalid {} {}: the file is not expanded: write env:{}", key, Q(v), name));
}

// Resolves a secret from the configuration file. Unlike the command-line flag, the file may hold
// the literal secret, which is returned trimmed; env: and file: references go through
// getControlPlaneAPIKey.
Result<std::string> resolveConfigSecretReference(std::string_view key, std::string_view value,
                                                 const EnvLookup& lookup) {
  std::string v = Trim(value);
  if (v.empty()) return Fail(Error::Errorf("{} cannot be empty", key));
  // Done before the literal case below; otherwise "$KEY" would be accepted as the secret itself.
  if (auto st = refuseShellReference(key, v); !st) return Fail(st.error());
  // The prefix is recognised here in any case, but getControlPlaneAPIKey takes only lower case.
  // "ENV:KEY" therefore ends in an error about the prefix instead of being used as a literal key.
  if (HasPrefixFold(v, "env:") || HasPrefixFold(v, "file:")) {
    auto resolved = getControlPlaneAPIKey(v, lookup);
    if (!resolved) return Fail(Error::Wrap(resolved.error(), fmt::format("invalid {}", key)));
    return *resolved;
  }
  return v;
}

namespace {

// Follows an env: or file: reference to the admin key. Like the API key, the name and path after
// the prefix are used untrimmed.
Result<std::string> dereferenceKey(std::string_view ref, const EnvLookup& lookup) {
  if (ref.rfind("env:", 0) == 0) {
    std::string name(ref.substr(4));
    if (name.empty()) {
      return Fail("invalid admin-key: environment variable name is required after env:");
    }
    auto v = lookup(name);
    if (!v) {
      return Fail(
          Error::Errorf("environment variable {} referenced by --admin-key is not set", name));
    }
    // The variable's value is trimmed, so one that holds only blanks is reported as empty;
    // getControlPlaneAPIKey uses its value untrimmed.
    std::string key = Trim(*v);
    if (key.empty()) {
      return Fail(
          Error::Errorf("environment variable {} referenced by --admin-key is empty", name));
    }
    return key;
  }
  if (ref.rfind("file:", 0) == 0) {
    std::string path(ref.substr(5));
    if (path.empty()) return Fail("invalid admin-key: file path is required after file:");
    auto data = base::ReadUserSecretFile(path);
    if (!data) return Fail(Error::Wrap(data.error(), fmt::format("read admin key file {}", path)));
    std::string key = std::move(*data);
    if (key.empty()) {
      return Fail(Error::Errorf("file {} referenced by --admin-key is empty", path));
    }
    return key;
  }
  // The error kind is a signal to resolveAdminKey, which replaces this text with its own. Changing
  // the kind here means changing the test there.
  return Fail(Error::New("unrecognized key format", base::ErrorKind::kInvalidArgument));
}

}  // namespace

// A non-empty flag decides alone, even when its reference fails; VELMAR_ADMIN_KEY is read only
// when the flag text is empty.
Result<std::string> resolveAdminKey(std::string_view flag_text, const EnvLookup& lookup) {
  if (!flag_text.empty()) {
    auto key = dereferenceKey(flag_text, lookup);
    if (!key && key.error().Kind() == base::ErrorKind::kInvalidArgument) {
      return Fail("admin-key must use env: or file: prefixes");
    }
    return key;
  }
  if (auto v = lookup("VELMAR_ADMIN_KEY")) {
    std::string key = Trim(*v);
    // Set but blank is told apart from not set, so the message points at the variable instead of
    // listing both ways to supply a key.
    if (key.empty()) return Fail("VELMAR_ADMIN_KEY must be non-empty");
    return key;
  }
  return Fail("admin key is required; set --admin-key or VELMAR_ADMIN_KEY");
}

// --- sections ----------------------------------------------------------------------------

Result<std::shared_ptr<const tlsconfig::Bundle>> buildTLSBundle(const FlagSet& fs,
                                                                const EnvLookup& lookup) {
  std::string value;
  // The flag counts as soon as it is given, even when empty: an empty --ca-bundle hides CA_BUNDLE
  // and leaves no bundle configured.
  if (auto [text, given] = changedStringFlag(fs, "ca-bundle"); given) {
    value = Trim(text);
  } else if (auto [env, ok] = trimmedEnv(lookup, "CA_BUNDLE"); ok) {
    value = env;
  }
  // A null pointer is the successful result for "no bundle configured", so callers must test the
  // pointer as well as the result.
  if (value.empty()) return std::shared_ptr<const tlsconfig::Bundle>();
  // Whichever source the value came from, it may itself be an env: reference to the path.
  auto path = resolvePathReference("ca-bundle", value, lookup);
  if (!path) return Fail(path.error());
  auto bundle = loadBundle(*path);
  if (!bundle) {
    return Fail(Error::Wrap(bundle.error(), fmt::format("invalid ca-bundle {}", Q(*path))));
  }
  return *bundle;
}

// Builds the section setting by setting and returns at the first failure, so with several bad
// settings only the earliest in this order is reported. The global proxy is used when the section
// has none of its own, and the file's headers when neither flag nor variable gives any.
Result<ControlPlaneConfig> buildControlPlaneConfig(
    const FlagSet& fs, const EnvLookup& lookup, const ProxyChoice& global,
    const std::map<std::string, std::string>& file_headers) {
  ControlPlaneConfig cp;

  std::string base_url = firstNonEmpty(fs, lookup, "control-plane.base-url",
                                       "CONTROL_PLANE_BASE_URL", kDefaultControlPlaneBaseURL);
  auto url = net::ParseHTTPURLWithHost(base_url);
  if (!url) return Fail(Error::Wrap(url.error(), "invalid control-plane.base-url"));
  cp.base_url = std::move(*url);

  // Stays empty when neither source is present; ValidateTunnelID then returns the "required"
  // message.
  std::string tunnel_id;
  if (auto [text, given] = changedStringFlag(fs, "control-plane.tunnel-id"); given) {
    if (text.empty()) return Fail(std::string(kTunnelIDRequired));
    tunnel_id = text;
  } else if (auto v = lookup("CONTROL_PLANE_TUNNEL_ID")) {
    if (v->empty()) return Fail(std::string(kTunnelIDRequired));
    tunnel_id = *v;
  }
  if (auto st = ValidateTunnelID(tunnel_id); !st) return Fail(st.error());
  // ValidateTunnelID trims a copy of its own, so the text is trimmed again here to store exactly
  // what was validated.
  cp.tunnel_id = types::TunnelID(Trim(tunnel_id));

  // Both sources accept 1 to 10000 inclusive. The checks are written twice so that each message
  // names the flag or the variable at fault.
  constexpr int64_t kMaxInFlight = 10000;
  if (const command::Flag* f = fs.Lookup("control-plane.max-inflight"); f && f->Changed()) {
    // The empty variable name and the default 0 are not used, since getInt returns from its flag
    // branch when the flag was changed.
    auto v = getInt(fs, lookup, "control-plane.max-inflight", "", 0);
    if (!v) return Fail(v.error());
    if (*v < 1) return Fail("control-plane.max-inflight must be greater than zero");
    if (*v > kMaxInFlight) {
      return Fail(Error::Errorf("control-plane.max-inflight must be less than or equal to {}",
                                kMaxInFlight));
    }
    cp.max_in_flight_requests = *v;
  } else if (auto text = lookup("CONTROL_PLANE_MAX_INFLIGHT_REQUESTS")) {
    constexpr std::string_view kPositive =
        "CONTROL_PLANE_MAX_INFLIGHT_REQUESTS must be greater than zero";
    // An empty variable is refused here, whereas getInt would treat it as unset and take the
    // default.
    if (text->empty()) return Fail(std::string(kPositive));
    auto v = base::Atoi(*text);
    if (!v) return Fail(Error::Wrap(v.error(), "invalid CONTROL_PLANE_MAX_INFLIGHT_REQUESTS"));
    if (*v < 1) return Fail(std::string(kPositive));
    if (*v > kMaxInFlight) {
      return Fail(Error::Errorf(
          "CONTROL_PLANE_MAX_INFLIGHT_REQUESTS must be less than or equal to {}", kMaxInFlight));
    }
    cp.max_in_flight_requests = *v;
  } else {
    cp.max_in_flight_requests = 20;
  }

  if (const command::Flag* f = fs.Lookup("control-plane.poll-timeout"); f && f->Changed()) {
    auto d = durationFlag(*f);
    if (!d) return Fail(Error::Wrap(d.error(), "invalid value for --control-plane.poll-timeout"));
    // Zero and negative durations both parse, so they have to be refused separately.
    if (d->count() <= 0) return Fail("control-plane.poll-timeout must be greater than zero");
    cp.poll_timeout = *d;
  } else if (auto text = nonEmptyEnv(lookup, "CONTROL_PLANE_POLL_TIMEOUT")) {
    auto d = parseDurationText(*text);
    if (!d) return Fail(Error::Wrap(d.error(), "invalid CONTROL_PLANE_POLL_TIMEOUT"));
    if (d->count() <= 0) return Fail("CONTROL_PLANE_POLL_TIMEOUT must be greater than zero");
    cp.poll_timeout = *d;
  } else {
    cp.poll_timeout = std::chrono::seconds(30);
  }

  // Kept apart from the resolved key because the reference text is needed again below to record
  // the variable's name.
  const std::string key_ref = getValue(fs, "control-plane.api-key");
  auto key = getControlPlaneAPIKey(key_ref, lookup);
  if (!key) return Fail(key.error());
  cp.api_key = std::move(*key);
  // Set only when the flag itself was an env: reference. A key from a file, or from one of the
  // variables read directly, leaves this field untouched.
  if (key_ref.rfind("env:", 0) == 0) cp.api_key_env = key_ref.substr(4);

  auto proxy = resolveProxyWithFallback(fs, lookup, "control-plane.http-proxy", global);
  if (!proxy) return Fail(proxy.error());
  // May be empty, when neither the section nor the global setting names a proxy; the source then
  // says "none".
  cp.http_proxy = std::move(proxy->url);
  cp.http_proxy_source = std::move(proxy->source);

  auto headers = buildControlPlaneExtraHeaders(fs, lookup, file_headers);
  if (!headers) return Fail(headers.error());
  cp.extra_headers = std::move(*headers);
  return cp;
}

// Both ',' and ';' separate entries, so a header value in this form cannot contain either: "A:
// x,y" is cut into "A: x" and "y", and the second fails in parseHeader for want of a colon.
std::vector<std::string> splitHeaderList(std::string_view text) { return SplitTrimmed(text, ",;"); }

namespace {

// Only the first word of the entry is quoted: a mistyped "Authorization Bearer <token>" holds
// a secret.
std::string shownHeader(std::string_view entry) {
  // "Authorization Bearer abc" is shown as "Authorization" alone. An entry without words is quoted
  // as empty text, since front() needs at least one.
  std::vector<std::string> words = base::Fields(entry);
  return Q(words.empty() ? std::string() : words.front());
}

}  // namespace

// Checks one header and returns it trimmed. The entry is used only in messages, through
// shownHeader; the result is built from name and value.
Result<std::pair<std::string, std::string>> makeHeader(std::string_view setting,
                                                       std::string_view name,
                                                       std::string_view value,
                                                       std::string_view entry) {
  // Trimmed before it is registered, so the registered secret is the same text as the stored
  // value. Registration also precedes each check, and so covers a header that is then refused.
  std::string n = Trim(name), v = Trim(value);
  // A header's value authenticates to the other side: a literal secret wherever it shows.
  log::RegisterCredentials({v});
  if (n.empty()) {
    return Fail(Error::Errorf("invalid header {}: key cannot be empty", shownHeader(entry)));
  }
  if (v.empty()) {
    return Fail(Error::Errorf("invalid header {}: value cannot be empty", shownHeader(entry)));
  }
  // Refused here rather than at every poll: the HTTP layer would not send it.
  if (!base::IsValidHeaderName(n)) {
    return Fail(Error::Errorf("invalid header {} in {}: the name is not an HTTP token",
                              shownHeader(n), setting));
  }
  // The message quotes the name whole, as it has passed the token check by now, and leaves the
  // value out.
  if (!base::IsValidHeaderValue(v)) {
    return Fail(Error::Errorf("invalid header {} in {}: the value holds a control character", Q(n),
                              setting));
  }
  return std::pair{std::move(n), std::move(v)};
}

Result<std::pair<std::string, std::string>> parseHeader(std::string_view setting,
                                                        std::string_view entry) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    // One word alone may be a value pasted without its name: it is not quoted (issue 75).
    if (base::Fields(entry).size() < 2) {
      return Fail(Error::Errorf("invalid header in {}: expected 'Key: Value'", setting));
    }
    return Fail(Error::Errorf("invalid header {}: expected 'Key: Value'", shownHeader(entry)));
  }
  return makeHeader(setting, entry.substr(0, colon), entry.substr(colon + 1), entry);
}

// Headers come from one source only: the flag, else the variable, else the file. Sources are not
// merged, so a flag with one header drops those of the other two.
Result<std::optional<std::map<std::string, std::string>>> buildControlPlaneExtraHeaders(
    const FlagSet& fs, const EnvLookup& lookup,
    const std::map<std::string, std::string>& file_headers) {
  std::map<std::string, std::string> headers;
  auto add = [&](Result<std::pair<std::string, std::string>> h) -> Status {
    if (!h) return Fail(h.error());
    // A repeated name keeps the last value. The map compares names with case, so "X-Team" and
    // "x-team" stay two entries.
    headers[h->first] = std::move(h->second);
    return base::Ok();
  };
  std::string_view setting = "--control-plane.extra-headers";
  std::optional<std::vector<std::string>> entries =
      givenListFlag(fs, "control-plane.extra-headers");
  if (!entries) {
    // A variable set to the empty text hides the file's headers.
    if (auto text = lookup("CONTROL_PLANE_EXTRA_HEADERS")) {
      entries = splitHeaderList(*text);
      setting = "CONTROL_PLANE_EXTRA_HEADERS";
    }
  }
  // An empty list still takes this branch, which is how an empty flag or variable suppresses the
  // file's headers.
  if (entries) {
    for (const auto& entry : *entries) {
      if (auto st = add(parseHeader(setting, entry)); !st) return Fail(st.error());
    }
  } else {
    // The file's map is taken name by name: a value keeps its commas and semicolons.
    for (const auto& [name, value] : file_headers) {
      // The entry is rebuilt as "name: value" only so that shownHeader has a text to take the
      // first word from.
      if (auto st = add(makeHeader(kFileHeaders, name, value, name + ": " + value)); !st) {
        return Fail(st.error());
      }
    }
  }
  // No headers are reported as an absent map, so a map that is present has at least one entry.
  if (headers.empty()) return std::optional<std::map<std::string, std::string>>();
  return std::optional<std::map<std::string, std::string>>(std::move(headers));
}

// Reads a level name with an optional signed offset, and gives the numbers Go's slog uses.
// "warn+2" splits at position 4 and gives 4 + 2 = 6; "debug-1" gives -4 - 1 = -5. A bare "+2"
// fails because the name is empty.
Result<int> parseLogLevel(std::string_view text) {
  std::string_view name = text;
  int offset = 0;
  if (size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    // The substring keeps its sign, so the offset comes back already negative for '-'.
    auto off = base::Atoi(text.substr(i));
    if (!off) return Fail(Error::Errorf("slog: level string {}: {}", Q(text), off.error().what()));
    offset = static_cast<int>(*off);
  }
  std::string lower = Lower(name);
  int level = 0;
  if (lower == "debug") {
    level = -4;
  } else if (lower == "info") {
    level = 0;
  } else if (lower == "warn") {
    level = 4;
  } else if (lower == "error") {
    level = 8;
  } else {
    return Fail(Error::Errorf("slog: level string {}: unknown name", Q(text)));
  }
  return level + offset;
}

Result<LoggingConfig> buildLoggingConfig(const FlagSet& fs, const EnvLookup& lookup) {
  LoggingConfig lc;
  std::string level = firstNonEmpty(fs, lookup, "log.level", "LOG_LEVEL", "info");
  lc.file = firstNonEmpty(fs, lookup, "log.file", "LOG_FILE");
  std::string format = firstNonEmpty(fs, lookup, "log.format", "LOG_FORMAT");
  // A log file without a format implies struct-text. This must precede the level check below,
  // which would otherwise refuse a debug level given with only a file.
  if (format.empty() && !lc.file.empty()) format = "struct-text";
  auto f = ParseLogFormat(format);
  if (!f) return Fail(f.error());
  lc.format = *f;
  // Works on the level's text before it is parsed. With no format and no file, "debug" fails here,
  // and so does a misspelled level, which gets this message instead of the parser's.
  if (Lower(level) != "info" && lc.format == LogFormat::kNone) {
    return Fail("log level requires 'struct-text' or 'json' log format");
  }
  auto raw = getBool(fs, lookup, "log.http-raw-unsafe", "LOG_HTTP_RAW_UNSAFE");
  if (!raw) return Fail(raw.error());
  lc.http_raw_unsafe = *raw;
  auto lvl = parseLogLevel(level);
  if (!lvl) return Fail(Error::Wrap(lvl.error(), fmt::format("parse log level {}", Q(level))));
  lc.level = *lvl;
  return lc;
}

Result<HealthConfig> buildHealthConfig(const FlagSet& fs, const EnvLookup& lookup) {
  HealthConfig hc{firstNonEmpty(fs, lookup, "health.listen-addr", "HEALTH_LISTEN_ADDR", ":8080"),
                  firstNonEmpty(fs, lookup, "health.url-file", "HEALTH_URL_FILE")};
  // What the listener can never take is refused at load, in its words.
  if (auto port = base::ListenPort(hc.listen_addr); !port) {
    return Fail(Error::Wrap(port.error(), "invalid health.listen-addr"));
  }
  // An IPv4 address written in IPv6 form reaches no IPv6-only listener: bind refuses it.
  if (auto hp = base::SplitHostPort(hc.listen_addr)) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      return Fail(Error::Errorf(
          "invalid health.listen-addr: {} is an IPv4 address in IPv6 form, which the listener "
          "cannot bind; write the IPv4 address itself (such as 127.0.0.1:{})",
          Q(hc.listen_addr), hp->port));
    }
  }
  return hc;
}

ProcessConfig buildProcessConfig(const FlagSet& fs, const EnvLookup& lookup) {
  // There is no default: the path is empty unless the flag or PID_FILE supplies one.
  return ProcessConfig{firstNonEmpty(fs, lookup, "pid.file", "PID_FILE")};
}

Result<AdminUIConfig> buildAdminUIConfig(const FlagSet& fs, const EnvLookup& lookup) {
  AdminUIConfig ui;
  // Both switches go through getBool and are therefore off unless set explicitly.
  auto remote = getBool(fs, lookup, "allow-remote-ui", "ALLOW_REMOTE_UI");
  if (!remote) return Fail(remote.error());
  ui.allow_remote = *remote;
  auto open = getBool(fs, lookup, "open-web-ui", "OPEN_WEB_UI");
  if (!open) return Fail(open.error());
  ui.open_browser = *open;
  auto events =
      getInt(fs, lookup, "admin-ui.log-buffer-events", "ADMIN_UI_LOG_BUFFER_EVENTS", 2000);
  if (!events) return Fail(events.error());
  // Checked after the value is resolved, so the range of 1 to 100000 holds for both sources; the
  // message names the flag even when the variable supplied the number.
  if (*events < 1) return Fail("admin-ui.log-buffer-events must be greater than zero");
  constexpr int64_t kMaxEvents = 100000;
  if (*events > kMaxEvents) {
    return Fail(Error::Errorf("admin-ui.log-buffer-events must be <= {}", kMaxEvents));
  }
  ui.log_buffer_events = *events;
  return ui;
}

Result<ProxyHealthConfig> buildProxyHealthConfig(const FlagSet& fs, const EnvLookup& lookup) {
  // The default is written as text so that it takes the same parsing path as a given value; "1m0s"
  // is 60 seconds.
  std::string text =
      firstNonEmpty(fs, lookup, "proxy.check-interval", "PROXY_CHECK_INTERVAL", "1m0s");
  auto d = parseDurationText(text);
  if (!d) return Fail(Error::Wrap(d.error(), "invalid proxy.check-interval"));
  if (d->count() <= 0) return Fail("proxy.check-interval must be positive");
  return ProxyHealthConfig{*d};
}

Result<std::shared_ptr<const tlsconfig::ClientCertificate>> buildMCPClientCertificate(
    const FlagSet& fs, const EnvLookup& lookup) {
  // Each path may be empty. Nothing here checks that certificate and key come as a pair: both are
  // resolved first and then passed to the loader, even when neither is set.
  auto cert = resolvePathReference(
      "mcp.client-cert", firstNonEmpty(fs, lookup, "mcp.client-cert", "MCP_CLIENT_CERT"), lookup);
  if (!cert) return Fail(cert.error());
  auto key = resolvePathReference(
      "mcp.client-key", firstNonEmpty(fs, lookup, "mcp.client-key", "MCP_CLIENT_KEY"), lookup);
  if (!key) return Fail(key.error());
  auto loaded = loadClientCertificate(*cert, *key);
  if (!loaded) {
    return Fail(Error::Wrap(loaded.error(), "invalid MCP client certificate configuration"));
  }
  return *loaded;
}

}  // namespace grellix::config::internal

namespace grellix::config {

std::string_view String(LogFormat format) {
  switch (format) {
    case LogFormat::kStructText:
      return "struct-text";
    case LogFormat::kJSON:
      return "json";
    default:
      // A format without a name gives empty text, which ParseLogFormat turns back into kNone.
      return "";
  }
}

base::Result<LogFormat> ParseLogFormat(std::string_view text) {
  // Empty text is a valid choice meaning no format. buildLoggingConfig depends on this when
  // neither a format nor a file is set.
  if (text.empty()) return LogFormat::kNone;
  std::string lower = internal::Lower(text);
  if (lower == "struct-text") return LogFormat::kStructText;
  if (lower == "json") return LogFormat::kJSON;
  return base::Fail(base::Error::Errorf(
      "unsupported log format {}: supported formats are \"struct-text\" or \"json\"",
      internal::Q(text)));
}

// Checks a trimmed copy and returns only a status, so a caller that keeps the ID must trim it
// itself. The character check comes first to give a message of its own; the exact shape is tested
// after it.
base::Status ValidateTunnelID(std::string_view text) {
  std::string id = internal::Trim(text);
  if (id.empty()) return base::Fail(std::string(internal::kTunnelIDRequired));
  for (char c : id) {
    if (!internal::pathSegmentSafe(c)) {
      return base::Fail(base::Error::Errorf(
          "invalid tunnel ID {}: must be safe for use as a URL path parameter", internal::Q(id)));
    }
  }
  // Seven characters for "tunnel_" plus 32 make 39 in all. The loop then starts at 7, just past
  // the prefix, and stops at the first character that is not a lowercase letter or digit. An
  // uppercase letter passes the URL check above and is refused here.
  bool ok = id.size() == 7 + 32 && id.rfind("tunnel_", 0) == 0;
  for (size_t i = 7; ok && i < id.size(); ++i) {
    char c = id[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  if (!ok) {
    return base::Fail(base::Error::Errorf(
        "invalid tunnel ID {}: must match tunnel_<32 lowercase letters or digits>",
        internal::Q(id)));
  }
  return base::Ok();
}

}  // namespace grellix::config
