// Local inspection of an alias's runtime: its files, health probes, log tail, tmux session and
// recorded process, gathered into one payload. Nothing here fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "log/redact.h"
#include "quarnplugin/internal/text.h"
#include "quarnplugin/manager.h"

namespace grellix::quarnplugin {

namespace {

using internal::trimmed;

Payload probeToMap(const session::EndpointProbe& p) {
  return sortedObject({{"url", p.url},
                       {"ok", p.ok},
                       {"status", p.status_code},
                       {"body", p.body},
                       {"error", p.error}});
}

std::map<std::string, Payload> pathMembers(std::string_view path) {
  std::map<std::string, Payload> m;
  std::string p = trimmed(path).empty() ? std::string() : std::string(path);
  m["path"] = p;
  m["exists"] = false;
  m["size_bytes"] = 0;
  if (p.empty()) return m;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return m;
  m["exists"] = true;
  m["size_bytes"] = S_ISDIR(st.st_mode) ? int64_t{0} : static_cast<int64_t>(st.st_size);
  return m;
}

std::string endpointIssue(const std::string& prefix, const Payload& probe, bool with_body) {
  std::string text = prefix + probe["url"].get<std::string>();
  int status = probe["status"].get<int>();
  std::string error = probe["error"].get<std::string>();
  std::string body = probe["body"].get<std::string>();
  if (status != 0) {
    text += " (HTTP " + std::to_string(status) + ")";
  } else if (!error.empty()) {
    text += " (" + error + ")";
  } else if (with_body && !body.empty()) {
    text += " (" + body + ")";
  }
  return text;
}

}  // namespace

Payload pathDetails(std::string_view path) { return sortedObject(pathMembers(path)); }

std::string readLogTail(const std::string& path, size_t lines) {
  if (trimmed(path).empty() || lines == 0) return "";
  // The runtime's own log: not followed through a link, never waited on.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Blocks from the end until the lines are there (one line break more than lines, so the
  // first kept line is whole) or the cap is reached.
  constexpr size_t kBlock = 16 << 10;
  const off_t size = st.st_size;
  off_t start = size;
  std::string data;
  size_t breaks = 0;
  while (start > 0 && data.size() < kLogTailLimit && breaks <= lines) {
    size_t n = std::min<size_t>({kBlock, static_cast<size_t>(start), kLogTailLimit - data.size()});
    std::string block(n, '\0');
    ssize_t got = ::pread(fd.Get(), block.data(), n, start - static_cast<off_t>(n));
    if (got != static_cast<ssize_t>(n)) return "";
    start -= static_cast<off_t>(n);
    breaks += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
    data.insert(0, block);
  }
  // A cut through a line: its end piece is not a line of the log.
  if (start > 0) {
    if (size_t nl = data.find('\n'); nl != std::string::npos) data.erase(0, nl + 1);
  }
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  std::vector<std::string> kept = base::Split(text, "\n");
  if (!kept.empty() && kept.back().empty()) kept.pop_back();
  if (kept.size() > lines) kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(lines));
  return base::Join(kept, "\n");
}

namespace {

// The port of the http:// address a launcher page leads to (its form's action, as the agent
// writes it in adminui's uiLauncherPage; a page of an earlier version: its script's target);
// 0 when it names none.
uint16_t launcherPagePort(const std::string& path) {
  auto page = base::ReadFile(path, 64 << 10);
  if (!page) return 0;
  for (std::string_view open : {std::string_view("action=\""), std::string_view("replace(\"")}) {
    size_t at = page->find(open);
    if (at == std::string::npos) continue;
    at += open.size();
    size_t end = page->find_first_of("\"#", at);
    if (end == std::string::npos) return 0;
    const std::string target = page->substr(at, end - at);
    auto url = boost::urls::parse_uri(target);
    if (!url || url->scheme() != "http" || !url->has_port()) return 0;
    return url->port_number();
  }
  return 0;
}

uint16_t urlPort(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  return url && url->has_port() ? url->port_number() : 0;
}

}  // namespace

std::string lastLauncherURL(std::string_view text, std::string_view live_base_url) {
  constexpr std::string_view kPage = "/open-web-ui.html";
  // issue 74: only a page that leads to the live run's own listener: a killed run's page, or an
  // address some other text in the log names, leads elsewhere (or nowhere).
  const uint16_t live_port = urlPort(live_base_url);
  if (live_port == 0) return "";
  constexpr std::string_view kScheme = "file://";
  for (size_t end = text.rfind(kPage); end != std::string_view::npos;
       end = end == 0 ? std::string_view::npos : text.rfind(kPage, end - 1)) {
    size_t start = text.rfind(kScheme, end);
    if (start == std::string_view::npos) continue;
    std::string_view url = text.substr(start, end + kPage.size() - start);
    // The agent writes the address percent-encoded: nothing in it ends a word or a line.
    bool plain = std::all_of(url.begin() + kScheme.size(), url.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("-._~/%").find(c) != std::string_view::npos;
    });
    if (!plain) continue;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) continue;
    // Only a page the agent wrote: a regular file of this user in a grellix-ui-* directory.
    std::string path = parsed->path();
    if (!path.ends_with(kPage)) continue;
    std::string_view dir = std::string_view(path).substr(0, path.size() - kPage.size());
    size_t slash = dir.rfind('/');
    if (slash == std::string_view::npos || !dir.substr(slash + 1).starts_with("grellix-ui-")) {
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        launcherPagePort(path) == live_port) {
      return std::string(url);
    }
  }
  return "";
}

