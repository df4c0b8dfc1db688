/*
 * Drives the tunnel-service client over HTTP against local test servers and checks its outcomes,
 * the requests that arrived and the log records. Most tests use a fixture that starts a fake
 * service, points a configuration at it and captures the log; the tests on body bounds and
 * redirects start servers of their own. Changes to the configuration or the logging options must
 * come before Client(), which builds from them at that moment, and scripted answers must be in
 * place before the request they are for. An outcome's error converts to true on success, so
 * EXPECT_TRUE(got.error) means that nothing failed.
 */
#include "controlplane/internal/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controlplane/test_util.h"
#include "net/curl_transport.h"
#include "support/fake_tunnel_service.h"
#include "support/redirect_stage.h"
#include "support/test_http_server.h"
#include "support/url_spellings.h"
#include "tunnelctx/tunnelctx.h"
#include "version/version.h"

namespace grellix::controlplane::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTunnelService;

// GoogleTest makes a new fixture object for each test, so the fake's queue, the configuration and
// the captured records do not carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeTunnelService::Start({.poll_hold = 100ms});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // fake_.
    ASSERT_TRUE(f) << f.error().what();
    fake_ = std::move(*f);
    cfg_.base_url = *net::ParseUrl(fake_->BaseURL());
    // The tunnel id and key come from the fake's own options, so requests match what it expects; a
    // different key is answered with 401.
    cfg_.tunnel_id = types::TunnelID(fake_->Options().tunnel_id);
    cfg_.api_key = fake_->Options().api_key;
    // Short enough to end a stuck test soon; the tests that move tens of MiB raise it.
    cfg_.poll_timeout = 5s;
    std::tie(logger_, cap_) = testing::CaptureLogger();
  }

  // Builds a new client from the current cfg_ and logging_ on every call. It uses EXPECT because
  // ASSERT works only in functions returning void, so a failed construction comes back as a null
  // pointer.
  std::shared_ptr<TunnelServiceClient> Client() {
    auto c = NewTunnelServiceClient(base::Context::Background(), &cfg_, nullptr, &logger_,
                                    &logging_, provider_);
    EXPECT_TRUE(c) << c.error().what();
    return c ? *c : nullptr;
  }
  // Holds the two values that PostResponse reads from the context: the shard token and the
  // command's request id. An empty shard stands for a token that is present but blank.
  base::Context PostContext(std::string shard = "s1") {
    auto ctx = tunnelctx::ContextWithShardToken(base::Context::Background(), shard);
    return tunnelctx::ContextWithControlPlaneCommandRequestID(ctx,
                                                              types::ControlPlaneRequestID("h-7"));
  }

  std::unique_ptr<FakeTunnelService> fake_;
  config::ControlPlaneConfig cfg_;
  log::LoggingOptions logging_;
  // A real provider, because the constructor refuses a null one.
  std::shared_ptr<telemetry::MeterProvider> provider_ = telemetry::MeterProvider::New();
  structlog::Logger logger_;
  std::shared_ptr<testing::CaptureHandler> cap_;
};

// In each row the inputs checked later are missing too, where possible, so the message proves the
// order and not just the check. An empty base URL, for instance, must be reported although the
// provider and the logger are null as well.
TEST_F(ClientTest, ConstructorChecksItsInputsInOrder) {
  auto provider = provider_;
  struct Case {
    // An empty function leaves the configuration as it is.
    std::function<void(config::ControlPlaneConfig&)> change;
    bool no_config, no_provider, no_logger;
    std::string want;
  } cases[] = {
      {nullptr, true, true, true, "controlplane client: config is required"},
      {[](auto& c) { c.base_url = config::Url(); }, false, true, true,
       "controlplane client: control-plane.base-url is required"},
      {[](auto& c) { c.tunnel_id = {}; }, false, true, true,
       "controlplane client: control-plane.tunnel-id is required"},
      {[](auto& c) { c.api_key.clear(); }, false, true, true,
       "controlplane client: control-plane.api-key is required"},
      {nullptr, false, true, true, "controlplane client: meter provider is required"},
      {nullptr, false, false, true, "controlplane client: logger is required"},
  };
  for (const auto& c : cases) {
    // A copy per row, so that a field cleared for one case is filled again for the next.
    auto cfg = cfg_;
    if (c.change) c.change(cfg);
    auto got = NewTunnelServiceClient(base::Context::Background(), c.no_config ? nullptr : &cfg,
                                      nullptr, c.no_logger ? nullptr : &logger_, &logging_,
                                      c.no_provider ? nullptr : provider);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), c.want);
  }
}

