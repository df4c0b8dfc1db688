#include "adminui/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "adminui/test_fixture.h"
#include "health/health.h"
#include "quarnappserver/bridge.h"

namespace grellix::adminui {
namespace {

using testing::AdminFixture;

net::ServerRequest req(std::string target, std::string body = {}) {
  return net::NewServerRequest("GET", target, std::move(body));
}

TEST(ParseLimitTest, Table) {
  struct {
    std::string target;
    int want;
  } cases[] = {
      {"/x", 200},
      {"/x?limit=", 200},
      {"/x?limit=0", 200},
      {"/x?limit=-1", 200},
      {"/x?limit=abc", 200},
      {"/x?limit=12", 12},
      {"/x?limit=100000", 5000},
      {"/x?limit=7&limit=9", 7},
      {"/x?limit=1e3", 200},
      {"/x?limit=99999999999999999999", 5000},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(parseLimit(req(tc.target), 200, 5000), tc.want) << tc.target;
  EXPECT_EQ(parseLimit(req("/x?limit=100000"), 10, 0), 100000);
}

struct Throws {};
void to_json(nlohmann::ordered_json&, const Throws&) { throw std::runtime_error("boom"); }

TEST(WriteJSONTest, CompactEscapedWithNewline) {
  net::ResponseRecorder w;
  writeJSON(w, 201, nlohmann::ordered_json{{"b", "<a&b>"}, {"a", nullptr}});
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Body(), "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":null}\n");
}

TEST(WriteJSONTest, EncodesBeforeTheStatus) {
  net::ResponseRecorder w;
  writeJSON(w, 200, Throws{});
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "encode response\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
}

TEST(DecodeJSONBodyTest, Table) {
  struct {
    std::string body;
    std::string want_error;  // empty: success
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"level":"warn"})", ""},
      {" {\"level\":\"warn\"} \n", ""},
      {R"({"level":"warn","extra":1})", R"(json: unknown field "extra")"},
      {R"({"level":"warn"}{"level":"info"})", "request body must contain exactly one JSON object"},
      {R"({"level":"warn"} [1])", "request body must contain exactly one JSON object"},
      {R"({"level":"warn"} x)", "invalid character 'x' looking for beginning of value"},
      {R"({"level":)", "unexpected EOF"},
      {"xyz", "invalid character 'x' looking for beginning of value"},
      {std::string(kMaxJSONBodyBytes + 1, ' '), "http: request body too large"},
  };
  for (const auto& tc : cases) {
    auto r = net::NewServerRequest("PUT", "/api/log-level", tc.body);
    auto got = decodeJSONBody(r, {"level"});
    if (tc.want_error.empty()) {
      EXPECT_TRUE(got) << tc.body << ": " << got.error().what();
    } else {
      ASSERT_FALSE(got) << tc.body.substr(0, 40);
      EXPECT_EQ(std::string(got.error().what()), tc.want_error) << tc.body.substr(0, 40);
    }
  }
}

