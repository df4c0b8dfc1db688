/*
 * Checks FlagSet from the outside: how arguments become values, what errors say, and how flags are
 * listed and shared. Define registers one common group of flags for the parsing, getter and lookup
 * tests, whose expectations repeat its names and defaults; the normalizing, listing and sharing
 * tests register their own. The table test runs Parse on a fresh set per row and compares either
 * the error text or the positionals and values. Nothing is shared between tests, so they can run
 * in any order.
 */
#include "command/flagset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace grellix::command {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The shorthands matter together: a and V are switches and o takes a value, which the combined
// -aVof row needs. Defaults changed here must also change in the tests that read them back.
void Define(FlagSet& fs) {
  fs.String("name", "def", "a name");
  fs.StringP("out", "o", "", "output file");
  fs.StringArray("entry", {}, "repeatable entry");
  fs.StringSlice("id", {}, "comma list");
  fs.Int("count", 10, "a count");
  fs.Bool("flag", false, "a switch");
  fs.BoolP("verbose", "V", false, "verbose");
  fs.BoolP("all", "a", false, "all");
  fs.Duration("wait", 30s, "how long");
}

// One row of the parsing table. A row either expects an error, and then only the message is
// compared, or success, and then positional and a non-null check apply.
struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  std::string error;  // empty: parse succeeds
  std::vector<std::string> positional;
  std::function<void(FlagSet&)> check;
};

TEST(FlagSetTest, ParsesTable) {
  std::vector<ParseCase> cases = {
      {"long with blank",
       {"--name", "x"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetString("name"), "x"); }},
      {"long with equals",
       {"--name=a=b"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetString("name"), "a=b"); }},
      {"value may start with a dash",
       {"--name", "-x"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetString("name"), "-x"); }},
      {"empty value",
       {"--name="},
       "",
       {},
       [](FlagSet& fs) {
         EXPECT_EQ(*fs.GetString("name"), "");
         EXPECT_TRUE(fs.Changed("name"));
       }},
      {"bool bare", {"--flag"}, "", {}, [](FlagSet& fs) { EXPECT_TRUE(*fs.GetBool("flag")); }},
      {"bool false",
       {"--flag=false"},
       "",
       {},
       [](FlagSet& fs) {
         EXPECT_FALSE(*fs.GetBool("flag"));
         // The value equals the default, so Changed is what shows that the argument was taken.
         EXPECT_TRUE(fs.Changed("flag"));
       }},
      {"bool takes no separate value",
       {"--flag", "false"},
       "",
       {"false"},
       [](FlagSet& fs) { EXPECT_TRUE(*fs.GetBool("flag")); }},
      {"bool bad",
       {"--flag=yes"},
       R"(invalid argument "yes" for "--flag" flag: parsing "yes": invalid syntax)",
       {},
       nullptr},
      {"array appends whole values",
       {"--entry", "a,b", "--entry=c"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_THAT(*fs.GetStringArray("entry"), ElementsAre("a,b", "c")); }},
      {"slice splits at commas",
       {"--id", "a,b", "--id", "\"c,d\""},
       "",
       {},
       [](FlagSet& fs) { EXPECT_THAT(*fs.GetStringSlice("id"), ElementsAre("a", "b", "c,d")); }},
      {"int", {"--count", "-3"}, "", {}, [](FlagSet& fs) { EXPECT_EQ(*fs.GetInt("count"), -3); }},
      {"int bad",
       {"--count=3x"},
       R"(invalid argument "3x" for "--count" flag: parsing "3x": invalid syntax)",
       {},
       nullptr},
      {"duration",
       {"--wait", "1m30s"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetDuration("wait"), 90s); }},
      {"duration bad",
       {"--wait=10"},
       R"(invalid argument "10" for "--wait" flag: time: missing unit in duration "10")",
       {},
       nullptr},
      {"shorthand with blank",
       {"-o", "f.txt"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetString("out"), "f.txt"); }},
      {"shorthand attached",
       {"-of.txt"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetString("out"), "f.txt"); }},
      {"shorthand equals",
       {"-o=f.txt"},
       "",
       {},
       [](FlagSet& fs) { EXPECT_EQ(*fs.GetString("out"), "f.txt"); }},
      {"combined bools then value",
       {"-aVof"},
       "",
       {},
       [](FlagSet& fs) {
         // The letters are read left to right: a and V are switches and take nothing, then o takes
         // the rest of the argument, f, as its value.
         EXPECT_TRUE(*fs.GetBool("all"));
         EXPECT_TRUE(*fs.GetBool("verbose"));
         EXPECT_EQ(*fs.GetString("out"), "f");
       }},
      {"interspersed positionals",
       {"a", "--flag", "b", "-", "c"},
       "",
       {"a", "b", "-", "c"},
       nullptr},
      {"double dash ends flags",
       {"x", "--", "--flag", "-o"},
       "",
       {"x", "--flag", "-o"},
       [](FlagSet& fs) {
         EXPECT_FALSE(fs.Changed("flag"));
         // Counts the positionals before the double dash: x alone, so 1. The dash itself is not
         // among the arguments.
         EXPECT_EQ(fs.ArgsLenAtDash(), 1);
       }},
      {"unknown long", {"--nope=1"}, "unknown flag: --nope", {}, nullptr},
      {"unknown shorthand", {"-az"}, "unknown shorthand flag: 'z' in -z", {}, nullptr},
      {"missing value", {"--name"}, "flag needs an argument: --name", {}, nullptr},
      {"missing shorthand value", {"-o"}, "flag needs an argument: 'o' in -o", {}, nullptr},
      {"bad syntax", {"---x"}, "bad flag syntax: ---x", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new set per row, because Parse leaves values and Changed marks behind that would leak into
    // the next row.
    FlagSet fs("t");
    Define(fs);
    auto st = fs.Parse(c.args);
    if (!c.error.empty()) {
      // A fatal assertion, since error() is read next; it ends the whole test, so later rows do
      // not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(fs.Args(), c.positional);
    if (c.check) c.check(fs);
  }
}

