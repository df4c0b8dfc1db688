// MCP transports and connections.
//
// A Transport opens Connections; a Connection reads and writes whole JSON-RPC messages.
// Read errors tell apart a closed connection (kClosed), the end of the stream (kEndOfStream)
// and the end of the caller's context (kCanceled / kDeadlineExceeded).
//
//   auto conn = transport->Connect(ctx);
//   (*conn)->Write(ctx, mcp::NewCall(JsonRpcId::Number(1), "ping", "{}"));
//   auto reply = (*conn)->Read(ctx);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcp/jsonrpc.h"

namespace grellix::mcp {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual base::Status Write(const base::Context& ctx, const Message& msg) = 0;
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  // Idempotent; a Read blocked on another thread returns the closed error.
  virtual base::Status Close() = 0;
  virtual std::string SessionID() const = 0;
  // The protocol version the initialize handshake agreed on (HTTP sends it as a header).
  virtual void SetProtocolVersion(const std::string& /*version*/) {}
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::shared_ptr<Connection>> Connect(const base::Context& ctx) = 0;
};

// "connection closed" (kClosed) and "EOF" (kEndOfStream).
base::Error ErrConnectionClosed();
base::Error ErrEOF();

// A byte stream end shared by the connections of one transport. Close is sticky: once
// closed, reads and writes fail at once, and a blocked Read wakes with kClosed.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Some bytes, or kEndOfStream at the end, kClosed after Close, or the context's error.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
  virtual base::Status Close() = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or fails.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;
  // Writes a first part of data (at least one byte unless it fails), waiting for room only
  // until ctx ends; the count written. By default all of it, as Write does.
  virtual base::Result<size_t> WriteSome(const base::Context& ctx, std::string_view data);
  virtual base::Status Close() = 0;
};

// Descriptor-backed ends (pipes of a child process). They own the descriptor.
std::shared_ptr<ByteReader> NewFdReader(int fd);
std::shared_ptr<ByteWriter> NewFdWriter(int fd);

// An in-memory pipe: what is written to the writer is read from the reader. Closing either
// end closes the pipe for both.
struct MemoryPipe {
  std::shared_ptr<ByteReader> reader;
  std::shared_ptr<ByteWriter> writer;
};
MemoryPipe NewMemoryPipe();

// Newline-delimited JSON over a reader and a writer. Every Connect gives a connection over
// the same ends; closing a connection closes both ends. A line ends at a line feed, a
// carriage return or both; a line that is not one message is read as the objects in it
// (glued ones, an array's elements), each as a line of its own. Lines that are not JSON-RPC
// are reported to on_skip when given and skipped. With fail_undecodable, an object that can be
// an answer (a top-level "id" member, the last one, its key read as JSON reads it, however
// malformed around it) fails a read with "decode response: <the decoder's words>" instead,
// naming that ID (see UndecodableLineID), while the connection stays usable; any other such
// line is still skipped, and an answer without an ID is skipped either way. A line longer than
// max_line fails the read; with fail_undecodable it is read to its end and dropped, and fails a
// read with "message line exceeds N bytes" for each ID it names (else it is skipped). A message
// is written whole: once its first byte is out, the rest is written under finish_write,
// whatever the caller's context does; when that runs out the connection is closed, so no other
// message follows half a line.
struct IoTransportOptions {
  size_t max_line = 16 << 20;
  std::function<void(std::string_view line, const base::Error&)> on_skip;
  bool fail_undecodable = false;
  std::chrono::milliseconds finish_write = std::chrono::seconds(30);
};
// True for the read error of a line that can be an answer but is not JSON-RPC
// (fail_undecodable).
bool IsUndecodableLine(const base::Error& err);
// The ID such a line names; nothing for any other error.
std::optional<JsonRpcId> UndecodableLineID(const base::Error& err);
std::shared_ptr<Transport> NewIoTransport(std::shared_ptr<ByteReader> reader,
                                          std::shared_ptr<ByteWriter> writer,
                                          IoTransportOptions options = {});

// Two connected transports: what the client end writes the server end reads. Once either
// side's connection is closed, the pipes are closed and later connections fail at once.
struct InMemoryTransports {
  std::shared_ptr<Transport> client;
  std::shared_ptr<Transport> server;
};
InMemoryTransports NewInMemoryTransports();

// Writes one line per message or error to sink: "read: %s", "write: %s", "read error: %v",
// "write error: %v". The sink is called once per line.
using LineSink = std::function<void(std::string_view line)>;
std::shared_ptr<Transport> NewLoggingTransport(std::shared_ptr<Transport> inner, LineSink sink);

}  // namespace grellix::mcp
