/*
 * Holds the table of built-in profile samples and turns a request into the YAML text of one of
 * them. A request goes from generateProfileSample to the sample's generator, which normalises it,
 * checks the MCP inputs that this sample accepts and fills the embedded template of the same name.
 * Defaults are filled in before validation, so they pass the same checks as given values. The
 * first failed check ends the run with an error, and the text is returned to the caller, not
 * written to disk.
 */
#include "cli/profile_samples.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/embed.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/profile_template.h"
#include "config/config.h"
#include "log/redact.h"
#include "net/client.h"
#include "net/server.h"

namespace grellix::cli {

// Declared ahead of the unnamed namespace: inside it the name would have internal linkage and
// could not refer to the definition elsewhere.
const base::EmbeddedFS& ProfileSamplesFS();

namespace {

using base::Error;
using base::Fail;
using base::Result;

// A reference to the key and not a key. It passes through validateSecretRef like a given value, so
// it must keep the env: or file: form.
constexpr std::string_view kDefaultAPIKeyRef = "env:CONTROL_PLANE_API_KEY";
constexpr std::string_view kDefaultHealthListenAddr = "127.0.0.1:8080";

// The size is compared first, so a text shorter than the prefix never matches. "ENV:KEY" matches
// "env:".
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Go's url.Parse is lenient; a URL reference is the closest Boost.URL offers. The refusal
// quotes the value once, in the one URL-refusal form (base::MaskURLValue).
base::Status parseURLReference(std::string_view text) {
  // Only the verdict is used. The parsed form is dropped, and the profile receives the text as the
  // user gave it, apart from outer blanks.
  auto r = net::ParseUrlReference(text);
  if (!r) return Fail(r.error());
  return base::Ok();
}

std::string refusedURL(std::string_view url) {
  // Masking and redaction see the plain text, and quoting comes last, so the escapes it adds
  // cannot get in their way.
  return base::Quote(log::RedactText(base::MaskURLValue(url, log::kRedacted)));
}

// Go's utf8.ValidString: a genuine U+FFFD is three bytes, an invalid byte decodes with length 1.
bool validUTF8(std::string_view s) {
  // Empty text is valid, so optional fields left unset pass. The loop moves on by the decoded
  // length, from one to four bytes.
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == U'\uFFFD' && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// The template writes values in YAML's double-quoted form, which holds only text: bytes that are
// not UTF-8 would read back as other characters.
base::Status checkUTF8(const sampleProfileRequest& r) {
  // Pairs each text field with its flag, so that the error names what the user typed. The pointers
  // refer to r, which outlives the loop. A new text field of the request has to be added here too.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"--tunnel-id", &r.tunnel_id},
      {"--control-plane-base-url", &r.base_url},
      {"--control-plane-api-key-ref", &r.api_key_ref},
      {"--health-listen-addr", &r.health_listen_addr},
      {"--mcp-server-url", &r.mcp_server_url},
      {"--mcp-command", &r.mcp_command}};
  for (const auto& [flag, value] : values) {
    if (!validUTF8(*value)) return Fail(Error::Errorf("{} is not valid UTF-8", flag));
  }
  return base::Ok();
}

// The sample name is also the file name: sample_mcp_stdio_local reads
// profile_samples/sample_mcp_stdio_local.yaml.tmpl. Renaming a sample means renaming its template.
Result<std::string> renderSample(std::string_view name, const sampleProfileRequest& request) {
  return renderEmbeddedSampleTemplate(fmt::format("profile_samples/{}.yaml.tmpl", name), request);
}

// Which MCP input a sample takes. kEither demands exactly one of the two; the other kinds demand
// theirs and ignore the one they do not use.
enum class mcpTarget { kEither, kCommandOnly, kURLOnly };

// Each sample's generator: normalise, check the MCP inputs the sample uses, render.
std::function<Result<std::string>(const sampleProfileRequest&)> generator(std::string name,
                                                                          mcpTarget target) {
  // The closure owns its copy of the name, because it is stored in the sample table and called
  // long after generator has returned.
  return [name = std::move(name), target](const sampleProfileRequest& in) -> Result<std::string> {
    // Works on a copy, so the caller's request keeps its original values.
    auto req = normalizeSampleRequest(in);
    if (!req) return Fail(req.error());
    std::string url = trim(req->mcp_server_url);
    std::string command = trim(req->mcp_command);
    switch (target) {
      case mcpTarget::kEither:
        // True when both are empty or both are set, the two cases to refuse. Blanks were trimmed
        // above, so a command of blanks alone counts as empty.
        if (url.empty() == command.empty()) {
          return Fail(
              Error::Errorf("{} requires exactly one of --mcp-server-url or --mcp-command", name));
        }
        break;
      case mcpTarget::kCommandOnly:
        if (command.empty()) return Fail(Error::Errorf("{} requires --mcp-command", name));
        // A URL given to a command-only sample is dropped without an error, and since it is now
        // empty it is not checked below either.
        url.clear();
        break;
      case mcpTarget::kURLOnly:
        if (url.empty()) return Fail(Error::Errorf("{} requires --mcp-server-url", name));
        command.clear();
        break;
    }
    if (!url.empty()) {
      if (auto st = parseURLReference(url); !st) {
        return Fail(
            Error::Wrap(st.error(), fmt::format("invalid MCP server URL {}", refusedURL(url))));
      }
    }
    // normalizeSampleRequest does not trim these two fields, so the trimmed or cleared values must
    // be put back before rendering.
    req->mcp_server_url = url;
    req->mcp_command = command;
    return renderSample(name, *req);
  };
}

// Fills in a complete request to show with a sample. Callers pass an empty string for the MCP
// input that the example does not use.
sampleProfileRequest exampleRequest(std::string url, std::string command) {
  sampleProfileRequest r;
  r.tunnel_id = "tunnel_0123456789abcdef0123456789abcdef";
  r.base_url = std::string(config::kDefaultControlPlaneBaseURL);
  r.api_key_ref = std::string(kDefaultAPIKeyRef);
  r.health_listen_addr = std::string(kDefaultHealthListenAddr);
  r.mcp_server_url = std::move(url);
  r.mcp_command = std::move(command);
  return r;
}

}  // namespace

const std::vector<profileSampleDefinition>& profileSamples() {
  // Built on the first call and then kept unchanged for the life of the program, so references and
  // pointers into it stay valid. findProfileSample depends on this.
  static const std::vector<profileSampleDefinition> samples = [] {
    const std::vector<std::string> optional = {"--control-plane-base-url",
                                               "--control-plane-api-key-ref",
                                               "--health-listen-addr", "--open-web-ui"};
    std::vector<profileSampleDefinition> s;
    // The name is given twice: lookups match this one, while the one passed to generator selects
    // the template. Both must be changed together. The required inputs listed for the user must
    // likewise agree with the mcpTarget, which is what is really enforced.
    s.push_back({"sample_mcp_with_dcr",
                 "HTTP or stdio MCP target with DCR-friendly grellix defaults",
                 "Use this when your MCP server exposes OAuth/PRMD metadata or when you want the "
                 "full HTTP/OAuth startup contract exercised.",
                 {"--tunnel-id", "exactly one of --mcp-server-url or --mcp-command"},
                 optional,
                 {"Runtime profiles store secret references such as env:CONTROL_PLANE_API_KEY, "
                  "not literal keys.",
                  "The main MCP channel is always bound as channel=main."},
                 exampleRequest("http://127.0.0.1:3001/mcp", ""),
                 generator("sample_mcp_with_dcr", mcpTarget::kEither)});
    // The example has an empty URL to match kCommandOnly, so it would itself pass the generator's
    // checks on MCP inputs.
    s.push_back({"sample_mcp_stdio_local",
                 "Local stdio MCP server with the shortest first-use grellix path",
                 "Use this when you already have a local MCP command and want the fastest path "
                 "to a healthy tunnel daemon without any HTTP or OAuth discovery setup.",
                 {"--tunnel-id", "--mcp-command"},
                 optional,
                 {"Stdio transports skip HTTP OAuth discovery because there is no PRMD endpoint "
                  "to fetch.",
                  "The command is always bound to channel=main."},
                 exampleRequest("", "python /path/to/server.py"),
                 generator("sample_mcp_stdio_local", mcpTarget::kCommandOnly)});
    s.push_back({"sample_mcp_remote_no_auth",
                 "Remote HTTP MCP server that does not advertise OAuth/PRMD metadata",
                 "Use this when your MCP server is already reachable over HTTP(S) and "
                 "intentionally does not use OAuth/DCR metadata.",
                 {"--tunnel-id", "--mcp-server-url"},
                 optional,
                 {"Plain MCP servers can still reach ready when protected-resource metadata "
                  "returns 404 on all candidates.",
                  "Unexpected 5xx or malformed metadata responses still keep readiness degraded."},
                 exampleRequest("https://mcp.example.com/mcp", ""),
                 generator("sample_mcp_remote_no_auth", mcpTarget::kURLOnly)});
    s.push_back({"sample_mcp_enterprise_proxy",
                 "HTTP or stdio MCP target for outbound proxies or private PKI environments",
                 "Use this when grellix must egress through a corporate HTTP(S) proxy, trust a "
                 "private CA bundle, or keep runtime and admin credentials clearly separated for "
                 "operators.",
                 {"--tunnel-id", "exactly one of --mcp-server-url or --mcp-command"},
                 optional,
                 {"The profile pins a global explicit proxy via env:HTTPS_PROXY so control-plane, "
                  "MCP HTTP, and Harpoon traffic use the same outbound route.",
                  "The CA bundle is loaded from env:ENTERPRISE_CA_BUNDLE; unset or remove that "
                  "line if your environment uses public trust only.",
                  "VELMAR_ADMIN_KEY is documented in the sample comments for admin flows, but "
                  "grellix run only consumes the runtime key reference."},
                 exampleRequest("https://mcp.internal.example/mcp", ""),
                 generator("sample_mcp_enterprise_proxy", mcpTarget::kEither)});
    return s;
  }();
  return samples;
}

// Sorts a copy of the names, so the table keeps its own order.
std::vector<std::string> sortedSampleNames() {
  std::vector<std::string> names;
  for (const auto& s : profileSamples()) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Ignores blanks around the name but not differences in case. Returns null when no sample matches,
// which callers must check before use.
const profileSampleDefinition* findProfileSample(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  for (const auto& s : profileSamples()) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

Result<std::string> generateProfileSample(std::string_view name,
                                          const sampleProfileRequest& request) {
  const profileSampleDefinition* sample = findProfileSample(name);
  // The message quotes the name as given, untrimmed, so stray characters in it remain visible.
  if (sample == nullptr) {
    return Fail(
        Error::Errorf("unknown sample {}; run `grellix profiles samples list`", base::Quote(name)));
  }
  return sample->generate(request);
}

// Checks the form only: it neither looks up the variable nor opens the file, so a profile can be
// written before the secret exists. "env:KEY" passes, while "env: " fails because nothing but
// blanks follows the prefix.
base::Status validateSecretRef(std::string_view ref) {
  std::string_view r = base::TrimSpace(ref);
  if (r.empty()) return Fail("secret reference is required");
  if (hasPrefixFold(r, "env:")) {
    if (base::TrimSpace(r.substr(4)).empty()) return Fail("environment variable name is required");
    return base::Ok();
  }
  if (hasPrefixFold(r, "file:")) {
    if (base::TrimSpace(r.substr(5)).empty()) return Fail("file path is required");
    return base::Ok();
  }
  // A literal key pasted in by mistake ends up here, so the message must not repeat the value.
  return Fail("use env:VARNAME or file:/path/to/key");
}

Result<sampleProfileRequest> normalizeSampleRequest(sampleProfileRequest r) {
  // Runs first, on the untouched input, so the later messages that quote a value only ever quote
  // valid text. It also covers the MCP fields, which are not looked at again in this function.
  if (auto st = checkUTF8(r); !st) return Fail(st.error());
  r.tunnel_id = trim(r.tunnel_id);
  // The one field handled here that has no default: an empty ID goes to the validator as it is.
  if (auto st = config::ValidateTunnelID(r.tunnel_id); !st) return Fail(st.error());

  r.base_url = trim(r.base_url);
  if (r.base_url.empty()) r.base_url = std::string(config::kDefaultControlPlaneBaseURL);
  if (auto url = net::ParseHTTPURLWithHost(r.base_url); !url) {
    return Fail(Error::Wrap(
        url.error(), fmt::format("invalid control plane base URL {}", refusedURL(r.base_url))));
  }

  r.api_key_ref = trim(r.api_key_ref);
  if (r.api_key_ref.empty()) r.api_key_ref = std::string(kDefaultAPIKeyRef);
  if (auto st = validateSecretRef(r.api_key_ref); !st) {
    return Fail(Error::Wrap(st.error(), "invalid control plane API key reference"));
  }
  // run reads back only a lower-case prefix followed directly by the name or path.
  size_t colon = r.api_key_ref.find(':');
  // validateSecretRef has passed, so a colon exists and the text before it is env or file in some
  // mix of cases. Only that part is lowered, since variable names and paths can depend on case.
  for (size_t i = 0; i < colon; ++i) {
    r.api_key_ref[i] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(r.api_key_ref[i])));
  }
  // Removes blanks after the prefix: "ENV: My_Key" becomes "env:My_Key". Only the first colon
  // counts, so a path that contains another one is kept whole.
  r.api_key_ref = r.api_key_ref.substr(0, colon + 1) + trim(r.api_key_ref.substr(colon + 1));

  r.health_listen_addr = trim(r.health_listen_addr);
  if (r.health_listen_addr.empty()) r.health_listen_addr = std::string(kDefaultHealthListenAddr);
  // Checks the host and port form first; the parts are not kept, and the address stays in the
  // request as one text.
  if (auto hp = base::SplitHostPort(r.health_listen_addr); !hp) {
    return Fail(Error::Wrap(hp.error(), fmt::format("invalid health listen address {}",
                                                    base::Quote(r.health_listen_addr))));
  }
  // The listener's own checks, so a profile written here does not fail to bind for its address
  // alone; a port in use now is no reason to refuse.
  if (auto st = net::CheckListenAddr(r.health_listen_addr); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("invalid health listen address {}",
                                                    base::Quote(r.health_listen_addr))));
  }
  return r;
}

