/*
 * Tests the administration client through real HTTP exchanges with local servers, checking both
 * the requests it sends and the results or error texts it gives back. The fixture puts a scripted
 * fake service behind a server and points one client at it. A test queues answers with Script,
 * makes its calls, then reads what the fake recorded. The fake's answer queue and request-id
 * counter are shared within a test, so the order of calls decides which answer and which id a call
 * gets. Tests on timeouts, size bounds, base URLs and redirects start servers of their own.
 */
#include "adminclient/admin_grellix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "support/fake_admin_api.h"
#include "support/redirect_stage.h"
#include "support/test_http_server.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::adminclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeAdminAnswer;
using testsupport::FakeAdminAPI;
using testsupport::FakeAdminServer;

constexpr char kKey[] = "adm-secret-7f3a9c";

// An empty base_url leaves the field as AdminConfig sets it up, which is how the missing-URL case
// is made. Any other text must parse, as the result is dereferenced without a check.
config::AdminConfig adminConfig(const std::string& base_url, std::string key = kKey) {
  config::AdminConfig cfg;
  if (!base_url.empty()) cfg.base_url = *net::ParseUrl(base_url);
  cfg.admin_key = std::move(key);
  return cfg;
}

class AdminGrellixTest : public ::testing::Test {
 protected:
  // The API object comes first because the server is started on it, and the client needs the
  // server's URL. cfg ends with this function while client_ lives on, so the client must not
  // depend on the pointer it was given. A failed ASSERT here keeps the test body from running, so
  // client() does not meet an empty optional.
  void SetUp() override {
    api_ = std::make_shared<FakeAdminAPI>(kKey);
    server_ = FakeAdminServer::Start(api_);
    ASSERT_NE(server_, nullptr);
    auto cfg = adminConfig(server_->BaseURL());
    auto client = NewAdminGrellix(&cfg);
    ASSERT_TRUE(client) << client.error().what();
    client_.emplace(std::move(*client));
  }

  const AdminGrellix& client() { return *client_; }
  base::Context ctx() { return base::Context::Background(); }

  // Members are destroyed in reverse order: the client goes first, then the server, then the
  // fixture's share of the fake.
  std::shared_ptr<FakeAdminAPI> api_;
  std::unique_ptr<FakeAdminServer> server_;
  std::optional<AdminGrellix> client_;
};

TEST(NewAdminGrellixTest, RefusesIncompleteConfiguration) {
  EXPECT_EQ(NewAdminGrellix(nullptr).error().what(), "admin client: config is required");
  // Each configuration lacks just one thing, so the message shows which check refused it: this one
  // has a key but no URL, the next a URL but no key.
  auto no_url = adminConfig("");
  EXPECT_EQ(NewAdminGrellix(&no_url).error().what(), "admin client: base URL is required");
  auto no_key = adminConfig("https://admin.example.test", "");
  EXPECT_EQ(NewAdminGrellix(&no_key).error().what(), "admin client: admin key is required");

  auto ok = adminConfig("https://admin.example.test");
  auto client = NewAdminGrellix(&ok);
  ASSERT_TRUE(client);
  // Without AdminOptions the client takes a default timeout of 30 seconds; the hanging-request
  // test below relies on that being longer than its own 20-second limit.
  EXPECT_EQ(client->HTTPClient().Timeout(), std::chrono::seconds(30));
}

