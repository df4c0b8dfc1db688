#include "config/internal/file_config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/internal/yaml_tree.h"
#include "config/test_util.h"

namespace grellix::config::internal {
namespace {

using config::testing::TempDir;
using config::testing::TestdataPath;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadFixture(const std::string& name) {
  auto data = base::ReadFile(TestdataPath(name));
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

// issue 76: the escapes of the next line, non-breaking space, line and paragraph separators give
// their characters in UTF-8, as YAML, libyaml and PyYAML read them; the other bytes stay.
TEST(YamlTreeTest, DoubleQuotedEscapesAreUTF8) {
  auto doc = ParseFirstYamlDocument("a: \"\\N\\_\\L\\P \\x85\\xa0 \u00e9\u00a0\"\n");
  ASSERT_TRUE(doc) << doc.error().what();
  EXPECT_EQ(doc->entries[0].second.value, "\u0085\u00a0\u2028\u2029 \u0085\u00a0 \u00e9\u00a0");
}

TEST(YamlTreeTest, ResolvesCoreSchemaScalars) {
  struct Case {
    std::string text, tag;
  } cases[] = {
      {"", "null"},
      {"~", "null"},
      {"Null", "null"},
      {"true", "bool"},
      {"FALSE", "bool"},
      {"yes", "str"},
      {"12", "int"},
      {"-7", "int"},
      {"0x1F", "int"},
      {"0o17", "int"},
      {"99999999999999999999", "int"},
      {"1.5", "float"},
      {"1e3", "float"},
      {".inf", "float"},
      {"30s", "str"},
      {"0x", "str"},
      {"env:KEY", "str"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlainScalarTag(c.text), c.tag) << c.text;
  EXPECT_EQ(ParseYamlInt("0x10"), 16);
  EXPECT_EQ(ParseYamlInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseYamlInt("9223372036854775808"), std::nullopt);
}

TEST(YamlTreeTest, KeepsDuplicatesAndQuoting) {
  auto doc = ParseFirstYamlDocument("a: '5'\nb: 5\na: x\n");
  ASSERT_TRUE(doc) << doc.error().what();
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0].second.tag, "str");
  EXPECT_EQ(doc->entries[1].second.tag, "int");
  EXPECT_EQ(doc->entries[2].first.line, 3);

  // issue 76: said in words (the reader's own was "EOF"), and so is a tab that indents.
  const std::string none = "the file holds no settings: it is empty or holds only comments";
  EXPECT_EQ(ParseFirstYamlDocument("").error().what(), none);
  EXPECT_EQ(ParseFirstYamlDocument("# nothing\n").error().what(), none);
  EXPECT_EQ(ParseFirstYamlDocument("a:\n  b: 1\n\tc: 2\n").error().what(),
            "yaml: line 3: a tab cannot indent YAML; use spaces");
  EXPECT_TRUE(ParseFirstYamlDocument("a: |\n  x\n  \ty\n"));  // a tab in a block scalar's text
  EXPECT_THAT(ParseFirstYamlDocument("a: [1, 2\n").error().what(), StartsWith("yaml: line"));

  auto alias = ParseFirstYamlDocument("x: &v hello\ny: *v\n");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->entries[1].second.value, "hello");
}

// The text in another encoding yaml-cpp reads (UTF-16 and UTF-32, with and without a byte
// order mark).
std::string encoded(std::string_view utf8, size_t width, bool big_endian, bool bom) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    points.push_back(c);
    i += n;
  }
  if (bom) points.insert(points.begin(), U'\ufeff');
  std::string out;
  auto unit = [&](uint32_t u) {
    for (size_t k = 0; k < width; ++k) {
      const size_t shift = 8 * (big_endian ? width - 1 - k : k);
      out += static_cast<char>((u >> shift) & 0xff);
    }
  };
  for (char32_t c : points) {
    if (width == 2 && c >= 0x10000) {
      unit(0xd800 + ((c - 0x10000) >> 10));
      unit(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      unit(c);
    }
  }
  return out;
}

