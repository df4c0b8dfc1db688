/*
 * Runs the fake tunnel service on a loopback port and talks to it through a curl-backed HTTP
 * client, so polls, posts, metadata and control routes are checked over real connections. The
 * fixture starts a fresh service for each test; a test queues commands or scripts on the object,
 * sends requests, then compares the answers with what the service recorded. Queued commands,
 * scripts and finished request ids carry over from one request to the next, so the order of calls
 * within a test matters.
 */
#include "support/fake_tunnel_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "net/client.h"
#include "net/curl_transport.h"

namespace grellix::testsupport {
namespace {

using namespace std::chrono_literals;

class FakeTunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeTunnelService::Start({.poll_hold = 200ms, .control_routes = true});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // fake_.
    ASSERT_TRUE(f) << f.error().what();
    fake_ = std::move(*f);
  }

  net::Response Do(std::string method, std::string path, std::string body = {},
                   std::string key = std::string(kFakeAPIKey)) {
    auto req = net::NewRequest(base::Context::Background(), method, fake_->BaseURL() + path,
                               std::move(body));
    EXPECT_TRUE(req);
    // An empty key sends no Authorization header at all, which differs from sending a wrong one.
    if (!key.empty()) req->headers.Set("Authorization", "Bearer " + key);
    auto resp = client_.Do(std::move(*req));
    EXPECT_TRUE(resp) << resp.error().what();
    return std::move(*resp);
  }
  std::string Path(std::string_view op) {
    return "/v1/tunnel/" + fake_->Options().tunnel_id + "/" + std::string(op);
  }

  std::unique_ptr<FakeTunnelService> fake_;
  net::Client client_{net::NewCurlTransport({}), net::RedirectPolicy::Follow(), 10s};
};

TEST_F(FakeTunnelServiceTest, PollHandsOutQueuedCommandsUpToTheLimit) {
  fake_->Enqueue(R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc"})");
  fake_->Enqueue(R"({"request_id":"r2","shard_token":"s2","command_type":"jsonrpc"})");
  // With two commands queued and limit=1, the first one queued is handed out and the other stays,
  // hence Pending() of 1 below.
  auto resp = Do("GET", Path("poll") + "?limit=1");
  EXPECT_EQ(resp.status, 200);
  EXPECT_FALSE(resp.headers.Get("X-Request-Id").empty());
  auto body = nlohmann::json::parse(*resp.body->ReadAll());
  ASSERT_EQ(body["commands"].size(), 1u);
  EXPECT_EQ(body["commands"][0]["request_id"], "r1");
  EXPECT_EQ(fake_->Pending(), 1u);
}

TEST_F(FakeTunnelServiceTest, IdlePollIsHeldThenAnswered204AndWakesOnEnqueue) {
  // Nothing is queued, so this poll lasts the fixture's full 200ms hold before its 204.
  EXPECT_EQ(Do("GET", Path("poll") + "?limit=5").status, 204);
  // The wake is what is timed now: a hold that outlasts any delay of the enqueuing thread.
  auto held = FakeTunnelService::Start({.poll_hold = 5s});
  ASSERT_TRUE(held) << held.error().what();
  // The assignment destroys the first service. Do() asks fake_ for BaseURL() on each call, so it
  // follows the new port.
  fake_ = std::move(*held);
  // The jthread joins at the end of the test body, before the fixture releases the fake_ it uses.
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    fake_->Enqueue(R"({"request_id":"r9","shard_token":"s9","command_type":"jsonrpc"})");
  });
  EXPECT_EQ(Do("GET", Path("poll") + "?limit=5").status, 200);
}

TEST_F(FakeTunnelServiceTest, RefusesAWrongKeyAndAnotherTunnel) {
  EXPECT_EQ(Do("GET", Path("poll") + "?limit=1", {}, "wrong").status, 401);
  // The right key is sent here, so the 404 comes from the tunnel id alone.
  EXPECT_EQ(Do("GET", "/v1/tunnel/tunnel_other/poll?limit=1").status, 404);
}

