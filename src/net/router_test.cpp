/*
 * Drives a ServeMux without a socket: the tests register handlers that answer with a known name,
 * pass made-up requests to Serve, and read status, body and headers back from a ResponseRecorder.
 * The body therefore shows which pattern won. CleanPath is checked apart, as a plain function of
 * its input.
 */
#include "net/router.h"

#include <gtest/gtest.h>

namespace grellix::net {
namespace {

std::shared_ptr<Handler> Named(std::string name) {
  // The lambda keeps its own copy of name, since the mux calls it long after Named has returned.
  return MakeHandler([name](ResponseWriter& w, const ServerRequest&) { (void)w.Write(name); });
}

TEST(ServeMuxTest, RoutingTable) {
  ServeMux mux;
  // "/" and "/assets/" come before "/assets/img/", so taking the first registered match would
  // fail: "/assets/img/logo.png" fits all three.
  for (const char* p : {"/", "/healthz", "/assets/", "/assets/img/", "/api/logs", "/ui/"}) {
    mux.Handle(p, Named(p));
  }
  struct Case {
    std::string method;
    std::string target;
    int code;
    std::string body;      // the serving pattern, or the answer's body
    std::string location;  // for redirects
  } cases[] = {
      {"GET", "/healthz", 200, "/healthz", ""},
      {"GET", "/healthz/", 200, "/", ""},  // exact patterns match only themselves
      {"GET", "/assets/app.js", 200, "/assets/", ""},
      {"GET", "/assets/img/logo.png", 200, "/assets/img/", ""},
      {"GET", "/assets/", 200, "/assets/", ""},
      {"GET", "/assets", 301, "<a href=\"/assets/\">Moved Permanently</a>.\n\n", "/assets/"},
      {"GET", "/ui?tab=logs", 301, "", "/ui/?tab=logs"},
      {"GET", "/api/logs", 200, "/api/logs", ""},
      {"GET", "/api/logs/stream", 200, "/", ""},
      {"GET", "/nothing", 200, "/", ""},
      {"GET", "/a/../healthz", 301, "", "/healthz"},
      {"GET", "//assets//x", 301, "", "/assets/x"},
      {"GET", "/assets/./x/", 301, "", "/assets/x/"},
      {"POST", "/assets", 301, "", "/assets/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    ResponseRecorder rec;
    auto req = NewServerRequest(tc.method, tc.target);
    mux.Serve(rec, req);
    EXPECT_EQ(rec.Code(), tc.code);
    // An empty body skips this check, while an empty location is still compared and so demands
    // that no Location was sent.
    if (!tc.body.empty()) {
      EXPECT_EQ(rec.Body(), tc.body);
    }
    EXPECT_EQ(rec.SentHeaders().Get("Location"), tc.location);
  }
}

TEST(ServeMuxTest, NothingMatchingIsNotFound) {
  ServeMux mux;
  mux.Handle("/healthz", Named("h"));
  mux.Handle("/assets/", Named("a"));
  // Near misses: "/health" is only a prefix of a pattern, "/healthz/x" lies below an exact one,
  // and "/asset" is one letter short of the subtree redirect.
  for (const char* target : {"/", "/health", "/healthz/x", "/asset"}) {
    ResponseRecorder rec;
    mux.Serve(rec, NewServerRequest("GET", target));
    EXPECT_EQ(rec.Code(), 404) << target;
    EXPECT_EQ(rec.Body(), "404 page not found\n");
    EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  }
  auto [h, pattern] = mux.Match("/assets/x");
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(pattern, "/assets/");
}

TEST(ServeMuxTest, ExactPatternBeatsTheSubtreeRedirect) {
  ServeMux mux;
  // Without this exact pattern "/ui" would be redirected to "/ui/", as "/assets" is in
  // RoutingTable.
  mux.Handle("/ui", Named("exact"));
  mux.Handle("/ui/", Named("tree"));
  ResponseRecorder rec;
  mux.Serve(rec, NewServerRequest("GET", "/ui"));
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "exact");
}

TEST(ServeMuxTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServeMux mux;
  mux.Handle("/x", Named("x"));
  // Each abort happens in a child process, so this process's mux still holds just "/x" afterwards.
  EXPECT_DEATH(mux.Handle("/x", Named("again")), "multiple registrations for /x");
  EXPECT_DEATH(mux.Handle("", Named("e")), "invalid pattern");
  EXPECT_DEATH(mux.Handle("/y", nullptr), "nil handler");
}

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"//a//b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/assets/", "/assets/"},
  };
  // The final slash follows the input: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/".
  for (const auto& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace grellix::net
