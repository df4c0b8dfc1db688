#include "cli/doctor_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "adminui/redact.h"
#include "base/file.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/stdio_preflight.h"
#include "cli/web_properties.h"
#include "command/flagset.h"
#include "config/config.h"
#include "config/load.h"
#include "log/redact.h"
#include "log/secrets.h"
#include "net/client.h"
#include "net/server.h"
#include "oauth/discovery.h"
#include "proxy/proxy.h"
#include "structlog/logger.h"
#include "transport/transport.h"

namespace grellix::cli {

namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr std::string_view kPass = "PASS";
constexpr std::string_view kFail = "FAIL";
constexpr std::string_view kSkip = "SKIP";

doctorCheck check(std::string_view id, std::string_view status, std::string summary) {
  doctorCheck c;
  c.id = std::string(id);
  c.status = std::string(status);
  c.summary = std::move(summary);
  return c;
}

void appendWebProperties(std::vector<doctorCheck>& checks) {
  for (const auto& p : webProperties()) checks.push_back(check(p.key, kPass, std::string(p.url)));
}

std::string doctorAPIKeySummary(command::FlagSet& flags, const EnvLookup& env) {
  if (flags.Changed("control-plane.api-key")) {
    return flags.GetString("control-plane.api-key").value_or("");
  }
  for (std::string_view var : {"CONTROL_PLANE_API_KEY", "VELMAR_API_KEY"}) {
    auto v = env ? env(var) : std::nullopt;
    if (v && !base::TrimSpace(*v).empty()) return fmt::format("env:{}", var);
  }
  return "configured";
}

// The client `run` builds for the main binding (CA bundle, client certificate, the binding's
// proxy, else the environment's), with the probe limit; redirects as a plain client (10).
Result<net::Client> probeClient(const config::Config& cfg, const config::MCPChannelBinding& b,
                                std::chrono::milliseconds timeout) {
  auto rt = transport::CloneDefaultWithBundle(cfg.tls.get());
  if (rt) rt = transport::ApplyClientCertificate(*rt, b.client_certificate.get());
  if (rt && b.http_proxy) {
    rt = transport::ApplyProxy(*rt, std::optional<boost::urls::url_view>(*b.http_proxy));
  }
  if (!rt) return Fail(rt.error());
  return net::Client(*rt, net::RedirectPolicy::Follow(), timeout);
}

// A plain GET; the body is dropped unread.
Result<int> probeGet(const Result<net::Client>& client, const std::string& url) {
  if (!client) return Fail(client.error());
  auto req = net::NewRequest(base::Context::Background(), "GET", url);
  if (!req) return Fail(req.error());
  auto resp = client->Do(std::move(*req));
  if (!resp) return Fail(resp.error());
  return resp->status;
}

// Go's net.DialTimeout("tcp", addr, timeout), then close.
base::Status dialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return Fail(Error::Errorf("dial tcp {}: {}", addr, hp.error().what()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Error::Errorf("dial tcp: lookup {}: {}", hp->host, ::gai_strerror(rc)));
  }
  std::string last = "no suitable address found";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = "socket: " + base::ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.Get(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n == 0) {
          ::freeaddrinfo(res);
          return Fail(Error::Errorf("dial tcp {}: i/o timeout", addr));
        }
        socklen_t len = sizeof(err);
        if (n < 0)
          err = errno;
        else
          ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      return base::Ok();
    }
    last = "connect: " + base::ErrnoText(err);
  }
  ::freeaddrinfo(res);
  return Fail(Error::Errorf("dial tcp {}: {}", addr, last));
}

// The proxy the probe's request to url goes through, as the transport decides it (the
// binding's, else the environment's); none on a direct route.
std::optional<std::string> probeProxy(const Result<net::Client>& client, const config::Url& url) {
  if (!client) return std::nullopt;
  const auto* curl = dynamic_cast<const net::CurlTransport*>(client->Transport().get());
  if (curl == nullptr || !curl->Config().proxy) return std::nullopt;
  auto chosen = curl->Config().proxy(url);
  if (!chosen || chosen->empty()) return std::nullopt;
  return base::MaskURLSecrets(*chosen);
}