// issue 67: the table of files the configuration readers are tested with (also read by run,
// doctor, profiles add and a reference reader in the cli tests). A quote left open is refused
// naming its line, wherever it stands, and a second document is refused; every valid file
// loads, in every encoding the reader takes.
TEST(YamlTreeTest, TheTableOfMalformedAndValidFiles) {
  const std::string dir = TestdataPath("yaml_table");
  size_t bad = 0, good = 0, habits = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadFixture("yaml_table/" + name);
    // A habit of another tool: valid YAML, refused once read, in words that say what to write
    // (issue 76).
    if (name.rfind("habit_", 0) == 0) {
      ++habits;
      auto cfg = parseFileConfig(name, text);
      ASSERT_TRUE(cfg) << name << ": " << cfg.error().what();
      auto st = validateFileConfigSyntax(*cfg);
      ASSERT_FALSE(st) << name;
      EXPECT_THAT(st.error().what(), HasSubstr("the file is not expanded: write env:K")) << name;
      continue;
    }
    const bool want_ok = name.rfind("good_", 0) == 0;
    ASSERT_TRUE(want_ok || name.rfind("bad_", 0) == 0) << name;
    (want_ok ? good : bad)++;
    auto cfg = parseFileConfig(name, text);
    EXPECT_EQ(cfg.has_value(), want_ok) << name << ": " << (cfg ? "" : cfg.error().what());
    if (!cfg) {
      EXPECT_THAT(cfg.error().what(), HasSubstr("yaml: line ")) << name;
    }
    // \u escapes of surrogates are joined in UTF-8 texts, the form JSON writers give.
    if (text.find("\\ud") != std::string::npos) continue;
    // Bytes that are no UTF-8 have no other encoding.
    if (base::ToValidUTF8(text) != text) continue;
    for (size_t width : {2, 4}) {
      for (bool big : {false, true}) {
        for (bool bom : {false, true}) {
          auto other = parseFileConfig(name, encoded(text, width, big, bom));
          EXPECT_EQ(other.has_value(), want_ok)
              << name << " in UTF-" << width * 8 << (big ? "BE" : "LE") << (bom ? " with BOM" : "")
              << ": " << (other ? "" : other.error().what());
        }
      }
    }
  }
  EXPECT_GE(bad, 19u);
  EXPECT_GE(good, 9u);
  EXPECT_EQ(habits, 2u);

  auto error = [](const std::string& name) {
    auto cfg = parseFileConfig(name, ReadFixture("yaml_table/" + name));
    return cfg ? std::string("loaded") : cfg.error().what();
  };
  EXPECT_THAT(error("bad_dquote_before_section.yaml"),
              HasSubstr("yaml: line 3: a quoted value is not closed: found unexpected end of "
                        "stream while scanning a quoted scalar"));
  // issue 76: what libyaml refuses before the quote does not hide it.
  for (const std::string name :
       {"bad_latin1_comment_before_quote.yaml", "bad_unknown_directive_before_quote.yaml",
        "bad_nonchar_before_quote.yaml", "bad_overlong_before_quote.yaml"}) {
    const int line = name == "bad_unknown_directive_before_quote.yaml" ? 5 : 4;
    EXPECT_THAT(error(name), HasSubstr(fmt::format("yaml: line {}: a quoted value is not closed: "
                                                   "found unexpected end of stream",
                                                   line)))
        << name;
  }
  EXPECT_THAT(error("bad_squote_at_end.yaml"), HasSubstr("yaml: line 8: a quoted value is not "
                                                         "closed"));
  EXPECT_THAT(error("bad_quote_across_document_marker.yaml"),
              HasSubstr("yaml: line 4: illegal document indicator in scalar"));
  EXPECT_THAT(error("bad_two_documents.yaml"),
              HasSubstr("yaml: line 9: a second YAML document starts here; the file must hold "
                        "one document"));
  EXPECT_THAT(error("bad_lone_high_surrogate.json"),
              HasSubstr("yaml: line 1: a lone UTF-16 surrogate \\ud800: "));
  EXPECT_THAT(error("bad_lone_low_surrogate.json"),
              HasSubstr("yaml: line 1: a lone UTF-16 surrogate \\ude00: "));

  auto pair = parseFileConfig("p.json", ReadFixture("yaml_table/good_surrogate_pair.json"));
  ASSERT_TRUE(pair) << pair.error().what();
  EXPECT_EQ(pair->control_plane.extra_headers->at("X-A"), "smile \U0001F600 caf\u00e9");
  auto escapes = parseFileConfig("e.yaml", ReadFixture("yaml_table/good_unicode_escapes.yaml"));
  ASSERT_TRUE(escapes) << escapes.error().what();
  EXPECT_EQ(escapes->control_plane.extra_headers->at("X-A"), "caf\u00e9 \U0001F600 \U0001F600");
}

