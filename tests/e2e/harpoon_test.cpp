// Harpoon through the tunnel, with the built binary: tools/call of list_targets and
// call_target on the `harpoon` channel reach a configured target on 127.0.0.1 and come back
// with its URLs in the harpoon:// form; an oauth_discovery against the embedded demo stub
// registers the discovered hosts that the rules allow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "mcpclient/test_peers.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;

// Gathers 6 bits per character and emits a byte once 8 or more are waiting. "TWE=" gives 19, 22
// and 4: after the second there are 12 bits, so 0x4d ('M') goes out and 4 stay; the third makes
// 10, so 0x61 ('a') goes out and the 2 left over are dropped. Characters outside the alphabet are
// skipped, not reported. `value` is unsigned so that bits already emitted can shift out at the top
// with defined behaviour.
std::string DecodeBase64(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    auto at = kAlphabet.find(c);
    if (at == std::string::npos) continue;  // padding
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

// One harpoon session through the tunnel: JSON-RPC commands on channel `harpoon`.
class HarpoonChannel {
 public:
  // Keeps a reference, so the fake must outlive this object. Use one object per fake: a second one
  // would start again at "h-1", and PostsFor would then find the posts of the first one's request.
  explicit HarpoonChannel(FakeTunnelService& fake) : fake_(fake) {}

  // The one post (the final answer) of a request.
  json Send(const std::string& method, const json& params) {
    // The counter is raised here and reused on the next line, so the first request has tunnel ID
    // "h-1" and JSON-RPC id 1. Blocks until the post is there; a timeout returns a null value.
    const std::string id = "h-" + std::to_string(++next_);
    json msg = {{"jsonrpc", "2.0"}, {"id", next_}, {"method", method}, {"params", params}};
    fake_.Enqueue(Command(id, "harpoon", msg).dump());
    auto posts = PostsFor(fake_, id, 1);
    return posts.empty() ? json() : posts.back();
  }
  json Initialize() {
    return Send("initialize", {{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  }
  void Initialized() {
    // A notification has no JSON-RPC id, so only the tunnel's request ID ties the post to it.
    // Waiting for that post keeps the order: the next call is not queued until the agent has dealt
    // with this one.
    const std::string id = "h-note-" + std::to_string(++next_);
    fake_.Enqueue(
        Command(id, "harpoon", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})
            .dump());
    (void)PostsFor(fake_, id, 1);
  }
  // The call's result object (empty when the post carried none).
  json Call(const std::string& tool, const json& arguments) {
    // Reads only `result`, so a JSON-RPC error comes back as null; use Send to look at errors.
    // After a timeout `resp_json` is null, and value() throws on it, which ends the test there.
    json post = Send("tools/call", {{"name", tool}, {"arguments", arguments}});
    return post["resp_json"].value("result", json());
  }

 private:
  FakeTunnelService& fake_;
  int next_ = 0;
};

// Keeps the order of the listing, which the tests compare. `structuredContent` has to be present,
// as operator[] on a const value inserts nothing; a missing `targets` gives an empty list, and a
// target without a label gives "".
std::vector<std::string> Labels(const json& list_result) {
  std::vector<std::string> out;
  for (const auto& t : list_result["structuredContent"].value("targets", json::array())) {
    out.push_back(t.value("label", ""));
  }
  return out;
}

// Unlike Command, this envelope carries no `jsonrpc` message. The shard token and X-Request-Id
// follow the same "shard-<id>" and "cp-<id>" pattern, because PostsFor checks both.
json OAuthDiscovery(const std::string& id) {
  return {{"request_id", id},
          {"shard_token", "shard-" + id},
          {"command_type", "oauth_discovery"},
          {"channel", "main"},
          {"headers", {{"X-Request-Id", {"cp-" + id}}}}};
}

TEST(HarpoonTest, ToolsThroughTheTunnelAndDiscoveredHosts) {
  // The target answers with its own URL in the body and in a Link header.
  auto self = std::make_shared<std::string>();
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD target accept user-agent"
  // The handler shares the string `self` and reads it at request time. It has to work that way
  // round, since the URL is known only once the server exists; it is filled in before the agent
  // starts, so no call meets it empty.
  mcpclient::testing::FakeServer target([&, self](net::ResponseWriter& w,
                                                  const net::ServerRequest& r) {
    {
      // Requests are handled off the test's thread, so `seen` is touched only under `mu`. The
      // block ends the lock before the response is written.
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.target + " " + r.headers.Get("Accept") + " " +
                     r.headers.Get("User-Agent"));
    }
    w.Headers().Set("Content-Type", "application/json");
    // One link to the target itself and one to a foreign host, so the check below can tell
    // rewriting the target's own URL from rewriting every URL.
    w.Headers().Set("Link", "<" + *self + ">; rel=\"self\", <http://other.invalid/x>; rel=\"up\"");
    w.WriteHeader(200);
    (void)w.Write(R"({"self": ")" + *self + R"(", "note": ")" + *self +
                  R"( is here", "big": 12345678901234567890})");
  });
  *self = target.Url("/data");

  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  Agent agent;
  auto args = RunArgs(**fake);
  // The target and the stub both have http URLs, which the registry refuses without the plaintext
  // flag, as the last test in this file shows.
  args.insert(args.end(), {"--embedded-mcp-stub", "--harpoon.allow-plaintext-http",
                           "--harpoon.target", "label=web,url=" + *self + ",desc=Demo target"});
  ASSERT_TRUE(agent.Start(args, TempLog("harpoon")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  HarpoonChannel harpoon(**fake);
  json init = harpoon.Initialize();
  ASSERT_EQ(init["resp_type"], "jsonrpc_response") << init.dump();
  EXPECT_EQ(init["resp_json"]["result"]["serverInfo"]["name"], "harpoon") << init.dump();
  harpoon.Initialized();

  // Start-up discovery may already have added the stub's URLs; the configured one is "web".
  json listed = harpoon.Call("list_targets", {{"sources", {"config"}}});
  EXPECT_EQ(Labels(listed), std::vector<std::string>{"web"}) << listed.dump();
  EXPECT_EQ(listed["structuredContent"]["targets"][0]["source"], "config");

  json called = harpoon.Call(
      "call_target",
      {{"label", "web"}, {"method", "GET"}, {"headers", {{"accept", "application/json"}}}});
  ASSERT_TRUE(called.contains("structuredContent")) << called.dump();
  EXPECT_FALSE(called.value("isError", false)) << called.dump();
  const json& sc = called["structuredContent"];
  EXPECT_EQ(sc["status_code"], 200);
  EXPECT_EQ(sc["truncated"], false);
  // Whole-URL texts become the target's reference; URLs inside sentences and numbers stay.
  EXPECT_EQ(DecodeBase64(sc["body_base64"]), R"({"big":12345678901234567890,"note":")" + *self +
                                                 R"( is here","self":"harpoon://web"})");
  EXPECT_EQ(sc["headers"]["Link"][0],
            "<harpoon://web>; rel=\"self\", <http://other.invalid/x>; rel=\"up\"");
  {
    std::lock_guard lock(mu);
    // Exactly one request: registering and listing the target must not contact it.
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test and the version
    // after "vmq-grellix/" is left open.
    EXPECT_EQ(seen[0].rfind("GET /data application/json vmq-grellix/", 0), 0u) << seen[0];
  }
  // An unknown label is reported inside the tool result, with isError set, and not as a JSON-RPC
  // error, so Call can still read it.
  json unknown = harpoon.Call("call_target", {{"label", "nope"}, {"method", "GET"}});
  EXPECT_TRUE(unknown.value("isError", false)) << unknown.dump();
  EXPECT_EQ(unknown["content"][0]["text"], "label nope: unknown target");

  // OAuth discovery on main relays the stub's protected-resource document and publishes
  // the discovered URLs, which auto-registration adds (all on 127.0.0.1: loopback). Start-up
  // discovery publishes the same URLs, which are registered once only.
  const std::string stub_mcp = [&] {
    // The stub's URL is learned from the agent's own output; everything before the first "http" on
    // that line is cut off.
    std::string line = agent.LogLine("  MCP URL: ");
    return line.substr(line.find("http"));
  }();
  (*fake)->Enqueue(OAuthDiscovery("disc").dump());
  auto disc = PostsFor(**fake, "disc", 1);
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0]["resp_type"], "oauth_discovery_response") << disc[0].dump();
  EXPECT_EQ(disc[0]["resp_json"]["resource"], stub_mcp) << disc[0].dump();

  ASSERT_TRUE(agent.WaitForLog("published OAuth discovery host bundle")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("harpoon host auto-registration skipped: already registered"))
      << agent.Log();
  std::vector<std::string> labels;
  (void)testsupport::WaitUntil([&] {
    // Registration may finish after the log lines above, so the listing is repeated, each time as
    // a new call through the tunnel. `labels` keeps the last answer, also after a timeout, and the
    // checks below work on that.
    labels = Labels(harpoon.Call("list_targets", {{"sources", {"oauth"}}}));
    return std::find(labels.begin(), labels.end(), "oauth-jwks-uri-0") != labels.end();
  });
  for (const char* want : {"oauth-prmd-resource-0", "oauth-jwks-uri-0", "oauth-token-endpoint-0"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want << "\n"
                                                                           << agent.Log();
  }
  // A label registered once ends in its index, as in "oauth-jwks-uri-0". With a further suffix,
  // say "oauth-jwks-uri-0-1", it would contain "-0-".
  for (const auto& label : labels) {
    EXPECT_EQ(label.find("-0-"), std::string::npos) << "registered twice: " << label;
  }
  // The configured target is still listed first.
  EXPECT_EQ(Labels(harpoon.Call("list_targets", json::object())).at(0), "web");
  // A discovered target is callable by its label.
  json jwks = harpoon.Call("call_target", {{"label", "oauth-jwks-uri-0"}, {"method", "GET"}});
  EXPECT_EQ(jwks["structuredContent"]["status_code"], 200) << jwks.dump();
  // Compared as parsed values, so spacing does not matter. A missing or unreadable body becomes a
  // failed comparison that prints the answer, not an exception.
  EXPECT_EQ(
      json::parse(DecodeBase64(jwks["structuredContent"].value("body_base64", "")), nullptr, false),
      json({{"keys", json::array()}}))
      << jwks.dump();

  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  // The log stays on disk when a check failed, for looking into the failure.
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// issue 38: a configuration file's target is built from its fields. Text in its description
// ("d,url=...", "d;label=...") never changes where Harpoon calls or adds a target, and
// list_targets shows the description whole; a header value keeps its "; " on every poll.
TEST(HarpoonTest, FileTargetsAndHeadersKeepTheirValues) {
  // Declared before the two servers, whose handlers hold references to these, so that they are
  // destroyed after them.
  std::mutex mu;
  std::vector<std::string> seen_a, seen_b;
  // The returned handler captures the vector the caller passed in, not the parameter, so it stays
  // valid after recorder returns.
  auto recorder = [&mu](std::vector<std::string>& seen) {
    return [&mu, &seen](net::ResponseWriter& w, const net::ServerRequest& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r.method + " " + r.target);
      }
      w.WriteHeader(200);
      (void)w.Write("ok");
    };
  };
  mcpclient::testing::FakeServer a(recorder(seen_a));
  mcpclient::testing::FakeServer b(recorder(seen_b));
  // Holds both separators, ',' and ';', followed by `url=` and `label=` texts that lead to server
  // b. If the description were ever joined into a --harpoon.target string and split again, the
  // call would land on b or a target "other" would appear.
  const std::string description =
      "Orders, invoices; d,url=" + b.Url("/evil") + ";label=other,url=" + b.Url("/e2");
  const std::string config =
      (fs::temp_directory_path() / ("grellix-e2e-" + std::to_string(getpid()) + "-targets.yaml"))
          .string();
  {
    // The block closes the stream, so the file is complete before the agent reads it.
    std::ofstream out(config);
    // dump() writes the description as a quoted JSON string, which YAML reads as the same text;
    // unquoted, its punctuation could be taken for YAML syntax.
    out << "control_plane:\n  extra_headers:\n    X-Multi: \"a=1; b=2\"\n"
        << "harpoon:\n  allow_plaintext_http: true\n  targets:\n    - label: items\n"
        << "      url: " << a.Url("/api") << "\n      description: " << json(description).dump()
        << "\n";
  }

  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  Agent agent;
  auto args = RunArgs(**fake);
  args.insert(args.end(), {"--embedded-mcp-stub", "--config", config});
  ASSERT_TRUE(agent.Start(args, TempLog("harpoon-file-targets")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  HarpoonChannel harpoon(**fake);
  ASSERT_EQ(harpoon.Initialize()["resp_type"], "jsonrpc_response");
  harpoon.Initialized();
  json listed = harpoon.Call("list_targets", {{"sources", {"config"}}});
  EXPECT_EQ(Labels(listed), std::vector<std::string>{"items"}) << listed.dump();
  EXPECT_EQ(listed["structuredContent"]["targets"][0]["description"], description) << listed.dump();

  json called = harpoon.Call("call_target", {{"label", "items"}, {"method", "GET"}});
  EXPECT_EQ(called["structuredContent"]["status_code"], 200) << called.dump();
  // This label occurs only inside the description, so it must be as unknown as one that was never
  // written.
  json other = harpoon.Call("call_target", {{"label", "other"}, {"method", "GET"}});
  EXPECT_EQ(other["content"][0]["text"], "label other: unknown target") << other.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_a, std::vector<std::string>{"GET /api"});
    // front() is evaluated only when the check fails, which is when the vector has an element.
    EXPECT_TRUE(seen_b.empty()) << seen_b.front();
  }
  auto polls = (*fake)->Polls();
  // Without this, the loop below would pass when there were no polls at all.
  ASSERT_FALSE(polls.empty());
  for (const auto& p : polls) EXPECT_EQ(p.headers.Get("X-Multi"), "a=1; b=2");

  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(config);
  }
}

