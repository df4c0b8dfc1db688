/*
 * Feeds literal JSON texts to the decoder and compares fields, raw member text and re-encoded
 * output with exact strings, so a changed number spelling or member order fails. Most tests go
 * through Decode and Encode; the internal helpers TrimValue and QuoteJsonString are called
 * directly where nesting depth or escaping is the point. The tests share no state and can run in
 * any order.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace grellix::mcp {
namespace {

TEST(JsonRpcTest, DecodeKindsAndRawPassThrough) {
  auto call = Decode(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"b":1.50,"a":12345678901234567890}})");
  ASSERT_TRUE(call) << call.error().what();
  EXPECT_TRUE(call->IsCall());
  EXPECT_EQ(call->id, JsonRpcId::Number(7));
  EXPECT_EQ(call->method, "tools/call");
  // Numbers and member order survive untouched.
  EXPECT_EQ(call->params, R"({"b":1.50,"a":12345678901234567890})");
  EXPECT_EQ(
      Encode(*call),
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"b":1.50,"a":12345678901234567890}})");

  // Here "jsonrpc" comes last in the input but first in the output: Encode writes the envelope in
  // its own fixed order, and only the text inside params is passed through.
  auto note = Decode(R"({"method":"notifications/progress","params":{"p":1},"jsonrpc":"2.0"})");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->IsNotification());
  EXPECT_EQ(Encode(*note),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":1}})");

  auto resp = Decode(R"({"jsonrpc":"2.0","id":"abc","result":{"ok":true}})");
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->IsResponse());
  EXPECT_EQ(resp->id, JsonRpcId::String("abc"));

  auto err = Decode(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"no \"such\"","data":[1]}})");
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->Error());
  // Error() parses the raw error member when asked: the message is unescaped, while data stays raw
  // JSON text, hence the string "[1]".
  EXPECT_EQ(err->Error()->code, -32601);
  EXPECT_EQ(err->Error()->message, "no \"such\"");
  EXPECT_EQ(err->Error()->data, "[1]");

  // An error code that no int64 holds is read as 0, not converted out of range.
  for (const char* code : {"-3260333333333333333333333333333333333333", "1e400", "9.3e18"}) {
    // The three codes overflow in different ways: an integer with too many digits, a value beyond
    // double's range, and 9.3e18, which a double holds but which lies just above the int64 maximum
    // of about 9.22e18. The response must still decode and keep its message.
    auto huge = Decode(std::string(R"({"jsonrpc":"2.0","id":3,"error":{"code":)") + code +
                       R"(,"message":"m"}})");
    ASSERT_TRUE(huge) << code;
    ASSERT_TRUE(huge->Error()) << code;
    EXPECT_EQ(huge->Error()->code, 0) << code;
    EXPECT_EQ(huge->Error()->message, "m") << code;
  }
}

TEST(JsonRpcTest, IdsCompareByKindAndValue) {
  EXPECT_NE(JsonRpcId::Number(7), JsonRpcId::String("7"));
  EXPECT_EQ(JsonRpcId::String("7"), JsonRpcId::String("7"));
  EXPECT_EQ(JsonRpcId::None(), JsonRpcId::None());
  // An unset ID also carries number 0, so only the kind tells it apart from a real ID of 0.
  EXPECT_NE(JsonRpcId::Number(0), JsonRpcId::None());
  EXPECT_EQ(Decode(R"({"jsonrpc":"2.0","id":2.0,"result":1})")->id, JsonRpcId::Number(2));
  EXPECT_EQ(JsonRpcId::String("a<b").ToJson(), R"("a\u003cb")");
}

// issue 52 decided: a numeric ID goes back as it came, while it still equals the integer.
TEST(JsonRpcTest, NumericIdsKeepTheirSpelling) {
  // Each pair is the ID as sent and the integer it must equal. "1e2" compares equal to
  // Number(100), so a response still matches its call, yet ToJson gives back "1e2".
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1", 1}, {"1.0", 1}, {"-0", 0}, {"1e2", 100}, {"100E0", 100}, {"-7.00", -7}, {"0", 0}};
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    for (const std::string& shape : {R"({"jsonrpc":"2.0","id":)" + text + R"(,"method":"m"})",
                                     R"({"jsonrpc":"2.0","id":)" + text + R"(,"result":{}})"}) {
      auto msg = Decode(shape);
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->id, JsonRpcId::Number(value));
      EXPECT_EQ(msg->id.ToJson(), text);
      EXPECT_EQ(Encode(*msg), shape);
    }
  }
}

TEST(JsonRpcTest, RejectsMalformed) {
  // A response needs a real ID, so both the missing and the null one are refused, whereas a
  // request without an ID is a notification. The text with an ID but no method, result or error
  // fits neither form.
  const char* cases[] = {
      "",
      "[]",
      "{",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"id":1,"method":"x"})",
      R"({"jsonrpc":"2.0","result":{}})",
      R"({"jsonrpc":"2.0","id":null,"result":{}})",
      R"({"jsonrpc":"1.0","id":1,"method":"x"})",
      R"({"id":1.5,"method":"x"})",
      R"({"id":{},"method":"x"})",
      R"({"method":7})",
      R"({"method":""})",
      R"({"id":1,"result":tru})",
      R"({"id":1,"result":1} trailing)",
      "{\"method\":\"a\x01\"}",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(Decode(c)) << c;
  }
  std::string deep(2000, '[');
  EXPECT_FALSE(Decode(R"({"id":1,"result":)" + deep + "}"));
}

// Without the depth limit (an envelope whose parts are judged alone) deep values are still
// validated exactly, without recursion.
TEST(JsonRpcTest, UnlimitedDepthStillValidates) {
  const std::string open(2000, '['), close(2000, ']');
  // The innermost array mixes the kinds of JSON value, and its escaped quote checks that the scan
  // does not end a string at \".
  const std::string deep_obj = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += R"({"k":)";
    s += R"([1,"x\"y",true,null,-2.5e3,{}])";
    for (int i = 0; i < 1000; ++i) s += "}";
    return s;
  }();
  // The bad texts each break one rule at the bottom of the nesting or at its end: a missing
  // closer, a missing comma or colon, a key that is no string, a trailing comma, a cut literal,
  // and one closer too many.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {open + close, true},
      {deep_obj, true},
      {"[" + open + "1," + "{\"a\":[]}" + close + "]", true},
      {open + close.substr(1), false},
      {open + "1 2" + close, false},
      {open + "{\"a\" 1}" + close, false},
      {open + "{1:2}" + close, false},
      {open + "[1,]" + close, false},
      {open + "tru" + close, false},
      {open + close + "]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::TrimValue(c.text, false).has_value(), c.ok) << c.text.substr(0, 40);
    // With the default limit every case fails. Only the otherwise valid texts must name depth as
    // the reason, since a malformed one has two possible errors.
    auto limited = internal::TrimValue(c.text);
    ASSERT_FALSE(limited.has_value());
    if (c.ok) {
      EXPECT_NE(limited.error().what().find("exceeded max depth"), std::string::npos);
    }
  }
}

TEST(JsonRpcTest, BatchesAndBuilders) {
  auto batch =
      DecodeBatch(R"( [{"jsonrpc":"2.0","id":1,"result":{}}, {"jsonrpc":"2.0","method":"n"}] )");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_TRUE((*batch)[0].IsResponse());
  EXPECT_TRUE((*batch)[1].IsNotification());
  // A lone object counts as a batch of one, but an empty array is an error.
  EXPECT_EQ(DecodeBatch(R"({"jsonrpc":"2.0","id":1,"result":{}})")->size(), 1u);
  EXPECT_FALSE(DecodeBatch("[]"));

  EXPECT_EQ(
      Encode(NewErrorResponse(JsonRpcId::String("x"), kInternalError, "boom & <bust>")),
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"boom \u0026 \u003cbust\u003e"}})");
  // An empty result is written as {}, because a response with neither result nor error would not
  // decode again.
  EXPECT_EQ(Encode(NewResult(JsonRpcId::Number(3), "")), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST(JsonRpcTest, InvalidUtf8DecodesStably) {
  auto m = Decode("{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"t\xd4\xd4x\xc3\xa9\"}");
  ASSERT_TRUE(m) << m.error().what();
  // 0xD4 opens a two-byte sequence, but no continuation byte follows either one, so each becomes
  // its own U+FFFD and the "x" after them is kept.
  EXPECT_EQ(m->method, "t\xEF\xBF\xBD\xEF\xBF\xBDx\xC3\xA9");
  // Once replaced, the text is valid UTF-8, so a second round must change nothing; otherwise an ID
  // could stop matching after being forwarded.
  auto again = Decode(Encode(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->method, m->method);
  EXPECT_EQ(again->id, m->id);
}

TEST(JsonRpcTest, QuoteReplacesInvalidUtf8) {
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(internal::QuoteJsonString("a\xff"
                                      "b"),
            R"("a\ufffdb")");
  EXPECT_EQ(internal::QuoteJsonString("\xE2\x80\xA8"), R"("\u2028")");
  EXPECT_EQ(internal::QuoteJsonString("h\xC3\xA9"), "\"h\xC3\xA9\"");
  // The length is passed explicitly, since a plain "\0" would construct an empty string.
  EXPECT_EQ(internal::QuoteJsonString(std::string("\0", 1)), R"("\u0000")");
}

}  // namespace
}  // namespace grellix::mcp