const char* const kReachWhy =
    "grellix should be able to reach the main MCP target before the daemon starts polling.";

doctorCheck reachFail(std::string summary, const std::string& shown,
                      std::vector<std::string> next) {
  doctorCheck c = check("mcp_server_reachable", kFail, summary);
  c.why = kReachWhy;
  c.evidence = {shown, std::move(summary)};
  next.push_back("rerun: grellix doctor");
  c.next = std::move(next);
  return c;
}

// A proxied route: the probe goes through the proxy as run's requests do, and a failure to
// pass through it is the check's failure. Nothing is dialled around it: run never does.
doctorCheck proxiedReachabilityCheck(const std::string& shown, const std::string& proxy,
                                     const Result<int>& status) {
  const std::string fix_proxy =
      "fix or remove the proxy the MCP binding uses (--mcp.http-proxy, the channel's "
      "http-proxy=, or HTTP_PROXY/HTTPS_PROXY with NO_PROXY)";
  if (!status) {
    return reachFail(fmt::format("the proxy {} did not carry the request to {}: {}", proxy, shown,
                                 status.error().what()),
                     shown,
                     {fmt::format("check that the proxy {} runs and lets this host reach the MCP "
                                  "server",
                                  proxy),
                      fix_proxy});
  }
  if (*status == 407) {
    return reachFail(fmt::format("HTTP 407 from the proxy {}: it asks for credentials before it "
                                 "carries the request to {}",
                                 proxy, shown),
                     shown,
                     {"give the proxy's user and password in its URL "
                      "(http://user:password@proxy:port)",
                      fix_proxy});
  }
  if (*status == 403) {
    return reachFail(fmt::format("HTTP 403 through the proxy {}: the proxy refused the request "
                                 "to {}, or the MCP server forbade it",
                                 proxy, shown),
                     shown,
                     {fmt::format("check that the proxy {} allows this host to reach the MCP "
                                  "server",
                                  proxy),
                      fix_proxy});
  }
  return check("mcp_server_reachable", kPass,
               fmt::format("HTTP {} from {} through the proxy {}", *status, shown, proxy));
}

