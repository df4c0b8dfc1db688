#include "cli/run_command.h"

#include <iostream>
#include <sstream>

#include "app/app.h"
#include "base/text.h"
#include "config/load.h"
#include "controlplane/controlplane.h"
#include "devstub/devstub.h"
#include "di/signals.h"
#include "di/structured_logger.h"
#include "oauth/discovery.h"
#include "structlog/writer.h"
#include "version/version.h"

namespace grellix::cli {

namespace {

constexpr std::string_view kTunnelIDRequired = "tunnel ID is required";
constexpr std::string_view kMainChannelRequired = "main channel is required";
constexpr std::string_view kAPIKeyRequired = "control plane API key is required";
constexpr std::string_view kMetaNotFetched = "tunnel meta hasn't fetched";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string tunnelURL(const config::ControlPlaneConfig& cp) {
  config::Url u = cp.base_url;
  u.remove_userinfo();
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string id = cp.tunnel_id.String();
  u.set_encoded_path(path + "/v1/tunnel");
  u.segments().push_back(id);
  return std::string(u.buffer());
}

}  // namespace

bool needsFirstUseGuidance(const base::Error& err) {
  const auto& t = err.what();
  return contains(t, kTunnelIDRequired) || contains(t, kMainChannelRequired) ||
         contains(t, kAPIKeyRequired);
}

std::string firstUseGuidance(const base::Error& err) {
  const auto& t = err.what();
  if (contains(t, kTunnelIDRequired)) {
    return "run `grellix admin tunnels create --help` or `grellix admin tunnels list --help` to "
           "acquire a tunnel id, then materialize a profile with `grellix init`; for the full "
           "first-use flow run `grellix help quickstart`";
  }
  if (contains(t, kMainChannelRequired)) {
    return "for the shortest demo path run `grellix run --embedded-mcp-stub "
           "--control-plane.tunnel-id tunnel_... --health.listen-addr 127.0.0.1:0 "
           "--health.url-file /tmp/grellix-health.url`; otherwise create a profile with "
           "`grellix init` or run `grellix help quickstart`";
  }
  return "for first-time setup run `grellix help quickstart` or create a profile with "
         "`grellix init`";
}

bool explicitMainTargetFlagChanged(command::Command* cmd, const std::vector<std::string>& names) {
  if (cmd == nullptr) return false;
  auto& fs = cmd->Flags();
  for (const auto& name : names) {
    if (name.empty()) continue;
    std::string normalized = fs.NormalizeName(name);
    if (fs.Lookup(normalized) != nullptr && fs.Changed(normalized)) return true;
  }
  return false;
}

tunnelEventLogger::tunnelEventLogger(structlog::Logger logger,
                                     std::shared_ptr<const config::ControlPlaneConfig> cfg,
                                     MetadataWait metadata,
                                     std::shared_ptr<const config::MCPConfig> mcp)
    : standard_(std::make_shared<di::StructuredEventLogger>(logger)),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      metadata_(std::move(metadata)),
      mcp_(std::move(mcp)) {}

void tunnelEventLogger::UseContext(base::Context ctx) { standard_->UseContext(std::move(ctx)); }
void tunnelEventLogger::UseLogLevel(structlog::Level level) { standard_->UseLogLevel(level); }
void tunnelEventLogger::UseErrorLevel(structlog::Level level) { standard_->UseErrorLevel(level); }

std::vector<structlog::Attr> tunnelEventLogger::AnnouncementAttrs() const {
  std::string name(kMetaNotFetched), description(kMetaNotFetched);
  if (metadata_) {
    if (auto meta = metadata_()) {
      name = meta->name;
      description = meta->description;
    }
  }
  std::vector<std::string> urls;
  if (mcp_ && mcp_->server_url) {
    int n = 0;
    for (const auto& u : oauth::BuildResourceMetadataURLs(mcp_->server_url)) {
      if (u.empty()) continue;
      urls.push_back(fmt::format("{}:{}", ++n, std::string(u.buffer())));
    }
  }
  std::string tunnel_id = cfg_ ? cfg_->tunnel_id.String() : "";
  return {structlog::String("tunnel_id", tunnel_id),
          structlog::String("tunnel_url", cfg_ ? tunnelURL(*cfg_) : ""),
          structlog::String("name", name),
          structlog::String("description", description),
          structlog::Strings("oauth_discovery_urls", urls),
          structlog::String("version", version::Version())};
}

void tunnelEventLogger::LogEvent(const di::Event& event) {
  if (const auto* started = std::get_if<di::Started>(&event); started && !started->err) {
    logger_.Info(base::Context(), "\xF0\x9F\x9F\xA2 grellix started", AnnouncementAttrs());
    return;
  }
  standard_->LogEvent(event);
}

base::Result<std::unique_ptr<RunningStub>> configureRunEmbeddedMCPStub(
    command::Command& cmd, const runEmbeddedMCPStubOptions& opts, const StubStarter& start) {
  if (!opts.enabled) return std::unique_ptr<RunningStub>();
  if (explicitMainTargetFlagChanged(&cmd, {"mcp.command", "mcp-command"})) {
    return base::Fail(
        "--embedded-mcp-stub cannot be combined with --mcp.command; use one main MCP target path");
  }
  if (explicitMainTargetFlagChanged(&cmd, {"mcp.server-url", "mcp-server-url"})) {
    return base::Fail(
        "--embedded-mcp-stub cannot be combined with --mcp.server-url; use one main MCP target "
        "path");
  }
  if (!start) {
    return base::Fail("start embedded MCP stub: the demo MCP stub is not part of this build");
  }
  auto stub = start(opts.listen_addr, opts.server_name, opts.server_version);
  if (!stub) return base::Fail(base::Error::Wrap(stub.error(), "start embedded MCP stub"));
  auto set =
      cmd.Flags().Set("mcp.server-url", fmt::format("channel=main,url={}", (*stub)->MCPURL()));
  if (!set) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)(*stub)->Shutdown(ctx);
    return base::Fail(base::Error::Wrap(set.error(), "configure embedded MCP stub"));
  }
  const std::string banner = fmt::format(
      "Embedded MCP stub enabled.\n"
      "  MCP URL: {}\n"
      "  Protected resource metadata: {}\n"
      "  Authorization server metadata: {}\n"
      "  These are the embedded demo MCP/OAuth endpoints. grellix health/ui URLs are separate "
      "and will be logged after startup.\n"
      "  Try in Pellora after the tunnel connects: server_info, echo(\"hello from grellix\"), "
      "uppercase(\"velmar tunnel\")\n",
      (*stub)->MCPURL(), (*stub)->ProtectedResourceMetadataURL(),
      (*stub)->AuthorizationServerMetadataURL());
  auto& out = cmd.OutOrStdout();
  if (&out == &std::cout) {
    // The process's standard output goes through its one writer, which never waits on it
    // (a paused terminal holds no start).
    (void)structlog::StdoutWriter()->Write(banner);
  } else {
    out << banner;
    out.flush();
  }
  return std::move(*stub);
}

