// The status view and its channel rows.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "adminui/redact.h"
#include "adminui/startup.h"
#include "adminui/views.h"
#include "base/duration.h"
#include "base/text.h"
#include "harpoon/registry.h"
#include "health/health.h"
#include "log/redact.h"
#include "mcpclient/probe.h"
#include "mcpclient/stdio.h"
#include "version/version.h"

namespace grellix::adminui {

namespace {

constexpr std::string_view kHTTPStreamable = "http-streamable";
constexpr std::string_view kStdio = "stdio";
constexpr std::string_view kInMemory = "in-memory";

// Leaves the member out instead of writing an empty string, so a reader of the JSON sees a missing
// key where there is no value.
void putIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

std::string joinArgs(const std::vector<std::string>& args) { return base::Join(args, " "); }

// The row of one transport kind, before the stdio details and the probe.
ChannelStatus rowFor(std::string name, std::string_view kind,
                     const std::optional<config::Url>& server_url, bool stdio_configured) {
  // Only a branch that finds what its transport needs sets enabled; the others leave it alone and
  // give a reason.
  ChannelStatus row{.name = std::move(name), .server_kind = std::string(kServerKindExternal)};
  // An empty kind counts as HTTP and is shown under that name, so a configuration that names no
  // transport still needs a server URL.
  if (kind.empty() || kind == kHTTPStreamable) {
    row.transport_kind = kHTTPStreamable;
    if (server_url) {
      row.enabled = true;
      row.details.push_back({"address", viewURLText(*server_url)});
    } else {
      row.reason = "mcp.server-url not configured";
    }
  } else if (kind == kStdio) {
    row.transport_kind = kStdio;
    if (stdio_configured) {
      row.enabled = true;
    } else {
      row.reason = "mcp.command not configured";
    }
  } else if (kind == kInMemory) {
    // The in-memory transport needs no settings, so it is enabled at once, and it is the one kind
    // here that changes the row to builtin.
    row.transport_kind = kInMemory;
    row.server_kind = kServerKindBuiltin;
    row.enabled = true;
  } else {
    row.transport_kind = "unknown";
    row.reason = "unsupported mcp transport " + base::Quote(kind);
  }
  return row;
}

// Arguments are shown only when the command is blank: "  srv " with {"-v"} gives "srv", while ""
// with {"srv", "-v"} gives "srv -v".
std::string configuredCommand(const std::string& command, const std::vector<std::string>& args) {
  std::string trimmed(base::TrimSpace(command));
  return trimmed.empty() ? joinArgs(args) : trimmed;
}

}  // namespace

// The view can't be edited, so a copy is made and loses its user and password before the text goes
// through the redaction rule. URLs shown on the status view go through here.
std::string viewURLText(const boost::urls::url_view& url) {
  boost::urls::url copy(url);
  copy.remove_userinfo();
  return redactString(copy.buffer());
}

namespace internal {

// No probe gives an empty view, which is not the same as pending: the row then has no probe_status
// member at all.
probeView mainProbeStatus(const mcpclient::ProbeState* probe) {
  if (probe == nullptr) return {};
  // Checked without waiting first, so a running probe never holds a view up.
  if (!probe->IsDone()) return {.status = "pending"};
  // The wait has a bound even after IsDone, and a result that still does not come is shown as
  // pending, not as a failure.
  auto out = probe->Wait(kViewStateWait);
  if (!out.ok) return {.status = "pending"};
  if (!out.err) return {.status = "ok"};
  // A server's words: through the rule wherever the probe shows (status, system, the
  // assistant's context).
  std::string text = redactString(out.err->what());
  // Authentication is tested before the timeout, so an error matching both would show as
  // auth-required. What matches neither ends up as failed, the one kind that disables the row
  // later.
  if (mcpclient::IsAuthRequiredProbeError(&*out.err)) {
    return {.status = "auth-required", .error = text, .kind = probeView::kAuthRequired};
  }
  if (mcpclient::AsProbeTimeoutError(*out.err) != nullptr) {
    return {.status = "timeout", .error = text, .kind = probeView::kTimeout};
  }
  return {.status = "failed", .error = text, .kind = probeView::kFailed};
}

// The configured command is the fallback and the running process wins where it has something to
// say. A pid of 0 or less stays unknown, and a blank runtime command keeps the configured one.
void fillStdioRuntimeDetails(ChannelStatus* row, const types::Channel& channel,
                             std::string configured,
                             const mcpclient::ChannelStdioRuntimeInfoProvider* stdio) {
  std::string pid(kUnknownPID);
  std::string command = std::move(configured);
  if (stdio != nullptr) {
    auto [info, found] = stdio->StdioRuntimeInfo(channel);
    if (found) {
      if (info.pid > 0) pid = std::to_string(info.pid);
      if (!base::TrimSpace(info.command).empty()) command = info.command;
    }
  }
  row->details.push_back({"pid", pid});
  // Whichever command was chosen is redacted here, at the last step, as arguments can carry
  // secrets.
  row->details.push_back({"command", log::RedactCommandLine(command)});
}

void applyMainChannelProbeStatus(ChannelStatus* row, const mcpclient::ProbeState* probe) {
  // A row already disabled by its configuration keeps its own reason and gets no probe fields.
  if (!row->enabled || probe == nullptr) return;
  auto view = mainProbeStatus(probe);
  row->probe_status = view.status;
  row->probe_error = view.error;
  // The first reason given stays; the probe only fills an empty one.
  auto reason = [&](std::string_view text) {
    if (row->reason.empty()) row->reason = text;
  };
  switch (view.kind) {
    case probeView::kNone:
      break;
    // A server that wants authentication has answered, so the row stays enabled and only says why
    // the probe did not finish. A timeout is treated the same way; only kFailed below switches the
    // row off.
    case probeView::kAuthRequired:
      reason("mcp initialize requires auth");
      break;
    case probeView::kTimeout:
      reason("initial mcp probe timed out");
      break;
    case probeView::kFailed:
      row->enabled = false;
      reason("initial mcp probe failed");
      break;
  }
}

ChannelStatus buildChannelStatus(const config::MCPChannelBinding& binding,
                                 const mcpclient::ChannelStdioRuntimeInfoProvider* stdio) {
  auto canonical = binding.channel.Canonical();
  // Arguments alone are enough for a binding: a blank command with {"srv"} is configured, and
  // configuredCommand then shows the arguments.
  bool stdio_configured =
      !base::TrimSpace(binding.command).empty() || !binding.command_args.empty();
  auto row =
      rowFor(canonical.String(), binding.transport_kind, binding.server_url, stdio_configured);
  if (row.transport_kind == kStdio && row.enabled) {
    // The row carries the canonical name, but the runtime lookup gets the channel as the binding
    // holds it.
    fillStdioRuntimeDetails(&row, binding.channel,
                            configuredCommand(binding.command, binding.command_args), stdio);
  }
  return row;
}

ChannelStatus buildFallbackMainChannelStatus(
    const config::MCPConfig* mcp, const mcpclient::ChannelStdioRuntimeInfoProvider* stdio) {
  if (mcp == nullptr) {
    return ChannelStatus{.name = "main",
                         .enabled = false,
                         .server_kind = std::string(kServerKindExternal),
                         .transport_kind = std::string(kHTTPStreamable),
                         .reason = "mcp config missing"};
  }
  // Here arguments alone do not make a stdio channel.
  bool stdio_configured = !mcp->command.empty();
  auto row = rowFor("main", mcp->transport_kind, mcp->server_url, stdio_configured);
  if (row.transport_kind == kStdio && row.enabled) {
    fillStdioRuntimeDetails(&row, types::Channel("main"),
                            configuredCommand(mcp->command, mcp->command_args), stdio);
  }
  return row;
}

// The row is always built, so a missing registry and an empty one can be told apart by their
// reasons. A single registered target enables it.
ChannelStatus buildHarpoonChannelStatus(const harpoon::Registry* registry) {
  ChannelStatus row{.name = "harpoon",
                    .server_kind = std::string(kServerKindBuiltin),
                    .transport_kind = std::string(kInMemory)};
  if (registry == nullptr) {
    row.reason = "harpoon registry missing";
  } else if (registry->Count() > 0) {
    row.enabled = true;
  } else {
    row.reason = "no harpoon targets registered";
  }
  return row;
}

}  // namespace internal

std::vector<ChannelStatus> BuildChannelStatuses(
    const config::MCPConfig* mcp, const harpoon::Registry* registry,
    const mcpclient::ChannelStdioRuntimeInfoProvider* stdio, const mcpclient::ProbeState* probe) {
  std::vector<ChannelStatus> rows;
  // Once there are bindings, they alone decide the rows: if none is named main, no main row is
  // added and the probe is not shown. The fallback serves a missing configuration and an empty
  // list alike.
  if (mcp != nullptr && !mcp->channel_bindings.empty()) {
    for (const auto& b : mcp->channel_bindings) {
      auto row = internal::buildChannelStatus(b, stdio);
      if (row.name == "main") internal::applyMainChannelProbeStatus(&row, probe);
      rows.push_back(std::move(row));
    }
    // The stable sort keeps bindings of the same name in configured order. The harpoon row is
    // added after it and so stays last: zeta and main come out as main, zeta, harpoon.
    std::stable_sort(rows.begin(), rows.end(), [](const ChannelStatus& a, const ChannelStatus& b) {
      return a.name < b.name;
    });
  } else {
    auto row = internal::buildFallbackMainChannelStatus(mcp, stdio);
    internal::applyMainChannelProbeStatus(&row, probe);
    rows.push_back(std::move(row));
  }
  rows.push_back(internal::buildHarpoonChannelStatus(registry));
  return rows;
}

// Takes a snapshot from the parts that are present. A missing part leaves its fields untouched,
// and to_json then drops the optional ones, so a partly started process still gets a view.
statusResponse buildStatus(const routeParams& p) {
  statusResponse s;
  s.version = version::Version();
  s.started_at = StartedAt(p.buffer.get());
  auto now = std::chrono::system_clock::now();
  // An unset start time, or one ahead of the clock, gives no uptime instead of a huge or negative
  // number. The cast drops fractions, so 59.9 seconds count as 59.
  if (s.started_at != base::SystemTime{} && s.started_at <= now) {
    s.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.started_at).count();
  }
  if (p.health_service) {
    if (auto addr = p.health_service->Addr(std::chrono::nanoseconds(0))) {
      s.health_listen_addr = *addr;
    }
  }
  if (const auto* cp = p.control_plane.get()) {
    if (!cp->base_url.empty()) s.control_plane_base_url = viewURLText(cp->base_url);
    s.control_plane_tunnel_id = cp->tunnel_id.String();
    s.control_plane_max_inflight = cp->max_in_flight_requests;
    // A timeout of zero or less leaves the text empty, which keeps the member out of the JSON.
    if (cp->poll_timeout > std::chrono::nanoseconds(0)) {
      s.control_plane_poll_timeout = base::FormatDuration(cp->poll_timeout);
    }
  }
  if (const auto* main = config::ChannelBindingFor(p.mcp_config.get(), types::Channel("main"));
      main != nullptr && main->server_url) {
    s.mcp_server_url = viewURLText(*main->server_url);
    // The metadata addresses are derived from the main channel's URL as configured, so each result
    // is cleaned on its own before it is shown.
    for (const auto& u : oauth::BuildResourceMetadataURLs(&*main->server_url)) {
      s.mcp_resource_metadata_urls.push_back(viewURLText(u));
    }
  }
  s.channels = BuildChannelStatuses(p.mcp_config.get(), p.harpoon_reg.get(), p.stdio_info.get(),
                                    p.mcp_probe_state.get());
  if (p.proxy_health) {
    // Channel routes are collected, but there is one slot for the control plane: with several such
    // routes the last one stays. Routes of other kinds are not shown.
    for (auto& route : p.proxy_health->RouteSummaries()) {
      if (route.kind == "mcp_channel") {
        s.mcp_routes.push_back(route);
      } else if (route.kind == "control_plane") {
        s.control_plane_route = std::move(route);
      }
    }
  }
  if (p.logging_config) {
    s.raw_http_logging_enabled = p.logging_config->http_raw_unsafe;
    if (s.raw_http_logging_enabled) s.warnings.emplace_back(kRawHTTPWarning);
  }
  if (p.metadata_state) {
    // The wait is bounded, so slow metadata can't block the view for good. Until it is known
    // neither field is set; after that there is either an error or the metadata, not both.
    auto got = p.metadata_state->Wait(kViewStateWait);
    if (got.known) {
      if (got.error) {
        s.tunnel_metadata_error = got.error->what();
      } else {
        s.tunnel_metadata = got.metadata;
      }
    }
  }
  return s;
}