// The base URL has a path and a query, and both must be gone from the endpoints.
TEST_F(ClientTest, CreationRecordAndEndpointsAtTheRootOfTheBaseURL) {
  cfg_.base_url = *net::ParseUrl(fake_->BaseURL() + "/some/prefix?x=1");
  // Zero selects the default of 30 seconds, which shows up as 30000 in the timeout_ms attribute
  // below.
  cfg_.poll_timeout = 0s;
  auto client = Client();
  ASSERT_TRUE(client);
  const std::string id = fake_->Options().tunnel_id;
  EXPECT_EQ(client->PollEndpoint().buffer(), fake_->BaseURL() + "/v1/tunnel/" + id + "/poll");
  EXPECT_EQ(client->MetadataEndpoint().buffer(), fake_->BaseURL() + "/v1/tunnels/" + id);
  auto created = cap_->WithMessage("TunnelServiceClient created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Attr("timeout_ms"), "30000");
  EXPECT_EQ(created[0].Attr("response_endpoint"),
            fake_->BaseURL() + "/v1/tunnel/" + id + "/response");
  // A loopback http base URL is not warned about.
  EXPECT_EQ(cap_->Records().size(), 1u);

  // A real poll shows that the rebuilt URL works, and that the query holds the limit alone,
  // without the x=1 of the base URL.
  auto polled = client->Poll(base::Context::Background(), 2);
  EXPECT_TRUE(polled.error) << polled.error.error().what();
  auto polls = fake_->Polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].query, "limit=2");
}

// The client is built but not used, so nothing is sent to the example host; the warning comes from
// construction.
TEST_F(ClientTest, PlainHTTPToARemoteHostIsWarnedOnce) {
  cfg_.base_url = *net::ParseUrl("http://tunnels.example.com:8080");
  ASSERT_TRUE(Client());
  auto warns = cap_->WithMessage(
      "control-plane base URL uses plain http to a non-loopback host; the API "
      "key is sent unencrypted");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Attr("base_url"), "http://tunnels.example.com:8080");
}

// Each row scripts one answer and polls with a limit of 3, which keeps the bound at its 64 MiB
// floor, as 3 times 16 MiB is just 48 MiB.
TEST_F(ClientTest, PollAnswers) {
  cfg_.poll_timeout = 120s;  // the 64 MiB answer below takes seconds on a loaded machine
  auto client = Client();
  struct Case {
    testsupport::PollScript script;
    size_t commands;
    std::string error;
  } cases[] = {
      {{.status = 204}, 0, ""},
      {{.status = 200, .body = R"({"commands":[]})"}, 0, ""},
      {{.status = 200, .body = R"({"note":"none"})"}, 0, ""},
      {{.status = 200, .body = "null"}, 0, ""},
      {{.status = 200}, 0, "controlplane client: decode poll response: "},
      {{.status = 500, .body = "boom"}, 0, "controlplane client: unexpected status 500"},
      {{.reset = true}, 0, "controlplane client: read poll response: "},
      // issue 30 decided: the answer is read up to 64 MiB, and a larger one fails the poll; issue
      // 78 raised the bound to limit times 16 MiB where that is more (not for a limit of 3).
      {{.status = 200, .body = std::string((64 << 20) + 1, ' ')},
       0,
       "controlplane client: read poll response: larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    fake_->ScriptPolls({c.script});
    auto got = client->Poll(base::Context::Background(), 3);
    EXPECT_EQ(got.commands.size(), c.commands);
    if (c.error.empty()) {
      EXPECT_TRUE(got.error) << got.error.error().what();
    } else {
      // Errors are compared by prefix, because the decoder and the transport may add text of their
      // own.
      ASSERT_FALSE(got.error);
      EXPECT_TRUE(got.error.error().what().starts_with(c.error)) << got.error.error().what();
    }
    // Holds for the failing rows too, even for the reset: the id comes from the headers, which are
    // in before the body is read.
    EXPECT_TRUE(got.request_id.String().starts_with("treq-")) << c.script.status;
  }

  // Nothing is asked for a limit of zero or less.
  const size_t before = fake_->Requests().size();
  EXPECT_TRUE(client->Poll(base::Context::Background(), 0).error);
  EXPECT_TRUE(client->Poll(base::Context::Background(), -1).error);
  EXPECT_EQ(fake_->Requests().size(), before);
}

// (issue 78) An answer of as many commands as were asked for, each within a channel's message
// cap, is read whole although it is over 64 MiB: 20 calls of 3.5 MiB.
TEST_F(ClientTest, AnAnswerOfTheLimitsCommandsIsReadWhole) {
  cfg_.poll_timeout = 120s;  // 70 MiB take seconds on a loaded machine
  // (7 << 20) / 2 is 3,670,016 bytes, or 3.5 MiB. Twenty of them make 70 MiB, which is over the
  // floor of 64 MiB and well under the 320 MiB allowed for a limit of 20.
  const std::string argument((7 << 20) / 2, 'a');
  std::string body = R"({"commands":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(
        R"({{"request_id":"r{}","shard_token":"s","command_type":"jsonrpc","jsonrpc":{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"file":"{}"}}}}}}}})",
        i, i, argument);
  }
  body += "]}";
  // Guards the test itself: a body within 64 MiB would pass without the bound growing with the
  // limit.
  ASSERT_GT(body.size(), size_t{64} << 20);
  fake_->ScriptPolls({{.status = 200, .body = std::move(body)}});
  auto got = Client()->Poll(base::Context::Background(), 20);
  ASSERT_TRUE(got.error) << got.error.error().what();
  ASSERT_EQ(got.commands.size(), 20u);
  // The last id shows that the end of the body arrived and was decoded, not just its beginning.
  EXPECT_EQ(got.commands.back()->RequestID().String(), "r19");
}

