/*
 * Turns the YAML text of a config file into a fileConfig of optional fields, then checks that
 * struct or flattens it into environment-style settings. parseFileConfig runs the decoder, which
 * hands the root mapping and its sections to WalkMapping; per-section callbacks pick a field by
 * key, and the Read functions fill it. An absent or null key leaves its optional unset, which
 * later steps tell apart from an empty value. The first error ends the work, so no half-read
 * config is returned. Afterwards toEnv yields the scalar settings, while mcpEntries and listItems
 * yield lists and headers as structured values. The syntax check works on the decoded struct
 * without an environment lookup.
 */
#include "config/internal/file_config.h"

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <set>
#include <utility>

#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/internal/yaml_tree.h"
#include "net/client.h"

namespace grellix::config::internal {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// Gives the type part of an error text. A scalar tag stored without a leading '!' gets the "!!"
// prefix, so "str" becomes "!!str", while a tag such as "!x" is shown as it stands.
std::string KindName(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kNull:
      return "!!null";
    case YamlNode::Kind::kSequence:
      return "!!seq";
    case YamlNode::Kind::kMapping:
      return "!!map";
    case YamlNode::Kind::kScalar:
      break;
  }
  if (!n.tag.empty() && n.tag[0] == '!') return n.tag;
  return "!!" + n.tag;
}

// The decoder's own error texts never quote a value: a misplaced secret must not leak.
Error KindError(const YamlNode& n, std::string_view into, std::string_view field) {
  return Error::Errorf("yaml: line {}: cannot unmarshal {} into {} ({})", n.line, KindName(n), into,
                       field);
}

// Scalars with one of these four tags may stand for a string. Any other tag is refused, so a
// custom-tagged value does not slip in as plain text.
bool IsCoreScalar(const YamlNode& n) {
  return n.kind == YamlNode::Kind::kScalar &&
         (n.tag == "str" || n.tag == "int" || n.tag == "bool" || n.tag == "float");
}

// The one rule for a string of the file: surrounding white space (the final line feed of a
// YAML block scalar) goes; a line break left inside is refused, so one value stays one value
// wherever values are lines; any other control byte but the tab is refused too, since a path,
// a name or a header would be cut or refused where it is used (a NUL ends a path at the system
// call). The empty text stays empty: it differs from an absent key.
Status trimField(std::string_view setting, std::optional<std::string>& v) {
  if (!v) return Ok();
  // Trimming comes before the checks, so "abc\n" is accepted as "abc" while "a\nb" still fails
  // below. In the other order each value ending in a line feed would be refused.
  std::string t = Trim(*v);
  if (t.find_first_of("\r\n") != std::string::npos) {
    return Fail(Error::Errorf("{} must not contain a line break", setting));
  }
  // The loop variable must be unsigned: bytes of 0x80 and above, as in UTF-8 text, would be
  // negative in a signed char, fall below 0x20 and be refused as control characters.
  for (unsigned char c : t) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // The message names the setting and the offending byte but not the value, in keeping with
      // the no-quoting rule above.
      return Fail(Error::Errorf("{} must not contain the control character {:#04x}", setting,
                                static_cast<unsigned>(c)));
    }
  }
  v = std::move(t);
  return Ok();
}

// Reads text and also unquoted numbers and booleans: a value written as 30 with the tag int
// arrives as the string "30", spelled as n.value holds it. Null returns early and leaves out
// untouched, so it counts as absent, while a quoted empty string sets out to "".
Status ReadString(const YamlNode& n, std::string_view field, std::optional<std::string>& out) {
  if (n.IsNull()) return Ok();
  if (!IsCoreScalar(n)) return Fail(KindError(n, "string", field));
  out = n.value;
  return trimField(field, out);
}

// Requires the tag int, so a number in quotes, which is tagged as a string, is a type error. A
// scalar that is tagged int but that ParseYamlInt cannot turn into a value is reported as out of
// range instead.
Status ReadInt(const YamlNode& n, std::string_view field, std::optional<int64_t>& out) {
  if (n.IsNull()) return Ok();
  if (n.kind != YamlNode::Kind::kScalar || n.tag != "int") return Fail(KindError(n, "int", field));
  auto v = ParseYamlInt(n.value);
  if (!v) {
    return Fail(Error::Errorf("yaml: line {}: integer out of range ({})", n.line, field));
  }
  out = *v;
  return Ok();
}

