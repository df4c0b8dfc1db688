#include <gtest/gtest.h>

#include "types/channel.h"
#include "types/tunnel_response.h"

namespace grellix::types {
namespace {

TEST(ChannelTest, NormalizeChannel) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error is expected
    std::string err;
  };
  const std::string c64(64, 'a');
  const std::string c65(65, 'a');
  const Case cases[] = {
      {"", "main", ""},
      {"   ", "main", ""},
      {"\t\n", "main", ""},
      {"  Billing  ", "billing", ""},
      {"team_a-1", "team_a-1", ""},
      {c64, c64, ""},
      {c65, "", "invalid channel \"" + c65 + "\""},
      {"a b", "", "invalid channel \"a b\""},
      {"Bad!", "", "invalid channel \"Bad!\""},
      {" a/b ", "", "invalid channel \" a/b \""},
      {"caf\xc3\xa9", "", "invalid channel \"caf\xc3\xa9\""},
      {"x\x01", "", "invalid channel \"x\\x01\""},
      // The Kelvin sign lower-cases to an ASCII k.
      {"\xe2\x84\xaa", "k", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeChannel(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().what(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().what();
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

TEST(ChannelTest, CanonicalTrimsAndLowerCasesWithoutDefault) {
  EXPECT_EQ(Channel(" MAIN ").Canonical(), Channel("main"));
  EXPECT_EQ(Channel("").Canonical(), Channel(""));
  EXPECT_EQ(Channel("\xc2\xa0\xce\x91X\xe2\x80\x80").Canonical().String(), "\xce\xb1x");
  EXPECT_EQ(Channel("Not Valid!").Canonical().String(), "not valid!");
}

TEST(RequestIDTest, FromHeaders) {
  HeaderMap h{{"X-Request-Id", {"req-1", "req-2"}}};
  auto cp = NewControlPlaneRequestIDFromHeader(&h);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->String(), "req-1");
  auto ts = NewTunnelServiceRequestIDFromHeader(std::optional<HeaderMap>(h));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->String(), "req-1");

  HeaderMap empty_first{{"X-Request-Id", {"", "later"}}};
  EXPECT_FALSE(NewTunnelServiceRequestIDFromHeader(&empty_first));
  HeaderMap no_values{{"X-Request-Id", {}}};
  EXPECT_FALSE(NewTunnelServiceRequestIDFromHeader(&no_values));
  HeaderMap lower;
  lower.Add("x-request-id", "sent-lower");
  EXPECT_EQ(NewControlPlaneRequestIDFromHeader(&lower)->String(), "sent-lower");
  HeaderMap other{{"X-Other", {"v"}}};
  EXPECT_FALSE(NewControlPlaneRequestIDFromHeader(&other));
  EXPECT_FALSE(NewControlPlaneRequestIDFromHeader(static_cast<const HeaderMap*>(nullptr)));
  EXPECT_FALSE(NewControlPlaneRequestIDFromHeader(std::optional<HeaderMap>()));
}

TEST(TunnelResponseTest, ConstructorsSetTypeAndFields) {
  HeaderMap h{{"Content-Type", {"application/json"}}};
  auto r = NewTunnelResponse("{\"id\":1}", h, 201, Channel("Main"));
  EXPECT_EQ(r.Type(), ResponseTypeJSONRPCResponse);
  EXPECT_EQ(r.Payload(), "{\"id\":1}");
  EXPECT_EQ(r.ResponseCode(), 201);
  EXPECT_EQ(r.Channel().String(), "Main");
  EXPECT_EQ(r.Headers(), std::optional<HeaderMap>(h));
  EXPECT_EQ(NewJSONRPCNotification("{}", h, 200, Channel()).Type(),
            ResponseTypeJSONRPCNotification);
  auto ack = NewNotificationAck(std::nullopt, 202, Channel("main"));
  EXPECT_EQ(ack.Type(), ResponseTypeNotificationAck);
  EXPECT_TRUE(ack.Payload().empty());
  EXPECT_FALSE(ack.Headers().has_value());
  EXPECT_EQ(NewOAuthDiscoveryResponse("{}", h, 200, Channel()).Type(),
            ResponseTypeOAuthDiscoveryResponse);
  EXPECT_EQ(ChannelOf(nullptr), Channel());
  EXPECT_EQ(ChannelOf(&r), Channel("Main"));
}

TEST(TunnelResponseTest, HeadersAreCopies) {
  HeaderMap h{{"A", {"1"}}, {"Empty", {}}};
  auto r = NewTunnelResponse("{}", h, 200, Channel("main"));
  h.Add("A", "changed-source");
  auto got = r.Headers();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Get("A"), "1");
  EXPECT_EQ(got->Values("A").size(), 1u);
  EXPECT_TRUE(got->Has("Empty"));
  got->Raw()["A"][0] = "changed-copy";
  got->Set("B", "x");
  EXPECT_EQ(r.Headers(), std::optional<HeaderMap>(HeaderMap{{"A", {"1"}}, {"Empty", {}}}));
}

TEST(TunnelResponseTest, Validate) {
  struct Case {
    const char* name;
    TunnelResponse r;
    std::string err;  // empty: passes
  };
  const Case cases[] = {
      {"response", NewTunnelResponse("{}", std::nullopt, 200, Channel("main")), ""},
      {"empty response", NewTunnelResponse("", std::nullopt, 200, Channel()),
       "jsonrpc response is required"},
      {"notification null", NewJSONRPCNotification("null", std::nullopt, 200, Channel()), ""},
      {"empty notification", NewJSONRPCNotification("", std::nullopt, 200, Channel()),
       "jsonrpc notification is required"},
      {"ack", NewNotificationAck(std::nullopt, 202, Channel("main")), ""},
      {"ack with payload",
       internal::MakeTunnelResponse("{}", std::nullopt, 202, ResponseTypeNotificationAck,
                                    Channel()),
       "notification acknowledgments must not include a jsonrpc response"},
      {"empty oauth", NewOAuthDiscoveryResponse("", std::nullopt, 200, Channel()),
       "oauth discovery response is required"},
      {"unknown type",
       internal::MakeTunnelResponse("{}", std::nullopt, 200, static_cast<ResponseType>(7),
                                    Channel()),
       "unknown response type 7"},
      {"blank channel", NewTunnelResponse("{}", std::nullopt, 200, Channel("  ")), ""},
      {"bad channel", NewTunnelResponse("{}", std::nullopt, 200, Channel("a/b")),
       "invalid channel \"a/b\""},
      // The payload comes first: an empty payload on a bad channel names the payload.
      {"order", NewTunnelResponse("", std::nullopt, 200, Channel("a/b")),
       "jsonrpc response is required"},
  };
  for (const auto& c : cases) {
    auto st = Validate(&c.r);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().what(), c.err) << c.name;
    }
  }
  auto nil = Validate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().what(), "tunnel response is nil");
}

}  // namespace
}  // namespace grellix::types