doctorCheck doctorReachabilityCheck(const config::Url& server_url,
                                    const Result<net::Client>& client,
                                    std::chrono::milliseconds timeout) {
  std::string shown = net::RedactUrl(server_url);
  // The loader takes http(s) URLs only (issue 76), so the URL is one run connects to.
  auto status = probeGet(client, std::string(server_url.buffer()));
  if (auto proxy = probeProxy(client, server_url)) {
    return proxiedReachabilityCheck(shown, *proxy, status);
  }
  if (status) {
    return check("mcp_server_reachable", kPass, fmt::format("HTTP {} from {}", *status, shown));
  }
  // Host and port as Go's URL.Hostname and URL.Port give them.
  const bool https = base::EqualFoldASCII(server_url.scheme(), "https");
  std::string port = server_url.has_port() ? std::string(server_url.port()) : "";
  if (port.empty()) port = https ? "443" : "80";
  std::string host = server_url.host_address();
  if (server_url.host_type() == boost::urls::host_type::ipv6) {
    host = std::string(server_url.encoded_host_address());
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  std::string addr = base::JoinHostPort(host, port);
  auto st = dialTCP(addr, timeout);
  if (!st) {
    return reachFail(st.error().what(), shown,
                     {"start the local MCP server or fix the URL/host/port"});
  }
  // The server takes connections but run could not speak HTTPS to it (an untrusted or
  // mismatched certificate, plain HTTP on the port): not reachable for run. A probe that only
  // ran out of time is left to the connect.
  const bool timed_out = base::Is(status.error(), base::ErrorKind::kTimeout) ||
                         base::Is(status.error(), base::ErrorKind::kDeadlineExceeded);
  if (https && !timed_out) {
    return reachFail(fmt::format("TCP connect succeeded to {}, but HTTPS to {} failed: {}", addr,
                                 shown, status.error().what()),
                     shown,
                     {"if the server's certificate comes from a private CA, trust it with "
                      "--ca-bundle (ca_bundle in a profile)",
                      "if the server speaks plain HTTP on that port, use an http:// URL"});
  }
  // The same for plain HTTP: the port took the connection but gave no HTTP answer (a TLS
  // server, another protocol), which run cannot use either (issue 76).
  if (!https && !timed_out) {
    return reachFail(fmt::format("TCP connect succeeded to {}, but the port answered, not with "
                                 "HTTP (is it an https:// server?): {}",
                                 addr, status.error().what()),
                     shown,
                     {"if the server speaks HTTPS on that port, use an https:// URL",
                      "check that the port is the MCP server's"});
  }
  return check("mcp_server_reachable", kPass, fmt::format("TCP connect succeeded to {}", addr));
}

// Readiness's verdict on the server's OAuth metadata: the pass start-up discovery runs (the
// WWW-Authenticate probe, the candidates, the fetch that reads and checks the document) under
// its budget, judged by readiness's own test; a PASS here is a /readyz that discovery does not
// hold at 503 (issue 76). The authorization-server document is not a part of that verdict.
doctorCheck doctorOAuthMetadataCheck(const config::Url& server_url,
                                     const Result<net::Client>& client,
                                     const oauth::DiscoveryTimings& timings) {
  if (oauth::BuildResourceMetadataURLs(&server_url).empty()) {
    return check("oauth_metadata", kSkip, "no OAuth metadata URLs derived");
  }
  const std::string why =
      "HTTP MCP servers that rely on DCR/PRMD should expose the protected-resource metadata "
      "contract, or /readyz stays 503 (\"oauth discovery failed\").";
  const std::vector<std::string> next = {
      "verify the MCP server exposes GET /.well-known/oauth-protected-resource/mcp with a "
      "JSON document naming its resource, or answers 404 at every metadata address when it has "
      "no OAuth",
      "inspect /readyz and the logged oauth_discovery_urls after startup"};
  if (!client) {
    doctorCheck c = check("oauth_metadata", kFail, client.error().what());
    c.why = why;
    c.evidence = {net::RedactUrl(server_url), client.error().what()};
    c.next = next;
    return c;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<base::Clock::duration>(timings.startup_budget));
  const structlog::Logger quiet;
  oauth::DiscoveryPass pass = oauth::RunDiscoveryPass(ctx, &*client, server_url, &quiet,
                                                      std::chrono::system_clock::now(), timings);
  cancel();
  if (!pass.failure) {
    return check("oauth_metadata", kPass,
                 fmt::format("HTTP {} from {}", pass.result ? pass.result->status_code : 0,
                             pass.result ? pass.result->url : ""));
  }
  if (oauth::IsOptionalDiscoveryFailure(pass.result ? &*pass.result : nullptr,
                                        pass.probe ? &*pass.probe : nullptr, &*pass.failure)) {
    return check("oauth_metadata", kPass,
                 "no protected-resource metadata; OAuth discovery is optional for this server");
  }
  std::string failure(base::TrimSpace(pass.failure->what()));
  doctorCheck c = check("oauth_metadata", kFail, failure);
  c.why = why;
  if (pass.probe && !pass.probe->url.empty()) {
    c.evidence.push_back("WWW-Authenticate names resource_metadata " + pass.probe->url);
  }
  for (const auto& a :
       pass.result ? pass.result->attempts : std::vector<oauth::DiscoveryAttempt>{}) {
    if (a.tried && a.status_code != 0) {
      c.evidence.push_back(fmt::format("HTTP {} from {}", a.status_code, a.url));
    }
  }
  c.evidence.push_back("/readyz: oauth discovery failed: " + failure);
  c.next = next;
  return c;
}

doctorCheck doctorStdioCommandCheck(const std::string& command) {
  auto path = checkStdioCommand(command);
  if (path) {
    // What the preflight could not read passes, and the summary says it was not checked.
    std::string summary = path->path;
    for (const auto& note : path->not_checked) summary += "; " + adminui::redactString(note);
    return check("mcp_command_executable", kPass, summary);
  }
  doctorCheck c =
      check("mcp_command_executable", kFail, log::RedactCommandLine(path.error().what()));
  c.why =
      "stdio MCP targets are spawned as local child processes during `grellix run`; if the "
      "executable is missing or not executable, the daemon stays up but requests through that "
      "MCP target fail immediately.";
  c.evidence = {log::RedactCommandLine(command), log::RedactCommandLine(path.error().what())};
  c.next = {"install the command or fix the first executable token in mcp.command",
            "if the command is a script, run chmod +x on the script and ensure its shebang "
            "points to an installed interpreter",
            "for wrapper commands, verify the shell or interpreter exists and that the wrapped "
            "script path is readable or executable as invoked",
            "rerun: grellix doctor"};
  return c;
}

bool ephemeralPort(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp && (hp->port == "0" || hp->port.empty());  // an empty port is ephemeral too
}

doctorCheck doctorHealthListenerCheck(const std::string& addr) {
  net::HttpServer server(net::MakeHandler([](net::ResponseWriter&, const net::ServerRequest&) {}));
  auto bound = server.Listen(addr);
  if (!bound) {
    doctorCheck c = check("health_listener", kFail, bound.error().what());
    c.why =
        "grellix must bind the local health/admin listener before it can serve /healthz, "
        "/readyz, or /ui.";
    c.evidence = {addr, bound.error().what()};
    c.next = {"choose a different --health.listen-addr or stop the conflicting process",
              "rerun: grellix doctor"};
    return c;
  }
  std::string bound_addr = bound->String();
  server.Close();
  if (ephemeralPort(addr)) {
    doctorCheck c =
        check("health_listener", kPass, "ephemeral bind ok on " + doctorBaseURL(bound_addr));
    c.next = {"inspect startup summary or HEALTH_URL_FILE for the final /ui URL"};
    return c;
  }
  return check("health_listener", kPass, "will bind " + doctorBaseURL(addr));
}

doctorCheck doctorUICheck(const std::string& addr, std::string_view health_status) {
  if (health_status != kPass) return check("ui", kSkip, "blocked by health listener check");
  if (ephemeralPort(addr)) {
    return check(
        "ui", kPass,
        "ephemeral port; inspect startup summary or HEALTH_URL_FILE for the final /ui URL");
  }
  return check("ui", kPass, doctorBaseURL(addr) + "/ui");
}

doctorCheck doctorQuarnCheck(const EnvLookup& env, const doctorQuarnDetect& detect) {
  quarnplugin::Detection d = detect ? detect(env) : quarnplugin::Detect(env);
  if (!d.quarn_installed) return check("quarn_plugin", kSkip, "Quarn not detected locally");
  if (d.plugin_installed) return check("quarn_plugin", kPass, d.plugin_dir);
  doctorCheck c =
      check("quarn_plugin", kSkip,
            fmt::format("Quarn detected; Lumbra plugin not installed (run `{}`)", d.install_hint));
  c.why =
      "the optional Quarn plugin gives grellix a more discoverable Quarn-native control surface.";
  c.evidence = {"QUARN_HOME: " + d.quarn_home, "expected plugin dir: " + d.plugin_dir};
  c.next = {d.install_hint};
  return c;
}

nlohmann::ordered_json checkJSON(const doctorCheck& c) {
  nlohmann::ordered_json j = {{"id", c.id}, {"status", c.status}, {"summary", c.summary}};
  if (!c.why.empty()) j["why"] = c.why;
  if (!c.evidence.empty()) j["evidence"] = c.evidence;
  if (!c.next.empty()) j["next"] = c.next;
  return j;
}

}  // namespace