// Node positions are those of the text, also after a pair was joined in the parser's copy.
TEST(YamlTreeTest, PositionsAfterJoinedPairsAreTheTexts) {
  const std::string text = "a: \"\\ud83d\\ude00\\ud83d\\ude00\"\nb: \"\\ud83d\\ude00\"\nc: x\n";
  auto doc = ParseFirstYamlDocument(text);
  ASSERT_TRUE(doc) << doc.error().what();
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0].second.value, "\U0001F600\U0001F600");
  EXPECT_EQ(doc->entries[1].second.pos, text.find("\"", text.find("b:")));
  EXPECT_EQ(doc->entries[2].first.pos, text.find("c:"));
  EXPECT_EQ(doc->entries[2].second.pos, text.find("x\n"));
}

TEST(YamlTreeTest, RefusesAliasBombs) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    char prev = static_cast<char>(c - 1);
    text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, prev);
  }
  auto doc = ParseFirstYamlDocument(text);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().what(), HasSubstr("too large"));
}

TEST(FileConfigTest, MapsEveryKeyOntoItsVariable) {
  auto cfg = parseFileConfig("full.yaml", ReadFixture("full.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().what();
  auto env = cfg->toEnv(MapEnv({}));
  ASSERT_TRUE(env) << env.error().what();
  std::map<std::string, std::string> want = {
      {"CA_BUNDLE", "/etc/grellix/ca.pem"},
      {"GRELLIX_HTTP_PROXY", "http://proxy.corp:3128"},
      {"CONTROL_PLANE_BASE_URL", "https://tunnels.example.test"},
      {"CONTROL_PLANE_TUNNEL_ID", "tunnel_0123456789abcdef0123456789abcdef"},
      {"CONTROL_PLANE_API_KEY", "literal-key-from-file"},
      {"CONTROL_PLANE_HTTP_PROXY", "env:CP_PROXY"},
      {"CONTROL_PLANE_MAX_INFLIGHT_REQUESTS", "16"},
      {"CONTROL_PLANE_POLL_TIMEOUT", "45s"},
      {"LOG_LEVEL", "debug"},
      {"LOG_FORMAT", "json"},
      {"LOG_FILE", "/var/log/grellix.log"},
      {"LOG_HTTP_RAW_UNSAFE", "false"},
      {"HEALTH_LISTEN_ADDR", "127.0.0.1:0"},
      {"HEALTH_URL_FILE", "/tmp/health.url"},
      {"ALLOW_REMOTE_UI", "true"},
      {"OPEN_WEB_UI", "false"},
      {"ADMIN_UI_LOG_BUFFER_EVENTS", "500"},
      {"PID_FILE", "/run/grellix.pid"},
      {"MCP_HTTP_PROXY", ""},
      {"MCP_CLIENT_CERT", "/c.pem"},
      {"MCP_CLIENT_KEY", "/k.pem"},
      {"MCP_CONNECTION_MAX_TTL", "5m"},
      {"MCP_MAX_CONCURRENT_REQUESTS", "4"},
      {"HARPOON_ALLOW_PLAINTEXT_HTTP", "true"},
      {"HARPOON_MAX_RESPONSE_BYTES", "2048"},
      {"HARPOON_MAX_REDIRECTS", "0"},
      {"HARPOON_HTTP_PROXY", "http://h:1"},
      {"HARPOON_CAPTURE_PAYLOADS", "true"},
      {"HARPOON_HOSTS_INCLUDE_LOOPBACK", "false"},
      {"HARPOON_HOSTS_INCLUDE_PRIVATE", "true"},
      {"PROXY_CHECK_INTERVAL", "2m"},
  };
  EXPECT_EQ(*env, want);
  // issue 32 decided: the binding entries stay a list, never one text joined by line feeds;
  // issue 35: each item keeps its fields and is never re-read as entry text.
  auto mcp = cfg->mcpEntries();
  ASSERT_TRUE(mcp) << mcp.error().what();
  ASSERT_TRUE(mcp->server_urls);
  ASSERT_EQ(mcp->server_urls->size(), 2u);
  EXPECT_EQ(mcpServerURLEntryText((*mcp->server_urls)[0]), "url=http://127.0.0.1:3001/mcp");
  EXPECT_EQ(mcpServerURLEntryText((*mcp->server_urls)[1]),
            "channel=ops,url=https://ops.internal/mcp,http-proxy=http://p:8080");
  ASSERT_TRUE(mcp->commands);
  ASSERT_EQ(mcp->commands->size(), 1u);
  EXPECT_EQ(mcpCommandEntryText((*mcp->commands)[0]), "channel=tools,command=npx -y server");
  // issue 38: the other lists and maps are taken item by item too.
  auto lists = cfg->listItems();
  ASSERT_TRUE(lists) << lists.error().what();
  ASSERT_EQ(lists->harpoon_targets.size(), 2u);
  EXPECT_EQ(harpoonTargetEntryText(lists->harpoon_targets[0]),
            "label=wiki,url=https://wiki.internal,desc=Team wiki");
  EXPECT_EQ(harpoonTargetEntryText(lists->harpoon_targets[1]),
            "label=jira,url=https://jira.internal");
  EXPECT_EQ(lists->harpoon_additional_transports, std::vector<std::string>{"http-streamable"});
  EXPECT_EQ(lists->harpoon_hosts_include_suffix, (std::vector<std::string>{".corp", ".lan"}));
  EXPECT_EQ(lists->harpoon_hosts_include_regex, std::vector<std::string>{"^db\\d+$"});
  EXPECT_EQ(lists->extra_headers, (std::map<std::string, std::string>{{"X-A", "x"}, {"X-B", "y"}}));
}

// Every string field of the file, with a template that sets it and a getter.
struct StringField {
  std::string name, yaml;  // "{}" stands for the value
  std::function<std::optional<std::string>(const fileConfig&)> get;
};

std::optional<std::string> first(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return (*list)[0];
}

std::vector<StringField> stringFields() {
  return {
      {"ca_bundle", "ca_bundle: {}\n", [](const fileConfig& c) { return c.ca_bundle; }},
      {"http_proxy", "http_proxy: {}\n", [](const fileConfig& c) { return c.http_proxy; }},
      {"control_plane.base_url", "control_plane:\n  base_url: {}\n",
       [](const fileConfig& c) { return c.control_plane.base_url; }},
      {"control_plane.tunnel_id", "control_plane:\n  tunnel_id: {}\n",
       [](const fileConfig& c) { return c.control_plane.tunnel_id; }},
      {"control_plane.api_key", "control_plane:\n  api_key: {}\n",
       [](const fileConfig& c) { return c.control_plane.api_key; }},
      {"control_plane.http_proxy", "control_plane:\n  http_proxy: {}\n",
       [](const fileConfig& c) { return c.control_plane.http_proxy; }},
      {"control_plane.poll_timeout", "control_plane:\n  poll_timeout: {}\n",
       [](const fileConfig& c) { return c.control_plane.poll_timeout; }},
      {"control_plane.extra_headers", "control_plane:\n  extra_headers:\n    X-A: {}\n",
       [](const fileConfig& c) -> std::optional<std::string> {
         return c.control_plane.extra_headers->at("X-A");
       }},
      {"log.level", "log:\n  level: {}\n", [](const fileConfig& c) { return c.log.level; }},
      {"log.format", "log:\n  format: {}\n", [](const fileConfig& c) { return c.log.format; }},
      {"log.file", "log:\n  file: {}\n", [](const fileConfig& c) { return c.log.file; }},
      {"health.listen_addr", "health:\n  listen_addr: {}\n",
       [](const fileConfig& c) { return c.health.listen_addr; }},
      {"health.url_file", "health:\n  url_file: {}\n",
       [](const fileConfig& c) { return c.health.url_file; }},
      {"process.pid_file", "process:\n  pid_file: {}\n",
       [](const fileConfig& c) { return c.process.pid_file; }},
      {"mcp.server_urls.channel", "mcp:\n  server_urls:\n    - channel: {}\n",
       [](const fileConfig& c) { return (*c.mcp.server_urls)[0].channel; }},
      {"mcp.server_urls.url", "mcp:\n  server_urls:\n    - url: {}\n",
       [](const fileConfig& c) { return (*c.mcp.server_urls)[0].url; }},
      {"mcp.server_urls.http_proxy", "mcp:\n  server_urls:\n    - http_proxy: {}\n",
       [](const fileConfig& c) { return (*c.mcp.server_urls)[0].http_proxy; }},
      {"mcp.server_urls.client_cert", "mcp:\n  server_urls:\n    - client_cert: {}\n",
       [](const fileConfig& c) { return (*c.mcp.server_urls)[0].client_cert; }},
      {"mcp.server_urls.client_key", "mcp:\n  server_urls:\n    - client_key: {}\n",
       [](const fileConfig& c) { return (*c.mcp.server_urls)[0].client_key; }},
      {"mcp.commands.channel", "mcp:\n  commands:\n    - channel: {}\n",
       [](const fileConfig& c) { return (*c.mcp.commands)[0].channel; }},
      {"mcp.commands.command", "mcp:\n  commands:\n    - command: {}\n",
       [](const fileConfig& c) { return (*c.mcp.commands)[0].command; }},
      {"mcp.http_proxy", "mcp:\n  http_proxy: {}\n",
       [](const fileConfig& c) { return c.mcp.http_proxy; }},
      {"mcp.client_cert", "mcp:\n  client_cert: {}\n",
       [](const fileConfig& c) { return c.mcp.client_cert; }},
      {"mcp.client_key", "mcp:\n  client_key: {}\n",
       [](const fileConfig& c) { return c.mcp.client_key; }},
      {"mcp.connection_max_ttl", "mcp:\n  connection_max_ttl: {}\n",
       [](const fileConfig& c) { return c.mcp.connection_max_ttl; }},
      {"harpoon.targets.label", "harpoon:\n  targets:\n    - label: {}\n",
       [](const fileConfig& c) { return (*c.harpoon.targets)[0].label; }},
      {"harpoon.targets.url", "harpoon:\n  targets:\n    - url: {}\n",
       [](const fileConfig& c) { return (*c.harpoon.targets)[0].url; }},
      {"harpoon.targets.description", "harpoon:\n  targets:\n    - description: {}\n",
       [](const fileConfig& c) { return (*c.harpoon.targets)[0].description; }},
      {"harpoon.http_proxy", "harpoon:\n  http_proxy: {}\n",
       [](const fileConfig& c) { return c.harpoon.http_proxy; }},
      {"harpoon.additional_transports", "harpoon:\n  additional_transports:\n    - {}\n",
       [](const fileConfig& c) { return first(c.harpoon.additional_transports); }},
      {"harpoon.hosts_include_suffix", "harpoon:\n  hosts_include_suffix:\n    - {}\n",
       [](const fileConfig& c) { return first(c.harpoon.hosts_include_suffix); }},
      {"harpoon.hosts_include_regex", "harpoon:\n  hosts_include_regex:\n    - {}\n",
       [](const fileConfig& c) { return first(c.harpoon.hosts_include_regex); }},
      {"proxy.check_interval", "proxy:\n  check_interval: {}\n",
       [](const fileConfig& c) { return c.proxy.check_interval; }},
  };
}

// issue 38: one rule for every string the file holds: surrounding white space (a block
// scalar's final line feed) is trimmed, a value keeps its commas and semicolons, and a line
// break left inside is refused with the field's name.
TEST(FileConfigTest, EveryStringFieldIsTrimmedAndKeptWhole) {
  const std::vector<StringField> fields = stringFields();
  // Block content sits deeper than any key of the templates.
  const std::string in = "          ";
  const std::pair<std::string, std::string> values[] = {
      {"|\n" + in + "a, b; c\n", "a, b; c"},
      {">\n" + in + "a, b; c\n", "a, b; c"},
      {"|+\n" + in + "a, b; c\n\n", "a, b; c"},
      {">-\n" + in + "a, b; c\n", "a, b; c"},
      {"\"  a, b; c\\n\"", "a, b; c"},
      {"' a, b; c '", "a, b; c"},
      {">\n" + in + "a,\n" + in + "b\n", "a, b"},  // folded into one line
      {"''", ""},                                  // empty stays empty, unlike absent
      {"\"a\\nb\"", ""},
      {"\"a\\rb\"", ""},
      {"|\n" + in + "a\n" + in + "b\n", ""},
  };
  for (const auto& f : fields) {
    for (const auto& [value, want] : values) {
      std::string text = f.yaml;
      text.replace(text.find("{}"), 2, value);
      SCOPED_TRACE(f.name + " <- " + value);
      auto cfg = parseFileConfig("f.yaml", text);
      if (want.empty() && value != "''") {
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().what(),
                  "parse config file f.yaml: " + f.name + " must not contain a line break");
        continue;
      }
      ASSERT_TRUE(cfg) << cfg.error().what();
      EXPECT_EQ(f.get(*cfg), want);
    }
  }
  // Header names are trimmed as their values are.
  auto cfg = parseFileConfig("f.yaml", "control_plane:\n  extra_headers:\n    ' X-A ': v\n");
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.extra_headers, (std::map<std::string, std::string>{{"X-A", "v"}}));
  EXPECT_EQ(parseFileConfig("f.yaml", "control_plane:\n  extra_headers:\n    \"X\\nA\": v\n")
                .error()
                .what(),
            "parse config file f.yaml: control_plane.extra_headers must not contain a line break");
}

