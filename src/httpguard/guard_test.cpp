/*
 * Checks the address and host tests against tables, then the guard, then the merging of contexts.
 * The guard is tried twice: with requests built in memory and a recorder, and over real sockets
 * with curl, which must be installed for that test. The IsOwnHost test takes some of its inputs
 * from the machine it runs on, namely its host name and its IPv4 interface addresses. Listeners
 * that need IPv6 are skipped where they cannot be bound.
 */
#include "httpguard/guard.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace grellix::httpguard {
namespace {

using ::testing::HasSubstr;

TEST(IsLoopbackAddrTest, Table) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"127.0.0.1:80", true},
      {"127.8.9.10:5000", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:127.1.2.3]:80", true},
      {"127.0.0.1:", true},  // an empty port still splits
      {"10.0.0.5:80", false},
      {"[::ffff:10.0.0.5]:80", false},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"127.0.0.1", false},  // no port
      {"[::1]", false},
      {"::1:80", false},  // too many colons
      {"localhost:80", false},
      {"[::1%lo]:80", false},  // zone
      {"[fe80::1%eth0]:80", false},
      {"127.0.0.01:80", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsLoopbackAddr(tc.addr), tc.want) << tc.addr;
  EXPECT_FALSE(IsLoopbackRequest(nullptr));
}

// Unlike the peer test, the port is optional here and "localhost" counts. "127.0.0.1.nip.io" and
// "localhost.evil.example" only begin like loopback hosts, so they show that the whole host must
// match.
TEST(IsLoopbackHostTest, Table) {
  struct {
    std::string_view host;
    bool want;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST:8080", true},    {"127.0.0.1:80", true},
      {"127.8.0.1", true},          {"[::1]:3000", true},        {"::1", true},
      {"[::ffff:127.0.0.1]", true}, {"127.0.0.1.nip.io", false}, {"localhost.evil.example", false},
      {"10.0.0.1:80", false},       {"[::2]:80", false},         {"", false},
      {"example.com", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsLoopbackHost(tc.host), tc.want) << tc.host;
}

TEST(IsOwnHostTest, Table) {
  char own[256] = {};
  // Several rows are built from this name, so the test stops here without it.
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  std::string name(own);
  struct {
    std::string host;
    std::string listen;
    bool want;
  } cases[] = {
      {"localhost:8080", "", true},
      {"[::1]:8080", "", true},
      {"agent.lan:8080", "agent.lan:8080", true},
      {"Agent.LAN", "agent.lan:9", true},
      {"agent.lan:8080", ":8080", false},
      {"0.0.0.0:8080", "0.0.0.0:8080", false},
      {name, "", true},
      {name + ":1", "", true},
      {name.substr(0, name.find('.')), "", true},
      {"evil.example:8080", "", false},
      {"evil.example:8080", "0.0.0.0:8080", false},
      {"192.0.2.99:8080", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOwnHost(c.host, c.listen), c.want) << c.host << " " << c.listen;
  }
  // An address of one of the machine's interfaces (when it has one besides loopback).
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address are passed over. Only IPv4 is taken, because its text can have
    // ":8080" appended as it is, where IPv6 would need brackets.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, ip,
                sizeof ip);
    // An EXPECT lets the loop go on after a failure, so the list is still freed below.
    EXPECT_TRUE(IsOwnHost(std::string(ip) + ":8080", "")) << ip;
  }
  ::freeifaddrs(list);
}