TEST(FlagSetTest, ChangedOnlyWhenGivenOrSet) {
  FlagSet fs("t");
  Define(fs);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--count=10"}));
  // Given with its default value still counts as given.
  EXPECT_TRUE(fs.Changed("count"));
  EXPECT_FALSE(fs.Changed("name"));
  EXPECT_EQ(*fs.GetString("name"), "def");
  EXPECT_FALSE(fs.Changed("missing"));

  ASSERT_TRUE(fs.Set("name", "set"));
  EXPECT_TRUE(fs.Changed("name"));
  EXPECT_EQ(*fs.GetString("name"), "set");

  // Set on a list replaces the default first, then appends.
  FlagSet lists("l");
  // This set is never parsed: Set works alone, and a non-empty default is needed to see it
  // dropped.
  lists.StringArray("entry", {"d1", "d2"}, "");
  ASSERT_TRUE(lists.Set("entry", "a"));
  ASSERT_TRUE(lists.Set("entry", "b"));
  EXPECT_THAT(*lists.GetStringArray("entry"), ElementsAre("a", "b"));
  EXPECT_EQ(lists.Lookup("entry")->DefValue(), "[d1,d2]");

  // A rejected Set names the flag in the same message form as a rejected --count=3x does in the
  // table.
  auto bad = fs.Set("count", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(),
            R"(invalid argument "x" for "--count" flag: parsing "x": invalid syntax)");
  EXPECT_FALSE(fs.Set("missing", "1"));
}

TEST(FlagSetTest, TypedGettersCheckKind) {
  FlagSet fs("t");
  Define(fs);
  // Getters do not convert: name holds a string, so asking for an int fails with the stored type
  // in the message.
  EXPECT_EQ(fs.GetInt("name").error().what(), "trying to get int value of flag of type string");
  EXPECT_EQ(fs.GetString("nope").error().what(), "flag accessed but not defined: nope");
  EXPECT_EQ(*fs.GetDuration("wait"), 30s);
  EXPECT_THAT(*fs.GetStringArray("entry"), IsEmpty());
}