Status ReadBool(const YamlNode& n, std::string_view field, std::optional<bool>& out) {
  if (n.IsNull()) return Ok();
  if (n.kind != YamlNode::Kind::kScalar || n.tag != "bool") {
    return Fail(KindError(n, "bool", field));
  }
  auto v = ParseYamlBool(n.value);
  // The tag alone does not settle the value: if the text tagged bool cannot be parsed, it gets the
  // same type error as a wrong tag, and out stays unset.
  if (!v) return Fail(KindError(n, "bool", field));
  out = *v;
  return Ok();
}

using FieldFn = std::function<Status(const std::string& key, const YamlNode& value)>;

// Walks a mapping: keys must be scalars, unique, and known to `field` (which returns
// kNotFound for an unknown key).
Status WalkMapping(const YamlNode& n, std::string_view type, std::string_view field,
                   const FieldFn& fn) {
  // A null node is refused here like any other non-mapping. Callers that want null to mean
  // "absent" must test for it first, as Section and the list item callbacks do.
  if (n.kind != YamlNode::Kind::kMapping) return Fail(KindError(n, type, field));
  std::map<std::string, int> seen;
  for (const auto& [k, v] : n.entries) {
    if (k.kind != YamlNode::Kind::kScalar) {
      return Fail(
          Error::Errorf("yaml: line {}: mapping key must be a scalar in type {}", k.line, type));
    }
    auto [it, inserted] = seen.emplace(k.value, k.line);
    if (!inserted) {
      return Fail(Error::Errorf("yaml: line {}: mapping key {} already defined at line {}", k.line,
                                Q(k.value), it->second));
    }
    Status st = fn(k.value, v);
    if (!st) {
      // An error of kind kNotFound is replaced by the "field not found" text, which has the line
      // and type that the callback does not know. A callback must therefore keep that kind for
      // unknown keys, or its own message is lost.
      if (base::Is(st.error(), base::ErrorKind::kNotFound)) {
        return Fail(
            Error::Errorf("yaml: line {}: field {} not found in type {}", k.line, k.value, type));
      }
      return st;
    }
  }
  return Ok();
}

// Marks a key that a section does not know. Its text is a placeholder, because WalkMapping checks
// only the kind and writes the full message itself.
Status Unknown() { return Fail(Error::New("unknown", base::ErrorKind::kNotFound)); }

// Reads a sequence by calling item once per element with a default-made T to fill. A null list
// leaves out unset, whereas [] sets it to an empty vector. Values gather in a local vector and
// move to out only at the end, so a bad element leaves out as it was.
template <class T, class ItemFn>
Status ReadList(const YamlNode& n, std::string_view field, std::optional<std::vector<T>>& out,
                ItemFn item) {
  if (n.IsNull()) return Ok();
  if (n.kind != YamlNode::Kind::kSequence) return Fail(KindError(n, "list", field));
  std::vector<T> values;
  for (const auto& i : n.items) {
    T v{};
    if (auto st = item(i, v); !st) return st;
    values.push_back(std::move(v));
  }
  out = std::move(values);
  return Ok();
}

Status ReadStringList(const YamlNode& n, std::string_view field,
                      std::optional<std::vector<std::string>>& out) {
  return ReadList<std::string>(n, field, out, [&](const YamlNode& i, std::string& v) -> Status {
    std::optional<std::string> s;
    if (auto st = ReadString(i, field, s); !st) return st;
    // A null element becomes "" and keeps its place in the list here. Blank elements are dropped
    // later, when listItems builds its result.
    v = s.value_or("");
    return Ok();
  });
}

