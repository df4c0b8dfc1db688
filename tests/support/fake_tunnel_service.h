// A stand-in for the hosted tunnel service, on 127.0.0.1 with an ephemeral port.
//
// It serves the agent's three endpoints for one tunnel: GET /v1/tunnel/{id}/poll?limit=N
// (a long poll that hands out queued commands, 204 when none came within the hold), POST
// /v1/tunnel/{id}/response (every post recorded; 404 after a command's final post) and GET
// /v1/tunnels/{id} (metadata). Every request needs "Authorization: Bearer <api key>".
//
//   auto fake = testsupport::FakeTunnelService::Start({.api_key = "k"});
//   fake->Enqueue(R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc",
//                     "jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
//   ... run the agent against fake->BaseURL() ...
//   ASSERT_TRUE(fake->WaitForPosts(1));
//   auto posts = fake->Posts();
//
// Scripts change the next polls or posts (5xx bursts, hangs past the client's timeout,
// connections closed mid-answer). With control routes on (the standalone program), POST
// /test/enqueue queues a command and GET /test/responses lists the posts as JSON. Further
// routes (the administration API) can be mounted on Mux().
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/header_map.h"

namespace grellix::net {
class HttpServer;
class ServeMux;
class ResponseWriter;
class ServerRequest;
}  // namespace grellix::net

namespace grellix::testsupport {

inline constexpr std::string_view kFakeTunnelID = "tunnel_0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kFakeAPIKey = "test-control-plane-key";

struct FakeTunnelOptions {
  std::string tunnel_id = std::string(kFakeTunnelID);
  std::string api_key = std::string(kFakeAPIKey);
  // How long an idle poll is held before 204.
  std::chrono::milliseconds poll_hold{500};
  // "127.0.0.1:0" by default.
  std::string listen_addr = "127.0.0.1:0";
  // Serve POST /test/enqueue and GET /test/responses.
  bool control_routes = false;
};

// Every request the fake received.
struct FakeRequest {
  std::string method;
  std::string path;
  std::string query;
  base::HeaderMap headers;
  std::string body;
  int status = 0;  // what the fake answered
};

struct FakePost {
  std::string request_id;   // from the body ("" when it did not parse)
  std::string shard_token;  // the X-Tunnel-Shard-Token header
  base::HeaderMap headers;
  std::string body;
  int status = 0;
};

// How the fake answers one poll instead of its normal behaviour.
struct PollScript {
  // Non-zero: answer this status with body (and no commands taken).
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the poll until the client leaves or the fake stops.
  bool hang = false;
  // Promise a body, send part of it and close the connection.
  bool reset = false;
  // Wait this long before answering (normal or scripted).
  std::chrono::milliseconds delay{0};
};

// How the fake answers one chosen post instead of its normal behaviour.
struct PostScript {
  // Non-zero: answer this status (the post is not taken).
  int status = 0;
  // Wait this long before answering; a post whose client left meanwhile is recorded with
  // status 0 and not taken.
  std::chrono::milliseconds delay{0};
};

struct MetadataScript {
  int status = 200;
  // Empty with status 200: {"id":..., "name":"Fake tunnel", "description":"..."}.
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hang = false;
};

class FakeTunnelService {
 public:
  static base::Result<std::unique_ptr<FakeTunnelService>> Start(FakeTunnelOptions options = {});
  ~FakeTunnelService();
  FakeTunnelService(const FakeTunnelService&) = delete;
  FakeTunnelService& operator=(const FakeTunnelService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  uint16_t Port() const;
  const FakeTunnelOptions& Options() const { return options_; }

  // Queues one element of the poll envelope's commands, as raw JSON (malformed ones too).
  // Its request_id and shard_token, when readable, are what posts are checked against.
  void Enqueue(std::string command_json);
  size_t Pending() const;
  // Hand out every queued command whatever the limit asks.
  void SetIgnoreLimit(bool on);
  // The next polls take these scripts, one each, in order.
  void ScriptPolls(std::vector<PollScript> scripts);
  // The next posts are answered with these statuses, one each, in order.
  void ScriptPostStatuses(std::vector<int> statuses);
  // The first post for request_id (of resp_type, when not empty) takes script; the scripts
  // of ScriptPostStatuses do not count it.
  void ScriptPostFor(std::string request_id, std::string resp_type, PostScript script);
  void SetMetadata(MetadataScript script);

  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Polls() const;
  std::vector<FakePost> Posts() const;
  std::vector<FakePost> PostsFor(std::string_view request_id) const;
  // True once at least n posts (in all) came, within timeout.
  bool WaitForPosts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True once at least n polls came, within timeout.
  bool WaitForPolls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The router; more routes may be mounted before traffic starts.
  net::ServeMux& Mux();
  // Ends held polls, stops the server and joins its thread. Idempotent.
  void Stop();

 private:
  explicit FakeTunnelService(FakeTunnelOptions options);
  void Route();
  bool Authorized(net::ResponseWriter& w, const net::ServerRequest& r, FakeRequest& rec);
  void ServeTunnel(net::ResponseWriter& w, const net::ServerRequest& r);
  void ServeMetadata(net::ResponseWriter& w, const net::ServerRequest& r);
  void ServePoll(net::ResponseWriter& w, const net::ServerRequest& r, FakeRequest& rec);
  void ServePost(net::ResponseWriter& w, const net::ServerRequest& r, FakeRequest& rec);
  void ServeEnqueue(net::ResponseWriter& w, const net::ServerRequest& r);
  void ServeResponses(net::ResponseWriter& w, const net::ServerRequest& r);
  void Record(FakeRequest rec);
  std::string NextRequestID();
  // Waits d, or until the request ends or the fake stops; false when it did not last d.
  bool Hold(const net::ServerRequest& r, std::chrono::milliseconds d);

  FakeTunnelOptions options_;
  std::shared_ptr<net::ServeMux> mux_;
  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;
  std::jthread serving_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::deque<std::string> commands_;
  std::map<std::string, std::string, std::less<>> shard_tokens_;
  std::map<std::string, bool, std::less<>> finished_;
  bool ignore_limit_ = false;
  std::deque<PollScript> poll_scripts_;
  std::deque<int> post_statuses_;
  struct chosenPost {
    std::string request_id;
    std::string resp_type;
    PostScript script;
  };
  std::vector<chosenPost> chosen_posts_;
  MetadataScript metadata_;
  std::vector<FakeRequest> requests_;
  std::vector<FakePost> posts_;
};

}  // namespace grellix::testsupport