std::vector<std::string> doctorNextArgv(const config::ConfigSource& source) {
  std::vector<std::string> argv = {"grellix", "run"};
  if (!source.profile_name.empty()) {
    argv.insert(argv.end(), {"--profile", source.profile_name});
    if (!source.profile_dir.empty()) argv.insert(argv.end(), {"--profile-dir", source.profile_dir});
  } else if (!source.path.empty()) {
    argv.insert(argv.end(), {"--config", source.path});
  }
  return argv;
}

std::string doctorNextCommand(const config::ConfigSource& source) {
  return base::Join(doctorNextArgv(source), " ");
}

std::string doctorBaseURL(std::string_view listen_addr) {
  auto hp = base::SplitHostPort(listen_addr);
  if (!hp) return "http://127.0.0.1:8080";
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + base::JoinHostPort(host, hp->port);
}

doctorCheck mapConfigErrorToDoctorCheck(const std::string& text,
                                        const config::ConfigSource& source) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  auto page = [](std::string_view key) {
    for (const auto& p : webProperties()) {
      if (p.key == key) return std::string(p.url);
    }
    return std::string();
  };
  doctorCheck c = check("config_validation", kFail, text);
  c.evidence = {text};
  std::string next_run = base::ShellJoin(doctorNextArgv(source));
  if (has("tunnel ID")) {
    c.id = "tunnel_id";
    c.why = "grellix cannot register or poll the control plane without a valid tunnel id.";
    c.next = {
        fmt::format("create or inspect the tunnel in {}", page("tunnels_management_url")),
        "run `grellix admin tunnels get <tunnel_id>` if you already know the tunnel id; this "
        "read-only lookup works with the runtime key",
        fmt::format("if you need admin CRUD or discovery, create or inspect an admin key in {} "
                    "and then run `grellix admin tunnels create --help` or `grellix admin "
                    "tunnels list --help`",
                    page("admin_api_keys_url")),
        "once you have a tunnel id, create a first profile with `grellix init --sample "
        "sample_mcp_with_dcr --profile sample_mcp_with_dcr --tunnel-id tunnel_... "
        "--mcp-server-url http://127.0.0.1:3001/mcp`",
        "or set --control-plane.tunnel-id or CONTROL_PLANE_TUNNEL_ID to a tunnel_<32 lowercase "
        "hex> value",
        connectorSettingsRuntimeNote(next_run),
        "for the full first-use flow run `grellix help quickstart`"};
  } else if (has("control plane API key") || has("CONTROL_PLANE_API_KEY") ||
             has("VELMAR_API_KEY") || has("control-plane.api-key") ||
             has("control-plane api key file") || has("control_plane.api_key")) {
    c.id = "control_plane_api_key";
    c.why =
        "grellix cannot poll the control plane or complete tunnel registration without this key.";
    c.next = {fmt::format("create or inspect the runtime key in {}", page("runtime_api_keys_url")),
              "export CONTROL_PLANE_API_KEY=...",
              "if your tunnel key already lives in another environment variable, map it with "
              "`export CONTROL_PLANE_API_KEY=$YOUR_EXISTING_TUNNEL_KEY_ENV`",
              fmt::format("if you also need admin CRUD, create a separate admin key in {}",
                          page("admin_api_keys_url")),
              "rerun: grellix doctor",
              "if it passes, run: " + next_run};
  } else if (has("control-plane.base-url")) {
    c.id = "control_plane_base_url";
    c.why =
        "grellix needs a valid control-plane base URL before it can talk to the tunnel service.";
    c.next = {"set --control-plane.base-url or CONTROL_PLANE_BASE_URL to a valid https:// URL"};
  } else if (has("main channel is required") || has("mcp.server-url") || has("mcp.command")) {
    c.id = "mcp_target";
    c.why = "grellix needs one main MCP binding before the daemon can forward requests.";
    c.next = {
        "set --mcp.server-url or --mcp.command, or update the profile to include "
        "channel=main"};
  } else if (!source.path.empty() && has(source.path)) {
    c.id = "profile_load";
    c.why =
        "the selected profile file must parse cleanly before grellix can validate the rest of "
        "the config.";
    c.next = {fmt::format("fix {} and rerun grellix doctor", source.path)};
  } else {
    c.why = "grellix found a configuration problem that prevents the daemon from starting cleanly.";
    c.next = {"rerun with --explain or inspect the selected profile/config file"};
  }
  return c;
}

