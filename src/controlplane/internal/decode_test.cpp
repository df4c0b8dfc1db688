/*
 * Checks how the JSON answer to a poll becomes typed commands, and how a tunnel response payload
 * becomes JSON. The decoding tests write a body as text, pass it through one helper with a
 * capturing logger, and then compare the returned commands and, where it matters, the log records.
 * Failure has two levels: a broken envelope fails the whole call with an error, while a defective
 * command inside a good envelope costs only itself and leaves one Warn. Loggers are created inside
 * the tests, so record counts and positions start from zero. The payload test stands apart and
 * calls the encoder directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controlplane/internal/polled_command.h"
#include "controlplane/test_util.h"
#include "controlplane/wiretypes/wiretypes.h"

namespace grellix::controlplane::internal {
namespace {

using testing::CaptureLogger;

// Fixed rather than read from the clock, so that PolledAt() can be compared exactly in
// FieldsOfValidCommands.
const base::SystemTime kPolledAt = base::SystemTime(std::chrono::seconds(1800000000));

// Flattens the result of decodeCommands to a plain vector. A failed call and a poll without usable
// commands both come back empty, so a test that must tell them apart has to pass err. It is
// written only on failure and never cleared here: a caller that reuses the string must clear it
// between calls.
std::vector<PolledCommandPtr> Decode(std::string_view body, int limit, const structlog::Logger& log,
                                     std::string* err = nullptr) {
  auto r = decodeCommands(base::Context::Background(), body, limit, kPolledAt, log);
  if (!r) {
    if (err) *err = r.error().what();
    return {};
  }
  return *r;
}

// A poll answer without commands is normal: a body of null, a missing "commands" member and a null
// one all decode to zero commands. Errors are kept for empty or non-JSON text, a root that is an
// array, "commands" holding an object, and anything after the closing brace.
TEST(DecodeCommandsTest, EnvelopeShapes) {
  struct Case {
    std::string body;
    bool ok;
    size_t n;
  } cases[] = {
      {R"({"commands":[]})", true, 0},
      {R"({"other":1})", true, 0},
      {"null", true, 0},
      {R"({"commands":null})", true, 0},
      {"", false, 0},
      {"not json", false, 0},
      {"[1]", false, 0},
      {R"({"commands":{}})", false, 0},
      {R"({"commands":[]} trailing)", false, 0},
  };
  auto [log, cap] = CaptureLogger();
  for (const auto& c : cases) {
    std::string err;
    auto got = Decode(c.body, 5, log, &err);
    // Decode leaves err untouched on success, so an empty string here means that the envelope was
    // accepted. The string is declared inside the loop so that no message carries over from the
    // case before.
    EXPECT_EQ(err.empty(), c.ok) << c.body << ": " << err;
    if (!c.ok) {
      EXPECT_TRUE(err.starts_with("controlplane client: decode poll response: ")) << err;
    }
    EXPECT_EQ(got.size(), c.n) << c.body;
  }
}

// Fifteen array elements go in: one valid command and fourteen defective ones, each of which must
// leave exactly one record, in array order. The expected rows are matched by position, so a new
// bad element needs its row at the same place, and "ok" has none.
TEST(DecodeCommandsTest, MalformedCommandsAreDroppedWithTheirWarnings) {
  const std::string body = R"({"commands":[
    {"request_id":"r1","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}},
    {"request_id":"r2","shard_token":"s","command_type":"ping"},
    {"request_id":"r3","shard_token":"s","command_type":"jsonrpc","channel":"two words",
     "jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}},
    {"request_id":"ok","shard_token":"s","command_type":"jsonrpc",
     "jsonrpc":{"jsonrpc":"2.0","id":"a","method":"tools/list"}},
    7,
    null,
    {"command_type":5},
    {"request_id":5,"shard_token":"s","command_type":"jsonrpc","jsonrpc":{}},
    {"request_id":"r4","shard_token":"s","command_type":"jsonrpc"},
    {"shard_token":"s","command_type":"jsonrpc"},
    {"request_id":"r5","shard_token":"s","command_type":"jsonrpc","created_at":"yesterday",
     "jsonrpc":{"jsonrpc":"2.0","method":"x"}},
    {"request_id":"r6","shard_token":"s","command_type":"jsonrpc","headers":{"A":"x"},
     "jsonrpc":{"jsonrpc":"2.0","method":"x"}},
    {"request_id":"r7","shard_token":"s","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"2.0","result":{}}},
    {"request_id":"r8","shard_token":"s","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"1.0","id":1,"method":"x"}},
    {"request_id":"r9","command_type":"oauth_discovery"}
  ]})";
  auto [log, cap] = CaptureLogger();
  auto got = Decode(body, 100, log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->RequestID().String(), "ok");

  auto recs = cap->Records();
  // Which records name a request_id follows from how far decoding got. A field of the wrong type
  // or an unreadable created_at leaves the attribute out, even when the JSON has an ID ("r5",
  // "r6"). Defects found after the fields are read name the ID ("r3", "r4"). An element that
  // simply lacks the ID gives an attribute that is present but empty, hence "" rather than "-" in
  // the ninth row.
  struct Want {
    std::string message;
    std::string request_id;  // "-" when the record has none
    std::string error_prefix;
  } want[] = {
      {"control-plane command dropped: invalid jsonrpc payload", "r1", "missing shard_token"},
      {"control-plane command dropped: unknown command_type", "-", ""},
      {"control-plane command dropped: invalid jsonrpc payload", "r3", "invalid channel: "},
      {"control-plane command dropped: invalid payload", "-", ""},
      {"control-plane command dropped: missing command_type", "-", ""},
      {"control-plane command dropped: invalid payload", "-", ""},
      {"control-plane command dropped: invalid jsonrpc payload", "-", "json: cannot unmarshal"},
      {"control-plane command dropped: invalid jsonrpc payload", "r4", "missing jsonrpc payload"},
      {"control-plane command dropped: invalid jsonrpc payload", "", "missing jsonrpc payload"},
      {"control-plane command dropped: invalid jsonrpc payload", "-", "parsing time"},
      {"control-plane command dropped: invalid jsonrpc payload", "-", "json: cannot unmarshal"},
      {"control-plane command dropped: invalid jsonrpc payload", "r7", "invalid jsonrpc payload: "},
      {"control-plane command dropped: invalid jsonrpc payload", "r8", "invalid jsonrpc payload: "},
      {"control-plane command dropped: invalid oauth_discovery payload", "r9",
       "missing shard_token"},
  };
  // Has to be an ASSERT: the loop below indexes want by the position of the record, and an extra
  // record would read past its end.
  ASSERT_EQ(recs.size(), std::size(want));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].level, structlog::Level::kWarn);
    EXPECT_EQ(recs[i].message, want[i].message);
    EXPECT_EQ(recs[i].Attr("request_id").value_or("-"), want[i].request_id);
    // An empty prefix means that the row does not check the error text.
    if (!want[i].error_prefix.empty()) {
      EXPECT_TRUE(recs[i].Attr("error").value_or("").starts_with(want[i].error_prefix))
          << *recs[i].Attr("error");
    }
  }
  // Records 1 and 2 belong to "r2" and "r3". They pin what the table leaves out: the unknown type
  // is logged by name, and the channel error quotes the offending value.
  EXPECT_EQ(recs[1].Attr("command_type"), "ping");
  EXPECT_EQ(recs[2].Attr("error"), "invalid channel: invalid channel \"two words\"");
}

// (issue 78) Every RFC 3339 time keeps its command: one the clock cannot hold (before 1677-09-21
// or after 2262-04-11, the zero time 0001-01-01 included) is kept as no time, so no age is
// recorded; text that is no RFC 3339 time still drops its command.
TEST(DecodeCommandsTest, EveryRFC3339CreatedAtKeepsItsCommand) {
  // The range described above is that of a signed 64-bit count of nanoseconds from 1970. It begins
  // at about 00:12:43 on 1677-09-21, so midnight of that day is already outside, as is midnight of
  // 2262-04-12. Dropped rows include well-formed text with impossible values, such as 30 February
  // and second 60, and a space in place of the "T".
  struct Row {
    std::string created_at;
    enum { kKept, kNoTime, kDropped } want;
  } rows[] = {
      {"2026-12-18T02:46:54Z", Row::kKept},
      {"2038-01-19T03:14:08Z", Row::kKept},
      {"2100-01-01T00:00:00Z", Row::kKept},
      {"1970-01-01T00:00:01Z", Row::kKept},
      {"1969-12-31T23:59:59Z", Row::kKept},
      {"1900-01-01T00:00:00Z", Row::kKept},
      {"2026-12-18T02:46:54+23:59", Row::kKept},
      {"2026-12-18T02:46:54-00:00", Row::kKept},
      {"2026-12-18T02:46:54.123456789Z", Row::kKept},
      {"2026-12-18T02:46:54.1234567891234Z", Row::kKept},
      {"2262-04-12T00:00:00Z", Row::kNoTime},
      {"3000-01-01T00:00:00Z", Row::kNoTime},
      {"9999-12-31T23:59:59Z", Row::kNoTime},
      {"1677-09-21T00:00:00Z", Row::kNoTime},
      {"0001-01-01T00:00:00Z", Row::kNoTime},
      {"0000-01-01T00:00:00Z", Row::kNoTime},
      {"2026-02-30T00:00:00Z", Row::kDropped},
      {"2026-12-18 02:46:54Z", Row::kDropped},
      {"", Row::kDropped},
      {"yesterday", Row::kDropped},
      {"2026-12-31T23:59:60Z", Row::kDropped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.created_at);
    // dump() adds the quotes and any escapes, so the empty string arrives as "" and is judged as a
    // present but invalid time, not as a missing one.
    const std::string body =
        R"({"commands":[{"request_id":"r1","shard_token":"s","command_type":"jsonrpc","created_at":)" +
        nlohmann::json(row.created_at).dump() +
        R"(,"jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}}]})";
    auto [log, cap] = CaptureLogger();
    auto got = Decode(body, 5, log);
    if (row.want == Row::kDropped) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(cap->WithMessage("control-plane command dropped: invalid jsonrpc payload").size(),
                1u);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // Holds for kNoTime rows too: a time outside the range is given up silently, without a Warn.
    EXPECT_TRUE(cap->Records().empty());
    if (row.want == Row::kKept) {
      // The expected instant is computed by base::ParseRFC3339, so the row checks agreement with
      // that parser, including for offsets and for fractions longer than nine digits.
      EXPECT_EQ(got[0]->EnqueuedAt(), *base::ParseRFC3339(row.created_at));
    } else {
      EXPECT_EQ(got[0]->EnqueuedAt(), base::SystemTime{});
    }
  }
}

// (issue 78) A request_id goes back to the service byte for byte: one that cannot (invalid
// UTF-8, a lone surrogate escape) is dropped with its Warn like any other invalid ID.
TEST(DecodeCommandsTest, ARequestIDThatCannotBeEchoedIsDropped) {
  // The kept rows show what must not be mistaken for a defect: a proper surrogate pair, a NUL
  // inside the ID, and an escaped backslash followed by the plain letters ud800. The dropped rows
  // cover raw bytes that are not UTF-8, a high or low surrogate on its own, a high one followed by
  // an ordinary escape, and ED A0 80, which is a surrogate written as bytes. The NUL row gives its
  // length, 4, because a C string would end at the NUL.
  struct Row {
    std::string raw;  // the JSON text of the ID
    bool kept;
    std::string decoded;
  } rows[] = {
      {R"("plain-1")", true, "plain-1"},
      {R"("caf\u00e9 é")", true, "café é"},
      {R"("pair \ud83d\ude00")", true, "pair \xF0\x9F\x98\x80"},
      {R"("nul\u0000")", true, std::string("nul\0", 4)},
      {R"("esc \\ud800")", true, "esc \\ud800"},
      {"\"bad\xff\xfe\"", false, ""},
      {R"("sur\ud800x")", false, ""},
      {R"("low\udc00")", false, ""},
      {R"("half \ud800\u0041")", false, ""},
      {"\"enc \xed\xa0\x80\"", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    // The ID is spliced in as raw text so that its escapes and bytes reach the decoder unchanged.
    // Building the body with nlohmann's dump() would not work, since by default it throws on
    // invalid UTF-8.
    const std::string body =
        R"({"commands":[{"request_id":)" + row.raw +
        R"(,"shard_token":"s","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}}]})";
    auto [log, cap] = CaptureLogger();
    auto got = Decode(body, 5, log);
    if (!row.kept) {
      EXPECT_TRUE(got.empty());
      auto drops = cap->WithMessage("control-plane command dropped: invalid jsonrpc payload");
      ASSERT_EQ(drops.size(), 1u);
      EXPECT_EQ(drops[0].level, structlog::Level::kWarn);
      EXPECT_EQ(drops[0].Attr("error"), "invalid request_id: not valid UTF-8 text");
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->RequestID().String(), row.decoded);
  }
}

// Depth is judged per command: one nested too deep is dropped like any other defect and the
// good commands delivered with it are kept; a poll answer that is not JSON at all still fails.
TEST(DecodeCommandsTest, AnOverDeepCommandIsDroppedAlone) {
  auto good = [](const std::string& id) {
    return R"({"request_id":")" + id + R"(","shard_token":"s","command_type":"jsonrpc",)" +
           R"("jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}})";
  };
  // The brackets are balanced, so this command is valid JSON and its depth is the only defect. It
  // is placed between two good commands to show that decoding carries on after it.
  const std::string deep =
      R"({"request_id":"deep","shard_token":"s","command_type":"jsonrpc",)" +
      std::string(R"("jsonrpc":{"jsonrpc":"2.0","id":1,"method":"x","params":)") +
      std::string(600, '[') + std::string(600, ']') + "}}";
  auto [log, cap] = CaptureLogger();
  auto got = Decode(R"({"commands":[)" + good("a") + "," + deep + "," + good("b") + "]}", 5, log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->RequestID().String(), "a");
  EXPECT_EQ(got[1]->RequestID().String(), "b");
  auto recs = cap->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, structlog::Level::kWarn);
  // The message is the general "invalid payload", not the jsonrpc one, although the command names
  // that type.
  EXPECT_EQ(recs[0].message, "control-plane command dropped: invalid payload");
  EXPECT_NE(recs[0].Attr("error").value_or("").find("exceeded max depth"), std::string::npos);

  std::string err;
  // Here the 600 brackets are never closed, so the body as a whole is not JSON and even the good
  // command "a" is lost.
  Decode(R"({"commands":[)" + good("a") + "," + std::string(600, '[') + "]}", 5, log, &err);
  EXPECT_TRUE(err.starts_with("controlplane client: decode poll response: ")) << err;
  // Without this, the message from the call above would still be in err and the last check would
  // pass even if the next call succeeded.
  err.clear();
  Decode(R"({"commands":[)" + std::string(100000, '{') + "]}", 5, log, &err);
  EXPECT_FALSE(err.empty());
}

// The limit is a request to the service, not a cut-off: with limit 3 and five commands, all five
// are returned and a single Error record carries both numbers. The commands are of type
// oauth_discovery because those need no jsonrpc payload.
TEST(DecodeCommandsTest, MoreThanTheLimitIsLoggedAndAllAreKept) {
  std::string body = R"({"commands":[)";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) body += ",";
    body += R"({"request_id":"r)" + std::to_string(i) +
            R"(","shard_token":"s","command_type":"oauth_discovery"})";
  }
  body += "]}";
  auto [log, cap] = CaptureLogger();
  EXPECT_EQ(Decode(body, 3, log).size(), 5u);
  auto errs = cap->WithMessage("control-plane returned more commands than requested limit");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].level, structlog::Level::kError);
  EXPECT_EQ(errs[0].Attr("limit"), "3");
  EXPECT_EQ(errs[0].Attr("total"), "5");
}

// Covers normalisation and defaults. "  HARPOON " is trimmed and lowercased, a null channel
// becomes "main", an unknown member such as "extra" is ignored, and a missing created_at leaves
// the default time.
TEST(DecodeCommandsTest, FieldsOfValidCommands) {
  const std::string body = R"({"commands":[
    {"request_id":"r1","shard_token":"s1","command_type":"jsonrpc","channel":"  HARPOON ",
     "created_at":"2025-01-02T03:04:05.5Z",
     "headers":{"mcp-session-id":["a"],"Mcp-Session-Id":["b"],"X-Request-Id":["hosted-1"]},
     "jsonrpc":{"jsonrpc":"2.0","method":"notifications/initialized"}, "extra": true},
    {"request_id":"r2","shard_token":"s2","command_type":"oauth_discovery",
     "headers":{"Mcp-Session-Id":[""]}, "channel": null},
    {"request_id":"r3","shard_token":"s3","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"2.0","id":5,"result":{"a":1}}}
  ]})";
  auto [log, cap] = CaptureLogger();
  auto got = Decode(body, 10, log);
  ASSERT_EQ(got.size(), 3u) << (cap->Records().empty() ? "" : *cap->Records()[0].Attr("error"));

  const auto& c1 = *got[0];
  EXPECT_EQ(c1.Channel().String(), "harpoon");
  EXPECT_EQ(c1.ShardToken(), "s1");
  EXPECT_EQ(c1.PolledAt(), kPolledAt);
  EXPECT_EQ(c1.EnqueuedAt(), *base::ParseRFC3339("2025-01-02T03:04:05.5Z"));
  // Two spellings of one header name are merged under the canonical one and both values survive.
  // Their order is not asserted, only that SessionID() is the first of them.
  auto values = c1.Headers().Values("Mcp-Session-Id");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(c1.Headers().Raw().count("mcp-session-id"), 0u);
  EXPECT_EQ(c1.SessionID(), values[0]);
  auto* rpc = dynamic_cast<const JsonRpcCommand*>(&c1);
  ASSERT_NE(rpc, nullptr);
  EXPECT_TRUE(rpc->Message().IsNotification());
  EXPECT_EQ(dynamic_cast<const typedCommand*>(&c1)->commandType(), "jsonrpc");

  const auto& c2 = *got[1];
  EXPECT_EQ(c2.Channel().String(), "main");
  // The header is present but its value is empty, which counts as having no session.
  EXPECT_FALSE(c2.SessionID().has_value());
  EXPECT_EQ(c2.EnqueuedAt(), base::SystemTime{});
  auto* oauth = dynamic_cast<const OauthDiscoveryCommand*>(&c2);
  ASSERT_NE(oauth, nullptr);
  EXPECT_TRUE(oauth->IsOAuthDiscovery());
  EXPECT_EQ(dynamic_cast<const typedCommand*>(&c2)->commandType(), "oauth_discovery");

  auto* resp = dynamic_cast<const JsonRpcCommand*>(got[2].get());
  ASSERT_NE(resp, nullptr);
  EXPECT_TRUE(resp->Message().IsResponse());
  // The result is held as JSON text, not as a parsed value.
  EXPECT_EQ(resp->Message().result, R"({"a":1})");
  EXPECT_TRUE(cap->Records().empty());
}

// issue 44: a header block is decoded in one pass (a repeated name found by its index, not by
// comparing it with every earlier one). A block larger than a request may carry is still
// decoded: its command must get its final answer, the 502 that names the limit when it is sent
// (issue 41; tests/e2e/fault_test.cpp, row big-head).
TEST(DecodeCommandsTest, HeaderBlocksDecodeInOnePassAndAreBounded) {
  auto command = [](const std::string& id, const std::string& headers) {
    return R"({"request_id":")" + id +
           R"(","shard_token":"s","command_type":"jsonrpc","channel":"main","headers":)" + headers +
           R"(,"jsonrpc":{"jsonrpc":"2.0","method":"notifications/initialized"}})";
  };
  struct Row {
    std::string name;
    int names;         // distinct names
    int repeats;       // times each is given
    size_t want;       // names decoded
    std::string last;  // the value of the name given last
  };
  // Comparing each of 50,000 distinct names with all earlier ones would take about 1.25 billion
  // comparisons. In the repeated rows the value given last wins: 20 rounds number their values v0
  // to v19, so v19 remains. That differs from names that vary only in case, whose values are all
  // kept.
  const std::vector<Row> rows = {
      {"50,000 names", 50000, 1, 50000, "v0"},
      {"one name 50,000 times", 1, 50000, 1, "v49999"},
      {"1,000 names 20 times", 1000, 20, 1000, "v19"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string headers = "{";
    // Rounds are the outer loop, so the repeats of a name lie a full round apart, 1,000 entries in
    // the third row, and are never neighbours there.
    for (int r = 0; r < row.repeats; ++r) {
      for (int i = 0; i < row.names; ++i) {
        if (headers.size() > 1) headers += ",";
        headers += "\"X-H" + std::to_string(i) + "\":[\"v" + std::to_string(r) + "\"]";
      }
    }
    headers += "}";
    auto [log, cap] = CaptureLogger();
    auto got = Decode(R"({"commands":[)" + command("r1", headers) + "]}", 10, log);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Headers().Raw().size(), row.want);
    EXPECT_EQ(got[0]->Headers().Get("X-H0"), row.last);
  }
  // Over the limit a request may carry: kept, with the command beside it.
  const std::string big = R"({"X-Big":[")" + std::string(1000 * 1000, 'b') + R"("]})";
  auto [log, cap] = CaptureLogger();
  auto got = Decode(
      R"({"commands":[)" + command("r-big", big) + "," + command("r-next", "{}") + "]}", 10, log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->RequestID().String(), "r-big");
  EXPECT_EQ(got[0]->Headers().Get("X-Big").size(), 1000u * 1000u);
  EXPECT_EQ(got[1]->RequestID().String(), "r-next");
  EXPECT_TRUE(cap->WithMessage("control-plane command dropped: invalid jsonrpc payload").empty());
}

TEST(TunnelResponsePayloadTest, MembersInOrderAndOnlyWhenSet) {
  using wiretypes::TunnelResponsePayload;
  struct Case {
    TunnelResponsePayload payload;
    std::string want;
  } cases[] = {
      {{.request_id = "r1", .channel = "main", .resp_type = "notify_ack"},
       R"({"request_id":"r1","channel":"main","resp_type":"notify_ack"})"},
      {{.request_id = "r2",
        .channel = "main",
        .resp_json = R"( {"jsonrpc":"2.0","id":1,"result":{}} )",
        .resp_headers =
            base::HeaderMap{{"Content-Type", {"text/event-stream"}}, {"Mcp-Session-Id", {"s<1>"}}},
        .resp_code = 200,
        .resp_type = "jsonrpc_response"},
       R"({"request_id":"r2","channel":"main","resp_json":{"jsonrpc":"2.0","id":1,"result":{}},)"
       R"("resp_headers":{"Content-Type":["text/event-stream"],"Mcp-Session-Id":["s\u003c1\u003e"]},)"
       R"("resp_code":200,"resp_type":"jsonrpc_response"})"},
      {{.request_id = "r3", .resp_headers = base::HeaderMap{}, .resp_type = "x"},
       R"({"request_id":"r3","resp_type":"x"})"},
      // (issue 72) What is posted is JSON, UTF-8: a server's bytes that are not become U+FFFD.
      {{.request_id = "r4",
        .resp_json = "{\"text\":\"g\xff\xfen caf\xe9 \xe2\x82\xac\"}",
        .resp_type = "jsonrpc_response"},
       "{\"request_id\":\"r4\",\"resp_json\":{\"text\":\"g\xEF\xBF\xBD\xEF\xBF\xBDn "
       "caf\xEF\xBF\xBD \xe2\x82\xac\"},\"resp_type\":\"jsonrpc_response\"}"},
  };
  for (const auto& c : cases) {
    auto got = wiretypes::EncodeTunnelResponsePayload(c.payload);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, c.want);
  }
  // resp_json is embedded as JSON, not as a quoted string, so text that does not parse must give
  // an error instead of a broken payload.
  auto bad = wiretypes::EncodeTunnelResponsePayload(
      {.request_id = "r", .resp_json = "{not json", .resp_type = "jsonrpc_response"});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace grellix::controlplane::internal
