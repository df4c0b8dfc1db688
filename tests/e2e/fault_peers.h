// Peers and checks shared by the fault and load tests: a scriptable MCP upstream over streamable
// HTTP, a stdio MCP server that dies in the middle of a call, the agent's JSON log records, the
// posts invariant and the agent's resident memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/server.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {

// A tools/call command for tool `tool` with `arguments`, JSON-RPC id "<request id>".
inline nlohmann::json ToolCall(const std::string& id, const std::string& tool,
                               const nlohmann::json& arguments = nlohmann::json::object(),
                               const std::string& channel = "main") {
  return Command(id, channel,
                 {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}});
}

// An MCP server on 127.0.0.1 whose answer depends on the called tool's name:
//   "ok"            a JSON answer at once (after arguments.delay_ms, when given)
//   "slow"          a JSON answer after arguments.delay_ms (default 1 s)
//   "notify"        an event stream: one progress notification, then the answer
//   "stall"         an event stream that never answers (until the client leaves)
//   "flood"         an event stream of progress notifications without end (until the client
//                   leaves)
//   "ask"           an event stream that asks the client something (a request) instead of
//                   answering
//   "half-stream"   an event stream with one notification that ends without the answer
//   "cut"           a JSON answer promised with a Content-Length, cut short by a close
//   "garbage"       "{not json" as application/json
//   "garbage-event" an event whose data is not JSON
//   "http-500"      status 500 with a JSON-RPC-less body
//   "wrong-id"      a JSON answer with another id
//   "bytes"         an event stream: a log notification, then the answer, both holding bytes
//                   that are not UTF-8 (\xff\xfe, \xe9) in their strings
// initialize and other calls get an empty result; notifications 202; GET 405; DELETE 200.
// Every call is recorded under the command's X-Request-Id, with whether its answer was written;
// every request's method and Mcp-Session-Id are recorded in order. A request's Mcp-Session-Id
// is echoed on its answer (as session-keeping servers do); once a session was DELETEd, posts
// in it get 404.
class McpUpstream {
 public:
  McpUpstream()
      : server_([this](net::ResponseWriter& w, const net::ServerRequest& r) { Serve(w, r); }) {}

  std::string Url() const { return server_.Url("/mcp"); }