// The same handler stands behind every route, so differences in the answers come from the guard's
// settings alone.
TEST(GuardedMuxTest, RefusesOtherPeersUnlessRemoteIsAllowed) {
  auto ok = [](net::ResponseWriter& w, const net::ServerRequest&) { (void)w.Write("inside"); };
  auto mux = std::make_shared<net::ServeMux>();
  // The GuardedMux is a temporary: the guard it makes lives on in the shared mux, so routes stay
  // protected after it is gone.
  GuardedMux{.mux = mux}.HandleFunc("/default", ok);
  GuardedMux{.mux = mux, .message = "harpoon transport is restricted to loopback"}.HandleFunc(
      "/harpoon/mcp", ok);
  GuardedMux{.mux = mux, .allow_remote = true}.HandleFunc("/open", ok);
  GuardedMux{}.HandleFunc("/nowhere", ok);  // no router: nothing happens

  struct Case {
    std::string path, peer;
    int code;
    std::string body;
  } cases[] = {
      {"/default", "127.0.0.1:1", 200, "inside"},
      {"/default", "[::1]:1", 200, "inside"},
      {"/default", "[::ffff:127.0.0.1]:1", 200, "inside"},
      {"/default", "10.0.0.5:1", 403, std::string(kDefaultMessage) + "\n"},
      {"/default", "127.0.0.1", 403, std::string(kDefaultMessage) + "\n"},
      {"/harpoon/mcp", "10.0.0.5:1", 403, "harpoon transport is restricted to loopback\n"},
      {"/open", "10.0.0.5:1", 200, "inside"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " from " + tc.peer);
    auto req = net::NewServerRequest("GET", tc.path);
    req.remote_addr = tc.peer;
    // A fresh recorder for each row, so no code or body carries over from the row before.
    net::ResponseRecorder rec;
    mux->Serve(rec, req);
    EXPECT_EQ(rec.Code(), tc.code);
    EXPECT_EQ(rec.Body(), tc.body);
    // These two headers are checked on refusals only; the 200 rows say nothing about them.
    if (tc.code == 403) {
      EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

std::string Curl(const std::string& url) {
  std::string cmd = "curl -g -s -i --max-time 10 '" + url + "' 2>&1";
  std::string out;
  // When the command cannot be started the result stays empty, and the callers' substring checks
  // then fail.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Over real sockets: loopback peers on 127.0.0.1, ::1 and a dual-stack listener pass; a
// peer that is not loopback is simulated by rewriting the address in front of the router.
TEST(GuardedMuxTest, OverRealSockets) {
  auto mux = std::make_shared<net::ServeMux>();
  GuardedMux{.mux = mux,
             .message = "admin UI is restricted to loopback; set --allow-remote-ui to override"}
      .HandleFunc("/api/x", [](net::ResponseWriter& w, const net::ServerRequest& r) {
        (void)w.Write("peer " + r.remote_addr);
      });
  auto front = net::MakeHandler([mux](net::ResponseWriter& w, const net::ServerRequest& r) {
    if (r.path == "/remote/api/x") {
      // The request is const, so a copy gets the route's real path and the foreign peer address.
      auto copy = r;
      copy.path = "/api/x";
      copy.remote_addr = "10.0.0.5:40000";
      mux->Serve(w, copy);
      return;
    }
    mux->Serve(w, r);
  });

  // Port 0 lets the system pick a free port, which is read back from bound.
  for (std::string listen : {"127.0.0.1:0", "[::1]:0", ":0"}) {
    SCOPED_TRACE(listen);
    net::HttpServer server(front);
    auto bound = server.Listen(listen);
    // Only the IPv4 loopback listener is required; for it a failed bind goes on to the ASSERT.
    if (!bound && listen != "127.0.0.1:0") continue;  // no IPv6 here
    ASSERT_TRUE(bound) << bound.error().what();
    // Serve runs on its own thread while curl is called here. The thread is declared after the
    // server, so it is joined before the server is destroyed. Past this point only EXPECTs are
    // used, so a failed check cannot skip the Close that must end Serve before the join.
    std::jthread serving([&] { (void)server.Serve(); });
    // The ":0" listener is reached over IPv4 on purpose, to get a mapped peer address when it is
    // bound to "::".
    std::string host = listen == "[::1]:0" ? "[::1]" : "127.0.0.1";
    std::string base = "http://" + host + ":" + std::to_string(bound->port);

    std::string inside = Curl(base + "/api/x");
    EXPECT_THAT(inside, HasSubstr("HTTP/1.1 200 OK"));
    if (listen == "[::1]:0") {
      EXPECT_THAT(inside, HasSubstr("peer [::1]:"));
    } else if (listen == ":0" && bound->ip == "::") {
      EXPECT_THAT(inside, HasSubstr("peer [::ffff:127.0.0.1]:"));
    } else {
      EXPECT_THAT(inside, HasSubstr("peer 127.0.0.1:"));
    }

    std::string outside = Curl(base + "/remote/api/x");
    EXPECT_THAT(outside, HasSubstr("HTTP/1.1 403 Forbidden"));
    EXPECT_THAT(outside, HasSubstr("Content-Type: text/plain; charset=utf-8"));
    EXPECT_THAT(outside, HasSubstr("X-Content-Type-Options: nosniff"));
    // The blank line in front ties the message to the very start of the body.
    EXPECT_THAT(outside,
                HasSubstr("\r\n\r\nadmin UI is restricted to loopback; set --allow-remote-ui "
                          "to override\n"));
    server.Close();
  }
}

TEST(WithShutdownContextTest, EndsWhenEitherEnds) {
  // This test runs three rounds: shutdown ends first, the request ends first, and no shutdown
  // context is given.
  auto [shutdown, stop] = base::Context::WithCancel(base::Context::Background());
  base::Context seen;
  auto h =
      WithShutdownContext(net::MakeHandler([&](net::ResponseWriter&, const net::ServerRequest& r) {
                            // The handler copies its context out, so it can still be examined
                            // after Serve has returned.
                            seen = r.Context();
                          }),
                          shutdown);
  auto [req_ctx, end_req] = base::Context::WithCancel(base::Context::Background());
  net::ResponseRecorder rec;
  h->Serve(rec, net::NewServerRequest("GET", "/").WithContext(req_ctx));
  // A default context tests false, so this proves that the handler ran and was given one.
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen.Done());
  stop();
  // req_ctx has not ended, so the end can only have come from shutdown.
  EXPECT_TRUE(seen.Done());

  // A new pair is needed: the first shutdown has already ended and would make the merged context
  // done from the start.
  auto [other, end_other] = base::Context::WithCancel(base::Context::Background());
  auto [shutdown2, stop2] = base::Context::WithCancel(base::Context::Background());
  auto h2 =
      WithShutdownContext(net::MakeHandler([&](net::ResponseWriter&, const net::ServerRequest& r) {
                            seen = r.Context();
                          }),
                          shutdown2);
  h2->Serve(rec, net::NewServerRequest("GET", "/").WithContext(other));
  end_other();
  EXPECT_TRUE(seen.Done());
  // The end must not travel back: one client leaving must not stop the application for the others.
  EXPECT_FALSE(shutdown2.Done());

  // Without a shutdown context the request's own context is used as it is.
  auto h3 =
      WithShutdownContext(net::MakeHandler([&](net::ResponseWriter&, const net::ServerRequest& r) {
                            seen = r.Context();
                          }),
                          base::Context());
  h3->Serve(rec, net::NewServerRequest("GET", "/").WithContext(req_ctx));
  // Same is stricter than comparing Done: it asks for the request's own context, not a merged one
  // that acts like it.
  EXPECT_TRUE(seen.Same(req_ctx));
}

}  // namespace
}  // namespace grellix::httpguard