// The dotted name given to each reader is what the user sees in an error, so it must match the
// path in the file. The callback captures c by reference, which is fine because WalkMapping runs
// it before returning. A key without a branch here makes the whole file fail as having an unknown
// field.
Status ReadControlPlane(const YamlNode& n, fileControlPlaneConfig& c) {
  return WalkMapping(
      n, "fileControlPlaneConfig", "control_plane",
      [&](const std::string& k, const YamlNode& v) -> Status {
        if (k == "base_url") return ReadString(v, "control_plane.base_url", c.base_url);
        if (k == "tunnel_id") return ReadString(v, "control_plane.tunnel_id", c.tunnel_id);
        if (k == "api_key") return ReadString(v, "control_plane.api_key", c.api_key);
        if (k == "http_proxy") return ReadString(v, "control_plane.http_proxy", c.http_proxy);
        if (k == "max_inflight_requests") {
          return ReadInt(v, "control_plane.max_inflight_requests", c.max_inflight_requests);
        }
        // Stored as text; neither this reader nor toEnv interprets it, so a malformed value is not
        // noticed while decoding.
        if (k == "poll_timeout") return ReadString(v, "control_plane.poll_timeout", c.poll_timeout);
        if (k == "extra_headers") {
          // WalkMapping would refuse null, so a bare extra_headers key is taken as absent first.
          if (v.IsNull()) return Ok();
          std::map<std::string, std::string> headers;
          auto st = WalkMapping(v, "map[string]string", kFileHeaders,
                                [&](const std::string& hk, const YamlNode& hv) -> Status {
                                  // Header names are free-form, so this callback has no
                                  // unknown-key case. The name goes through an optional because
                                  // trimField works on one, which gives it the same trimming and
                                  // control character rules as a value.
                                  std::optional<std::string> name = hk, s;
                                  if (auto r = trimField(kFileHeaders, name); !r) return r;
                                  if (auto r = ReadString(hv, kFileHeaders, s); !r) return r;
                                  // A header with a null value is kept with an empty value instead
                                  // of being skipped.
                                  headers[*name] = s.value_or("");
                                  return Ok();
                                });
          if (!st) return st;
          // Assigned only after the whole mapping has been read, so an empty mapping gives a
          // present but empty set of headers.
          c.extra_headers = std::move(headers);
          return Ok();
        }
        return Unknown();
      });
}

Status ReadLog(const YamlNode& n, fileLogConfig& c) {
  // No return type is written since each branch already yields a Status; a branch of another type
  // would need the explicit "-> Status" used in ReadControlPlane.
  return WalkMapping(n, "fileLogConfig", "log", [&](const std::string& k, const YamlNode& v) {
    if (k == "level") return ReadString(v, "log.level", c.level);
    if (k == "format") return ReadString(v, "log.format", c.format);
    if (k == "file") return ReadString(v, "log.file", c.file);
    if (k == "http_raw_unsafe") return ReadBool(v, "log.http_raw_unsafe", c.http_raw_unsafe);
    return Unknown();
  });
}

Status ReadHealth(const YamlNode& n, fileHealthConfig& c) {
  return WalkMapping(n, "fileHealthConfig", "health", [&](const std::string& k, const YamlNode& v) {
    if (k == "listen_addr") return ReadString(v, "health.listen_addr", c.listen_addr);
    if (k == "url_file") return ReadString(v, "health.url_file", c.url_file);
    return Unknown();
  });
}

Status ReadAdminUI(const YamlNode& n, fileAdminUIConfig& c) {
  return WalkMapping(n, "fileAdminUIConfig", "admin_ui",
                     [&](const std::string& k, const YamlNode& v) {
                       if (k == "allow_remote")
                         return ReadBool(v, "admin_ui.allow_remote", c.allow_remote);
                       if (k == "open_browser")
                         return ReadBool(v, "admin_ui.open_browser", c.open_browser);
                       if (k == "log_buffer_events") {
                         return ReadInt(v, "admin_ui.log_buffer_events", c.log_buffer_events);
                       }
                       return Unknown();
                     });
}

Status ReadProcess(const YamlNode& n, fileProcessConfig& c) {
  return WalkMapping(n, "fileProcessConfig", "process",
                     [&](const std::string& k, const YamlNode& v) {
                       if (k == "pid_file") return ReadString(v, "process.pid_file", c.pid_file);
                       return Unknown();
                     });
}