Result<std::string> renderEmbeddedSampleTemplate(std::string_view path,
                                                 const sampleProfileRequest& r) {
  // The names a template may use. They must agree with the keys passed to Execute below, so a new
  // field has to be added in both places.
  static const std::vector<std::string> fields = {"TunnelID",         "BaseURL",     "APIKeyRef",
                                                  "HealthListenAddr", "OpenBrowser", "MCPServerURL",
                                                  "MCPCommand"};
  auto text = ProfileSamplesFS().ReadFile(path);
  // Reading and parsing share one error prefix; the wrapped cause tells them apart.
  if (!text) return Fail(Error::Wrap(text.error(), "parse embedded sample template"));
  auto tmpl = profileTemplate::Parse(*text, fields);
  if (!tmpl) return Fail(Error::Wrap(tmpl.error(), "parse embedded sample template"));
  using V = profileTemplate::Value;
  // The browser setting is passed as a flag and the rest as text. Nothing is validated here, so
  // the request should have gone through a sample's generator first.
  auto out = (*tmpl)->Execute({{"TunnelID", V::Text(r.tunnel_id)},
                               {"BaseURL", V::Text(r.base_url)},
                               {"APIKeyRef", V::Text(r.api_key_ref)},
                               {"HealthListenAddr", V::Text(r.health_listen_addr)},
                               {"OpenBrowser", V::Flag(r.open_browser)},
                               {"MCPServerURL", V::Text(r.mcp_server_url)},
                               {"MCPCommand", V::Text(r.mcp_command)}});
  if (!out) return Fail(Error::Wrap(out.error(), "render embedded sample template"));
  return out;
}

Result<std::string> sampleMCPWithDCRProfile(std::string_view tunnel_id,
                                            std::string_view mcp_server_url,
                                            std::string_view mcp_command) {
  // The remaining fields stay unset and get their defaults during normalisation. This sample takes
  // exactly one MCP input, so a caller leaves either the URL or the command empty.
  sampleProfileRequest r;
  r.tunnel_id = std::string(tunnel_id);
  r.mcp_server_url = std::string(mcp_server_url);
  r.mcp_command = std::string(mcp_command);
  return generateProfileSample("sample_mcp_with_dcr", r);
}

}  // namespace grellix::cli