doctorReport finalizeDoctorReport(std::vector<doctorCheck> checks,
                                  const config::ConfigSource& source) {
  doctorReport r;
  r.result = "ok";
  for (const auto& c : checks) {
    if (c.status == kFail) {
      r.failed_checks.push_back(c.id);
      r.result = "fail";
    }
  }
  if (r.result == "ok") {
    r.next = doctorNextCommand(source);
    r.next_line = base::ShellJoin(doctorNextArgv(source));
  }
  // The report leaves the process: every text of it through the rule and the run's literal
  // secrets, whichever check quoted it (a preflight message, a configuration error).
  for (auto& c : checks) {
    for (std::string* text : {&c.summary, &c.why}) *text = log::RedactText(*text);
    for (auto* list : {&c.evidence, &c.next}) {
      for (auto& text : *list) text = log::RedactText(text);
    }
  }
  r.checks = std::move(checks);
  return r;
}

doctorReport runDoctor(command::FlagSet& flags, const EnvLookup& env,
                       const doctorOptions& options) {
  std::vector<doctorCheck> checks;
  auto source = config::ResolveConfigSource(flags, env);
  if (!source) {
    doctorCheck c = check("config_source", kFail, source.error().what());
    c.why =
        "grellix needs to know which config or profile to validate before it can explain "
        "anything else.";
    c.evidence = {source.error().what()};
    c.next = {
        "set --profile <name>, --config /path/to/config.yaml, or the matching environment "
        "variable"};
    checks.push_back(std::move(c));
    appendWebProperties(checks);
    return finalizeDoctorReport(std::move(checks), {});
  }
  // The profile directory is named in the printed commands only where the default would not
  // find the same profile.
  config::ConfigSource src = *source;
  if (auto default_dir = config::ResolveProfileDir("", env);
      default_dir && *default_dir == src.profile_dir) {
    src.profile_dir.clear();
  }
  std::string from = "flags/environment only";
  if (!src.profile_name.empty()) {
    from = "profile: " + src.profile_name;
  } else if (!src.path.empty()) {
    from = src.path;
  }
  checks.push_back(check("config_source", kPass, from));

  // The file is read once, by the loader's reader, and its bytes given to the loader: a pipe
  // or FIFO has no second reading, and a profile is read as the program's own file.
  std::optional<std::string> data;
  if (!src.path.empty()) {
    auto read = config::ReadConfigSource(src);
    if (!read) {
      doctorCheck c = check("profile_load", kFail, read.error().what());
      c.why = "grellix cannot validate a missing or unreadable profile file.";
      c.evidence = {src.path, read.error().what()};
      c.next = {fmt::format("ensure {} exists and is readable", src.path)};
      checks.push_back(std::move(c));
      appendWebProperties(checks);
      return finalizeDoctorReport(std::move(checks), src);
    }
    data = std::move(*read);
    checks.push_back(check("profile_load", kPass, src.path));
  } else {
    checks.push_back(check("profile_load", kPass, "flags/environment only"));
  }

  auto cfg = data ? config::LoadFromFlagSetWithFileData(flags, env, std::move(*data))
                  : config::LoadFromFlagSet(flags, env);
  if (!cfg) {
    doctorCheck failed = mapConfigErrorToDoctorCheck(cfg.error().what(), src);
    // A file that was read but does not parse is one check that failed, not one that passed
    // and then failed.
    if (failed.id == "profile_load" && checks.back().id == "profile_load") checks.pop_back();
    checks.push_back(std::move(failed));
    appendWebProperties(checks);
    checks.push_back(doctorQuarnCheck(env, options.detect_quarn));
    return finalizeDoctorReport(std::move(checks), src);
  }

  checks.push_back(check("tunnel_id", kPass, cfg->control_plane.tunnel_id.String()));
  checks.push_back(check("control_plane_api_key", kPass, doctorAPIKeySummary(flags, env)));
  appendWebProperties(checks);

  if (const auto* b = cfg->mcp.ChannelBindingFor("main")) {
    if (b->transport_kind == config::kMCPTransportStdio || !b->server_url) {
      // The report goes to people and agents: a command line never shows its credentials.
      checks.push_back(check("mcp_target", kPass, log::RedactCommandLine(b->command)));
      checks.push_back(doctorStdioCommandCheck(b->command));
      checks.push_back(
          check("mcp_server_reachable", kSkip, "stdio targets are not probed over the network"));
      checks.push_back(
          check("oauth_metadata", kSkip, "stdio targets do not expose OAuth metadata URLs"));
    } else {
      checks.push_back(check("mcp_target", kPass, net::RedactUrl(*b->server_url)));
      // The probes route by the environment as run's client does (transport::CloneDefault):
      // a variable it ignores is said once, as run says it.
      if (!b->http_proxy) {
        proxy::WarnIgnoredEnvProxies(
            structlog::Default(),
            {proxy::IgnoredEnvProxy(boost::urls::url_view(*b->server_url), proxy::ProcessEnv())});
      }
      auto client = probeClient(*cfg, *b, options.probe_timeout);
      checks.push_back(doctorReachabilityCheck(*b->server_url, client, options.probe_timeout));
      checks.push_back(doctorOAuthMetadataCheck(*b->server_url, client, options.discovery_timings));
    }
  }

  const std::string& listen = cfg->health.listen_addr;
  checks.push_back(doctorHealthListenerCheck(listen));
  checks.push_back(doctorUICheck(listen, checks.back().status));
  checks.push_back(doctorQuarnCheck(env, options.detect_quarn));
  return finalizeDoctorReport(std::move(checks), src);
}