// Every operation's method, target, body and headers as the service sees them.
TEST_F(AdminGrellixTest, OperationsOnTheWire) {
  // The id with a space makes escaping visible on the wire: it must arrive as a%20b, and escaping
  // it twice would give a%2520b. The rows for tun_1 share this one fake, so the updates stand
  // before the delete.
  api_->AddTunnel({.id = "a b", .name = "spaced", .description = "d"});
  api_->AddTunnel({.id = "tun_1", .name = "one", .description = "first"});
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string method, target, body;
  };
  // The operations return different result types; this drops the value and keeps the error, so one
  // table can hold them all.
  auto status = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  std::vector<Case> cases = {
      {"create with lists",
       [&] { return status(client().CreateTunnel(ctx(), "n", " d ", {"t1"}, {"w1"}, {"o1"})); },
       "POST", "/v1/tunnels",
       R"({"name":"n","description":" d ","tenant_ids":["t1"],"workspace_ids":["w1"],)"
       R"("organization_ids":["o1"]})"},
      {"create without lists",
       [&] { return status(client().CreateTunnel(ctx(), "n", "d", {}, {}, {})); }, "POST",
       "/v1/tunnels", R"({"name":"n","description":"d"})"},
      {"get escapes the id once", [&] { return status(client().GetTunnel(ctx(), "a b")); }, "GET",
       "/v1/tunnels/a%20b", ""},
      {"list by workspace only", [&] { return status(client().ListTunnels(ctx(), "", "w 1", "")); },
       "GET", "/v1/tunnels?workspace_id=w+1", ""},
      {"list by all three in name order",
       [&] { return status(client().ListTunnels(ctx(), "o", "w", "t")); }, "GET",
       "/v1/tunnels?organization_id=o&tenant_id=t&workspace_id=w", ""},
      {"list without scope", [&] { return status(client().ListTunnels(ctx(), "", "", "")); }, "GET",
       "/v1/tunnels", ""},
      {"update only the name",
       [&] { return status(client().UpdateTunnel(ctx(), "tun_1", {.name = "x"})); }, "POST",
       "/v1/tunnels/tun_1", R"({"name":"x"})"},
      {"update with an empty organization list",
       [&] {
         // An update tells an empty list from an unset one: this sends [], while the name-only row
         // above sends no organization_ids member. Create differs, as its empty lists are left out
         // of the body.
         return status(client().UpdateTunnel(ctx(), "tun_1",
                                             {.organization_ids = std::vector<std::string>{}}));
       },
       "POST", "/v1/tunnels/tun_1", R"({"organization_ids":[]})"},
      {"delete", [&] { return status(client().DeleteTunnel(ctx(), "tun_1")); }, "DELETE",
       "/v1/tunnels/tun_1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes the count below cover this row alone, so a size of 1 also rules out a
    // repeated request. That check is an ASSERT because seen[0] is read next.
    api_->ClearRequests();
    auto st = c.call();
    EXPECT_TRUE(st) << st.error().what();
    auto seen = api_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.Get("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
    // Has tells a missing header from an empty one, which Get alone would not show. GET and DELETE
    // rows have no body and so must carry no Content-Type.
    EXPECT_EQ(seen[0].headers.Has("Content-Type"), !c.body.empty());
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), c.body.empty() ? "" : "application/json");
    EXPECT_FALSE(seen[0].headers.Has("User-Agent"));
  }
}