// Three commands are queued, but the third has no shard token. It is dropped with a warning, and
// the other two are still returned without an error.
TEST_F(ClientTest, PollReturnsQueuedCommandsWithFixedHeaders) {
  fake_->Enqueue(
      R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
  fake_->Enqueue(R"({"request_id":"r2","shard_token":"s2","command_type":"oauth_discovery"})");
  fake_->Enqueue(R"({"request_id":"r3","command_type":"oauth_discovery"})");
  auto got = Client()->Poll(base::Context::Background(), 5);
  auto dropped =
      cap_->WithMessage("control-plane command dropped: invalid oauth_discovery payload");
  ASSERT_EQ(dropped.size(), 1u);
  // Links the dropped command to the poll that delivered it, through the request id that Poll puts
  // into the decoding context.
  EXPECT_EQ(dropped[0].Attr("tunnel_request_id"), got.request_id.String());
  ASSERT_TRUE(got.error) << got.error.error().what();
  ASSERT_EQ(got.commands.size(), 2u);
  EXPECT_EQ(got.commands[0]->RequestID().String(), "r1");
  EXPECT_EQ(got.commands[1]->ShardToken(), "s2");
  const auto h = fake_->Polls().at(0).headers;
  EXPECT_EQ(h.Get("Authorization"), "Bearer " + cfg_.api_key);
  EXPECT_EQ(h.Get("Accept"), "application/json");
  EXPECT_EQ(h.Get("User-Agent"), version::UserAgent());
  EXPECT_EQ(h.Get("X-Grellix-Name"), "vmq-grellix");
  EXPECT_EQ(h.Get("X-Grellix-Version"), version::Version());
}

// Three kinds of extra header: one that replaces a value under another letter case, one that is
// new, and one equal to what is already set. Just the first may cause a warning.
TEST_F(ClientTest, ExtraHeadersWinAndWarnWhenTheyReplaceAValue) {
  cfg_.extra_headers =
      std::map<std::string, std::string>{{"authorization", "Bearer " + cfg_.api_key + "-other"},
                                         {"X-Extra", "1"},
                                         {"Accept", "application/json"}};
  auto got = Client()->Poll(base::Context::Background(), 1);
  ASSERT_FALSE(got.error);
  // The fake rejects the replaced key, which shows that the configured value was sent and not the
  // original one.
  EXPECT_EQ(got.error.error().what(), "controlplane client: unexpected status 401");
  const auto h = fake_->Requests().at(0).headers;
  EXPECT_EQ(h.Get("Authorization"), "Bearer " + cfg_.api_key + "-other");
  EXPECT_EQ(h.Get("X-Extra"), "1");
  auto warns = cap_->WithMessage("control-plane extra header overrides existing header");
  ASSERT_EQ(warns.size(), 1u);
  // The record keeps the spelling from the configuration, while the header lookup above finds it
  // in either case.
  EXPECT_EQ(warns[0].Attr("header"), "authorization");
}

TEST_F(ClientTest, PostSendsThePayloadAndItsHeaders) {
  auto client = Client();
  // With no headers and a code of 0, the acknowledgement's optional fields must be absent from the
  // JSON rather than sent as null or zero.
  auto ack = types::NewNotificationAck(std::nullopt, 0, types::Channel("main"));
  auto posted = client->PostResponse(PostContext(), types::RequestID("r1"), &ack);
  ASSERT_TRUE(posted.error) << posted.error.error().what();
  EXPECT_TRUE(posted.request_id.String().starts_with("treq-"));
  auto post = fake_->Posts().at(0);
  // Compared as exact text, which also pins the order of the fields and the absence of the empty
  // ones.
  EXPECT_EQ(post.body, R"({"request_id":"r1","channel":"main","resp_type":"notify_ack"})");
  EXPECT_EQ(post.shard_token, "s1");
  EXPECT_EQ(post.headers.Get("X-Client-Request-Id"), "h-7");
  EXPECT_EQ(post.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(post.headers.Get("Authorization"), "Bearer " + cfg_.api_key);

  auto resp = types::NewTunnelResponse(R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                       base::HeaderMap{{"Mcp-Session-Id", {"s-1"}}}, 200,
                                       types::Channel("main"));
  ASSERT_TRUE(client->PostResponse(PostContext(), types::RequestID("r2"), &resp).error);
  // Compared as parsed JSON, so the order of keys does not matter here. The payload must arrive as
  // a nested object, not as a quoted string, and header values as arrays.
  EXPECT_EQ(
      nlohmann::json::parse(fake_->Posts().at(1).body),
      nlohmann::json::parse(
          R"({"request_id":"r2","channel":"main","resp_json":{"jsonrpc":"2.0","id":1,"result":{}},"resp_headers":{"Mcp-Session-Id":["s-1"]},"resp_code":200,"resp_type":"jsonrpc_response"})"));
}

TEST_F(ClientTest, PostStatusesAndRefusals) {
  auto client = Client();
  auto ack = types::NewNotificationAck(std::nullopt, 202, types::Channel("main"));

  // Used up in order: the first post gets 404 and the second 202.
  fake_->ScriptPostStatuses({404, 202});
  // A 404 is no error for the caller, but it leaves a warning that carries both the command's id
  // and the service's id.
  auto gone = client->PostResponse(PostContext(), types::RequestID("r1"), &ack);
  EXPECT_TRUE(gone.error);
  auto warns = cap_->WithMessage("response already fulfilled or unknown request");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Attr("request_id"), "r1");
  EXPECT_EQ(warns[0].Attr("tunnel_request_id"), gone.request_id.String());
  // A 202 is a failure although it lies in the 2xx range, as the client accepts 200 and 404 alone.
  auto accepted = client->PostResponse(PostContext(), types::RequestID("r1"), &ack);
  ASSERT_FALSE(accepted.error);
  EXPECT_EQ(accepted.error.error().what(), "controlplane responder: unexpected status 202");
  EXPECT_FALSE(accepted.request_id.empty());
  EXPECT_FALSE(accepted.not_sent);  // it reached the tunnel service

  // Taken before the refused posts and compared at the end, to show that none of them reached the
  // service.
  const size_t sent = fake_->Requests().size();
  auto bad_ack = types::NewNotificationAck(std::nullopt, 0, types::Channel("Not Valid"));
  auto empty_channel = types::NewNotificationAck(std::nullopt, 0, types::Channel());
  auto rpc_without_payload = types::NewTunnelResponse("", std::nullopt, 0, types::Channel("main"));
  // A hundred thousand nested arrays are well formed, so the payload gets past validation and is
  // refused when it is encoded.
  auto too_deep = types::NewTunnelResponse(std::string(100000, '[') + std::string(100000, ']'),
                                           std::nullopt, 200, types::Channel("main"));
  // Derived from PostContext so that the shard token is present, which leaves the cancellation as
  // the sole reason for refusal.
  auto [ended, cancel] = base::Context::WithCancel(PostContext());
  cancel();
  struct Case {
    base::Context ctx;
    std::string id;
    const types::TunnelResponse* response;
    std::string want;
  } cases[] = {
      {PostContext(), "", &ack, "controlplane responder: requestID is required"},
      {PostContext(), "r1", nullptr, "controlplane responder: response is required"},
      {PostContext(), "r1", &empty_channel, "controlplane responder: channel is required"},
      {PostContext(), "r1", &rpc_without_payload,
       "controlplane responder: jsonrpc response is required"},
      {base::Context::Background(), "r1", &ack, "controlplane responder: shard token is required"},
      {PostContext(""), "r1", &ack, "controlplane responder: shard token is required"},
      {PostContext(), "r1", &too_deep, "controlplane responder: marshal payload: "},
      {ended, "r1", &ack, "controlplane responder: post response: context canceled"},
  };
  for (const auto& c : cases) {
    // An empty id string makes an empty RequestID, which the first row relies on.
    auto got = client->PostResponse(c.ctx, types::RequestID(c.id), c.response);
    ASSERT_FALSE(got.error);
    EXPECT_TRUE(got.error.error().what().starts_with(c.want)) << got.error.error().what();
    // (issue 41) refused before sending, so the caller may still answer the command.
    EXPECT_TRUE(got.not_sent) << c.want;
  }
  // Stands apart from the table because this message comes from the validation of the channel
  // name; the empty channel in the table has a message of its own.
  auto invalid = client->PostResponse(PostContext(), types::RequestID("r1"), &bad_ack);
  ASSERT_FALSE(invalid.error);
  EXPECT_TRUE(invalid.error.error().what().starts_with("controlplane responder: invalid channel"))
      << invalid.error.error().what();
  EXPECT_EQ(fake_->Requests().size(), sent);
}

// One client serves a poll and four posting threads at once, so its methods must be callable
// concurrently. Four threads with five posts each make the 20 posts expected at the end.
TEST_F(ClientTest, PostsRunAlongsideAHeldPoll) {
  auto client = Client();
  std::jthread poll([&] { EXPECT_TRUE(client->Poll(base::Context::Background(), 1).error); });
  std::vector<std::jthread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto n = types::NewJSONRPCNotification(R"({"jsonrpc":"2.0","method":"n"})", std::nullopt,
                                               200, types::Channel("main"));
        // Ids run from r0-0 to r3-4, so no two posts share one.
        auto id = types::RequestID("r" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(client->PostResponse(PostContext(), id, &n).error);
      }
    });
  }
  // Destroying a std::jthread joins it, so clearing the vector waits for the posters. Both joins
  // must come before the count, which would otherwise race with posts still under way.
  posters.clear();
  poll.join();
  EXPECT_EQ(fake_->Posts().size(), 20u);
}

