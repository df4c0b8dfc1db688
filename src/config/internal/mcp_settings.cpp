// The MCP channel bindings and the Harpoon section.
#include <fmt/format.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <set>
#include <variant>

#include "command/flagset.h"
#include "config/command_argv.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"

namespace grellix::config::internal {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Only quoted in the error text; isTargetLabel does the matching by hand, so a change to one must
// be made in the other too.
constexpr std::string_view kHarpoonLabelPattern = "^[a-z0-9][a-z0-9_-]{0,63}$";

// Flag occurrences exactly as typed when given, else the variable split into lines; none
// means the file's items. A variable set to the empty text hides the file's items.
std::optional<std::vector<std::string>> resolveMCPEntries(const FlagSet& fs,
                                                          const EnvLookup& lookup,
                                                          std::string_view flag,
                                                          std::string_view var) {
  // Flag text is returned untrimmed, so a blank occurrence is not skipped: parseEntry later
  // refuses it as an empty entry. The variable is read only when the flag was not given; the two
  // are never merged.
  if (auto given = givenListFlag(fs, flag)) return *given;
  if (auto text = lookup(var)) return SplitTrimmed(*text, "\n\r");
  return std::nullopt;
}

// The common last step for each binding, whether it came from a bare entry, a qualified entry or a
// file item. It fills only the channel, the kind and the URL or command; proxy and certificate are
// added by bindServerURL or later by buildMCPConfig.
Result<MCPChannelBinding> buildMCPBinding(types::Channel channel, std::string_view kind,
                                          std::string_view value) {
  MCPChannelBinding b;
  b.channel = std::move(channel);
  b.transport_kind = std::string(kind);
  if (kind == kMCPTransportStdio) {
    // Registered ahead of the argv parse, so the command's secrets are already known when a parse
    // error is put into words.
    RegisterEntrySecrets(value);
    auto argv = ParseCommandArgv(value);
    if (!argv) return Fail(Error::Wrap(argv.error(), "invalid mcp.command"));
    // Both forms are kept: the command line as given and the argument list parsed from it.
    b.command = std::string(value);
    b.command_args = std::move(*argv);
    return b;
  }
  if (kind == kMCPTransportHTTPStreamable) {
    auto url = parseURL(value);
    if (!url) return Fail(Error::Wrap(url.error(), "invalid mcp.server-url"));
    // A mistyped scheme (htp://, ws://) would load and then fail every call: refused here in
    // the words doctor used for it (issue 76).
    if (url->scheme() != "http" && url->scheme() != "https") {
      return Fail(Error::Errorf(
          "invalid mcp.server-url: the agent reaches MCP servers over http or https only, not {}",
          Q(url->scheme())));
    }
    b.server_url = std::move(*url);
    return b;
  }
  // Reached only for a kind that is neither of the two constants above; there is no default
  // transport.
  return Fail(Error::Errorf("unsupported mcp transport {}", Q(kind)));
}

// Shared by qualified entries and file items. An omitted channel arrives as empty text, and
// NormalizeChannel decides what that means.
Result<MCPChannelBinding> bindCommand(std::string_view channel, std::string_view command_line) {
  auto ch = types::NormalizeChannel(channel);
  if (!ch) return Fail(ch.error());
  return buildMCPBinding(std::move(*ch), kMCPTransportStdio, command_line);
}

// Reads a command entry in either key order without splitting it at every comma, because a command
// line may hold commas itself. Keys must be lower case here: isQualifiedMCPEntry ignores case, so
// "COMMAND=x" is routed to this function and refused rather than run as a bare command.
Result<MCPChannelBinding> parseQualifiedStdioMCPBindingEntry(std::string_view entry) {
  std::string t = Trim(entry);
  std::string_view tv = t;
  std::string channel, command_line;
  if (tv.rfind("channel=", 0) == 0) {
    // With the channel first, only the first comma separates. "channel=dev,command=sh -c a,b" has
    // it at index 11, giving channel "dev" (3 characters from index 8) and command "sh -c a,b".
    size_t comma = tv.find(',');
    if (comma == std::string_view::npos) {
      return Fail(
          Error::Errorf("mcp config: command entry {} missing command", QCommandMasked(entry)));
    }
    channel = Trim(tv.substr(8, comma - 8));
    std::string rest = Trim(tv.substr(comma + 1));
    if (rest.rfind("command=", 0) != 0) {
      return Fail(Error::Errorf("mcp config: invalid entry {} (expected command=...)",
                                QCommandMasked(entry)));
    }
    command_line = Trim(std::string_view(rest).substr(8));
  } else if (tv.rfind("command=", 0) == 0) {
    std::string after = Trim(tv.substr(8));
    // With the command first, the last ",channel=" separates, so earlier commas stay in the
    // command. "command=foo a,b,channel=dev" leaves "foo a,b,channel=dev"; the match is at 7,
    // giving command "foo a,b" and, 9 characters further on, channel "dev".
    if (size_t pos = after.rfind(",channel="); pos != std::string::npos) {
      channel = Trim(std::string_view(after).substr(pos + 9));
      command_line = Trim(std::string_view(after).substr(0, pos));
    } else {
      command_line = after;
    }
  } else {
    return Fail(Error::Errorf("mcp config: invalid entry {} (expected channel=... or command=...)",
                              QCommandMasked(entry)));
  }
  // Catches "command=" with nothing after it in either order, since both branches trim the command
  // line first.
  if (command_line.empty()) {
    return Fail(
        Error::Errorf("mcp config: command entry {} missing command", QCommandMasked(entry)));
  }
  std::string lower = Lower(command_line);
  // These keys belong to server-url entries. The search covers the whole command line, so an
  // argument such as "a,url=b" is refused as well. File items go straight to bindCommand and do
  // not meet this check.
  for (std::string_view key : {"http-proxy", "url", "client-cert", "client-key"}) {
    if (lower.find(fmt::format(",{}=", key)) != std::string::npos) {
      return Fail(Error::Errorf("mcp config: unsupported key {} in entry {}", Q(key),
                                QCommandMasked(entry)));
    }
  }
  return bindCommand(channel, command_line);
}

// A server-url binding from its fields (each absent or non-empty); `shown` is the entry text
// that messages quote. With resolve false only the fields' own syntax is checked: no variable
// is read and no certificate loaded.
Result<MCPChannelBinding> bindServerURL(const fileMCPServerURL& f, std::string_view shown,
                                        const EnvLookup& lookup, bool resolve) {
  // Done before the first failure return, so that credentials inside either URL are registered
  // before a message quotes the entry.
  for (const auto* u : {&f.url, &f.http_proxy}) {
    if (*u) RegisterURLSecrets(**u);
  }
  auto channel = types::NormalizeChannel(f.channel.value_or(""));
  if (!channel) return Fail(channel.error());
  if (!f.url) {
    return Fail(Error::Errorf("mcp config: server-url entry {} missing url", QMasked(shown)));
  }
  auto binding = buildMCPBinding(std::move(*channel), kMCPTransportHTTPStreamable, *f.url);
  if (!binding) return binding;
  const std::optional<std::string>& cert = f.client_cert;
  const std::optional<std::string>& key = f.client_key;
  // The syntax-only path must return before the code below, which calls lookup and loads files.
  // The binding it returns carries no proxy or certificate, and its callers keep only the success
  // or the error.
  if (!resolve) {
    // A literal proxy is checked as run reads it; a reference is only read there, so the check
    // is given no variables at all (callers of the syntax check pass no lookup).
    if (f.http_proxy && f.http_proxy->rfind("env:", 0) != 0) {
      const EnvLookup no_variables = [](std::string_view) -> std::optional<std::string> {
        return std::nullopt;
      };
      if (auto p = parseProxyReference("mcp.server-url", *f.http_proxy, no_variables); !p) {
        return Fail(p.error());
      }
    }
    // Both or neither: a certificate without its key, or a key without its certificate, is
    // refused, and the message names the absent one.
    if (cert.has_value() != key.has_value()) {
      return Fail(Error::Errorf("mcp config: server-url entry {} missing {}", QMasked(shown),
                                cert ? "client-key" : "client-cert"));
    }
    return binding;
  }
  if (f.http_proxy) {
    auto p = parseProxyReference("mcp.server-url", *f.http_proxy, lookup);
    if (!p) return Fail(p.error());
    binding->http_proxy = std::move(p->url);
    binding->http_proxy_source = std::move(p->source);
  }
  // The certificate path is resolved before the key's presence is tested, so with an unresolvable
  // certificate reference and no key, the reference error is the one reported.
  if (cert) {
    auto cert_path = resolvePathReference("mcp.server-url client-cert", *cert, lookup);
    if (!cert_path) return Fail(cert_path.error());
    if (!key) {
      return Fail(
          Error::Errorf("mcp config: server-url entry {} missing client-key", QMasked(shown)));
    }
    auto key_path = resolvePathReference("mcp.server-url client-key", *key, lookup);
    if (!key_path) return Fail(key_path.error());
    auto loaded = loadClientCertificate(*cert_path, *key_path);
    if (!loaded) {
      return Fail(Error::Wrap(
          loaded.error(),
          fmt::format("invalid mcp.server-url client certificate entry {}", QMasked(shown))));
    }
    binding->client_certificate = std::move(*loaded);
  } else if (key) {
    return Fail(
        Error::Errorf("mcp config: server-url entry {} missing client-cert", QMasked(shown)));
  }
  return binding;
}

Result<MCPChannelBinding> parseQualifiedServerURLEntry(std::string_view entry,
                                                       const EnvLookup& lookup, bool resolve) {
  std::map<std::string, std::string> pairs;
  std::optional<std::string> unsupported;
  for (const std::string& raw : base::Split(entry, ",")) {
    std::string pair = Trim(raw);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      return Fail(
          Error::Errorf("mcp config: invalid entry {} (expected key=value)", QMasked(entry)));
    }
    std::string key = Trim(std::string_view(pair).substr(0, eq));
    std::string value = Trim(std::string_view(pair).substr(eq + 1));
    if (key.empty() || value.empty()) {
      return Fail(Error::Errorf("mcp config: invalid entry {} (empty {})", QMasked(entry), key));
    }
    // Key comparison is case-sensitive, so "URL=..." counts as unsupported. The first such key is
    // remembered and reported after the loop; a malformed pair further on is therefore reported
    // instead of it.
    if (key != "channel" && key != "url" && key != "http-proxy" && key != "client-cert" &&
        key != "client-key" && !unsupported) {
      unsupported = key;
    }
    // A repeated key overwrites the earlier one: the last value counts.
    pairs[key] = value;
  }
  if (unsupported) {
    return Fail(Error::Errorf("mcp config: unsupported key {} in entry {}", Q(*unsupported),
                              QMasked(entry)));
  }
  // A missing key becomes an absent field. As empty values were refused above, bindServerURL gets
  // each field either absent or non-empty, as it requires.
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = pairs.find(k);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  fileMCPServerURL fields{get("channel"), get("url"), get("http-proxy"), get("client-cert"),
                          get("client-key")};
  return bindServerURL(fields, entry, lookup, resolve);
}