TEST_F(FakeTunnelServiceTest, PostsAreRecordedCheckedAndFinal) {
  fake_->Enqueue(R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc"})");
  // Do() has no way to set the shard token header, so these posts are built by hand.
  auto post = [&](std::string shard, std::string type) {
    auto req =
        net::NewRequest(base::Context::Background(), "POST", fake_->BaseURL() + Path("response"),
                        R"({"request_id":"r1","channel":"main","resp_type":")" + type + R"("})");
    req->headers.Set("Authorization", "Bearer " + std::string(kFakeAPIKey));
    req->headers.Set("X-Tunnel-Shard-Token", shard);
    return client_.Do(std::move(*req))->status;
  };
  // A refused token leaves r1 open, so the notify after it is taken. The notify leaves it open
  // too; the first jsonrpc_response finishes it, and the repeat gets 404.
  EXPECT_EQ(post("wrong", "jsonrpc_notify"), 400);
  EXPECT_EQ(post("s1", "jsonrpc_notify"), 200);
  EXPECT_EQ(post("s1", "jsonrpc_response"), 200);
  EXPECT_EQ(post("s1", "jsonrpc_response"), 404);
  ASSERT_TRUE(fake_->WaitForPosts(4, 1s));
  auto posts = fake_->PostsFor("r1");
  // Refused posts are recorded as well, in order of arrival: index 0 is the 400 and index 3 the
  // 404.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[1].shard_token, "s1");
  EXPECT_EQ(posts[3].status, 404);

  fake_->ScriptPostStatuses({500});
  fake_->Enqueue(R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc"})");
  EXPECT_EQ(post("s1", "notify_ack"), 500);
}

TEST_F(FakeTunnelServiceTest, ScriptedPollsAnswerInOrder) {
  // Two scripts for three polls: the third finds none left and, with an empty queue, ends as an
  // ordinary idle 204.
  fake_->ScriptPolls({{.status = 500, .body = "boom"}, {.reset = true}});
  EXPECT_EQ(Do("GET", Path("poll") + "?limit=1").status, 500);
  auto resp = Do("GET", Path("poll") + "?limit=1");
  // The status line arrives before the connection closes, so the request itself succeeds and the
  // failure shows only when the body is read.
  EXPECT_EQ(resp.status, 200);
  EXPECT_FALSE(resp.body->ReadAll());  // the connection closed mid-body
  EXPECT_EQ(Do("GET", Path("poll") + "?limit=1").status, 204);
}

TEST_F(FakeTunnelServiceTest, ControlRoutesEnqueueAndListPosts) {
  auto queued =
      Do("POST", "/test/enqueue",
         R"({"request_id":"r5","shard_token":"s5","command_type":"oauth_discovery"})", "");
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(Do("POST", "/test/enqueue", "not json", "").status, 400);
  // Still 1, since the malformed body was refused without being queued.
  EXPECT_EQ(fake_->Pending(), 1u);
  auto listed = Do("GET", "/test/responses", {}, "");
  EXPECT_EQ(nlohmann::json::parse(*listed.body->ReadAll()), nlohmann::json::array());
}

// (issue 72) One chosen post is refused; a body that is not UTF-8 is refused and still listed.
TEST_F(FakeTunnelServiceTest, AChosenPostIsRefusedAndABodyOfAnyBytesIsListed) {
  fake_->Enqueue(R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc"})");
  // The notify does not match this resp_type and leaves the script in place. The first final post
  // uses it up and is not taken, so the same post sent again gets 200.
  fake_->ScriptPostFor("r1", "jsonrpc_response", {.status = 503});
  auto post = [&](std::string body) {
    auto req = net::NewRequest(base::Context::Background(), "POST",
                               fake_->BaseURL() + Path("response"), std::move(body));
    req->headers.Set("Authorization", "Bearer " + std::string(kFakeAPIKey));
    req->headers.Set("X-Tunnel-Shard-Token", "s1");
    return client_.Do(std::move(*req))->status;
  };
  const std::string notify = R"({"request_id":"r1","channel":"main","resp_type":"jsonrpc_notify"})";
  const std::string final =
      R"({"request_id":"r1","channel":"main","resp_type":"jsonrpc_response"})";
  EXPECT_EQ(post(notify), 200);
  EXPECT_EQ(post(final), 503);
  EXPECT_EQ(post(final), 200);
  // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it, so the body is
  // invalid.
  EXPECT_EQ(post("{\"request_id\":\"r1\",\"x\":\"caf\xe9\"}"), 400);
  auto listed = Do("GET", "/test/responses", {}, "");
  EXPECT_EQ(listed.status, 200);
  // With exceptions off, a parse failure gives a discarded value, which the is_array() check
  // catches.
  auto doc = nlohmann::json::parse(*listed.body->ReadAll(), nullptr, false);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[1]["status"], 503);
  EXPECT_EQ(doc[3]["status"], 400);
  // EF BF BD is U+FFFD, the replacement character, which stands in for the bad byte so that the
  // listing remains valid JSON.
  EXPECT_NE(doc[3]["body"].get<std::string>().find("caf\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(FakeTunnelServiceTest, MetadataDefaultsAndScripts) {
  auto resp = Do("GET", "/v1/tunnels/" + fake_->Options().tunnel_id);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(nlohmann::json::parse(*resp.body->ReadAll())["name"], "Fake tunnel");
  fake_->SetMetadata({.status = 404, .body = "{}"});
  EXPECT_EQ(Do("GET", "/v1/tunnels/" + fake_->Options().tunnel_id).status, 404);
}

}  // namespace
}  // namespace grellix::testsupport