// issue 41: the same rule refuses a control byte other than the tab inside any string of the
// file, naming the field, so a NUL cannot cut a path or a variable name at the system call.
// Text beyond ASCII and a tab inside a value still load as written.
TEST(FileConfigTest, EveryStringFieldRefusesControlBytes) {
  struct Value {
    std::string yaml;
    int refused;  // the control byte named, or -1 when the value loads as `want`
    std::string want;
  };
  std::vector<Value> values = {
      {"\"a\\tb\"", -1, "a\tb"},
      {"\"caf\\u00e9 \\u2028 \\x85 \\U0001F600\"", -1,
       "caf\xc3\xa9 \xe2\x80\xa8 \xc2\x85 \xf0\x9f\x98\x80"},
      {"\"a\\u0085b\"", -1,
       "a\xc2\x85"
       "b"},
      {"\"a\\x7fb\"", 0x7f, ""},
      {"\"a\\eb\"", 0x1b, ""},
      {"\"\\0\"", 0x00, ""},
      {"\"x\\u0000\"", 0x00, ""},
  };
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // a line break has its own words
    values.push_back({fmt::format("\"a\\x{:02x}b\"", c), c, ""});
    values.push_back({fmt::format("\"url.txt\\x{:02x}evil\"", c), c, ""});
  }
  for (const auto& f : stringFields()) {
    for (const auto& v : values) {
      std::string text = f.yaml;
      text.replace(text.find("{}"), 2, v.yaml);
      SCOPED_TRACE(f.name + " <- " + v.yaml);
      auto cfg = parseFileConfig("f.yaml", text);
      if (v.refused >= 0) {
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().what(),
                  fmt::format("parse config file f.yaml: {} must not contain the control "
                              "character {:#04x}",
                              f.name, v.refused));
        continue;
      }
      ASSERT_TRUE(cfg) << cfg.error().what();
      EXPECT_EQ(f.get(*cfg), v.want);
    }
  }
  // A header name is a string of the file too.
  auto cfg = parseFileConfig("f.yaml", "control_plane:\n  extra_headers:\n    \"X\\0A\": v\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().what(),
            "parse config file f.yaml: control_plane.extra_headers must not contain the control "
            "character 0x00");
}