TEST_F(ClientTest, MetadataAnswers) {
  auto client = Client();
  auto ok = client->FetchTunnelMetadata(base::Context::Background());
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->id, fake_->Options().tunnel_id);
  EXPECT_EQ(ok->name, "Fake tunnel");

  // The text after the first value is cut-off JSON, so the fetch succeeds only if reading stops at
  // the first closing brace. The unknown key x is ignored as well.
  fake_->SetMetadata({.status = 200, .body = R"({"id":"t","name":"n","x":[1]} {"ignored")"});
  auto first_value = client->FetchTunnelMetadata(base::Context::Background());
  ASSERT_TRUE(first_value) << first_value.error().what();
  EXPECT_EQ(first_value->name, "n");

  // A 204 is within the accepted range, so the failure comes from decoding an empty body and not
  // from the status.
  fake_->SetMetadata({.status = 204});
  auto empty = client->FetchTunnelMetadata(base::Context::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "controlplane client: decode tunnel metadata: EOF");

  // The body alone would decode without trouble, which shows that the status is judged first.
  fake_->SetMetadata({.status = 403, .body = "{}"});
  auto denied = client->FetchTunnelMetadata(base::Context::Background());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().what(), "controlplane client: unexpected metadata status 403");
  const auto* status = base::As<MetadataStatusError>(denied.error());
  // Fatal on null, because the next lines dereference the pointer.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode(), 403);
  EXPECT_EQ(status->Status(), "403 Forbidden");
}

