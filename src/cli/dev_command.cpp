#include "cli/dev_command.h"

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "cli/output.h"
#include "devstub/devstub.h"

namespace grellix::cli {

namespace {

base::Status writeStubLines(std::ostream& w, const devstub::devMCPStubInstance& stub) {
  std::ostringstream out;
  out << fmt::format("MCP stub listening on {}\n", stub.BaseURL())
      << fmt::format("MCP URL: {}\n", stub.MCPURL())
      << fmt::format("Protected resource metadata: {}\n", stub.ProtectedResourceMetadataURL())
      << fmt::format("Authorization server metadata: {}\n", stub.AuthorizationServerMetadataURL())
      << "These are the demo MCP/OAuth endpoints only. grellix health/ui URLs come from the "
         "daemon health listener after `run` starts.\n"
      << "Next:\n"
      << fmt::format(
             "  grellix init --sample sample_mcp_with_dcr --profile sample_mcp_with_dcr "
             "--tunnel-id tunnel_... --mcp-server-url {}\n",
             stub.MCPURL())
      << "  grellix doctor --profile sample_mcp_with_dcr --explain\n"
      << "  grellix run --profile sample_mcp_with_dcr\n"
      << "Try in Pellora after the tunnel is connected:\n"
      << "  - Use the server_info tool and summarize the demo MCP server.\n"
      << "  - Use the echo tool with input \"hello from grellix\".\n"
      << "  - Use the uppercase tool on \"velmar tunnel\".\n";
  return writeStdout(w, out.str());
}

base::Status runMCPStub(command::Command& cmd, std::shared_ptr<di::SignalSource> signals) {
  auto& fs = cmd.Flags();
  auto addr = fs.GetString("listen-addr");
  if (!addr) return base::Fail(addr.error());
  auto name = fs.GetString("server-name");
  if (!name) return base::Fail(name.error());
  auto version = fs.GetString("server-version");
  if (!version) return base::Fail(version.error());

  if (!signals) {
    // Before the stub starts its threads, so only the hub's thread takes the signals.
    if (auto st = di::BlockStopSignals(); !st) return st;
    signals = di::NewSigwaitSignalSource();
  }
  auto stub = devstub::startDevMCPStub(*addr, *name, *version);
  if (!stub) return base::Fail(stub.error());
  if (auto st = writeStubLines(cmd.OutOrStdout(), **stub); !st) {
    // Nobody learns the addresses: serving would only hold the port.
    auto [stop_ctx, stop_cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)(*stub)->Shutdown(stop_ctx);
    stop_cancel();
    return st;
  }

  // Ends on a stop signal or when the command's own context ends.
  auto [ctx, cancel] =
      base::Context::WithCancel(cmd.Context() ? cmd.Context() : base::Context::Background());
  di::SignalHub hub(signals);
  auto sub = hub.Subscribe([cancel = cancel](int) { cancel(); });
  hub.Start();
  auto served = (*stub)->Wait(ctx);
  sub.Reset();
  hub.Stop();
  cancel();
  if (served) return *served;
  auto [stop_ctx, stop_cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Status st = (*stub)->Shutdown(stop_ctx);
  stop_cancel();
  return st;
}

}  // namespace

std::unique_ptr<command::Command> newDevCommand(std::ostream& out,
                                                std::shared_ptr<di::SignalSource> signals) {
  auto dev = command::Command::New("dev", "Developer helpers for local grellix validation");
  dev->silence_errors = true;
  dev->silence_usage = true;
  dev->SetOut(&out);

  auto stub = command::Command::New(
      "mcp-stub", "Run a local MCP + OAuth stub for first-use grellix validation");
  stub->long_desc =
      "Run a local Streamable HTTP MCP stub with the OAuth Protected Resource Metadata\n"
      "and OAuth authorization-server metadata endpoints that grellix expects\n"
      "during doctor/run validation.";
  stub->SetOut(&out);
  stub->Flags().String("listen-addr", "127.0.0.1:0", "Listen address for the local MCP stub");
  stub->Flags().String("server-name", "mcp-stub", "Server name advertised during MCP initialize");
  stub->Flags().String("server-version", "0.1.0",
                       "Server version advertised during MCP initialize");
  stub->run = [signals = std::move(signals)](command::Command& cmd,
                                             const command::Args&) -> base::Status {
    return runMCPStub(cmd, signals);
  };
  dev->AddCommand(std::move(stub));
  return dev;
}

}  // namespace grellix::cli