void writeDoctorReport(std::ostream& out, bool explain, const doctorReport& report) {
  for (const auto& c : report.checks) {
    out << fmt::format("CHECK {:<24} {:<4} {}\n", c.id, c.status, c.summary);
  }
  if (report.result == "ok") {
    out << "\nRESULT ok\n";
    if (!report.next_line.empty()) out << "NEXT   " << report.next_line << "\n";
  } else {
    out << "\nRESULT fail\nFAILED_CHECKS " << base::Join(report.failed_checks, ",")
        << "\nEXIT_CODE 2\n";
  }
  if (!explain) return;
  for (const auto& c : report.checks) {
    if (c.status == kPass) continue;
    out << fmt::format("\nCHECK {}   {}\n", c.id, c.status);
    if (!c.why.empty()) out << "Why this matters:\n  " << c.why << "\n";
    if (!c.evidence.empty()) {
      out << "\nEvidence:\n";
      for (const auto& e : c.evidence) out << "  - " << e << "\n";
    }
    if (!c.next.empty()) {
      out << "\nWhat to do next:\n";
      for (size_t i = 0; i < c.next.size(); ++i) {
        out << fmt::format("  {}. {}\n", i + 1, c.next[i]);
      }
    }
  }
}

std::string doctorReportJSON(const doctorReport& report) {
  nlohmann::ordered_json j = {{"result", report.result}};
  if (!report.failed_checks.empty()) j["failed_checks"] = report.failed_checks;
  if (!report.next.empty()) j["next"] = report.next;
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& c : report.checks) checks.push_back(checkJSON(c));
  j["checks"] = std::move(checks);
  return base::MarshalJSONIndent(j) + "\n";
}

std::unique_ptr<command::Command> newDoctorCommand(EnvLookup env, std::ostream& out,
                                                   std::ostream& err, doctorOptions options) {
  auto cmd =
      command::Command::New("doctor", "Validate grellix configuration before starting the daemon");
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  config::RegisterFlags(cmd->PersistentFlags());
  cmd->Flags().Bool("explain", false, "Explain why failed checks matter and what to do next");
  cmd->Flags().Bool("json", false, "Emit machine-readable JSON output");
  cmd->run = [env = std::move(env), options = std::move(options)](
                 command::Command& c, const command::Args&) -> base::Status {
    doctorReport report = runDoctor(c.Flags(), env, options);
    std::string text;
    if (c.Flags().GetBool("json").value_or(false)) {
      text = doctorReportJSON(report);
    } else {
      std::ostringstream w;
      writeDoctorReport(w, c.Flags().GetBool("explain").value_or(false), report);
      text = w.str();
    }
    if (auto st = writeStdout(c.OutOrStdout(), text); !st) return st;
    if (report.result == "fail") return Fail(silentExitError(2));
    return base::Ok();
  };
  return cmd;
}

}  // namespace grellix::cli
