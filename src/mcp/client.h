// MCP client session: the initialize handshake over a transport.
//
//   mcp::Client client({"grellix", version::Version});
//   auto session = client.Connect(ctx, *transport);
//   if (session) { (*session)->InitializeResult().protocol_version; (*session)->Close(); }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/transport.h"

namespace grellix::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

struct InitializeResultInfo {
  std::string protocol_version;
  std::optional<Implementation> server_info;
  RawJson raw;  // the whole result object
};

// The protocol version offered, and every version accepted from a server.
inline constexpr const char* kLatestProtocolVersion = "2025-06-18";
const std::vector<std::string>& SupportedProtocolVersions();

class Session {
 public:
  Session(std::shared_ptr<Connection> conn, InitializeResultInfo result)
      : conn_(std::move(conn)), result_(std::move(result)) {}
  const InitializeResultInfo& InitializeResult() const { return result_; }
  Connection& connection() { return *conn_; }
  base::Status Close() { return conn_->Close(); }

 private:
  std::shared_ptr<Connection> conn_;
  InitializeResultInfo result_;
};

class Client {
 public:
  explicit Client(Implementation info) : info_(std::move(info)) {}
  // Connects and runs initialize, then sends notifications/initialized. Server pings are
  // answered and other server calls refused while waiting; notifications are ignored.
  base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, Transport& transport);

 private:
  Implementation info_;
};

}  // namespace grellix::mcp