TEST(FileConfigTest, AbsentDiffersFromEmptyAndNullIsAbsent) {
  auto cfg = parseFileConfig("p", "log:\n  level: ''\n  format:\nharpoon:\n  targets: []\n");
  ASSERT_TRUE(cfg) << cfg.error().what();
  auto env = cfg->toEnv(MapEnv({}));
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"LOG_LEVEL", ""}}));
}

TEST(FileConfigTest, JSONTextIsAccepted) {
  auto cfg = parseFileConfig("json.json", ReadFixture("json.json"));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->admin_ui.log_buffer_events, 42);
  EXPECT_EQ(cfg->control_plane.api_key, "json-key");
}

TEST(FileConfigTest, StrictDecoding) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"unknown top-level key", "colour: red\n",
       "parse config file f.yaml: yaml: line 1: field colour not found in type fileConfig"},
      {"unknown key in mcp", "mcp:\n  sever_urls: []\n",
       "parse config file f.yaml: yaml: line 2: field sever_urls not found in type fileMCPConfig"},
      {"unknown key in harpoon", "harpoon:\n  target: x\n",
       "parse config file f.yaml: yaml: line 2: field target not found in type fileHarpoonConfig"},
      {"unknown key in a list item", ReadFixture("unknown_nested.yaml"),
       "parse config file f.yaml: yaml: line 4: field headers not found in type fileMCPServerURL"},
      {"duplicate key", ReadFixture("duplicate.yaml"),
       "parse config file f.yaml: yaml: line 3: mapping key \"log\" already defined at line 1"},
      {"string into int", "control_plane:\n  max_inflight_requests: lots\n",
       "parse config file f.yaml: yaml: line 2: cannot unmarshal !!str into int "
       "(control_plane.max_inflight_requests)"},
      {"quoted number into int", "admin_ui:\n  log_buffer_events: \"5\"\n",
       "parse config file f.yaml: yaml: line 2: cannot unmarshal !!str into int "
       "(admin_ui.log_buffer_events)"},
      {"yes is no boolean", "log:\n  http_raw_unsafe: yes\n",
       "parse config file f.yaml: yaml: line 2: cannot unmarshal !!str into bool "
       "(log.http_raw_unsafe)"},
      {"map into string", "control_plane:\n  api_key: {a: b}\n",
       "parse config file f.yaml: yaml: line 2: cannot unmarshal !!map into string "
       "(control_plane.api_key)"},
      {"section as scalar", "log: debug\n",
       "parse config file f.yaml: yaml: line 1: cannot unmarshal !!str into fileLogConfig (log)"},
      {"list as map", "mcp:\n  commands: {command: x}\n",
       "parse config file f.yaml: yaml: line 2: cannot unmarshal !!map into list (mcp.commands)"},
      {"top level list", "- a\n",
       "parse config file f.yaml: yaml: line 1: cannot unmarshal !!seq into fileConfig (config)"},
      {"empty file", "",
       "parse config file f.yaml: the file holds no settings: it is empty or holds only comments"},
      {"comments only", ReadFixture("comments_only.yaml"),
       "parse config file f.yaml: the file holds no settings: it is empty or holds only comments"},
      {"version 2", ReadFixture("version2.yaml"),
       "parse config file f.yaml: unsupported config_version 2"},
  };
  for (const auto& c : cases) {
    auto cfg = parseFileConfig("f.yaml", c.text);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().what(), c.want) << c.name;
  }
  // Numbers and booleans are fine where a string is wanted; the value is kept as written.
  auto cfg = parseFileConfig("f.yaml", "control_plane:\n  poll_timeout: 30\nlog:\n  level: true\n");
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.poll_timeout, "30");
  EXPECT_EQ(cfg->log.level, "true");
  EXPECT_TRUE(parseFileConfig("f.yaml", "config_version: 1\n"));
  EXPECT_FALSE(parseFileConfig("f.yaml", ReadFixture("two_documents.yaml")));
}