// Reads two lists of mappings besides plain fields. The http_proxy, client_cert and client_key
// keys exist both for the section and for a single server_urls entry, and they are stored apart;
// nothing is inherited between them here.
Status ReadMCP(const YamlNode& n, fileMCPConfig& c) {
  return WalkMapping(n, "fileMCPConfig", "mcp", [&](const std::string& k, const YamlNode& v) {
    if (k == "server_urls") {
      return ReadList<fileMCPServerURL>(
          v, "mcp.server_urls", c.server_urls, [](const YamlNode& i, fileMCPServerURL& s) {
            // A null entry stays in the list with all its fields unset. It is not lost silently:
            // checkedServerURL later refuses it because it has no url.
            if (i.IsNull()) return Ok();
            return WalkMapping(
                i, "fileMCPServerURL", "mcp.server_urls",
                [&](const std::string& ik, const YamlNode& iv) {
                  if (ik == "channel") return ReadString(iv, "mcp.server_urls.channel", s.channel);
                  if (ik == "url") return ReadString(iv, "mcp.server_urls.url", s.url);
                  if (ik == "http_proxy")
                    return ReadString(iv, "mcp.server_urls.http_proxy", s.http_proxy);
                  if (ik == "client_cert")
                    return ReadString(iv, "mcp.server_urls.client_cert", s.client_cert);
                  if (ik == "client_key")
                    return ReadString(iv, "mcp.server_urls.client_key", s.client_key);
                  return Unknown();
                });
          });
    }
    if (k == "commands") {
      return ReadList<fileMCPCommand>(
          v, "mcp.commands", c.commands, [](const YamlNode& i, fileMCPCommand& s) {
            // As with server_urls, a null entry survives decoding and is refused afterwards, here
            // by checkedCommand for want of a command.
            if (i.IsNull()) return Ok();
            return WalkMapping(i, "fileMCPCommand", "mcp.commands",
                               [&](const std::string& ik, const YamlNode& iv) {
                                 if (ik == "channel")
                                   return ReadString(iv, "mcp.commands.channel", s.channel);
                                 if (ik == "command")
                                   return ReadString(iv, "mcp.commands.command", s.command);
                                 return Unknown();
                               });
          });
    }
    if (k == "http_proxy") return ReadString(v, "mcp.http_proxy", c.http_proxy);
    if (k == "client_cert") return ReadString(v, "mcp.client_cert", c.client_cert);
    if (k == "client_key") return ReadString(v, "mcp.client_key", c.client_key);
    if (k == "connection_max_ttl")
      return ReadString(v, "mcp.connection_max_ttl", c.connection_max_ttl);
    if (k == "max_concurrent_requests") {
      return ReadInt(v, "mcp.max_concurrent_requests", c.max_concurrent_requests);
    }
    return Unknown();
  });
}

Status ReadHarpoon(const YamlNode& n, fileHarpoonConfig& c) {
  return WalkMapping(
      n, "fileHarpoonConfig", "harpoon", [&](const std::string& k, const YamlNode& v) {
        if (k == "targets") {
          return ReadList<fileHarpoonTarget>(
              v, "harpoon.targets", c.targets, [](const YamlNode& i, fileHarpoonTarget& t) {
                // A null target is likewise kept as an empty entry, which listItems refuses
                // because the label is missing.
                if (i.IsNull()) return Ok();
                return WalkMapping(i, "fileHarpoonTarget", "harpoon.targets",
                                   [&](const std::string& ik, const YamlNode& iv) {
                                     if (ik == "label")
                                       return ReadString(iv, "harpoon.targets.label", t.label);
                                     if (ik == "url")
                                       return ReadString(iv, "harpoon.targets.url", t.url);
                                     if (ik == "description") {
                                       return ReadString(iv, "harpoon.targets.description",
                                                         t.description);
                                     }
                                     return Unknown();
                                   });
              });
        }
        if (k == "allow_plaintext_http")
          return ReadBool(v, "harpoon.allow_plaintext_http", c.allow_plaintext_http);
        if (k == "max_response_bytes")
          return ReadInt(v, "harpoon.max_response_bytes", c.max_response_bytes);
        if (k == "max_redirects") return ReadInt(v, "harpoon.max_redirects", c.max_redirects);
        if (k == "http_proxy") return ReadString(v, "harpoon.http_proxy", c.http_proxy);
        if (k == "additional_transports") {
          // Both the list and its elements may be null: a null list is absent, while a null
          // element is read as an empty string.
          return ReadStringList(v, "harpoon.additional_transports", c.additional_transports);
        }
        if (k == "capture_payloads")
          return ReadBool(v, "harpoon.capture_payloads", c.capture_payloads);
        if (k == "hosts_include_suffix") {
          return ReadStringList(v, "harpoon.hosts_include_suffix", c.hosts_include_suffix);
        }
        if (k == "hosts_include_regex") {
          return ReadStringList(v, "harpoon.hosts_include_regex", c.hosts_include_regex);
        }
        if (k == "hosts_include_loopback") {
          return ReadBool(v, "harpoon.hosts_include_loopback", c.hosts_include_loopback);
        }
        if (k == "hosts_include_private") {
          return ReadBool(v, "harpoon.hosts_include_private", c.hosts_include_private);
        }
        return Unknown();
      });
}

Status ReadProxy(const YamlNode& n, fileProxyConfig& c) {
  return WalkMapping(n, "fileProxyConfig", "proxy", [&](const std::string& k, const YamlNode& v) {
    if (k == "check_interval") return ReadString(v, "proxy.check_interval", c.check_interval);
    return Unknown();
  });
}