// The hand-written form of kHarpoonLabelPattern: one lower-case letter or digit, then up to 63
// more that may also be "_" or "-", hence the limit of 64. "a-1" passes; "-a", "A" and the empty
// label fail.
bool isTargetLabel(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!(alnum || (i > 0 && (c == '_' || c == '-')))) return false;
  }
  return true;
}

// Removes whole runs of either quote character from both ends without pairing them: "'abc loses
// both leading marks, and a value of quotes alone becomes empty. White space inside the quotes is
// kept.
std::string stripQuotes(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == '"' || v[b] == '\'')) ++b;
  while (e > b && (v[e - 1] == '"' || v[e - 1] == '\'')) --e;
  return std::string(v.substr(b, e - b));
}

// Flag occurrences when given, else the variable split at ";" and line feeds; trimmed,
// blank ones dropped. None means the file's items; a variable set to the empty text hides
// them.
std::optional<std::vector<std::string>> harpoonEntries(const FlagSet& fs, const EnvLookup& lookup,
                                                       std::string_view flag,
                                                       std::string_view var) {
  // Unlike resolveMCPEntries, blank occurrences are dropped here. If the flag was given with
  // blanks only, the result is an empty list rather than none, so it still hides the variable and
  // the file.
  if (auto given = givenListFlag(fs, flag)) {
    std::vector<std::string> out;
    for (const auto& v : *given) {
      if (std::string t = Trim(v); !t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  if (auto text = lookup(var)) return SplitTrimmed(*text, ";\n");
  return std::nullopt;
}

// harpoonEntries, else the file's items as they are.
std::vector<std::string> harpoonList(const FlagSet& fs, const EnvLookup& lookup,
                                     std::string_view flag, std::string_view var,
                                     const std::vector<std::string>& file) {
  // Replaces, never merges: one flag occurrence is enough to set aside the file's whole list. An
  // empty list from the flag or variable also wins over the file.
  return harpoonEntries(fs, lookup, flag, var).value_or(file);
}

// Picks one source, the flag or variable entries or else the file's items, and sends each target
// through the same add step. The two parsers differ, but label, URL and duplicate rules are the
// same for both. The first fault ends the build.
Result<std::vector<HarpoonTarget>> buildHarpoonTargets(const FlagSet& fs, const EnvLookup& lookup,
                                                       bool allow_plaintext,
                                                       const std::vector<fileHarpoonTarget>& file) {
  std::vector<HarpoonTarget> targets;
  // Takes the parser's result unopened, so that a parse error and a duplicate leave by the same
  // route.
  auto add = [&](Result<HarpoonTarget> t) -> Status {
    if (!t) return Fail(t.error());
    // The registry takes each label once: a second one could never start.
    std::string label = Trim(t->label);
    for (const auto& seen : targets) {
      if (Trim(seen.label) == label) {
        return Fail(Error::New("harpoon: duplicate target label " + Q(label)));
      }
    }
    targets.push_back(std::move(*t));
    return base::Ok();
  };
  if (auto entries = harpoonEntries(fs, lookup, "harpoon.target", "HARPOON_TARGETS")) {
    for (const auto& entry : *entries) {
      if (auto st = add(parseHarpoonTarget(entry, allow_plaintext)); !st) return Fail(st.error());
    }
    return targets;
  }
  for (const auto& item : file) {
    if (auto st = add(parseFileHarpoonTarget(item, allow_plaintext)); !st) {
      return Fail(st.error());
    }
  }
  return targets;
}

Result<std::vector<HarpoonTransportKind>> buildHarpoonAdditionalTransports(
    const FlagSet& fs, const EnvLookup& lookup, const std::vector<std::string>& file) {
  std::vector<HarpoonTransportKind> out;
  for (const auto& raw : harpoonList(fs, lookup, "harpoon.additional-transport",
                                     "HARPOON_ADDITIONAL_TRANSPORTS", file)) {
    // Case and outer white space are ignored, and the lower-case form is what gets stored;
    // AdditionalTransportEnabled compares against it exactly.
    std::string kind = Trim(Lower(raw));
    if (kind.empty()) continue;
    if (kind != kHarpoonTransportHTTPStreamable) {
      return Fail(Error::Errorf("unsupported harpoon transport {}", Q(kind)));
    }
    // A repeated transport is dropped quietly, unlike a repeated target label, which is an error.
    bool seen = false;
    for (const auto& k : out) seen = seen || k == kind;
    if (!seen) out.push_back(std::move(kind));
  }
  return out;
}

// A compile test only: the RE2 object is discarded and the config keeps the pattern text as
// written, without the wrapper used here.
Status validateHarpoonHostRegexes(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    RE2::Options opts;
    // RE2 would otherwise write a bad pattern to its own log; the error is returned to the caller
    // instead.
    opts.set_log_errors(false);
    // The group makes case-insensitivity cover the whole pattern, including each branch of an
    // alternation such as "a|b".
    RE2 re("(?i:" + p + ")", opts);
    if (!re.ok()) {
      return Fail(Error::Errorf("invalid harpoon host regex {}: {}", Q(p), re.error()));
    }
  }
  return base::Ok();
}

}  // namespace

bool isQualifiedMCPEntry(std::string_view entry) {
  std::string t = Lower(Trim(entry));
  for (std::string_view prefix :
       {"url=", "command=", "channel=", "http-proxy=", "client-cert=", "client-key="}) {
    if (t.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

namespace {

// The single entry point for binding text from flags and variables, both for a real load and for a
// syntax check. A bare entry is bound to the main channel; a qualified one goes to the parser for
// its kind. With resolve false, lookup may be empty and must not be called.
Result<MCPChannelBinding> parseEntry(std::string_view entry, std::string_view kind,
                                     const EnvLookup& lookup, bool resolve) {
  if (kind == kMCPTransportStdio) RegisterEntrySecrets(entry);
  if (IsBlank(entry)) return Fail(Error::Errorf("mcp config: {} entry is empty", kind));
  // One entry is one binding: a line break would start another wherever entries are lines.
  if (entry.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(Error::Errorf("mcp config: {} must not contain a line break",
                              kind == kMCPTransportStdio ? "mcp.command" : "mcp.server-url"));
  }
  if (!isQualifiedMCPEntry(entry)) {
    return buildMCPBinding(types::Channel(types::kMainChannel), kind, entry);
  }
  if (kind == kMCPTransportStdio) return parseQualifiedStdioMCPBindingEntry(entry);
  return parseQualifiedServerURLEntry(entry, lookup, resolve);
}

}  // namespace

Result<MCPChannelBinding> parseMCPBindingEntry(std::string_view entry, std::string_view kind,
                                               const EnvLookup& lookup) {
  return parseEntry(entry, kind, lookup, true);
}

// Runs the same parser as a load, with resolve false, and throws the binding away, so the syntax
// rules cannot drift from those of a real load.
Status checkMCPBindingEntrySyntax(std::string_view entry, std::string_view kind) {
  auto b = parseEntry(entry, kind, EnvLookup(), false);
  if (!b) return Fail(b.error());
  return base::Ok();
}

namespace {

// One kind's bindings, read one at a time so that the first fault is the one reported.
struct bindingList {
  // Reading happens in collectMCPChannelBindings, item by item, so an entry after the first bad
  // one is never parsed. Callers build `at` over references to their own data, which must outlive
  // the list.
  size_t count = 0;
  std::function<Result<MCPChannelBinding>(size_t)> at;
};

bindingList entryTexts(const std::vector<std::string>& entries, std::string_view kind,
                       const EnvLookup& lookup) {
  // Captures the vector and the lookup by reference, so neither may be a temporary that ends
  // before the list is read.
  return {entries.size(), [&entries, kind, &lookup](size_t i) {
            return parseMCPBindingEntry(entries[i], kind, lookup);
          }};
}

// Merges both kinds into one list and enforces the rules that span entries: no reserved channel,
// no channel used twice, and a main channel present. Server URLs come first, so when a URL and a
// command share a channel, the command is the one reported as the duplicate.
Result<std::vector<MCPChannelBinding>> collectMCPChannelBindings(const bindingList& server_urls,
                                                                 const bindingList& commands) {
  std::vector<MCPChannelBinding> bindings;
  auto add = [&](const bindingList& list, std::string_view setting) -> Status {
    for (size_t i = 0; i < list.count; ++i) {
      auto b = list.at(i);
      if (!b) return Fail(b.error());
      // Reserved and duplicate tests use the canonical form, so two spellings of one channel count
      // as the same; the binding keeps its channel as parsed.
      types::Channel canonical = b->channel.Canonical();
      if (canonical.String() == types::kHarpoonChannel) {
        return Fail(
            Error::Errorf("mcp config: {} channel {} is reserved", setting, Q(canonical.String())));
      }
      for (const auto& existing : bindings) {
        if (existing.channel.Canonical() == canonical) {
          return Fail(
              Error::Errorf("mcp config: duplicate channel {} from {} ({} already configured)",
                            Q(canonical.String()), setting, existing.transport_kind));
        }
      }
      bindings.push_back(std::move(*b));
    }
    return base::Ok();
  };
  if (auto st = add(server_urls, "mcp.server-url"); !st) return Fail(st.error());
  if (auto st = add(commands, "mcp.command"); !st) return Fail(st.error());
  // Separate from the has_main test below because the remedy differs: here nothing is configured,
  // there an existing entry needs channel=main.
  if (bindings.empty()) {
    return Fail(
        "main channel is required; set --mcp.server-url or --mcp.command, or MCP_SERVER_URL or "
        "MCP_COMMAND");
  }
  bool has_main = false;
  for (const auto& b : bindings) has_main = has_main || b.channel.Canonical().String() == "main";
  if (!has_main) {
    return Fail(
        "main channel is required; add channel=main to one --mcp.server-url or --mcp.command "
        "entry");
  }
  return bindings;
}

}  // namespace

Result<std::vector<MCPChannelBinding>> parseMCPChannelBindings(
    const std::vector<std::string>& server_urls, const std::vector<std::string>& commands,
    const EnvLookup& lookup) {
  return collectMCPChannelBindings(entryTexts(server_urls, kMCPTransportHTTPStreamable, lookup),
                                   entryTexts(commands, kMCPTransportStdio, lookup));
}

// The fields go to bindServerURL directly; the entry text is built for messages only, so a comma
// in the URL stays part of it.
Result<MCPChannelBinding> parseFileMCPServerURL(const fileMCPServerURL& item,
                                                const EnvLookup& lookup) {
  return bindServerURL(item, mcpServerURLEntryText(item), lookup, true);
}

Result<MCPChannelBinding> parseFileMCPCommand(const fileMCPCommand& item) {
  // The entry text and the bare command line are both registered, since messages may quote either
  // of them. This comes before the first failure return.
  RegisterEntrySecrets(mcpCommandEntryText(item));
  if (item.command) RegisterEntrySecrets(*item.command);
  if (!item.command) {
    return Fail(Error::Errorf("mcp config: command entry {} missing command",
                              QCommandMasked(mcpCommandEntryText(item))));
  }
  return bindCommand(item.channel.value_or(""), *item.command);
}

Status checkFileMCPServerURLSyntax(const fileMCPServerURL& item) {
  auto b = bindServerURL(item, mcpServerURLEntryText(item), EnvLookup(), false);
  if (!b) return Fail(b.error());
  return base::Ok();
}

// The full parse serves as the syntax check: a command has no references to resolve and no files
// to load, so there is no separate mode for it.
Status checkFileMCPCommandSyntax(const fileMCPCommand& item) {
  auto b = parseFileMCPCommand(item);
  if (!b) return Fail(b.error());
  return base::Ok();
}

// Builds the section in dependent steps: collect bindings, read the shared certificate, lifetime,
// request limit and proxy, fill the gaps in each binding from the shared values, then copy the
// main binding's fields to the top level. Moving the copy earlier would leave the top-level
// certificate without the shared default.
Result<MCPConfig> buildMCPConfig(const FlagSet& fs, const EnvLookup& lookup,
                                 const ProxyChoice& global, const FileMCPEntries& file) {
  MCPConfig mc;
  // The two kinds choose their source independently. A --mcp.command flag does not hide the file's
  // server_urls, so if both name the main channel the load fails as a duplicate; setting
  // MCP_SERVER_URL to the empty text removes the file's URLs.
  auto commands = resolveMCPEntries(fs, lookup, "mcp.command", "MCP_COMMAND");
  auto server_urls = resolveMCPEntries(fs, lookup, "mcp.server-url", "MCP_SERVER_URL");
  const std::vector<fileMCPServerURL> no_urls;
  const std::vector<fileMCPCommand> no_commands;
  const auto& file_urls = file.server_urls ? *file.server_urls : no_urls;
  const auto& file_commands = file.commands ? *file.commands : no_commands;
  bindingList url_list = server_urls
                             ? entryTexts(*server_urls, kMCPTransportHTTPStreamable, lookup)
                             : bindingList{file_urls.size(), [&](size_t i) {
                                             return parseFileMCPServerURL(file_urls[i], lookup);
                                           }};
  bindingList command_list = commands ? entryTexts(*commands, kMCPTransportStdio, lookup)
                                      : bindingList{file_commands.size(), [&](size_t i) {
                                                      return parseFileMCPCommand(file_commands[i]);
                                                    }};
  auto bindings = collectMCPChannelBindings(url_list, command_list);
  if (!bindings) return Fail(bindings.error());

  auto cert = buildMCPClientCertificate(fs, lookup);
  if (!cert) return Fail(cert.error());

  std::string ttl_text;
  if (const command::Flag* f = fs.Lookup("mcp.connection-max-ttl"); f && f->Changed()) {
    // A flag already parsed as a duration is turned back into text, so that flag, variable and
    // default pass through the same parse and the same positive check below.
    if (const auto* d = std::get_if<std::chrono::nanoseconds>(&f->Value())) {
      ttl_text = base::FormatDuration(*d);
    } else {
      ttl_text = getValue(fs, "mcp.connection-max-ttl");
    }
  }
  // An empty flag value counts as not given and falls through to the variable, then to ten
  // minutes.
  if (ttl_text.empty()) ttl_text = nonEmptyEnv(lookup, "MCP_CONNECTION_MAX_TTL").value_or("10m");
  auto ttl = base::ParseDuration(ttl_text);
  if (!ttl) return Fail(Error::Wrap(ttl.error(), "invalid mcp.connection-max-ttl"));
  if (ttl->count() <= 0) return Fail("mcp.connection-max-ttl must be positive");
  mc.connection_max_ttl = *ttl;

  // Only the flag is read here, with no variable name passed; the variable has its own branch so
  // that its errors name MCP_MAX_CONCURRENT_REQUESTS. Zero is refused in both and does not mean
  // unlimited.
  if (flagGiven(fs, "mcp.max-concurrent-requests")) {
    auto n = getInt(fs, lookup, "mcp.max-concurrent-requests", "", 0);
    if (!n) return Fail(n.error());
    if (*n < 1) return Fail("mcp.max-concurrent-requests must be greater than zero");
    mc.max_concurrent_requests = *n;
  } else if (auto text = nonEmptyEnv(lookup, "MCP_MAX_CONCURRENT_REQUESTS")) {
    auto n = base::Atoi(*text);
    if (!n) return Fail(Error::Wrap(n.error(), "invalid MCP_MAX_CONCURRENT_REQUESTS"));
    if (*n < 1) return Fail("MCP_MAX_CONCURRENT_REQUESTS must be greater than zero");
    mc.max_concurrent_requests = *n;
  } else {
    mc.max_concurrent_requests = 10;
  }

  auto proxy = resolveProxyWithFallback(fs, lookup, "mcp.http-proxy", global);
  if (!proxy) return Fail(proxy.error());
  mc.http_proxy = proxy->url;
  mc.http_proxy_source = proxy->source;

  bool any_http = false;
  for (auto& b : *bindings) {
    // A binding's own certificate and proxy win over the shared ones, each on its own: an entry
    // with only a proxy still receives the shared certificate. Without a proxy from either place
    // the source is recorded as "none".
    if (b.transport_kind == kMCPTransportHTTPStreamable) {
      any_http = true;
      if (!b.client_certificate) b.client_certificate = *cert;
      if (!b.http_proxy) {
        b.http_proxy = mc.http_proxy;
        b.http_proxy_source = mc.http_proxy ? mc.http_proxy_source : ProxySource("none");
      }
    } else {
      // A stdio binding makes no HTTP connection to its server, so these settings are cleared and
      // the source says "ignored" rather than "none".
      b.http_proxy.reset();
      b.client_certificate.reset();
      b.http_proxy_source = ProxySource("ignored");
    }
  }
  // Concerns the shared certificate only. With commands alone nothing could present it, so the
  // load is refused instead of dropping the setting. A shared proxy in the same situation is
  // accepted.
  if (*cert && !any_http) {
    return Fail(
        "mcp.client-cert and mcp.client-key require at least one http-streamable mcp.server-url "
        "binding");
  }
  mc.channel_bindings = std::move(*bindings);
  // Looked up only after the move, because the pointer refers into mc.channel_bindings. The
  // top-level fields are copies of the main binding with the shared defaults already filled in.
  if (const MCPChannelBinding* main = mc.MainChannelBinding()) {
    mc.server_url = main->server_url;
    mc.command = main->command;
    mc.command_args = main->command_args;
    mc.transport_kind = main->transport_kind;
    mc.client_certificate = main->client_certificate;
  }
  return mc;
}

namespace {

// A target from its label, URL and description; `shown` is the entry text messages quote.
Result<HarpoonTarget> bindHarpoonTarget(std::string label, std::string_view url,
                                        std::string description, std::string_view shown,
                                        bool allow_plaintext) {
  if (!isTargetLabel(label)) {
    return Fail(Error::Errorf("invalid harpoon target {}: label must match {}", QMasked(shown),
                              kHarpoonLabelPattern));
  }
  // Comes before parsing so that credentials in the URL are registered before the messages below
  // quote it.
  RegisterURLSecrets(url);
  auto parsed = parseURL(url);
  if (!parsed) {
    return Fail(
        Error::Wrap(parsed.error(), fmt::format("invalid harpoon target url {}", QMasked(url))));
  }
  if (!allow_plaintext && Lower(parsed->scheme()) != "https") {
    return Fail(Error::Errorf("invalid harpoon target url {}: https is required", QMasked(url)));
  }
  return HarpoonTarget{std::move(label), std::move(description), std::move(*parsed)};
}

}  // namespace

// Reads the flag and variable form of a target. Keys may be in either case, unlike those of MCP
// entries, and a repeated key keeps its last value. Keys other than label, url and desc are stored
// but not read.
Result<HarpoonTarget> parseHarpoonTarget(std::string_view entry, bool allow_plaintext) {
  std::map<std::string, std::string> pairs;
  for (const std::string& raw : base::Split(entry, ",")) {
    std::string pair = Trim(raw);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      return Fail(
          Error::Errorf("invalid harpoon target {}: expected key=value pairs", QMasked(entry)));
    }
    std::string key = Lower(Trim(std::string_view(pair).substr(0, eq)));
    // Quotes are removed after the split at commas, so they do not protect one: desc="a,b" becomes
    // the pieces desc="a and b", and the second fails for want of "=". A description with a comma
    // belongs in the file.
    std::string value = stripQuotes(Trim(std::string_view(pair).substr(eq + 1)));
    if (key.empty()) {
      return Fail(Error::Errorf("invalid harpoon target {}: empty key", QMasked(entry)));
    }
    pairs[key] = std::move(value);
  }
  // Indexing adds an empty value for a missing key, so absent, empty and quotes-only values all
  // meet the same "required" error.
  std::string label = pairs["label"], url = pairs["url"];
  if (label.empty() || url.empty()) {
    return Fail(
        Error::Errorf("invalid harpoon target {}: label and url are required", QMasked(entry)));
  }
  return bindHarpoonTarget(std::move(label), url, pairs["desc"], entry, allow_plaintext);
}

Result<HarpoonTarget> parseFileHarpoonTarget(const fileHarpoonTarget& item, bool allow_plaintext) {
  // An absent label becomes empty text and fails the label rule; an absent description is simply
  // empty.
  return bindHarpoonTarget(item.label.value_or(""), item.url.value_or(""),
                           item.description.value_or(""), harpoonTargetEntryText(item),
                           allow_plaintext);
}

Result<HarpoonConfig> buildHarpoonConfig(const FlagSet& fs, const EnvLookup& lookup,
                                         const ProxyChoice& global, const FileListItems& file) {
  HarpoonConfig hc;
  // Read before the targets, which need it: the flag decides whether a target URL other than https
  // is accepted.
  auto plaintext =
      getBool(fs, lookup, "harpoon.allow-plaintext-http", "HARPOON_ALLOW_PLAINTEXT_HTTP");
  if (!plaintext) return Fail(plaintext.error());
  hc.allow_plaintext_http = *plaintext;

  // Both the default and the ceiling, 100 * 1024 bytes: the setting can only lower the limit.
  // Values outside 1 to 102400 are refused, not clamped.
  constexpr int64_t kMaxResponseBytes = 102400;
  auto bytes = getInt(fs, lookup, "harpoon.max-response-bytes", "HARPOON_MAX_RESPONSE_BYTES",
                      kMaxResponseBytes);
  if (!bytes) return Fail(bytes.error());
  if (*bytes < 1) return Fail("harpoon.max-response-bytes must be positive");
  if (*bytes > kMaxResponseBytes) {
    return Fail(Error::Errorf("harpoon.max-response-bytes must be less than or equal to {}",
                              kMaxResponseBytes));
  }
  hc.max_response_bytes = *bytes;

  // Default and ceiling again, but zero is allowed here, so the accepted values are 0 to 5.
  constexpr int64_t kMaxRedirects = 5;
  auto redirects =
      getInt(fs, lookup, "harpoon.max-redirects", "HARPOON_MAX_REDIRECTS", kMaxRedirects);
  if (!redirects) return Fail(redirects.error());
  if (*redirects < 0) return Fail("harpoon.max-redirects must be non-negative");
  if (*redirects > kMaxRedirects) {
    return Fail(
        Error::Errorf("harpoon.max-redirects must be less than or equal to {}", kMaxRedirects));
  }
  hc.max_redirects = *redirects;

  auto targets = buildHarpoonTargets(fs, lookup, hc.allow_plaintext_http, file.harpoon_targets);
  if (!targets) return Fail(targets.error());
  hc.targets = std::move(*targets);

  auto transports =
      buildHarpoonAdditionalTransports(fs, lookup, file.harpoon_additional_transports);
  if (!transports) return Fail(transports.error());
  hc.additional_transports = std::move(*transports);

  auto capture = getBool(fs, lookup, "harpoon.capture-payloads", "HARPOON_CAPTURE_PAYLOADS");
  if (!capture) return Fail(capture.error());
  hc.capture_payloads = *capture;

  hc.host_classifier.include_suffix =
      harpoonList(fs, lookup, "harpoon.hosts-include-suffix", "HARPOON_HOSTS_INCLUDE_SUFFIX",
                  file.harpoon_hosts_include_suffix);
  hc.host_classifier.include_regex =
      harpoonList(fs, lookup, "harpoon.hosts-include-regex", "HARPOON_HOSTS_INCLUDE_REGEX",
                  file.harpoon_hosts_include_regex);
  // These two inclusions are on unless turned off, hence the variant that takes an explicit
  // default.
  auto loopback = getBoolWithDefault(fs, lookup, "harpoon.hosts-include-loopback",
                                     "HARPOON_HOSTS_INCLUDE_LOOPBACK", true);
  if (!loopback) return Fail(loopback.error());
  hc.host_classifier.include_loopback = *loopback;
  auto priv = getBoolWithDefault(fs, lookup, "harpoon.hosts-include-private",
                                 "HARPOON_HOSTS_INCLUDE_PRIVATE", true);
  if (!priv) return Fail(priv.error());
  hc.host_classifier.include_private = *priv;
  // Tests the chosen list whatever its source, so a bad pattern stops the load here instead of
  // surfacing when a host is first classified.
  if (auto st = validateHarpoonHostRegexes(hc.host_classifier.include_regex); !st) {
    return Fail(st.error());
  }

  auto proxy = resolveProxyWithFallback(fs, lookup, "harpoon.http-proxy", global);
  if (!proxy) return Fail(proxy.error());
  hc.http_proxy = std::move(proxy->url);
  hc.http_proxy_source = std::move(proxy->source);
  return hc;
}

}  // namespace grellix::config::internal

namespace grellix::config {

// Compares canonical forms, so the caller's spelling need not match the configured one. The
// pointer refers into channel_bindings and lasts only while that vector is unchanged; null means
// that no binding serves the channel.
const MCPChannelBinding* MCPConfig::ChannelBindingFor(const types::Channel& channel) const {
  types::Channel want = channel.Canonical();
  for (const auto& b : channel_bindings) {
    if (b.channel.Canonical() == want) return &b;
  }
  return nullptr;
}

const MCPChannelBinding* MCPConfig::ChannelBindingFor(std::string_view channel) const {
  return ChannelBindingFor(types::Channel(channel));
}

const MCPChannelBinding* MCPConfig::MainChannelBinding() const {
  return ChannelBindingFor(types::kMainChannel);
}

// Accepts a null config and answers null, so a caller cannot tell a missing config from an unbound
// channel.
const MCPChannelBinding* ChannelBindingFor(const MCPConfig* cfg, const types::Channel& channel) {
  return cfg == nullptr ? nullptr : cfg->ChannelBindingFor(channel);
}

bool HarpoonConfig::AdditionalTransportEnabled(std::string_view kind) const {
  // An exact comparison. The builder stores lower-case names, so `kind` must be lower case to
  // match.
  for (const auto& k : additional_transports) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace grellix::config