base::Status runTunnel(command::Command& cmd, const EnvLookup& env,
                       const runEmbeddedMCPStubOptions& stub_opts, const StubStarter& start_stub) {
  auto stub = configureRunEmbeddedMCPStub(cmd, stub_opts, start_stub);
  if (!stub) return base::Fail(stub.error());
  // The stub is shut down with a budget of 5 seconds whenever this returns.
  struct StubGuard {
    RunningStub* stub;
    ~StubGuard() {
      if (stub == nullptr) return;
      auto [ctx, cancel] =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)stub->Shutdown(ctx);
    }
  } guard{stub->get()};

  auto loaded = config::LoadFromFlagSet(cmd.Flags(), env);
  if (!loaded) {
    if (needsFirstUseGuidance(loaded.error())) {
      return base::Fail(base::Error::WrapText(
          loaded.error(), fmt::format("configure grellix: {}; {}", loaded.error().what(),
                                      firstUseGuidance(loaded.error()))));
    }
    return base::Fail(base::Error::Wrap(loaded.error(), "configure grellix"));
  }
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));

  // SIGINT and SIGTERM are taken by the container's one waiting thread; block them before
  // any thread starts.
  (void)di::BlockStopSignals();

  auto stdout_writer = di::Provide([]() { return structlog::StdoutWriter(); });
  auto event_logger =
      di::WithLogger([](di::Resolver& r) -> base::Result<std::shared_ptr<di::EventLogger>> {
        auto logger = r.Get<structlog::Logger>();
        if (!logger) return base::Fail(logger.error());
        auto cp = r.Get<config::ControlPlaneConfig>();
        if (!cp) return base::Fail(cp.error());
        auto meta = r.Optional<controlplane::MetadataState>();
        if (!meta) return base::Fail(meta.error());
        auto mcp = r.Optional<config::MCPConfig>();
        if (!mcp) return base::Fail(mcp.error());
        MetadataWait wait;
        if (*meta) {
          wait = [state = *meta]() -> std::optional<AnnouncedMetadata> {
            auto got = state->Wait(std::chrono::seconds(2));
            if (!got.known || got.error || !got.metadata) return std::nullopt;
            return AnnouncedMetadata{got.metadata->name, got.metadata->description};
          };
        }
        return std::shared_ptr<di::EventLogger>(
            std::make_shared<tunnelEventLogger>(**logger, *cp, std::move(wait), *mcp));
      });
  auto application = app::New(cfg, {stdout_writer, event_logger});
  auto st = application->Run();
  if (!st) return st;
  return base::Ok();
}