TEST_F(AdminGrellixTest, AnswersDecodeWithTheRequestID) {
  auto created = client().CreateTunnel(ctx(), "n", "d", {}, {"w1"}, {"o1"});
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_THAT(created->id, Not(""));
  EXPECT_EQ(created->creator, "fake-admin");
  EXPECT_EQ(created->workspace_ids, std::vector<std::string>{"w1"});
  // The fake numbers its answers within a test, so create must be the first call here and the list
  // below the second. A call added before them shifts both expected ids.
  EXPECT_EQ(created->request_id, "req-admin-1");

  auto list = client().ListTunnels(ctx(), "o1", "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->tunnels.size(), 1u);
  EXPECT_EQ(list->tunnels[0].id, created->id);
  EXPECT_EQ(list->request_id, "req-admin-2");

  // The header wins over the body's request_id; without the header the body's stays.
  api_->Script({.status = 200,
                .body = R"({"id":"x","request_id":"from-body","extra":1})",
                .request_id = "from-header"});
  // Scripted answers are used up in the order queued: the first GetTunnel below gets from-header,
  // the second from-body and the third the empty body. The unknown member "extra" in the first
  // must not fail the decoding.
  api_->Script({.status = 200, .body = R"({"id":"x","request_id":"from-body"})", .request_id = ""});
  api_->Script({.status = 200, .body = "", .request_id = "from-header"});
  EXPECT_EQ(client().GetTunnel(ctx(), "x")->request_id, "from-header");
  EXPECT_EQ(client().GetTunnel(ctx(), "x")->request_id, "from-body");
  auto empty = client().GetTunnel(ctx(), "x");
  ASSERT_TRUE(empty);
  // An empty 200 body counts as success and gives a Tunnel with empty fields. The header's id is
  // not put into it, as the expected text has no request_id although the script sent one. The id,
  // name and description members are written even when empty.
  EXPECT_EQ(base::MarshalJSON(TunnelJSON(*empty)), R"({"id":"","name":"","description":""})");

  api_->Script({.status = 200, .body = "not json"});
  api_->Script({.status = 200, .body = R"({"id":5})"});
  // Only the prefix is compared for text that is not JSON, so the parser's own wording may change.
  // The wrong-type answer queued after it has its full message pinned, with the field and both
  // types.
  EXPECT_THAT(client().GetTunnel(ctx(), "x").error().what(),
              ::testing::StartsWith("decode response: "));
  EXPECT_EQ(client().GetTunnel(ctx(), "x").error().what(),
            "decode response: json: cannot unmarshal number into field id of type string");
}

// The id is part of the path, so an empty one must be refused before a request is built. The empty
// request list at the end shows that none of the three calls reached the service.
TEST_F(AdminGrellixTest, EmptyTunnelIDSendsNothing) {
  EXPECT_EQ(client().GetTunnel(ctx(), "").error().what(), "tunnel id is required");
  EXPECT_EQ(client().UpdateTunnel(ctx(), "", {.name = "x"}).error().what(),
            "tunnel id is required");
  EXPECT_EQ(client().DeleteTunnel(ctx(), "").error().what(), "tunnel id is required");
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(AdminGrellixTest, RefusalsBecomeRequestErrors) {
  // The body is 5004 bytes: 2 blanks, 5000 x, 2 blanks. It is cut to 4096 bytes first and trimmed
  // after, so the 2 leading blanks use up part of the bound and 4094 x remain. Trimming before the
  // cut would leave 4096.
  std::string long_body = "  " + std::string(5000, 'x') + "  ";
  api_->Script({.status = 403, .body = long_body, .request_id = "rid-9"});
  auto got = client().GetTunnel(ctx(), "tun_9");
  ASSERT_FALSE(got);
  const auto* re = base::As<RequestError>(got.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->method, "GET");
  EXPECT_EQ(re->path, "/v1/tunnels/tun_9");
  EXPECT_EQ(re->status_code, 403);
  EXPECT_EQ(re->response_body, std::string(4094, 'x'));
  EXPECT_EQ(re->request_id, "rid-9");
  EXPECT_EQ(got.error().what(), "request GET /v1/tunnels/tun_9 failed: 403 " +
                                    std::string(4094, 'x') + " (x-request-id: rid-9)");

  struct Case {
    std::string name;
    bool not_exposed;
    FakeAdminAnswer scripted;
    std::string want;
  };
  // The expected ids count on from the GET above: it was answer 1 although its script set another
  // id, so the first delete is 2 and the second 3. The last row has an empty id and body, so its
  // text ends right after the status and a blank.
  std::vector<Case> cases = {
      {"delete route missing",
       true,
       {},
       "request DELETE /v1/tunnels/tun_1 failed: 404 delete is "
       "not exposed on this control-plane base URL yet; get/list/create/update may still work "
       "({\"message\":\"Invalid URL\"}) (x-request-id: req-admin-2)"},
      {"plain 404",
       false,
       {},
       "request DELETE /v1/tunnels/tun_1 failed: 404 "
       "{\"error\":\"tunnel not found\"} (x-request-id: req-admin-3)"},
      {"empty body, no request id",
       false,
       {.status = 500, .body = "", .request_id = ""},
       "request DELETE /v1/tunnels/tun_1 failed: 500 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each row, so the missing route of the first row does not carry over into the next.
    api_->SetDeleteNotExposed(c.not_exposed);
    // Status 200 marks a row with nothing to script; the fake's own answer is used there.
    if (c.scripted.status != 200) api_->Script(c.scripted);
    auto del = client().DeleteTunnel(ctx(), "tun_1");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().what(), c.want);
  }

  // The unauthorised answer of a wrong key names no key.
  auto cfg = adminConfig(server_->BaseURL(), "wrong-key");
  auto wrong = NewAdminGrellix(&cfg);
  ASSERT_TRUE(wrong);
  auto refused = wrong->ListTunnels(ctx(), "o", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<RequestError>(refused.error())->status_code, 401);
}

// A service that echoes the request (headers included) in its answer must not carry the key
// into an error text, not even across the 4096-byte cut.
TEST_F(AdminGrellixTest, EchoedKeyNeverReachesErrorTexts) {
  std::string key(kKey);
  // The second body has 4092 y before the key, so a cut at 4096 bytes would keep just the key's
  // first 4 characters. Masking after the cut would not recognise that piece as the key.
  std::vector<std::string> bodies = {
      "bad request; got Authorization: Bearer " + key,
      std::string(4096 - 4, 'y') + key,  // the key straddles the cut
  };
  for (const auto& body : bodies) {
    api_->Script({.status = 400, .body = body});
    auto got = client().GetTunnel(ctx(), "tun_1");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().what(), Not(HasSubstr(key)));
    // A search for the whole key would miss a piece left by the cut, so the first 4 characters are
    // looked for as well, both in the text and in the stored body.
    EXPECT_THAT(got.error().what(), Not(HasSubstr(key.substr(0, 4))));
    EXPECT_THAT(base::As<RequestError>(got.error())->response_body,
                Not(HasSubstr(key.substr(0, 4))));
  }

  // A successful status with broken JSON takes the other error path: a decoding message may quote
  // its input, and the input here holds the key.
  api_->Script({.status = 200, .body = "{\"id\": \"" + key + "\" broken"});
  auto bad = client().GetTunnel(ctx(), "tun_1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().what(), Not(HasSubstr(key)));
}

TEST(AdminGrellixTimeoutTest, TimeoutAndContextEndHangingRequests) {
  auto server = testsupport::TestHttpServer::Start([](const testsupport::TestRequest&) {
    testsupport::TestResponse resp;
    resp.hang = true;
    return resp;
  });
  auto cfg = adminConfig(server->Url("/"));
  // The first call is ended by the client's own 200 ms timeout under a context without a deadline.
  // The second swaps the roles: a default client with a context of 200 ms.
  auto short_client = NewAdminGrellix(&cfg, AdminOptions{std::chrono::milliseconds(200)});
  ASSERT_TRUE(short_client);
  auto start = std::chrono::steady_clock::now();
  auto got = short_client->GetTunnel(base::Context::Background(), "tun_1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), Not(HasSubstr(kKey)));

  auto client = NewAdminGrellix(&cfg);
  ASSERT_TRUE(client);
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto listed = client->ListTunnels(ctx, "o", "", "");
  ASSERT_FALSE(listed);
  // The clock covers both calls. The limit of 20 seconds is below the default timeout of 30, so
  // the second call can pass only if its context ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// (issue 78) The administration answers are read under a bound of a few MiB taken before they
// are read: an answer that never ends, says it is 1 GiB long or keeps going after its document
// fails its request at once, with its own error.
TEST(AdminGrellixBoundTest, AnswersAreReadUnderTheirBound) {
  using namespace std::chrono_literals;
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
    // The handler captures row by reference, which holds because the server is stopped within the
    // same turn of the loop.
    auto server = testsupport::TestHttpServer::Start([&](const testsupport::TestRequest& r) {
      testsupport::TestResponse resp;
      if (row.body == Body::kGiB) {
        resp.headers = {{"Content-Length", "1073741824"}};
        resp.stall_after_head = true;
        resp.stall_drip = 1ms;
        return resp;
      }
      // A list is recognised by its query, so the ListTunnels call below must pass a scope;
      // without one its target would be plain /v1/tunnels and it would get the single-tunnel
      // document.
      const bool list = r.target.rfind("/v1/tunnels?", 0) == 0;
      const std::string doc = list ? R"({"tunnels":[{"id":"tun_1"}]})" : R"({"id":"tun_1"})";
      // The endless body opens an array that never closes. The other starts with a complete
      // document, and since blanks may follow JSON, the client can't take its end as the end of
      // the answer.
      const std::string first = row.body == Body::kEndless ? "{\"tunnels\":[" : doc;
      resp.stream = [first](testsupport::ResponseStream& out) {
        if (!out.Write(first)) return;
        const std::string blanks(64 << 10, ' ');
        // Write gives false once the body can't be sent any more, which ends the loop. 64 blocks
        // of 64 KiB are 4194304 bytes, so together with the first piece they already pass the
        // bound.
        while (out.Write(blanks)) {
        }
      };
      return resp;
    });
    ASSERT_NE(server, nullptr);
    auto cfg = adminConfig(server->Url("/"));
    // The timeout of 30 seconds is above the 10 allowed per call, so a call that merely timed out
    // would fail the time check as well as the text check.
    auto client = NewAdminGrellix(&cfg, AdminOptions{30s});
    ASSERT_TRUE(client) << client.error().what();
    const std::string want = "read response: larger than 4194304 bytes";

    auto start = std::chrono::steady_clock::now();
    auto got = client->GetTunnel(base::Context::Background(), "tun_1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "get";

    start = std::chrono::steady_clock::now();
    auto listed = client->ListTunnels(base::Context::Background(), "o", "", "");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().what(), want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "list";
    server->Stop();
  }
}

TEST(AdminGrellixBaseURLTest, PathOfTheBaseURLIsReplaced) {
  auto api = std::make_shared<FakeAdminAPI>(kKey);
  auto server = FakeAdminServer::Start(api);
  // Path, query and fragment are all set here and none may show in the target. The list is asked
  // for without a scope so that a leftover query would stand out.
  auto cfg = adminConfig(server->BaseURL() + "/api/v2/?stale=1#frag");
  auto client = NewAdminGrellix(&cfg);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ListTunnels(base::Context::Background(), "", "", ""));
  ASSERT_EQ(api->Requests().size(), 1u);
  EXPECT_EQ(api->Requests()[0].target, "/v1/tunnels");
}

TEST(TunnelJSONTest, MembersWrittenWhenSet) {
  Tunnel full{"id1", "n", "d<&>", "c", {"t"}, {"w"}, {"o"}, "r"};
  EXPECT_EQ(
      base::MarshalJSON(TunnelJSON(full)),
      R"({"id":"id1","name":"n","description":"d\u003c\u0026\u003e","creator":"c",)"
      R"("tenant_ids":["t"],"workspace_ids":["w"],"organization_ids":["o"],"request_id":"r"})");
  // A list without tunnels is written as [], not null or left out. Reading is looser: below, a
  // null list becomes an empty one, the unknown member x is ignored and a missing name is
  // accepted.
  EXPECT_EQ(base::MarshalJSON(TunnelListJSON({})), R"({"tunnels":[]})");
  auto parsed = TunnelFromJSON(nlohmann::json::parse(R"({"id":"a","tenant_ids":null,"x":{}})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, "a");
  EXPECT_TRUE(parsed->tenant_ids.empty());
}

// The admin key goes to the configured service only (issue 41): a 3xx on any call is a failed
// call that says its status and where it pointed, and nothing reaches that target, for every
// redirect status x every destination x every call.
TEST(AdminGrellixRedirectTest, RedirectsAreFailedCallsThatCarryNothingAway) {
  auto bundle = tlsconfig::LoadBundle(
      testsupport::WriteTempFile("ca.pem", testsupport::RedirectStage::CaPem()));
  ASSERT_TRUE(bundle) << bundle.error().what();
  const base::Context ctx = base::Context::Background();
  using Call = std::function<base::Status(const AdminGrellix&)>;
  auto status_of = [](const auto& result) -> base::Status {
    if (result) return base::Ok();
    return base::Fail(result.error());
  };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"list", [&](const AdminGrellix& c) { return status_of(c.ListTunnels(ctx, "o1", "", "")); }},
      {"get", [&](const AdminGrellix& c) { return status_of(c.GetTunnel(ctx, "tun-1")); }},
      {"create",
       [&](const AdminGrellix& c) {
         return status_of(c.CreateTunnel(ctx, "n", "d", {}, {}, {"o1"}));
       }},
      {"update",
       [&](const AdminGrellix& c) {
         return status_of(c.UpdateTunnel(ctx, "tun-1", TunnelUpdateRequest{.name = "n2"}));
       }},
      {"delete", [&](const AdminGrellix& c) { return status_of(c.DeleteTunnel(ctx, "tun-1")); }},
  };
  for (const auto& row : testsupport::RedirectRows()) {
    auto stage = testsupport::RedirectStage::Start(row);
    auto cfg = adminConfig(stage->OriginUrl("/"));
    // The stage's own authority is trusted here, so the calls get as far as the redirect answer
    // instead of failing on the certificate.
    cfg.tls = *bundle;
    auto client = NewAdminGrellix(&cfg);
    ASSERT_TRUE(client) << client.error().what();
    const std::string words = "(redirect to " + stage->TargetHostPort() + " not followed)";
    for (const auto& [name, call] : calls) {
      auto got = call(*client);
      ASSERT_FALSE(got) << row.name << " " << name;
      EXPECT_THAT(got.error().what(), HasSubstr(" failed: " + std::to_string(row.status) + " "))
          << row.name << " " << name;
      EXPECT_THAT(got.error().what(), HasSubstr(words)) << row.name << " " << name;
      EXPECT_THAT(got.error().what(), Not(HasSubstr(kKey))) << row.name << " " << name;
    }
    // Checked after all the calls of the row, so one request to the target from any of them fails
    // it.
    EXPECT_TRUE(stage->Landed().empty()) << row.name;
    auto redirected = stage->Redirected();
    // One request per call at the origin means that a redirect is not retried either. The size is
    // asserted before the first entry is read.
    ASSERT_EQ(redirected.size(), calls.size()) << row.name;
    // The key did reach the configured service, so its absence from the target and the texts is
    // not due to a client that never sent it.
    EXPECT_EQ(redirected[0].headers.Get("Authorization"), std::string("Bearer ") + kKey);
  }
}

}  // namespace
}  // namespace grellix::adminclient