std::string launcherURLFromLog(const std::string& path, std::string_view live_base_url) {
  if (trimmed(path).empty()) return "";
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Blocks from the end, each searched with the start of the one after it (an address cut
  // by a block boundary is whole in one of them), up to kLauncherSearchLimit bytes.
  constexpr size_t kBlock = 64 << 10;
  constexpr size_t kOverlap = 8 << 10;
  off_t start = st.st_size;
  std::string after;
  while (start > 0 && static_cast<size_t>(st.st_size - start) < kLauncherSearchLimit) {
    size_t n = std::min<size_t>(kBlock, static_cast<size_t>(start));
    std::string block(n, '\0');
    ssize_t got = ::pread(fd.Get(), block.data(), n, start - static_cast<off_t>(n));
    if (got != static_cast<ssize_t>(n)) return "";
    start -= static_cast<off_t>(n);
    block += after;
    if (std::string url = lastLauncherURL(block, live_base_url); !url.empty()) return url;
    after = block.substr(0, std::min(kOverlap, block.size()));
  }
  return "";
}

std::string maskTokenValues(std::string_view text) {
  constexpr std::string_view kName = "token=";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool at_name = i + kName.size() <= text.size();
    for (size_t k = 0; at_name && k < kName.size(); ++k) {
      char c = text[i + k];
      at_name = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kName[k];
    }
    if (!at_name) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, kName.size()));
    i += kName.size();
    // The value ends where a URL, a JSON string or a line would end it.
    size_t end = i;
    while (end < text.size() &&
           std::string_view("&#\"'\\<> \t\r\n").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    if (end > i) out += "[REDACTED]";
    i = end;
  }
  return out;
}

std::vector<std::string> localIssues(bool tmux_running, bool pid_alive, bool profile_exists,
                                     const Payload& health, bool log_exists,
                                     const state::ProcessRecord& p) {
  std::vector<std::string> issues;
  bool exists = !p.alias.empty();
  if (p.mode == "tmux" && !p.session_name.empty() && !tmux_running) {
    issues.emplace_back("recorded tmux session is not running");
  }
  if (p.mode == "process" && recordedPID(p) > 0 && !pid_alive) {
    issues.emplace_back("recorded process pid is not running");
  }
  if (!p.profile_path.empty() && !profile_exists) {
    issues.emplace_back("recorded runtime profile is missing");
  }
  if (!p.health_url_file.empty() && trimmed(health["raw_url"].get<std::string>()).empty()) {
    issues.emplace_back("health URL file has not been populated");
  }
  if (exists && !health["url"].get<std::string>().empty() && !health["healthz"]["ok"].get<bool>()) {
    issues.push_back(endpointIssue("health endpoint is not healthy at ", health["healthz"], false));
  }
  if (exists && !health["readyz"]["url"].get<std::string>().empty() &&
      !health["readyz"]["ok"].get<bool>()) {
    issues.push_back(endpointIssue("ready endpoint is not ready at ", health["readyz"], true));
  }
  if (!p.log_path.empty() && !tmux_running && !pid_alive && log_exists) {
    issues.emplace_back("runtime log exists but no active runtime is running");
  }
  return issues;
}

Payload processToMap(const state::ProcessRecord& p) {
  std::map<std::string, Payload> m = {
      {"alias", p.alias},
      {"tunnel_id", p.tunnel_id},
      {"admin_profile", p.admin_profile},
      {"mode", p.mode},
      {"session_name", p.session_name},
      {"config_path", p.config_path},
      {"profile_name", p.profile_name},
      {"profile_dir", p.profile_dir},
      {"profile_path", p.profile_path},
      {"health_url_file", p.health_url_file},
      {"target_kind", p.target_kind},
      // Shown, not run: masked as every shown command line is (the repair command keeps it).
      {"target_value", p.target_kind == "command" ? log::RedactCommandLine(p.target_value)
                                                  : log::RedactText(p.target_value)},
      {"command", p.command},
      {"log_path", p.log_path},
      {"started_at", p.started_at},
  };
  if (int pid = recordedPID(p); pid > 0) m["pid"] = pid;
  return sortedObject(std::move(m));
}

std::string doctorCommand(std::string_view profile_name, std::string_view profile_dir,
                          std::string_view config_path, bool explain) {
  std::vector<std::string> words = {"grellix", "doctor"};
  if (!profile_name.empty()) {
    words.insert(words.end(), {"--profile", std::string(profile_name)});
    if (!profile_dir.empty())
      words.insert(words.end(), {"--profile-dir", std::string(profile_dir)});
  } else if (!config_path.empty()) {
    words.insert(words.end(), {"--config", std::string(config_path)});
  }
  if (explain) words.emplace_back("--explain");
  return base::ShellJoin(words);
}