TEST(AdminGuardTest, HostAndOrigin) {
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const std::string own_name = std::string(own) + ":8080";
  const std::string foreign = std::string(kForeignHostMessage);
  struct {
    bool allow_remote;
    std::string host;
    std::string origin;  // empty: none
    int want;            // 0: passes
    std::string message;
  } cases[] = {
      {false, "127.0.0.1:8080", "", 0, ""},
      {false, "localhost:9", "http://localhost:9", 0, ""},
      {false, "[::1]:9000", "http://[::1]:9000", 0, ""},
      {false, "127.9.9.9", "", 0, ""},
      {false, "evil.example:8080", "", 403, std::string(kLoopbackMessage)},
      {false, "127.0.0.1.nip.io:8080", "", 403, std::string(kLoopbackMessage)},
      {false, "", "", 403, std::string(kLoopbackMessage)},
      // issue 30 decided: remote access keeps a Host check, so a rebinding page's name fails;
      // loopback, the listen host (agent.internal here) and the machine's own name pass.
      {true, "agent.internal:8080", "", 0, ""},
      {true, "agent.internal:8080", "http://agent.internal:8080", 0, ""},
      {true, "AGENT.internal", "", 0, ""},
      {true, "127.0.0.1:8080", "", 0, ""},
      {true, own_name, "", 0, ""},
      {true, "evil.example:8080", "", 403, foreign},
      {true, "evil.example:8080", "http://evil.example:8080", 403, foreign},
      {true, "", "", 403, foreign},
      {false, "127.0.0.1:8080", "http://evil.example", 403, std::string(kCrossOriginMessage)},
      {false, "127.0.0.1:8080", "https://127.0.0.1:8080", 403, std::string(kCrossOriginMessage)},
      {false, "127.0.0.1:8080", "null", 403, std::string(kCrossOriginMessage)},
      {true, "agent.internal:8080", "http://other:8080", 403, std::string(kCrossOriginMessage)},
  };
  for (const auto& tc : cases) {
    auto r = req("/api/logs");
    r.host = tc.host;
    if (!tc.origin.empty()) r.headers.Set("Origin", tc.origin);
    net::ResponseRecorder w;
    bool ok = checkHostAndOrigin(w, r, tc.allow_remote, "agent.internal:8080");
    EXPECT_EQ(ok, tc.want == 0) << tc.host << " " << tc.origin;
    if (tc.want != 0) {
      EXPECT_EQ(w.Code(), tc.want);
      EXPECT_EQ(w.Body(), tc.message + "\n");
    }
  }
}

TEST(AdminGuardTest, StateChangeNeedsTokenThenJSON) {
  UIToken token(testing::kTestToken);
  struct {
    std::string token;  // empty: no header
    std::string content_type;
    int want;
  } cases[] = {
      {"", "application/json", 403},
      {std::string(64, 'b'), "application/json", 403},
      {"aaaa", "application/json", 403},
      {testing::kTestToken, "", 415},
      {testing::kTestToken, "text/plain", 415},
      {testing::kTestToken, "application/json", 0},
      {testing::kTestToken, "Application/JSON; charset=utf-8", 0},
  };
  for (const auto& tc : cases) {
    auto r = net::NewServerRequest("PUT", "/api/log-level", "{}");
    if (!tc.token.empty()) r.headers.Set(std::string(kTokenHeader), tc.token);
    if (!tc.content_type.empty()) r.headers.Set("Content-Type", tc.content_type);
    net::ResponseRecorder w;
    bool ok = requireStateChange(w, r, &token);
    EXPECT_EQ(ok, tc.want == 0) << tc.token << " " << tc.content_type;
    if (tc.want == 403) {
      EXPECT_EQ(w.Body(), std::string(kTokenMessage) + "\n");
    }
    if (tc.want == 415) {
      EXPECT_EQ(w.Body(), std::string(kContentTypeMessage) + "\n");
    }
    if (tc.want != 0) {
      EXPECT_EQ(w.Code(), tc.want);
    }
  }
  net::ResponseRecorder w;
  auto r = net::NewServerRequest("PUT", "/api/log-level", "{}");
  r.headers.Set(std::string(kTokenHeader), testing::kTestToken);
  EXPECT_FALSE(requireStateChange(w, r, nullptr));
}

TEST(UITokenTest, SixtyFourHexDigitsFreshEachTime) {
  auto a = UIToken::Generate();
  auto b = UIToken::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Value().size(), 64u);
  EXPECT_EQ((*a)->Value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*a)->Value(), (*b)->Value());
  EXPECT_TRUE((*a)->Matches((*a)->Value()));
  EXPECT_FALSE(UIToken("").Matches(""));
}

TEST(RegisterRoutesTest, RequiredInputsInOrder) {
  EXPECT_EQ(std::string(registerRoutes({}).error().what()), "adminui: admin mux is required");
  routeParams p;
  p.admin_mux = std::make_shared<net::ServeMux>();
  EXPECT_EQ(std::string(registerRoutes(p).error().what()), "adminui: log buffer is required");
  p.buffer = LogBuffer::New(1);
  EXPECT_EQ(std::string(registerRoutes(p).error().what()), "adminui: lifecycle is required");
}