// (issue 78) Calls on the harpoon channel are served side by side, each under its own
// deadline: while one session's call waits on a target that does not answer, another session's
// list_targets and its call to another target are answered at once.
TEST(HarpoonTest, ASlowTargetHoldsNoOtherCaller) {
  // `mu` guards both flags: the slow handler sets `arrived`, the test sets `released`.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
  };
  // Shared by the handler, `release` and the exit guard, so it lives as long as the last of them.
  auto gate = std::make_shared<Gate>();
  mcpclient::testing::FakeServer slow([gate](net::ResponseWriter& w, const net::ServerRequest&) {
    // The wait gives up the mutex while it sleeps, which lets the test read `arrived` and set
    // `released` in the meantime.
    std::unique_lock lock(gate->mu);
    gate->arrived = true;
    gate->cv.notify_all();
    // Bounded, so that a failed test still ends.
    gate->cv.wait_for(lock, 60s, [&] { return gate->released; });
    lock.unlock();
    w.WriteHeader(200);
    (void)w.Write("late");
  });
  mcpclient::testing::FakeServer fast([](net::ResponseWriter& w, const net::ServerRequest&) {
    w.WriteHeader(200);
    (void)w.Write("fast");
  });
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  };
  // A failed ASSERT returns from the test early. As this object is declared after `slow`, it is
  // destroyed before it, and a handler still waiting is let go before its server is taken down. On
  // the normal path `release` runs twice, which only sets the flag again.
  struct ReleaseOnExit {
    std::function<void()> fn;
    ~ReleaseOnExit() { fn(); }
  } release_on_exit{release};

  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  Agent agent;
  auto args = RunArgs(**fake);
  args.insert(args.end(), {"--embedded-mcp-stub", "--harpoon.allow-plaintext-http",
                           "--harpoon.target", "label=slow,url=" + slow.Url("/s"),
                           "--harpoon.target", "label=fast,url=" + fast.Url("/f")});
  ASSERT_TRUE(agent.Start(args, TempLog("harpoon-side-by-side")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  // `id` is the JSON-RPC id, which needs to be unique only within a session. Both sessions below
  // use 1, so the answers have to be kept apart by session and request ID.
  auto call = [](int id, const std::string& tool, const json& arguments) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}};
  };
  const json session_a = {{"Mcp-Session-Id", {"session-A"}}};
  const json session_b = {{"Mcp-Session-Id", {"session-B"}}};
  (*fake)->Enqueue(
      Command("slow-a", "harpoon",
              call(1, "call_target", {{"label", "slow"}, {"method", "GET"}, {"timeout_ms", 60000}}),
              session_a)
          .dump());
  // The clock must not start before the slow call is inside its target. Otherwise session B could
  // be answered first and the test would pass without any overlap.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(gate->mu);
    return gate->arrived;
  })) << "the slow target never got its request\n"
      << agent.Log();

  const auto start = std::chrono::steady_clock::now();
  (*fake)->Enqueue(
      Command("list-b", "harpoon", call(1, "list_targets", {{"sources", {"config"}}}), session_b)
          .dump());
  (*fake)->Enqueue(Command("fast-b", "harpoon",
                           call(2, "call_target", {{"label", "fast"}, {"method", "GET"}}),
                           session_b)
                       .dump());
  auto listed = PostsFor(**fake, "list-b", 1);
  auto fast_call = PostsFor(**fake, "fast-b", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(fast_call.size(), 1u);
  // Targets are listed in the order of their flags.
  EXPECT_EQ(Labels(listed[0]["resp_json"]["result"]), (std::vector<std::string>{"slow", "fast"}))
      << listed[0].dump();
  EXPECT_EQ(fast_call[0]["resp_json"]["result"]["structuredContent"]["status_code"], 200)
      << fast_call[0].dump();
  // Held until released below: the slow call cannot have been answered yet.
  EXPECT_TRUE((*fake)->PostsFor("slow-a").empty());
  // The slow call may take 60 s, both by its timeout_ms and by the gate's own limit. If calls were
  // served one after another, session B would wait that long, so 10 s separates the two cases and
  // leaves room for a loaded machine.
  EXPECT_LT(took, 10s) << "another session's calls waited for the slow one";

  // The held call must still end normally once its target answers.
  release();
  auto slow_call = PostsFor(**fake, "slow-a", 1);
  ASSERT_EQ(slow_call.size(), 1u);
  EXPECT_EQ(slow_call[0]["resp_json"]["result"]["structuredContent"]["status_code"], 200)
      << slow_call[0].dump();

  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// This host's name when it resolves to a loopback address (as on most machines), else "".
std::string LoopbackHostName() {
  // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
  // off without a final zero.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  // IPv4 results only, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  bool loopback =
      res != nullptr &&
      (ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(res);
  return loopback ? std::string(name) : "";
}

// Harpoon never calls the agent's own listener, however its address is spelled and whether
// the target itself or a redirect leads there: the check is made on the address connected to.
TEST(HarpoonTest, TheAgentsOwnListenerIsRefusedByAnySpelling) {
  // The target URLs must contain the listener's port before the agent starts, so the usual
  // ephemeral port cannot be used here. 0 means no port was found.
  const int port = testsupport::FreeFixedPort();
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  // Both mean 127.0.0.1. 2130706433 is 127 * 16777216 + 1, the address as one number;
  // ::ffff:7f00:1 is its IPv4-mapped IPv6 form, with 7f00 and 0001 as the four octets.
  std::vector<std::pair<std::string, std::string>> spellings = {
      {"decimal", "http://2130706433:" + p + "/metrics"},
      {"mapped", "http://[::ffff:7f00:1]:" + p + "/metrics"},
  };
  // Left out on a machine whose name does not resolve to loopback, as that URL would not lead to
  // the agent.
  if (std::string name = LoopbackHostName(); !name.empty()) {
    spellings.emplace_back("name", "http://" + name + ":" + p + "/metrics");
  }
  // Complete before the server starts and only read afterwards, so the handler needs no lock.
  // "/to/mapped", for example, redirects to the mapped spelling.
  std::map<std::string, std::string> to;
  for (const auto& [label, url] : spellings) to["/to/" + label] = url;
  mcpclient::testing::FakeServer hop([&](net::ResponseWriter& w, const net::ServerRequest& r) {
    auto it = to.find(r.path);
    if (it == to.end()) {
      w.WriteHeader(404);
      return;
    }
    w.Headers().Set("Location", it->second);
    w.WriteHeader(302);
  });

  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  auto args = RunArgs(**fake);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--health.listen-addr") args[i + 1] = "127.0.0.1:" + p;
  }
  args.insert(args.end(), {"--embedded-mcp-stub", "--harpoon.allow-plaintext-http"});
  // Two targets per spelling: "mapped" leads straight to the listener, "hop-mapped" gets there
  // through a redirect.
  for (const auto& [label, url] : spellings) {
    args.insert(args.end(),
                {"--harpoon.target", "label=" + label + ",url=" + url, "--harpoon.target",
                 "label=hop-" + label + ",url=" + hop.Url("/to/" + label)});
  }
  Agent agent;
  ASSERT_TRUE(agent.Start(args, TempLog("harpoon-self")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  // Shows that the agent really listens on this port. A call to a port where nobody listens would
  // fail as well, and the refusals below would then prove nothing.
  ASSERT_NE(agent.LogLine("health server listening").find(":" + p), std::string::npos)
      << agent.Log();

  HarpoonChannel harpoon(**fake);
  ASSERT_EQ(harpoon.Initialize()["resp_type"], "jsonrpc_response");
  harpoon.Initialized();
  size_t refused = 0;
  for (const auto& [label, url] : spellings) {
    for (const std::string& via : {label, "hop-" + label}) {
      SCOPED_TRACE(via + " -> " + url);
      json out = harpoon.Call("call_target", {{"label", via}, {"method", "GET"}});
      EXPECT_TRUE(out.value("isError", false)) << out.dump();
      // A decimal host is read as curl reads it (127.0.0.1), so the redirect check itself
      // already sees the agent's listener (issue 45); before, only the connection refused it.
      const std::string why = via == "hop-decimal" ? "redirect blocked" : "request failed";
      EXPECT_EQ(out["content"][0]["text"], "label " + via + ": " + why) << out.dump();
      ++refused;
    }
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  // Two calls per spelling: 4, or 6 when the host name is usable.
  EXPECT_EQ(refused, 2 * spellings.size());
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// Without plaintext HTTP the stub's http URLs are refused by the registry: nothing is
// registered, and the harpoon channel stays unroutable.
TEST(HarpoonTest, DiscoveredPlaintextHostsAreRefusedWithoutPlaintext) {
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  Agent agent;
  auto args = RunArgs(**fake);
  // Only the stub is enabled; the missing plaintext flag is what this test is about.
  args.push_back("--embedded-mcp-stub");
  ASSERT_TRUE(agent.Start(args, TempLog("harpoon-https-only")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  (*fake)->Enqueue(OAuthDiscovery("disc").dump());
  ASSERT_EQ(PostsFor(**fake, "disc", 1).size(), 1u);
  ASSERT_TRUE(agent.WaitForLog("published OAuth discovery host bundle")) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog("harpoon host auto-registration failed")) << agent.Log();
  EXPECT_NE(agent.LogLine("harpoon host auto-registration failed").find("must use https"),
            std::string::npos)
      << agent.Log();
  // The log is JSON, so the closing quote marks the end of the message. The check comes after the
  // wait for the failure line, since an earlier look could find nothing simply because
  // registration had not been tried yet.
  EXPECT_EQ(agent.Log().find("harpoon host auto-registered\""), std::string::npos) << agent.Log();

  HarpoonChannel harpoon(**fake);
  // Send and not Call, because the answer is an error without a result. There is no initialize
  // first: the channel itself is refused, whatever the method.
  json post = harpoon.Send("tools/list", json::object());
  EXPECT_EQ(post["resp_code"], 400) << post.dump();
  EXPECT_NE(post["resp_json"]["error"].value("message", "").find("unsupported channel \"harpoon\""),
            std::string::npos)
      << post.dump();

  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

}  // namespace
}  // namespace grellix::e2e