// Lets a section header stand alone, as in "log:" with nothing under it. Such a null section
// leaves its fields unset, where passing it on to WalkMapping would be a type error.
template <class Fn>
Status Section(const YamlNode& v, Fn fn) {
  if (v.IsNull()) return Ok();
  return fn(v);
}

// Builds the config from one YAML document. Semantic rules such as the accepted config_version or
// the required url of an entry are not applied here but in the functions further down.
Result<fileConfig> decodeFileConfig(std::string_view data) {
  auto doc = ParseFirstYamlDocument(data);
  if (!doc) return Fail(doc.error());
  fileConfig cfg;
  // A null document, unlike a list or a scalar at the root, is valid and gives a config with no
  // field set.
  if (doc->IsNull()) return cfg;
  Status st = WalkMapping(
      *doc, "fileConfig", "config", [&](const std::string& k, const YamlNode& v) -> Status {
        if (k == "config_version") return ReadInt(v, "config_version", cfg.config_version);
        if (k == "ca_bundle") return ReadString(v, "ca_bundle", cfg.ca_bundle);
        if (k == "http_proxy") return ReadString(v, "http_proxy", cfg.http_proxy);
        if (k == "control_plane") {
          return Section(v,
                         [&](const YamlNode& s) { return ReadControlPlane(s, cfg.control_plane); });
        }
        if (k == "log") return Section(v, [&](const YamlNode& s) { return ReadLog(s, cfg.log); });
        if (k == "health")
          return Section(v, [&](const YamlNode& s) { return ReadHealth(s, cfg.health); });
        if (k == "admin_ui") {
          return Section(v, [&](const YamlNode& s) { return ReadAdminUI(s, cfg.admin_ui); });
        }
        if (k == "process") {
          return Section(v, [&](const YamlNode& s) { return ReadProcess(s, cfg.process); });
        }
        if (k == "mcp") return Section(v, [&](const YamlNode& s) { return ReadMCP(s, cfg.mcp); });
        if (k == "harpoon") {
          return Section(v, [&](const YamlNode& s) { return ReadHarpoon(s, cfg.harpoon); });
        }
        if (k == "proxy")
          return Section(v, [&](const YamlNode& s) { return ReadProxy(s, cfg.proxy); });
        return Unknown();
      });
  // By now cfg may be partly filled. Returning the error alone drops it, so callers get either a
  // fully decoded config or none.
  if (!st) return Fail(st.error());
  return cfg;
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool NonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A name the environment can hold, as run reads env:NAME (env A-B=x sets one, too): not
// empty, no '=' and no NUL.
bool IsEnvName(std::string_view s) {
  return !s.empty() && s.find('=') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// A binding's empty field counts as absent (an empty channel is the main one).
void dropEmpty(std::optional<std::string>& v) {
  if (v && v->empty()) v.reset();
}

// Takes the entry by value, so dropping empty fields changes a copy and the caller's config keeps
// what was read. The url test treats absent, empty and blank alike.
Result<fileMCPServerURL> checkedServerURL(fileMCPServerURL item) {
  if (IsBlank(item.url.value_or(""))) return Fail("mcp.server_urls entry requires url");
  for (auto* v : {&item.channel, &item.url, &item.http_proxy, &item.client_cert, &item.client_key})
    dropEmpty(*v);
  return item;
}

Result<fileMCPCommand> checkedCommand(fileMCPCommand item) {
  if (IsBlank(item.command.value_or(""))) return Fail("mcp.commands entry requires command");
  dropEmpty(item.channel);
  dropEmpty(item.command);
  return item;
}

// Turns an optional list into a plain one without blank items: "a", "" and "b" give "a" and "b".
// Order and duplicates are kept, and an absent list comes out the same as an empty one.
std::vector<std::string> nonBlankItems(const std::optional<std::vector<std::string>>& items) {
  std::vector<std::string> out;
  for (const auto& v : items.value_or(std::vector<std::string>{})) {
    if (!IsBlank(v)) out.push_back(v);
  }
  return out;
}

}  // namespace

Result<fileConfig> parseFileConfig(std::string_view path, std::string_view data) {
  auto cfg = decodeFileConfig(data);
  if (!cfg) return Fail(Error::Wrap(cfg.error(), fmt::format("parse config file {}", path)));
  // An absent version is accepted and means the same as 1; any other number, 0 included, is
  // refused. The test follows decoding, so an unknown field is reported before a wrong version.
  if (cfg->config_version && *cfg->config_version != 1) {
    return Fail(Error::Errorf("parse config file {}: unsupported config_version {}", path,
                              *cfg->config_version));
  }
  return cfg;
}

// Checks each entry before rendering it and stops at the first bad one, so the result has one text
// per entry in the same order, or is an error.
Result<std::vector<std::string>> formatMCPServerURLEntries(
    const std::vector<fileMCPServerURL>& items) {
  std::vector<std::string> out;
  for (const auto& raw : items) {
    auto item = checkedServerURL(raw);
    if (!item) return Fail(item.error());
    out.push_back(mcpServerURLEntryText(*item));
  }
  return out;
}

Result<std::vector<std::string>> formatMCPCommandEntries(const std::vector<fileMCPCommand>& items) {
  std::vector<std::string> out;
  for (const auto& raw : items) {
    auto item = checkedCommand(raw);
    if (!item) return Fail(item.error());
    out.push_back(mcpCommandEntryText(*item));
  }
  return out;
}

// Joins the fields that are set as key=value pairs with commas. Keys here use hyphens where the
// file uses underscores: an entry with channel a, url U and client_cert C gives
// "channel=a,url=U,client-cert=C". Absent and empty fields leave no segment, so no stray comma
// appears.
std::string mcpServerURLEntryText(const fileMCPServerURL& item) {
  std::vector<std::string> segs;
  auto add = [&](std::string_view key, const std::optional<std::string>& v) {
    if (NonEmpty(v)) segs.push_back(fmt::format("{}={}", key, *v));
  };
  add("channel", item.channel);
  add("url", item.url);
  add("http-proxy", item.http_proxy);
  add("client-cert", item.client_cert);
  add("client-key", item.client_key);
  return Joined(segs, ",");
}

// The command part is written even if the field is unset, so callers should pass an entry that
// went through checkedCommand. Channel a with command "run x" gives "channel=a,command=run x";
// without a channel the text starts at "command=".
std::string mcpCommandEntryText(const fileMCPCommand& item) {
  std::string out;
  if (NonEmpty(item.channel)) out = "channel=" + *item.channel + ",";
  return out + "command=" + item.command.value_or("");
}

// Label and url are written even when unset; listItems is what makes sure that both are there. The
// description is optional and goes under the shorter key desc.
std::string harpoonTargetEntryText(const fileHarpoonTarget& item) {
  std::string entry = "label=" + item.label.value_or("") + ",url=" + item.url.value_or("");
  if (NonEmpty(item.description)) entry += ",desc=" + *item.description;
  return entry;
}

// Builds a map that holds a name only if its field was present, so a caller can tell "not in the
// file" from "set to nothing". An empty string in the file still produces an entry with an empty
// value. On failure the partly built map is discarded.
Result<std::map<std::string, std::string>> fileConfig::toEnv(const EnvLookup& lookup) const {
  std::map<std::string, std::string> env;
  auto put = [&](const char* name, const std::optional<std::string>& v) {
    if (v) env[name] = *v;
  };
  auto put_int = [&](const char* name, const std::optional<int64_t>& v) {
    if (v) env[name] = std::to_string(*v);
  };
  auto put_bool = [&](const char* name, const std::optional<bool>& v) {
    if (v) env[name] = *v ? "true" : "false";
  };

  put("CA_BUNDLE", ca_bundle);
  put("GRELLIX_HTTP_PROXY", http_proxy);
  put("CONTROL_PLANE_BASE_URL", control_plane.base_url);
  put("CONTROL_PLANE_TUNNEL_ID", control_plane.tunnel_id);
  // This is the one setting resolved rather than copied: the reference goes through the lookup,
  // and the map then holds the resolved key itself. An absent key skips the step, so it cannot
  // fail for lack of a secret.
  if (control_plane.api_key) {
    auto key =
        resolveConfigSecretReference("control_plane.api_key", *control_plane.api_key, lookup);
    if (!key) return Fail(key.error());
    env["CONTROL_PLANE_API_KEY"] = *key;
  }
  put("CONTROL_PLANE_HTTP_PROXY", control_plane.http_proxy);
  put_int("CONTROL_PLANE_MAX_INFLIGHT_REQUESTS", control_plane.max_inflight_requests);
  put("CONTROL_PLANE_POLL_TIMEOUT", control_plane.poll_timeout);
  put("LOG_LEVEL", log.level);
  put("LOG_FORMAT", log.format);
  put("LOG_FILE", log.file);
  put_bool("LOG_HTTP_RAW_UNSAFE", log.http_raw_unsafe);
  put("HEALTH_LISTEN_ADDR", health.listen_addr);
  put("HEALTH_URL_FILE", health.url_file);
  put_bool("ALLOW_REMOTE_UI", admin_ui.allow_remote);
  put_bool("OPEN_WEB_UI", admin_ui.open_browser);
  put_int("ADMIN_UI_LOG_BUFFER_EVENTS", admin_ui.log_buffer_events);
  put("PID_FILE", process.pid_file);
  // Called for its error alone. The entries are not put in the map; a caller that needs them calls
  // mcpEntries itself, but a bad entry must already stop toEnv.
  if (auto entries = mcpEntries(); !entries) return Fail(entries.error());
  put("MCP_HTTP_PROXY", mcp.http_proxy);
  put("MCP_CLIENT_CERT", mcp.client_cert);
  put("MCP_CLIENT_KEY", mcp.client_key);
  put("MCP_CONNECTION_MAX_TTL", mcp.connection_max_ttl);
  put_int("MCP_MAX_CONCURRENT_REQUESTS", mcp.max_concurrent_requests);
  // Again only the check matters: targets, the other harpoon lists and the extra headers have no
  // variable in this map and are fetched through listItems.
  if (auto lists = listItems(); !lists) return Fail(lists.error());
  put_bool("HARPOON_ALLOW_PLAINTEXT_HTTP", harpoon.allow_plaintext_http);
  put_int("HARPOON_MAX_RESPONSE_BYTES", harpoon.max_response_bytes);
  put_int("HARPOON_MAX_REDIRECTS", harpoon.max_redirects);
  put("HARPOON_HTTP_PROXY", harpoon.http_proxy);
  put_bool("HARPOON_CAPTURE_PAYLOADS", harpoon.capture_payloads);
  put_bool("HARPOON_HOSTS_INCLUDE_LOOPBACK", harpoon.hosts_include_loopback);
  put_bool("HARPOON_HOSTS_INCLUDE_PRIVATE", harpoon.hosts_include_private);
  put("PROXY_CHECK_INTERVAL", proxy.check_interval);
  return env;
}

// Returns checked copies of the two lists with empty fields unset. An empty list in the file is
// left unset in the result, exactly like an absent one.
Result<FileMCPEntries> fileConfig::mcpEntries() const {
  FileMCPEntries out;
  if (mcp.server_urls && !mcp.server_urls->empty()) {
    // The optional must hold a vector before the loop, since push_back through an empty optional
    // is undefined behaviour.
    out.server_urls.emplace();
    for (const auto& raw : *mcp.server_urls) {
      auto item = checkedServerURL(raw);
      if (!item) return Fail(item.error());
      out.server_urls->push_back(std::move(*item));
    }
  }
  if (mcp.commands && !mcp.commands->empty()) {
    out.commands.emplace();
    for (const auto& raw : *mcp.commands) {
      auto item = checkedCommand(raw);
      if (!item) return Fail(item.error());
      out.commands->push_back(std::move(*item));
    }
  }
  return out;
}

Result<FileListItems> fileConfig::listItems() const {
  FileListItems out;
  for (const auto& item : harpoon.targets.value_or(std::vector<fileHarpoonTarget>{})) {
    std::string label = item.label.value_or("");
    // The label is tested before the url because the url error quotes the label to show which
    // target is meant.
    if (IsBlank(label)) return Fail("harpoon.targets entry requires label");
    if (IsBlank(item.url.value_or(""))) {
      return Fail(Error::Errorf("harpoon.targets entry {} requires url", Q(label)));
    }
    out.harpoon_targets.push_back(item);
  }
  out.harpoon_additional_transports = nonBlankItems(harpoon.additional_transports);
  out.harpoon_hosts_include_suffix = nonBlankItems(harpoon.hosts_include_suffix);
  out.harpoon_hosts_include_regex = nonBlankItems(harpoon.hosts_include_regex);
  out.extra_headers = control_plane.extra_headers.value_or(std::map<std::string, std::string>{});
  return out;
}

// Checks the form of a value without resolving it: no variable is read and no file opened here.
// Text without an env: or file: prefix is a literal and passes once it is non-empty and
// refuseShellReference accepts it. The messages in this function quote the value only in the two
// reference branches, where it is a name or path and not the secret itself.
Status validateSecretReferenceSyntax(std::string_view key, const std::string& value) {
  std::string v = Trim(value);
  if (v.empty()) return Fail(Error::Errorf("{} cannot be empty", key));
  if (auto st = refuseShellReference(key, v); !st) return st;
  if (HasPrefixFold(v, "env:")) {
    // Skips the four characters of "env:". So "env:" leaves an empty name and "env:A=B" leaves
    // "A=B", and both are refused. The name is trimmed first, so a blank after the colon is not an
    // error at this point.
    if (!IsEnvName(Trim(std::string_view(v).substr(4)))) {
      return Fail(Error::Errorf("invalid {} reference {}: environment variable name is invalid",
                                key, Q(v)));
    }
  } else if (HasPrefixFold(v, "file:")) {
    if (IsBlank(std::string_view(v).substr(5))) {
      return Fail(Error::Errorf("invalid {} reference {}: file path is required", key, Q(v)));
    }
  }
  return Ok();
}

// Runs its checks in a fixed order and returns the first failure: key, headers, proxies, base URL,
// then MCP entries. It needs only the decoded config, so it can run where the referenced variables
// and files are not available.
Status validateFileConfigSyntax(const fileConfig& cfg) {
  if (cfg.control_plane.api_key) {
    const std::string& key = *cfg.control_plane.api_key;
    if (auto st = validateSecretReferenceSyntax("control_plane.api_key", key); !st) return st;
    // run reads the name or path right after the colon, so a blank there is part of it.
    std::string v = Trim(key);
    // If there is no colon, find gives npos and colon + 1 wraps to 0, but reference is then false
    // and the condition stops before using it. For "env: NAME" the colon is at 3 and the blank at
    // 4, so it is refused, although the call above let it through.
    size_t colon = v.find(':');
    bool reference = HasPrefixFold(v, "env:") || HasPrefixFold(v, "file:");
    if (reference && colon + 1 < v.size() &&
        std::isspace(static_cast<unsigned char>(v[colon + 1]))) {
      return Fail(Error::Errorf(
          "invalid control_plane.api_key reference {}: nothing blank may follow the colon", Q(v)));
    }
  }
  for (const auto& [name, value] :
       cfg.control_plane.extra_headers.value_or(std::map<std::string, std::string>{})) {
    // The header is built only to learn whether it is acceptable; the result is dropped. The last
    // argument is the whole "name: value" text.
    if (auto h = makeHeader(kFileHeaders, name, value, name + ": " + value); !h) {
      return Fail(h.error());
    }
  }
  // A proxy given as env:NAME is read as the key's reference is, so a name no environment can
  // hold is refused here as run would refuse it.
  auto proxyReference = [](std::string_view key, const std::optional<std::string>& value) {
    if (!value || !HasPrefixFold(Trim(*value), "env:")) return Ok();
    return validateSecretReferenceSyntax(key, *value);
  };
  // The table holds pointers, so the optionals are not copied and an unset one can be passed on. A
  // further proxy field needs a row here, or its env: name goes unchecked.
  for (const auto& [key, value] :
       std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>>{
           {"http_proxy", &cfg.http_proxy},
           {"control_plane.http_proxy", &cfg.control_plane.http_proxy},
           {"mcp.http_proxy", &cfg.mcp.http_proxy},
           {"harpoon.http_proxy", &cfg.harpoon.http_proxy}}) {
    if (auto st = proxyReference(key, *value); !st) return st;
  }
  for (const auto& item : cfg.mcp.server_urls.value_or(std::vector<fileMCPServerURL>{})) {
    if (auto st = proxyReference("mcp.server_urls.http_proxy", item.http_proxy); !st) return st;
  }
  // An empty base_url is let through like an absent one; anything else must parse as an HTTP URL
  // with a host.
  if (cfg.control_plane.base_url && !cfg.control_plane.base_url->empty()) {
    if (auto u = net::ParseHTTPURLWithHost(*cfg.control_plane.base_url); !u) {
      return Fail(Error::Wrap(u.error(), "invalid control-plane.base-url"));
    }
  }
  // The entries are taken from mcpEntries rather than from cfg, so missing urls and commands are
  // reported first, and the checks below see empty fields as unset.
  auto entries = cfg.mcpEntries();
  if (!entries) return Fail(entries.error());
  for (const auto& item : entries->server_urls.value_or(std::vector<fileMCPServerURL>{})) {
    if (auto st = checkFileMCPServerURLSyntax(item); !st) return st;
  }
  for (const auto& item : entries->commands.value_or(std::vector<fileMCPCommand>{})) {
    if (auto st = checkFileMCPCommandSyntax(item); !st) return st;
  }
  return Ok();
}

}  // namespace grellix::config::internal