// The health service serves the router that holds the admin handlers, and the handlers' inputs
// hold the health service: the bridge must still go with the application.
TEST(RegisterRoutesTest, TheBridgeGoesWithTheApplication) {
  std::weak_ptr<quarnappserver::Bridge> weak_bridge;
  {
    AdminFixture f;
    health::healthParams hp;
    hp.admin_mux = f.mux;
    auto svc = health::newHealthService(hp);
    ASSERT_TRUE(svc) << svc.error().what();
    auto bridge = quarnappserver::NewBridge();
    weak_bridge = bridge;
    routeParams p;
    p.health_service = *svc;
    p.quarn_bridge = std::move(bridge);
    f.Register(std::move(p));
    EXPECT_EQ(f.Get("/favicon.ico")->Code(), 204);
    f.app.reset();
    EXPECT_TRUE(weak_bridge.expired());
    // A request that comes after the application finds no inputs.
    EXPECT_EQ(f.Get("/favicon.ico")->Code(), 503);
  }
  EXPECT_TRUE(weak_bridge.expired());
}

class PageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { f_.Register(); }
  AdminFixture f_;
};

TEST_F(PageRoutesTest, IndexOnItsThreePaths) {
  for (std::string path : {"/", "/ui", "/ui/"}) {
    auto w = f_.Get(path);
    EXPECT_EQ(w->Code(), 200) << path;
    const auto& h = w->SentHeaders();
    EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(h.Get("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(h.Get("Pragma"), "no-cache");
    EXPECT_EQ(h.Get("Expires"), "0");
    EXPECT_EQ(h.Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
    EXPECT_NE(w->Body().find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_NE(w->Body().find("<script type=\"module\" src=\"/assets/app.js\">"), std::string::npos);
  }
  // A POST is the launcher page's handover (below): without the token, the plain 403.
  auto post = f_.Do({.method = "POST", .target = "/ui?token=x"});
  EXPECT_EQ(post->Code(), 403);
  for (std::string path : {"/ui/x", "/nothing", "/api/unknown"}) {
    auto w = f_.Get(path);
    EXPECT_EQ(w->Code(), 404) << path;
    EXPECT_EQ(w->Body(), "404 page not found\n");
  }
}

// issue 74: the launcher page POSTs the token as a form from its file (Origin "null"); the
// answer is the page with the token in a meta element, with no cookie and no caching. Any
// other body, type or origin gets the plain 403 and nothing of the token.
TEST_F(PageRoutesTest, TheLauncherFormHandsTheTokenOver) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string good = "token=" + std::string(testing::kTestToken);
  struct {
    std::string name, content_type, body, origin;
    int want;
    std::string message;
  } cases[] = {
      {"the page's form", form, good, "null", 200, ""},
      {"no Origin (a command line)", form, good, "", 200, ""},
      {"the agent's own origin", form + "; charset=utf-8", good, "http://127.0.0.1:8080", 200, ""},
      {"percent-encoded name", form, "x=1&%74oken=" + std::string(testing::kTestToken), "null", 200,
       ""},
      {"a wrong token", form, "token=" + std::string(64, 'b'), "null", 403,
       std::string(kTokenMessage)},
      {"no token", form, "x=1", "null", 403, std::string(kTokenMessage)},
      {"an empty body", form, "", "null", 403, std::string(kTokenMessage)},
      {"JSON", "application/json", "{\"token\":\"" + std::string(testing::kTestToken) + "\"}",
       "null", 403, std::string(kTokenMessage)},
      {"text", "text/plain", good, "null", 403, std::string(kTokenMessage)},
      {"a body past the limit", form, good + "&pad=" + std::string(8192, 'x'), "null", 403,
       std::string(kTokenMessage)},
      {"a foreign page", form, good, "http://attacker.example", 403,
       std::string(kCrossOriginMessage)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AdminFixture::Req q{.method = "POST", .target = "/ui", .body = tc.body};
    q.headers["Content-Type"] = tc.content_type;
    if (!tc.origin.empty()) q.headers["Origin"] = tc.origin;
    auto w = f_.Do(q);
    EXPECT_EQ(w->Code(), tc.want);
    const auto& h = w->SentHeaders();
    EXPECT_FALSE(h.Has("Set-Cookie"));
    if (tc.message != kCrossOriginMessage) {
      EXPECT_EQ(h.Get("Cache-Control"), "no-store, max-age=0");
    }
    if (tc.want == 200) {
      EXPECT_NE(w->Body().find("<meta name=\"grellix-token\" content=\"" +
                               std::string(testing::kTestToken) + "\" />"),
                std::string::npos)
          << w->Body();
      EXPECT_NE(w->Body().find("<div id=\"app\"></div>"), std::string::npos);
      EXPECT_NE(h.Get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    } else {
      EXPECT_EQ(w->Body(), tc.message + "\n");
    }
  }
  // "null" passes only for the handover: every other route still refuses it.
  for (std::string path : {"/ui", "/api/logs"}) {
    auto w = f_.Do({.target = path, .headers = {{"Origin", "null"}}});
    EXPECT_EQ(w->Code(), 403) << path;
  }
  auto put = f_.Do({.method = "PUT",
                    .target = "/api/log-level",
                    .body = R"({"level":"debug"})",
                    .headers = {{"Origin", "null"},
                                {"Content-Type", "application/json"},
                                {std::string(kTokenHeader), std::string(testing::kTestToken)}}});
  EXPECT_EQ(put->Code(), 403);
}

TEST_F(PageRoutesTest, AssetsAndFavicon) {
  struct {
    std::string path;
    int code;
    std::string type;
  } cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/styles.css", 200, "text/css; charset=utf-8"},
      {"/assets/index.html", 200, "text/html; charset=utf-8"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
      {"/assets/", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    auto w = f_.Get(tc.path);
    EXPECT_EQ(w->Code(), tc.code) << tc.path;
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), tc.type) << tc.path;
    EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store, max-age=0") << tc.path;
  }
  for (std::string method : {"GET", "DELETE"}) {
    auto w = f_.Do({.method = method, .target = "/favicon.ico"});
    EXPECT_EQ(w->Code(), 204);
    EXPECT_TRUE(w->Body().empty());
  }
}

TEST_F(PageRoutesTest, GuardOnEveryRoute) {
  for (std::string path :
       {"/", "/assets/app.js", "/api/logs", "/api/log-level", "/favicon.ico", "/api/status"}) {
    auto remote = f_.Do({.target = path, .remote = "192.0.2.7:4000"});
    EXPECT_EQ(remote->Code(), 403) << path;
    EXPECT_EQ(remote->Body(), std::string(kLoopbackMessage) + "\n");
    auto rebinding = f_.Do({.target = path, .host = "attacker.example:8080"});
    EXPECT_EQ(rebinding->Code(), 403) << path;
    auto cross = f_.Do({.target = path, .headers = {{"Origin", "http://attacker.example"}}});
    EXPECT_EQ(cross->Code(), 403) << path;
    EXPECT_EQ(cross->Body(), std::string(kCrossOriginMessage) + "\n");
  }
  auto v6 = f_.Do({.target = "/api/logs", .remote = "[::1]:4000", .host = "[::1]:8080"});
  EXPECT_EQ(v6->Code(), 200);
}

TEST(RemoteAccessTest, AllowRemoteLiftsPeerAndHostButNotOrigin) {
  AdminFixture f;
  routeParams p;
  auto cfg = std::make_shared<config::AdminUIConfig>();
  cfg->allow_remote = true;
  p.admin_ui_config = cfg;
  auto health = std::make_shared<config::HealthConfig>();
  health->listen_addr = "agent.lan:8080";
  p.health_config = health;
  f.Register(p);
  auto w = f.Do({.target = "/api/logs", .remote = "192.0.2.7:4000", .host = "agent.lan:8080"});
  EXPECT_EQ(w->Code(), 200);
  // issue 30 decided: a name that is not this machine's is refused (DNS rebinding).
  auto rebound =
      f.Do({.target = "/api/logs", .remote = "192.0.2.7:4000", .host = "evil.example:8080"});
  EXPECT_EQ(rebound->Code(), 403);
  EXPECT_EQ(rebound->Body(), std::string(kForeignHostMessage) + "\n");
  auto cross = f.Do({.target = "/api/logs",
                     .headers = {{"Origin", "http://evil.example"}},
                     .remote = "192.0.2.7:4000",
                     .host = "agent.lan:8080"});
  EXPECT_EQ(cross->Code(), 403);
}

}  // namespace
}  // namespace grellix::adminui