// (issue 78) Every answer of the tunnel service is read under a bound taken before it is read:
// an answer that never ends, or says it is 1 GiB long, fails its request at once, with its own
// error; the metadata answer is read only to the end of its first JSON value.
TEST(ClientBoundTest, AnswersAreReadUnderTheirBound) {
  // The endless body opens an object that never closes, the second announces a large length, and
  // the third sends a complete document followed by blanks without end.
  enum class Body { kEndless, kGiB, kDocumentThenBlanks };
  struct Row {
    const char* name;
    Body body;
  } rows[] = {
      {"endless chunked body", Body::kEndless},
      {"Content-Length of 1 GiB", Body::kGiB},
      {"a document followed by endless blanks", Body::kDocumentThenBlanks},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = testsupport::TestHttpServer::Start([&](const testsupport::TestRequest& r) {
      // One server answers both endpoints. The plural "/v1/tunnels/" occurs in the metadata path
      // alone, since polls go to "/v1/tunnel/".
      const bool metadata = r.target.find("/v1/tunnels/") != std::string::npos;
      testsupport::TestResponse resp;
      if (row.body == Body::kGiB) {
        // 1073741824 bytes are announced while the body stalls after the head, so a quick failure
        // has to come from the declared length and not from counting received bytes.
        resp.headers = {{"Content-Length", "1073741824"}};
        resp.stall_after_head = true;
        resp.stall_drip = 1ms;
        return resp;
      }
      const std::string doc =
          metadata ? R"({"id":"t1","name":"n","description":"d"})" : R"({"commands":[]})";
      // A lone "{" followed by blanks never completes a value, so the metadata read goes on until
      // it has 8193 bytes and then fails.
      const std::string first = row.body == Body::kEndless ? "{" : doc;
      // Captures the text by value, because the handler's locals are gone by the time the stream
      // is written.
      resp.stream = [first](testsupport::ResponseStream& out) {
        if (!out.Write(first)) return;
        const std::string blanks(64 << 10, ' ');
        // Writes until Write reports failure, which happens once the client has given up on the
        // answer.
        while (out.Write(blanks)) {
        }
      };
      return resp;
    });
    ASSERT_NE(server, nullptr);
    config::ControlPlaneConfig cfg;
    cfg.base_url = *net::ParseUrl(server->Url("/"));
    cfg.tunnel_id = types::TunnelID("t1");
    cfg.api_key = "k";
    // Well above the 10 seconds allowed below, so a call that merely ran into its timeout would
    // not pass.
    cfg.poll_timeout = 30s;
    log::LoggingOptions logging;
    auto [logger, cap] = testing::CaptureLogger();
    auto client = NewTunnelServiceClient(base::Context::Background(), &cfg, nullptr, &logger,
                                         &logging, telemetry::MeterProvider::New());
    ASSERT_TRUE(client) << client.error().what();

    auto start = std::chrono::steady_clock::now();
    auto meta = (*client)->FetchTunnelMetadata(base::Context::Background());
    // The same answer succeeds here and fails in the poll below: metadata is read to the end of
    // its first value, a poll answer to the end of the body.
    if (row.body == Body::kDocumentThenBlanks) {
      ASSERT_TRUE(meta) << meta.error().what();
      EXPECT_EQ(meta->id, "t1");
      EXPECT_EQ(meta->description, "d");
    } else {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error().what(),
                "controlplane client: read tunnel metadata: larger than 8192 bytes");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the metadata fetch";

    start = std::chrono::steady_clock::now();
    // A limit of 1 still gets the 64 MiB floor, hence the 67108864 in the message. All three
    // bodies must fail the poll, including the one that starts with a valid document.
    auto polled = (*client)->Poll(base::Context::Background(), 1);
    ASSERT_FALSE(polled.error);
    EXPECT_EQ(polled.error.error().what(),
              "controlplane client: read poll response: larger than 67108864 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the poll";
    // Stopped before the next row, because the handler refers to the current row and to locals of
    // this pass.
    server->Stop();
  }
}

TEST_F(ClientTest, APollPastTheDeadlineIsADeadlineError) {
  // Must be set before Client(), which copies the timeout into the HTTP client.
  cfg_.poll_timeout = 300ms;
  fake_->ScriptPolls({{.hang = true}});
  auto got = Client()->Poll(base::Context::Background(), 1);
  ASSERT_FALSE(got.error);
  // Checks the kind rather than the text, since callers tell a timeout from other failures by it.
  EXPECT_TRUE(base::Is(got.error.error(), base::ErrorKind::kDeadlineExceeded))
      << got.error.error().what();
}

TEST_F(ClientTest, RawDumpsKeepForwardedCredentialsOut) {
  // Adds the dump layer to the transport, so it has to be set before the client is built.
  logging_.http_raw_unsafe = true;
  // Plants secrets in three places: a forwarded Authorization header, a cookie and the shard
  // token. The API key is the fourth value searched for.
  fake_->Enqueue(
      R"({"request_id":"r1","shard_token":"shard-secret","command_type":"jsonrpc","headers":{"Authorization":["Bearer user-secret"],"Cookie":["sid=cookie-secret"]},"jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
  auto got = Client()->Poll(base::Context::Background(), 1);
  ASSERT_TRUE(got.error) << got.error.error().what();
  ASSERT_EQ(got.commands.size(), 1u);
  // The command itself keeps them.
  EXPECT_EQ(got.commands[0]->Headers().Get("Authorization"), "Bearer user-secret");
  // Keeps the test from passing on an empty log: at least one attribute must contain the command's
  // id, which shows that the body was dumped at all.
  bool dumped = false;
  for (const auto& rec : cap_->Records()) {
    for (const auto& a : rec.attrs) {
      const std::string text = a.value.Resolve().ToText();
      dumped = dumped || text.find("r1") != std::string::npos;
      for (const std::string& secret :
           std::vector<std::string>{"user-secret", "cookie-secret", "shard-secret", cfg_.api_key}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << rec.message << ": " << text;
      }
    }
  }
  EXPECT_TRUE(dumped);
}

// The tunnel key, the extra headers and the shard token stay with the tunnel service (issue
// 41): a 3xx on the poll, the response post or the metadata fetch is a failed call that says
// its status and where it pointed, and nothing reaches that target, for every redirect status
// x every destination. Even under a client that follows, the key-adding layer adds nothing to
// a hop that left the service's origin.
TEST_F(ClientTest, RedirectsAreFailedCallsThatCarryNothingAway) {
  cfg_.extra_headers = std::map<std::string, std::string>{{"X-Custom-Token", "xh-planted"}};
  cfg_.api_key = "tk-planted";
  // The third value is the shard token, which is handed to PostContext further down.
  const std::vector<std::string> planted = {"tk-planted", "xh-planted", "shard-planted"};
  auto ack = types::NewNotificationAck(std::nullopt, 0, types::Channel("main"));
  for (const auto& row : testsupport::RedirectRows()) {
    auto stage = testsupport::RedirectStage::Start(row);
    // The stage has its own certificate authority; without this bundle the client would fail on
    // TLS rather than on the redirect.
    auto bundle = tlsconfig::LoadBundle(
        testsupport::WriteTempFile("ca.pem", testsupport::RedirectStage::CaPem()));
    ASSERT_TRUE(bundle) << bundle.error().what();
    auto cfg = cfg_;
    cfg.base_url = *net::ParseUrl(stage->OriginUrl("/"));
    auto client = NewTunnelServiceClient(base::Context::Background(), &cfg, bundle->get(), &logger_,
                                         &logging_, provider_);
    ASSERT_TRUE(client) << client.error().what();
    const std::string status = std::to_string(row.status);
    // The full text expected after the prefix of each call: the status, and the host and port of
    // the refused target.
    const std::string words =
        status + " (redirect to " + stage->TargetHostPort() + " not followed)";

    auto polled = (*client)->Poll(base::Context::Background(), 5);
    ASSERT_FALSE(polled.error) << row.name;
    EXPECT_EQ(polled.error.error().what(), "controlplane client: unexpected status " + words);
    auto posted =
        (*client)->PostResponse(PostContext("shard-planted"), types::RequestID("r1"), &ack);
    ASSERT_FALSE(posted.error) << row.name;
    EXPECT_EQ(posted.error.error().what(), "controlplane responder: unexpected status " + words);
    auto meta = (*client)->FetchTunnelMetadata(base::Context::Background());
    ASSERT_FALSE(meta) << row.name;
    EXPECT_EQ(meta.error().what(), "controlplane client: unexpected metadata status " + words);

    auto redirected = stage->Redirected();
    // Exactly three requests, in the order poll, post, metadata, so index 1 is the post. It
    // carries the shard token to the service itself, which shows that the token was really in
    // play.
    ASSERT_EQ(redirected.size(), 3u) << row.name;
    EXPECT_EQ(redirected[1].headers.Get("X-Tunnel-Shard-Token"), "shard-planted");

    // The key-adding layer over a transport that trusts the stage, under a following client.
    net::TransportConfig tc;
    tc.extra_root_cas_pem = testsupport::RedirectStage::CaPem();
    // The production client refuses redirects, so it can never show what the header layer does on
    // a second hop. Here the same layer runs under a client that follows them.
    net::Client follow(newControlPlaneRoundTripper(net::NewCurlTransport(tc), "tk-planted", "ua",
                                                   *cfg.extra_headers, logger_),
                       net::RedirectPolicy::Follow());
    auto followed = follow.Do(*net::NewRequest(base::Context::Background(), "GET",
                                               stage->OriginUrl("/v1/tunnel/x/poll")));
    ASSERT_TRUE(followed) << row.name << ": " << followed.error().what();

    // On a hop within the same origin the key still belongs in the request, so Authorization must
    // be present there and absent for the other destinations.
    const bool same = row.destination == testsupport::RedirectDestination::kSameOrigin;
    auto landed = stage->Landed();
    // The one arrival is that of the following client; the three calls before it left nothing at
    // the target.
    ASSERT_EQ(landed.size(), 1u) << row.name;
    for (const auto& [name, values] : landed[0].headers) {
      for (const auto& value : values) {
        for (const auto& p : planted) {
          // Searches every header value and not just the known names, so a secret copied into
          // another header would be found too.
          EXPECT_TRUE(same || value.find(p) == std::string::npos) << row.name << " " << name;
        }
      }
    }
    EXPECT_EQ(landed[0].headers.Has("Authorization"), same) << row.name;
  }
}

// A configured base URL is polled at the host and port curl reads in it (issue 45): every host
// spelling written after 127.0.0.1, with the fake's port and without. The tunnel endpoints are
// built on that host, and a base URL that curl reads as the fake's own address reaches it.
TEST_F(ClientTest, ABaseURLIsPolledWhereCurlReadsIt) {
  // Copied into a string of its own, because the parsed URL is a temporary that is gone after this
  // statement.
  const std::string port(net::ParseUrl(fake_->BaseURL())->port());
  size_t taken = 0;
  for (const auto& host : testsupport::HostSpellings("127.0.0.1")) {
    for (const std::string& suffix : {std::string(), ":" + port}) {
      const std::string text = "http://" + host + suffix;
      auto base_url = net::ParseHTTPURLWithHost(text);
      if (!base_url) continue;  // refused: nothing is polled
      // Counts the spellings the parser accepted, for the check at the end.
      ++taken;
      auto cfg = cfg_;
      cfg.base_url = *base_url;
      // Leaves just this pass's records, so that exactly one creation record can be expected.
      cap_->Clear();
      auto client = NewTunnelServiceClient(base::Context::Background(), &cfg, nullptr, &logger_,
                                           &logging_, provider_);
      ASSERT_TRUE(client) << text << ": " << client.error().what();
      // The expected host and port come from curl's own reading of the text, so the test compares
      // two parsers instead of relying on a handwritten table.
      const std::string want = testsupport::CurlHostPort(testsupport::CurlReads(text));
      auto created = cap_->WithMessage("TunnelServiceClient created");
      ASSERT_EQ(created.size(), 1u) << text;
      for (const char* attr : {"poll_endpoint", "response_endpoint", "metadata_endpoint"}) {
        const std::string endpoint = created[0].Attr(attr).value_or("");
        // The logged endpoints are read back through curl too, which catches a host that changed
        // while the path was being replaced.
        EXPECT_EQ(testsupport::CurlHostPort(testsupport::CurlReads(endpoint)), want)
            << text << " " << attr << " " << endpoint;
      }
      // Polls just the spellings that curl takes to the fake's address and port. The others, such
      // as those without a port, lead elsewhere and are checked by their endpoints alone.
      if (want == "127.0.0.1:" + port) {
        auto polled = (*client)->Poll(base::Context::Background(), 1);
        EXPECT_TRUE(polled.error) << text << ": " << polled.error.error().what();
      }
    }
  }
  // Without this, a parser that refused every spelling would skip the whole loop body and the test
  // would still pass.
  EXPECT_GT(taken, 20u);
}

}  // namespace
}  // namespace grellix::controlplane::internal