  // X-Request-Id values of calls whose handler wrote a complete answer.
  std::set<std::string> Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // X-Request-Id values of every call received.
  std::set<std::string> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // "METHOD session" of every request, in order ("POST -" without a session).
  std::vector<std::string> Methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }
  // When the complete answer for X-Request-Id `cp` was written.
  std::map<std::string, std::chrono::steady_clock::time_point> AnsweredAt() const {
    std::lock_guard lock(mu_);
    return answered_at_;
  }

 private:
  static std::string event(const nlohmann::json& msg) { return "data: " + msg.dump() + "\n\n"; }

  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) {
    using nlohmann::json;
    const std::string session = r.headers.Get("Mcp-Session-Id");
    {
      std::lock_guard lock(mu_);
      methods_.push_back(r.method + " " + (session.empty() ? "-" : session));
      if (r.method == "DELETE" && !session.empty()) ended_.insert(session);
      if (r.method == "POST" && ended_.count(session) > 0) {
        w.WriteHeader(404);
        return;
      }
    }
    if (!session.empty()) w.Headers().Set("Mcp-Session-Id", session);
    if (r.method == "DELETE") {
      w.WriteHeader(200);
      return;
    }
    if (r.method != "POST") {
      w.WriteHeader(405);
      return;
    }
    auto body = r.ReadBody(1 << 20);
    auto msg = json::parse(body ? *body : "", nullptr, false);
    if (!msg.is_object() || !msg.contains("method")) {
      w.WriteHeader(400);
      return;
    }
    if (!msg.contains("id")) {
      w.WriteHeader(202);
      return;
    }
    const std::string cp = r.headers.Get("X-Request-Id");
    {
      std::lock_guard lock(mu_);
      received_.insert(cp);
    }
    const json id = msg["id"];
    const std::string method = msg.value("method", "");
    json params = msg.value("params", json::object());
    std::string tool = method == "tools/call" ? params.value("name", "") : "";
    json args = params.value("arguments", json::object());
    int delay_ms = args.is_object() ? args.value("delay_ms", tool == "slow" ? 1000 : 0) : 0;
    json result = {{"content", {{{"type", "text"}, {"text", "ok " + cp}}}}};
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "fault-upstream"}, {"version", "1"}}}};
    }
    const json answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    const json progress = {{"jsonrpc", "2.0"},
                           {"method", "notifications/progress"},
                           {"params", {{"progressToken", cp}, {"progress", 1}}}};

    if (delay_ms > 0 && r.Context().Wait(std::chrono::milliseconds(delay_ms))) return;
    bool complete = false;
    if (tool == "notify") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(event(progress));
      (void)w.Flush();
      complete = w.Write(event(answer)).has_value();
    } else if (tool == "stall") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Flush();
      while (!r.Context().Wait(std::chrono::milliseconds(50))) {
      }
    } else if (tool == "flood") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      while (w.Write(event(progress)).has_value() && w.Flush().has_value() &&
             !r.Context().Wait(std::chrono::milliseconds(50))) {
      }
    } else if (tool == "ask") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(event({{"jsonrpc", "2.0"}, {"id", "ask-1"}, {"method", "roots/list"}}));
    } else if (tool == "half-stream") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(event(progress));
    } else if (tool == "cut") {
      w.Headers().Set("Content-Type", "application/json");
      w.Headers().Set("Content-Length", "4096");
      w.WriteHeader(200);
      (void)w.Write(answer.dump().substr(0, 20));
      (void)w.Flush();
    } else if (tool == "garbage") {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write("{not json");
    } else if (tool == "garbage-event") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write("data: [1,\n\n");
    } else if (tool == "http-500") {
      w.Headers().Set("Content-Type", "text/plain");
      w.WriteHeader(500);
      (void)w.Write("upstream broke");
    } else if (tool == "bytes") {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(
          "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":"
          "{\"level\":\"info\",\"data\":\"caf\xe9\"}}\n\n");
      (void)w.Flush();
      complete = w.Write("data: {\"jsonrpc\":\"2.0\",\"id\":" + id.dump() +
                         ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"g\xff\xfen "
                         "caf\xe9\"}]}}\n\n")
                     .has_value();
    } else if (tool == "wrong-id") {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(json{{"jsonrpc", "2.0"}, {"id", "not-" + cp}, {"result", result}}.dump());
    } else {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      complete = w.Write(answer.dump()).has_value();
    }
    if (complete) {
      std::lock_guard lock(mu_);
      answered_.insert(cp);
      answered_at_[cp] = std::chrono::steady_clock::now();
    }
  }

  mutable std::mutex mu_;
  std::set<std::string> received_;
  std::set<std::string> answered_;
  std::map<std::string, std::chrono::steady_clock::time_point> answered_at_;
  std::vector<std::string> methods_;
  std::set<std::string> ended_;
  // Last, so that it stops serving before the records above go.
  mcpclient::testing::FakeServer server_;
};

// A stdio MCP server (a POSIX shell script) that answers calls line by line, one at a time; a
// call to the tool "die" makes it exit after one notification, "garbage" gets a line that is
// not JSON before its answer, "wrong-id" an answer with another id and "slow-<N>" its answer
// after N seconds (with a progress notification first). Given a path as its first argument,
// it writes its environment there at start. Returns the script's path.
inline std::string WriteDyingStdioServer(const std::string& tag) {
  namespace fs = std::filesystem;
  fs::path path =
      fs::temp_directory_path() / ("grellix-e2e-" + std::to_string(getpid()) + "-" + tag + ".sh");
  std::ofstream out(path);
  out << R"SH(#!/bin/sh
[ -n "$1" ] && env > "$1"
while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\("[^"]*"\|[0-9-]*\),.*/\1/p')
  [ -n "$id" ] || continue
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"dying","version":"1"}}}\n' "$id" ;;
    *'"name":"die"'*)
      printf '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"going"}}\n'
      exit 3 ;;
    *'"name":"garbage"'*)
      printf 'this is not json\n'
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"ok"}]}}\n' "$id" ;;
    *'"name":"wrong-id"'*)
      printf '{"jsonrpc":"2.0","id":"someone-else","result":{}}\n' ;;
    *'"name":"slow-'*)
      printf '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}}\n'
      sleep "$(printf '%s\n' "$line" | sed -n 's/.*"name":"slow-\([0-9]*\)".*/\1/p')"
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"slow"}]}}\n' "$id" ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"ok"}]}}\n' "$id" ;;
  esac
done
)SH";
  return path.string();
}