TEST(FileConfigTest, EntryTextsAndRequiredValues) {
  auto urls = formatMCPServerURLEntries(
      {{std::nullopt, std::string("http://a"), std::nullopt, std::nullopt, std::nullopt},
       {std::string(""), std::string("http://b"), std::string("env:P"), std::string("/c"),
        std::string("/k")}});
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls,
            (std::vector<std::string>{
                "url=http://a", "url=http://b,http-proxy=env:P,client-cert=/c,client-key=/k"}));
  EXPECT_EQ(formatMCPServerURLEntries({{std::string("x"), std::string("  ")}}).error().what(),
            "mcp.server_urls entry requires url");
  EXPECT_EQ(formatMCPCommandEntries({{std::string("c"), std::nullopt}}).error().what(),
            "mcp.commands entry requires command");
  auto target_error = [](fileHarpoonTarget t) {
    fileConfig cfg;
    cfg.harpoon.targets = std::vector<fileHarpoonTarget>{std::move(t)};
    auto lists = cfg.listItems();
    return lists ? std::string() : lists.error().what();
  };
  EXPECT_EQ(target_error({std::nullopt, std::string("https://x")}),
            "harpoon.targets entry requires label");
  EXPECT_EQ(target_error({std::string("wiki"), std::string(" ")}),
            "harpoon.targets entry \"wiki\" requires url");
}