std::string repairCommand(std::string_view alias, const state::AliasRecord& a,
                          const state::ProcessRecord& p) {
  std::vector<std::string> words = {"grellix", "runtimes", "connect", "--alias",
                                    std::string(alias)};
  if (!a.admin_profile.empty()) words.insert(words.end(), {"--admin-profile", a.admin_profile});
  if (!a.profile_name.empty()) words.insert(words.end(), {"--profile", a.profile_name});
  if (std::string dir = firstNonEmpty({p.profile_dir, a.profile_dir}); !dir.empty()) {
    words.insert(words.end(), {"--profile-dir", dir});
  }
  // A tenant-only alias gets no scope word: connect takes no tenant flag, and it reuses the
  // recorded tunnel anyway.
  if (!a.organization_ids.empty()) {
    words.insert(words.end(), {"--organization-id", a.organization_ids.front()});
  } else if (!a.workspace_ids.empty()) {
    words.insert(words.end(), {"--workspace-id", a.workspace_ids.front()});
  }
  if (p.target_kind == "command") {
    words.insert(words.end(), {"--mcp-command", p.target_value});
  } else if (p.target_kind == "server_url") {
    words.insert(words.end(), {"--mcp-server-url", p.target_value});
  } else {
    // A placeholder for a person, not a word: left as it is, a shell refuses the line.
    return base::ShellJoin(words) + " <add --mcp-server-url or --mcp-command>";
  }
  return base::ShellJoin(words);
}

Payload Manager::localRuntimeDetails(const std::string& root, std::string_view alias,
                                     const state::AliasRecord& a, const state::ProcessRecord& p) {
  std::string health_file = firstNonEmpty({p.health_url_file, a.health_url_file});
  std::string profile_name = firstNonEmpty({p.profile_name, a.profile_name});
  std::string profile_dir = firstNonEmpty({p.profile_dir, a.profile_dir});
  std::string profile_path = firstNonEmpty({p.profile_path, a.profile_path});
  std::string config_path = firstNonEmpty({p.config_path, a.config_path});
  std::string log_path = trimmed(p.log_path);

  auto health = pathMembers(health_file);
  std::string raw_url = session::ReadHealthURL(health_file);
  session::HealthProbe probe = session::ProbeHealthEndpoints(raw_url);
  health["raw_url"] = raw_url;
  health["base_url"] = probe.base_url;
  health["url"] = probe.healthz.url;
  std::string base = probe.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  health["ui"] = probe.base_url.empty() ? std::string() : base + "/ui";
  health["healthz"] = probeToMap(probe.healthz);
  health["readyz"] = probeToMap(probe.readyz);
  Payload health_obj = sortedObject(std::move(health));

  auto profile = pathMembers(profile_path);
  profile["name"] = profile_name;
  profile["dir"] = profile_dir;
  profile["config_path"] = config_path;
  Payload profile_obj = sortedObject(std::move(profile));

  auto log = pathMembers(log_path);
  log["tail"] = maskTokenValues(readLogTail(log_path, 20));
  Payload log_obj = sortedObject(std::move(log));

  std::string session_name = trimmed(p.session_name);
  if (session_name.empty()) session_name = session::TmuxSessionName(alias, root).value_or("");
  // A session kept open with only dead panes (tmux's remain-on-exit) has no runtime in it.
  bool tmux_running = !session_name.empty() && session::TmuxSessionRunning(runtime_, session_name);
  int pid = recordedPID(p);
  bool pid_alive = pid > 0 && session::RecordedProcessAlive({.pid = pid,
                                                             .start_time = p.pid_start_time,
                                                             .profile_dir = p.profile_dir,
                                                             .profile_name = p.profile_name});
  bool process_running = pid_alive || (p.mode == "tmux" && tmux_running);
  // The sign-in page the agent announced at its start: read from its tmux pane, or from the
  // end of its log file when it runs as a plain process.
  std::string launcher_url;
  if (tmux_running) {
    launcher_url = lastLauncherURL(session::TmuxPaneText(runtime_, session_name), probe.base_url);
  } else if (pid_alive) {
    launcher_url = launcherURLFromLog(log_path, probe.base_url);
  }
  std::string state_text = "stopped";
  if (tmux_running || pid_alive) {
    bool healthy = probe.healthz.ok;
    state_text = healthy && probe.readyz.ok ? "ready" : healthy ? "healthy" : "starting";
  }
  std::vector<std::string> issues =
      localIssues(tmux_running, pid_alive, profile_obj["exists"].get<bool>(), health_obj,
                  log_obj["exists"].get<bool>(), p);
  return sortedObject(
      {{"runtime_state", state_text},
       {"issues", Payload(issues)},
       {"profile", std::move(profile_obj)},
       {"health", std::move(health_obj)},
       {"log", std::move(log_obj)},
       {"tmux", sortedObject({{"session_name", session_name}, {"running", tmux_running}})},
       {"process_running", process_running},
       {"ui_launcher_url", launcher_url}});
}

}  // namespace grellix::quarnplugin