// The agent's JSON log records (lines that do not parse are skipped).
inline std::vector<nlohmann::json> LogRecords(const Agent& agent) {
  std::vector<nlohmann::json> out;
  std::istringstream in(agent.Log());
  for (std::string line; std::getline(in, line);) {
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (rec.is_object()) out.push_back(std::move(rec));
  }
  return out;
}

inline size_t CountLog(const std::vector<nlohmann::json>& records, const std::string& msg) {
  size_t n = 0;
  for (const auto& r : records) n += r.value("msg", "") == msg ? 1 : 0;
  return n;
}

// The agent's /metrics text (from the address its health server logged), or "".
inline std::string MetricsText(const Agent& agent) {
  auto line = nlohmann::json::parse(agent.LogLine("health server listening"), nullptr, false);
  if (!line.is_object() || !line["addr"].is_string()) return "";
  net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                     std::chrono::seconds(10));
  auto req = net::NewRequest(base::Context::Background(), "GET",
                             "http://" + line["addr"].get<std::string>() + "/metrics");
  if (!req) return "";
  auto resp = client.Do(std::move(*req));
  if (!resp || resp->status != 200) return "";
  auto body = resp->body->ReadAll(1 << 22);
  return body ? *body : "";
}

// The agent's /readyz status and text (from the address its health server logged); status 0
// when unreachable.
inline std::pair<int, std::string> Readyz(const Agent& agent) {
  auto line = nlohmann::json::parse(agent.LogLine("health server listening"), nullptr, false);
  if (!line.is_object() || !line["addr"].is_string()) return {0, ""};
  net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                     std::chrono::seconds(10));
  auto req = net::NewRequest(base::Context::Background(), "GET",
                             "http://" + line["addr"].get<std::string>() + "/readyz");
  if (!req) return {0, ""};
  auto resp = client.Do(std::move(*req));
  if (!resp) return {0, ""};
  auto body = resp->body->ReadAll(1 << 16);
  return {resp->status, body ? *body : ""};
}

// The sum of the samples of metric `name` whose labels contain `label` ("" for all).
inline double MetricSum(const std::string& text, const std::string& name,
                        const std::string& label = "") {
  double sum = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(name, 0) != 0 || l.size() <= name.size()) continue;
    if (l[name.size()] != ' ' && l[name.size()] != '{') continue;
    if (!label.empty() && l.find(label) == std::string::npos) continue;
    sum += std::atof(l.c_str() + l.rfind(' ') + 1);
  }
  return sum;
}

inline bool IsFinal(const nlohmann::json& post) {
  const std::string t = post.value("resp_type", "");
  return t == "jsonrpc_response" || t == "notify_ack" || t == "oauth_discovery_response";
}

// Checks what holds for every post whatever the outcome: it names a command that was queued,
// carries that command's shard token and client request ID, and no command gets anything after
// its final answer (so never two). Returns the decoded posts per request ID, in order.
inline std::map<std::string, std::vector<nlohmann::json>> CheckPosts(
    const testsupport::FakeTunnelService& fake, const std::set<std::string>& ids) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  std::set<std::string> finished;
  for (const auto& p : fake.Posts()) {
    auto body = nlohmann::json::parse(p.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << p.body;
    EXPECT_TRUE(ids.count(p.request_id) > 0) << "post for an unknown command: " << p.body;
    EXPECT_EQ(p.shard_token, "shard-" + p.request_id) << p.body;
    EXPECT_EQ(p.headers.Get("X-Client-Request-Id"), "cp-" + p.request_id) << p.body;
    EXPECT_EQ(finished.count(p.request_id), 0u) << "post after the final answer: " << p.body;
    if (body.is_object() && IsFinal(body)) finished.insert(p.request_id);
    out[p.request_id].push_back(std::move(body));
  }
  return out;
}

// The number of a /proc/<pid>/status field: VmRSS and VmHWM in KiB, Threads; 0 when unreadable.
inline long ProcStatus(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Open file descriptors of `pid`; -1 when unreadable.
inline long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Environment for an agent whose memory is measured: a sanitizer build keeps freed blocks in
// a quarantine of up to 256 MiB, which would read as growth; keep it small.
inline std::map<std::string, std::string> MeasuredEnv() {
  return {{"ASAN_OPTIONS", "quarantine_size_mb=8:detect_leaks=0"}};
}

}  // namespace grellix::e2e
