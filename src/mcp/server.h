// MCP server: tools with JSON Schemas, served over any Connection.
//
//   mcp::Server server({"harpoon", "Harpoon", version}, "instructions...");
//   server.AddTool({.name = "echo", .input_schema = schema, .handler = EchoHandler});
//   server.Serve(ctx, connection);   // until ctx ends or the stream ends
//
// Per call: the input schema's top-level defaults are filled in, the arguments validated
// (-32602 on failure), the handler run, and the structured result validated against the
// output schema unless the result is an error (-32603 on failure).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/transport.h"

namespace grellix::mcp {

struct ServerInfo {
  std::string name;
  std::string title;  // optional
  std::string version;
};

struct CallToolResult {
  Json content = Json::array();
  std::optional<Json> structured_content;
  bool is_error = false;

  // A result with one text item.
  static CallToolResult Text(std::string text, bool is_error = false);
};

using ToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context& ctx, const Json& arguments)>;

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json input_schema = Json::object();
  Json output_schema;  // null: none
  Json annotations;    // null: none
  ToolHandler handler;
};

class Server {
 public:
  Server(ServerInfo info, std::string instructions);

  // Replaces a tool of the same name.
  void AddTool(Tool tool);

  // Reads and answers messages until ctx ends or the connection fails; calls run
  // concurrently and notifications/cancelled ends the matching call's context. In-flight
  // calls are cancelled and awaited before Serve returns.
  base::Status Serve(const base::Context& ctx, std::shared_ptr<Connection> conn);

  // Answers one message: the reply for a call, nothing for a notification or response.
  std::optional<Message> Handle(const base::Context& ctx, const Message& msg);

 private:
  Message Initialize(const Message& msg);
  Message ListTools(const Message& msg);
  Message CallTool(const base::Context& ctx, const Message& msg);

  ServerInfo info_;
  std::string instructions_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Tool>> tools_;
};

// Chooses the protocol version to answer an initialize with.
std::string NegotiateProtocolVersion(const std::string& requested);

}  // namespace grellix::mcp