TEST(FileConfigTest, APIKeyIsResolvedWithTheCallersLookup) {
  TempDir dir;
  std::string key_file = dir.Write("key", "  from-file\n");
  struct Case {
    std::string value;
    config::testing::Env env;
    std::string want_key, want_error;
  } cases[] = {
      {"literal", {}, "literal", ""},
      {"  padded  ", {}, "padded", ""},
      {"env:K", {{"K", "from-env"}}, "from-env", ""},
      {"file:" + key_file, {}, "from-file", ""},
      {"ENV:K",
       {{"K", "v"}},
       "",
       "invalid control_plane.api_key: invalid control-plane.api-key: value must be prefixed "
       "with \"env:\" or \"file:\""},
      {"env:MISSING",
       {},
       "",
       "invalid control_plane.api_key: environment variable MISSING referenced by "
       "--control-plane.api-key is not set"},
      {"  ", {}, "", "control_plane.api_key cannot be empty"},
  };
  for (const auto& c : cases) {
    fileConfig cfg;
    cfg.control_plane.api_key = c.value;
    auto env = cfg.toEnv(MapEnv(c.env));
    if (c.want_error.empty()) {
      ASSERT_TRUE(env) << c.value << ": " << env.error().what();
      EXPECT_EQ(env->at("CONTROL_PLANE_API_KEY"), c.want_key);
    } else {
      ASSERT_FALSE(env) << c.value;
      EXPECT_EQ(env.error().what(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace grellix::config::internal

namespace grellix::config::internal {
namespace {

TEST(MaskSecretsTest, MasksUserInfoAndKeyLikeParameters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"url=https://u:p@h/x", "url=https://***@h/x"},
      {"http://h:1/p?api_key=s&page=2&Token=t#frag",
       "http://h:1/p?api_key=***&page=2&Token=***#frag"},
      {"a=http://x@h,b=https://y:z@[::1]:8/?access_token=q",
       "a=http://***@h,b=https://***@[::1]:8/?access_token=***"},
      {"no url here: a@b", "no url here: a@b"},
      {"://odd", "://odd"},
      {"label=wiki,url=https://wiki/?q=1", "label=wiki,url=https://wiki/?q=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace grellix::config::internal

namespace grellix::config::internal {
namespace {

// Every node of a tree with its path, kind and value; a masked value is read through `shown`.
void flatten(const YamlNode& n, const std::string& path, std::vector<std::string>& out,
             const std::function<std::string(const std::string&)>& shown) {
  switch (n.kind) {
    case YamlNode::Kind::kNull:
      out.push_back(path + " null");
      break;
    case YamlNode::Kind::kScalar:
      out.push_back(path + " scalar " + shown(n.value));
      break;
    case YamlNode::Kind::kSequence:
      out.push_back(path + " seq");
      for (size_t i = 0; i < n.items.size(); ++i) {
        flatten(n.items[i], path + "/" + std::to_string(i), out, shown);
      }
      break;
    case YamlNode::Kind::kMapping:
      out.push_back(path + " map");
      for (const auto& [k, v] : n.entries) flatten(v, path + "/" + k.value, out, shown);
      break;
  }
}

// issue 47: the bundle's copy of the configuration file masks the parsed scalars, not the raw
// text, so a URL with a secret query parameter or password beside an escape (\" in a
// double-quoted scalar, '' in a single-quoted one) leaves a copy that is valid YAML with the
// same structure. Generated over quoting styles × secret forms × the place of the value.
TEST(RedactConfigFileTextTest, TheCopyKeepsItsStructureInEveryQuotingStyle) {
  // SEC stands for the planted value; each form is a URL as a command line writes it.
  const std::vector<std::string> forms = {
      "https://h.example/x?token=SEC",
      "https://h.example/x?api_key=SEC&v=1",
      "https://user:SEC@h.example/x",
  };
  // How the scalar `srv --url "<url>" -v` is written: every one of them parses to that text.
  using Style = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Style>> styles = {
      {"double-quoted", [](const std::string& u) { return "\"srv --url \\\"" + u + "\\\" -v\""; }},
      {"double-quoted, URL last",
       [](const std::string& u) { return "\"srv -v --url \\\"" + u + "\\\"\""; }},
      {"double-quoted escapes",
       [](const std::string& u) { return "\"srv\\t--url \\\"" + u + "\\\" -v \\\\\""; }},
      {"single-quoted", [](const std::string& u) { return "'srv --url ''" + u + "'' -v'"; }},
      {"plain", [](const std::string& u) { return "srv --url " + u + " -v"; }},
      {"literal block",
       [](const std::string& u) { return "|\n        srv --url \"" + u + "\" -v"; }},
      {"folded block",
       [](const std::string& u) { return ">\n        srv --url \"" + u + "\" -v"; }},
  };
  auto plant = [](std::string text, const std::string& value) {
    for (size_t at = text.find("SEC"); at != std::string::npos;
         at = text.find("SEC", at + value.size())) {
      text.replace(at, 3, value);
    }
    return text;
  };
  const std::string secret = "CFGSEC-7q41z";
  for (const auto& form : forms) {
    for (const auto& [style, spell] : styles) {
      for (bool flow : {false, true}) {
        const std::string scalar = spell(plant(form, secret));
        if (flow && scalar[0] != '"' && scalar[0] != '\'') continue;  // blocks are block style
        const std::string text =
            flow ? "control_plane: {tunnel_id: t, base_url: \"https://cp.example/api\"}\n"
                   "mcp: {commands: [{channel: main, command: " +
                       scalar + "}]}\n# a note\n"
                 : "control_plane:\n  tunnel_id: t  # kept\nmcp:\n  commands:\n"
                   "    - channel: main\n      command: " +
                       scalar + "\n    - channel: ops\n      command: \"srv \\\"-v\\\"\"\n";
        SCOPED_TRACE(style + (flow ? " in flow style" : "") + "\n" + text);
        auto before = ParseFirstYamlDocument(text);
        ASSERT_TRUE(before) << before.error().what();
        const std::string out = RedactConfigFileText(text);
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        auto after = ParseFirstYamlDocument(out);
        ASSERT_TRUE(after) << after.error().what() << "\n" << out;
        // The same tree: the masked scalar differs only where the secret was.
        std::vector<std::string> want, got;
        flatten(*before, "", want, [&](const std::string& v) {
          std::string masked = MaskSecrets(v);
          return masked;
        });
        flatten(*after, "", got, [](const std::string& v) { return v; });
        EXPECT_EQ(got, want) << out;
      }
    }
  }
}

}  // namespace
}  // namespace grellix::config::internal
