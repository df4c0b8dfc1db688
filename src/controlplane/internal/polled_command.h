// The command values a poll answer is decoded into, and the conversion from wire records.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "controlplane/controlplane.h"
#include "controlplane/wiretypes/wiretypes.h"
#include "structlog/logger.h"

namespace grellix::controlplane::internal {

// What the poller asks of a polled value: its kind ("jsonrpc", "oauth_discovery", or "" for
// a bare command, which the poller drops).
class typedCommand {
 public:
  virtual ~typedCommand() = default;
  virtual std::string_view commandType() const = 0;
};

struct baseFields {
  types::RequestID requestID;
  base::SystemTime enqueued{};
  base::SystemTime polledAt{};
  base::HeaderMap headers;
  std::optional<std::string> sessionID;
  std::string shardToken;
  types::Channel channel;
};

template <class Interface>
class commandImpl : public Interface, public typedCommand {
 public:
  explicit commandImpl(baseFields fields) : fields_(std::move(fields)) {}
  const types::Channel& Channel() const override { return fields_.channel; }
  base::SystemTime EnqueuedAt() const override { return fields_.enqueued; }
  const base::HeaderMap& Headers() const override { return fields_.headers; }
  base::SystemTime PolledAt() const override { return fields_.polledAt; }
  const types::RequestID& RequestID() const override { return fields_.requestID; }
  std::optional<std::string> SessionID() const override { return fields_.sessionID; }
  const std::string& ShardToken() const override { return fields_.shardToken; }

 private:
  baseFields fields_;
};

class basePolledCommand : public commandImpl<PolledCommand> {
 public:
  using commandImpl::commandImpl;
  std::string_view commandType() const override { return ""; }
};

class jsonRpcCommand : public commandImpl<JsonRpcCommand> {
 public:
  jsonRpcCommand(baseFields fields, mcp::Message message)
      : commandImpl(std::move(fields)), message_(std::move(message)) {}
  const mcp::Message& Message() const override { return message_; }
  std::string_view commandType() const override { return wiretypes::kCommandTypeJSONRPC; }

 private:
  mcp::Message message_;
};

class oauthDiscoveryCommand : public commandImpl<OauthDiscoveryCommand> {
 public:
  using commandImpl::commandImpl;
  bool IsOAuthDiscovery() const override { return true; }
  std::string_view commandType() const override { return wiretypes::kCommandTypeOAuthDiscovery; }
};

// The common fields: "missing request_id", "missing shard_token", "invalid channel: %w".
base::Result<baseFields> buildBase(base::SystemTime polled_at,
                                   const wiretypes::BaseRawPolledCommand& raw);
// "missing jsonrpc payload", "invalid jsonrpc payload: %w", then buildBase's errors.
base::Result<PolledCommandPtr> convertRawCommand(base::SystemTime polled_at,
                                                 const wiretypes::RawJSONRPCPolledCommand& raw);
base::Result<PolledCommandPtr> convertRawOauthDiscoveryCommand(
    base::SystemTime polled_at, const wiretypes::RawOauthDiscoveryPolledCommand& raw);

// The valid commands of a poll answer's body, in order; malformed ones are logged at Warn and
// left out. Fails only when the body is not an envelope.
base::Result<std::vector<PolledCommandPtr>> decodeCommands(const base::Context& ctx,
                                                           std::string_view body, int limit,
                                                           base::SystemTime polled_at,
                                                           const structlog::Logger& logger);

}  // namespace grellix::controlplane::internal