void to_json(nlohmann::ordered_json& j, const ChannelStatusDetail& d) {
  j = nlohmann::ordered_json{{"key", d.key}, {"value", d.value}};
}

void to_json(nlohmann::ordered_json& j, const ChannelStatus& c) {
  // The ordered type keeps members in the order they are assigned, so the sequence of these lines
  // is the order in the output. Name, enabled and server_kind are written even when empty or
  // false.
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["enabled"] = c.enabled;
  j["server_kind"] = c.server_kind;
  putIfNotEmpty(j, "transport_kind", c.transport_kind);
  putIfNotEmpty(j, "probe_status", c.probe_status);
  putIfNotEmpty(j, "probe_error", c.probe_error);
  putIfNotEmpty(j, "reason", c.reason);
  if (!c.details.empty()) j["details"] = c.details;
}

void to_json(nlohmann::ordered_json& j, const statusResponse& s) {
  j = nlohmann::ordered_json::object();
  j["version"] = s.version;
  j["started_at"] = logTimeString(s.started_at);
  j["uptime_seconds"] = s.uptime_seconds;
  putIfNotEmpty(j, "health_listen_addr", s.health_listen_addr);
  putIfNotEmpty(j, "control_plane_base_url", s.control_plane_base_url);
  putIfNotEmpty(j, "control_plane_tunnel_id", s.control_plane_tunnel_id);
  // Zero stands for no value here and is left out, unlike uptime_seconds, where 0 is written.
  if (s.control_plane_max_inflight != 0) {
    j["control_plane_max_inflight"] = s.control_plane_max_inflight;
  }
  putIfNotEmpty(j, "control_plane_poll_timeout", s.control_plane_poll_timeout);
  putIfNotEmpty(j, "mcp_server_url", s.mcp_server_url);
  if (!s.mcp_resource_metadata_urls.empty()) {
    j["mcp_resource_metadata_urls"] = s.mcp_resource_metadata_urls;
  }
  // Written without a check, so a reader can rely on the member being an array;
  // BuildChannelStatuses puts at least the harpoon row in it.
  j["channels"] = s.channels;
  if (s.control_plane_route) j["control_plane_route"] = *s.control_plane_route;
  if (!s.mcp_routes.empty()) j["mcp_routes"] = s.mcp_routes;
  j["raw_http_logging_enabled"] = s.raw_http_logging_enabled;
  if (s.tunnel_metadata) {
    j["tunnel_metadata"] = nlohmann::ordered_json{{"id", s.tunnel_metadata->id},
                                                  {"name", s.tunnel_metadata->name},
                                                  {"description", s.tunnel_metadata->description}};
  }
  putIfNotEmpty(j, "tunnel_metadata_error", s.tunnel_metadata_error);
  if (!s.warnings.empty()) j["warnings"] = s.warnings;
}

void handleStatus(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest&) {
  // Every text of the view through the rule and the run's literal secrets, as in the log.
  writeJSON(w, 200, redactAny(nlohmann::ordered_json(buildStatus(s.params))), s.params.logger);
}

}  // namespace grellix::adminui