TEST(FlagSetTest, LookupReportsKindUsageDefault) {
  FlagSet fs("t");
  Define(fs);
  const Flag* f = fs.Lookup("wait");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type(), "duration");
  EXPECT_EQ(f->Usage(), "how long");
  EXPECT_EQ(f->DefValue(), "30s");
  EXPECT_EQ(fs.Lookup("entry")->Type(), "stringArray");
  EXPECT_EQ(fs.Lookup("entry")->DefValue(), "[]");
  EXPECT_EQ(fs.Lookup("flag")->DefValue(), "false");
  EXPECT_EQ(fs.Lookup("count")->ValueString(), "10");
}

TEST(FlagSetTest, NormalizeFuncJoinsSpellings) {
  FlagSet fs("t");
  fs.String("mcp.server-url", "", "");
  // Maps underscores to dashes, so both spellings reduce to one key. It is installed after the
  // flag is defined, and the definition must still be found.
  fs.SetNormalizeFunc([](std::string_view n) {
    std::string s(n);
    for (char& c : s) {
      if (c == '_') c = '-';
    }
    return s;
  });
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--mcp.server_url=x"}));
  EXPECT_TRUE(fs.Changed("mcp.server-url"));
  EXPECT_TRUE(fs.Changed("mcp.server_url"));
  EXPECT_EQ(fs.NormalizeName("a_b"), "a-b");
}

TEST(FlagSetTest, ListingLayout) {
  FlagSet fs("t");
  fs.BoolP("version", "v", false, "version for grellix");
  fs.String("log.file", "", "Log file path; defaults to stdout when empty (env.LOG_FILE)");
  // Changes just the text shown as default; the check after PrintDefaults confirms that the value
  // stays empty.
  fs.Lookup("log.file")->SetDefValue("stdout");
  fs.String("listen", "127.0.0.1:0", "Listen address");
  fs.StringArray("mcp.command", {}, "Command to launch");
  fs.Duration("proxy.check-interval", std::chrono::minutes(1), "Interval");
  fs.Int("max", 20, "Maximum");
  fs.Bool("on", true, "Enabled");
  fs.String("secret", "", "hidden one");
  ASSERT_TRUE(fs.MarkHidden("secret"));
  // The backquoted word becomes the value name in the listing, in place of string, and the
  // backquotes are dropped from the usage.
  fs.String("file", "", "Read `path` from here");

  // Rows are in name order, not in order of definition. The usage column starts three blanks after
  // the longest left part, --proxy.check-interval duration; rows without a shorthand are indented
  // to line up with the others. Switches show no type, and an empty string, empty list or false
  // gets no default note, while true and 20 do.
  const std::string want =
      "      --file path                       Read path from here\n"
      "      --listen string                   Listen address (default \"127.0.0.1:0\")\n"
      "      --log.file string                 Log file path; defaults to stdout when empty "
      "(env.LOG_FILE) (default \"stdout\")\n"
      "      --max int                         Maximum (default 20)\n"
      "      --mcp.command stringArray         Command to launch\n"
      "      --on                              Enabled (default true)\n"
      "      --proxy.check-interval duration   Interval (default 1m0s)\n"
      "  -v, --version                         version for grellix\n";
  EXPECT_EQ(fs.FlagUsages(), want);

  std::ostringstream out;
  fs.SetOutput(&out);
  fs.PrintDefaults();
  EXPECT_EQ(out.str(), want);
  EXPECT_EQ(*fs.GetString("log.file"), "");
  // Hidden flags are left out of the listing but still accepted.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--secret=s"}));
  EXPECT_EQ(*fs.GetString("secret"), "s");
}

TEST(FlagSetTest, SharedFlagsSeeOneValue) {
  FlagSet parent("p");
  parent.String("admin-key", "", "key");
  FlagSet child("c");
  // The child holds the same flag, not a copy, so parsing through the child changes what the
  // parent reads.
  child.AddFlagSet(parent);
  ASSERT_TRUE(child.Parse(std::vector<std::string>{"--admin-key=env:K"}));
  EXPECT_TRUE(parent.Changed("admin-key"));
  EXPECT_EQ(*parent.GetString("admin-key"), "env:K");
}

}  // namespace
}  // namespace grellix::command