namespace {

// The demo stub of `dev mcp-stub`, behind the run command's stub seam.
class devStub : public RunningStub {
 public:
  explicit devStub(std::unique_ptr<devstub::devMCPStubInstance> s) : s_(std::move(s)) {}
  std::string MCPURL() const override { return s_->MCPURL(); }
  std::string ProtectedResourceMetadataURL() const override {
    return s_->ProtectedResourceMetadataURL();
  }
  std::string AuthorizationServerMetadataURL() const override {
    return s_->AuthorizationServerMetadataURL();
  }
  base::Status Shutdown(const base::Context& ctx) override { return s_->Shutdown(ctx); }

 private:
  std::unique_ptr<devstub::devMCPStubInstance> s_;
};

base::Result<std::unique_ptr<RunningStub>> startDevStub(const std::string& addr,
                                                        const std::string& name,
                                                        const std::string& version) {
  auto s = devstub::startDevMCPStub(addr, name, version);
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<RunningStub>(std::make_unique<devStub>(std::move(*s)));
}

}  // namespace

std::unique_ptr<command::Command> newRunCommand(EnvLookup env, StubStarter start_stub) {
  if (!start_stub) start_stub = startDevStub;
  auto cmd = command::Command::New("run", "Run the grellix poller");
  config::RegisterFlags(cmd->Flags());
  auto& fs = cmd->Flags();
  fs.Bool("embedded-mcp-stub", false,
          "Start the embedded demo MCP + OAuth stub and bind the main channel to it for this run");
  fs.String("embedded-mcp-listen-addr", "127.0.0.1:0",
            "Listen address for the embedded demo MCP stub used by --embedded-mcp-stub");
  fs.String("embedded-mcp-server-name", "mcp-stub",
            "Server name advertised by the embedded demo MCP stub");
  fs.String("embedded-mcp-server-version", "0.1.0",
            "Server version advertised by the embedded demo MCP stub");
  auto usage = [](command::Command& c) -> base::Status {
    config::WriteUsage(&c.Flags(), &c.OutOrStdout());
    return base::Ok();
  };
  cmd->SetUsageFunc(usage);
  cmd->SetHelpFunc([usage](command::Command& c, const command::Args&) { (void)usage(c); });
  cmd->run = [env, start_stub](command::Command& c, const command::Args&) -> base::Status {
    auto& f = c.Flags();
    runEmbeddedMCPStubOptions opts;
    opts.enabled = f.GetBool("embedded-mcp-stub").value_or(false);
    opts.listen_addr = f.GetString("embedded-mcp-listen-addr").value_or(opts.listen_addr);
    opts.server_name = f.GetString("embedded-mcp-server-name").value_or(opts.server_name);
    opts.server_version = f.GetString("embedded-mcp-server-version").value_or(opts.server_version);
    return runTunnel(c, env, opts, start_stub);
  };
  return cmd;
}

}  // namespace grellix::cli
