#include "quarnplugin/internal/config_toml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace grellix::quarnplugin::internal {
namespace {

constexpr std::string_view kHeader = "[plugins.\"lumbra@debug\"]";

TEST(TomlHeader, Recognition) {
  struct Case {
    std::string line;
    bool header;
    bool plugin;  // names the plugin's table
  };
  const Case cases[] = {
      {"[plugins.\"lumbra@debug\"]", true, true},
      {"  [plugins.\"lumbra@debug\"]", true, true},
      {"\t[plugins.\"lumbra@debug\"]  ", true, true},
      {"[plugins.\"lumbra@debug\"]\r", true, true},
      {"[plugins.\"lumbra@debug\"] # enabled by hand", true, true},
      {"[ plugins . \"lumbra@debug\" ]", true, true},
      {"[plugins.'lumbra@debug']", true, true},
      {"[\"plugins\".\"lumbra@debug\"]", true, true},
      {"[plugins.\"lumbra@other\"]", true, false},
      {"[plugins.\"lumbra@debug\".extra]", true, false},
      {"[plugins.\"other@debug\"]", true, false},
      {"[plugins.\"a#b\"] # c", true, false},
      {"[[plugins]]", true, false},
      {"[features]", true, false},
      {"# [plugins.\"lumbra@debug\"]", false, false},
      {"key = \"[x]\"", false, false},
      {"[unclosed", false, false},
      {"", false, false},
      {"enabled = true", false, false},
  };
  for (const auto& c : cases) {
    std::string name;
    bool header = headerName(c.line, &name);
    EXPECT_EQ(header, c.header) << c.line;
    EXPECT_EQ(header && isPluginKey(name, "lumbra", "debug"), c.plugin) << c.line;
  }
}

TEST(TomlRender, Normalises) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\n"},
      {"a = 1", "a = 1\n"},
      {"\n\na = 1\n\n\n[x]\ny = 2\n\n", "a = 1\n\n[x]\ny = 2\n"},
      {"[x]\n[y]\n", "[x]\n\n[y]\n"},
      // issue 58 decided: a file with CRLF line ends gets CRLF for what is put in.
      {"a = 1\r\n[x]\r\nb = 2\r\n", "a = 1\r\n\r\n[x]\r\nb = 2\r\n"},
      {"\r\n\r\na = 1\r\n\r\n\r\n[x]\r\n\r\n", "a = 1\r\n\r\n[x]\r\n"},
      {"a = 1\r", "a = 1\r\n"},
      {"  indented = 1\n", "  indented = 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderSections(splitSections(c.in)), c.out) << c.in;
}

class TomlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/grellix-toml-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.toml";
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }
  std::string Read(const std::string& p) { return base::ReadFile(p).value(); }

  mode_t old_umask_ = 0;
  std::string dir_;
  std::string path_;
};

// Values over several lines whose lines look like headers; each ends with a blank line, so
// rendering keeps it byte for byte.
const std::string kMultiLineStrings = R"([profiles.x]
notes = """
line one
  [see docs]
  [plugins."lumbra@debug"]
line two
"""
lit = '''
[not a header]
'''
q = """a\""""

[after]
y = 1
)";
const std::string kMultiLineArrays = R"([a]
h = [
  ["x"],
  ["y"]
]

[b]
z = { t = [
  1 ] }
)";

TEST_F(TomlFileTest, UpdateAndRemove) {
  struct Case {
    std::string name;
    std::string before;  // "-" for no file
    std::string after_update;
    std::string after_remove;  // "=" when remove leaves the file unchanged
  };
  const std::string h(kHeader);
  const Case cases[] = {
      {"no file", "-", h + "\nenabled = true\n", "-"},
      {"twice among others",
       "model = \"x\"\n\n" + h + "\nenabled = false\nother = 1\n\n[features]\nplugins = true\n\n" +
           h + "\nenabled = true\n",
       "model = \"x\"\n\n[features]\nplugins = true\n\n" + h + "\nenabled = true\n",
       "model = \"x\"\n\n[features]\nplugins = true\n"},
      {"indented and commented headers",
       "  " + h + "\nenabled = false\n[a]\nb = 1\n" + h + " # mine\r\nx = 1\n",
       "[a]\nb = 1\n\n" + h + "\nenabled = true\n", "[a]\nb = 1\n"},
      {"CRLF line ends", "model = \"x\"\r\n\r\n[features]\r\nplugins = true\r\n",
       "model = \"x\"\r\n\r\n[features]\r\nplugins = true\r\n\r\n" + h + "\r\nenabled = true\r\n",
       "model = \"x\"\r\n\r\n[features]\r\nplugins = true\r\n"},
      {"single quotes", "[plugins.'lumbra@debug']\nenabled = true\n[z]\n",
       "[z]\n\n" + h + "\nenabled = true\n", "[z]\n"},
      {"other plugins kept", "[plugins.\"other@debug\"]\nenabled = true\n",
       "[plugins.\"other@debug\"]\nenabled = true\n\n" + h + "\nenabled = true\n",
       "[plugins.\"other@debug\"]\nenabled = true\n"},
      // issue 29 decided: no line inside a multi-line string or array is a header, so such a
      // value keeps its lines (no blank line put in, nothing of it dropped).
      {"multi-line strings", kMultiLineStrings, kMultiLineStrings + "\n" + h + "\nenabled = true\n",
       "="},
      {"multi-line arrays", kMultiLineArrays, kMultiLineArrays + "\n" + h + "\nenabled = true\n",
       "="},
      // issue 29 decided: the dotted keys that define the plugin's table go like its section.
      {"dotted keys under [plugins]",
       "[plugins]\n\"lumbra@debug\".enabled = false\n\"lumbra@debug\" . sub = [\n  1,\n]\n"
       "'lumbra@debug' = { enabled = false }\n\"other@debug\".enabled = true\nlumbra.x = 1\n\n"
       "[z]\nk = 1\n",
       "[plugins]\n\"other@debug\".enabled = true\nlumbra.x = 1\n\n[z]\nk = 1\n\n" + h +
           "\nenabled = true\n",
       "[plugins]\n\"other@debug\".enabled = true\nlumbra.x = 1\n\n[z]\nk = 1\n"},
      {"dotted keys in the preamble",
       "model = \"m\"\nplugins.\"lumbra@debug\".enabled = false\nplugins . 'lumbra@debug' . x = "
       "[\n  1,\n]\nplugins.\"other@debug\".enabled = true\n",
       "model = \"m\"\nplugins.\"other@debug\".enabled = true\n\n" + h + "\nenabled = true\n",
       "model = \"m\"\nplugins.\"other@debug\".enabled = true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (c.before != "-") {
      ASSERT_TRUE(base::WriteFile(path_, c.before, 0644));
    }

    if (c.before != "-") {
      // Remove on the original first.
      auto changed = removeConfigSection(path_, "lumbra", "debug");
      ASSERT_TRUE(changed) << changed.error().what();
      EXPECT_EQ(Read(path_), c.after_remove == "=" ? c.before : c.after_remove);
      ASSERT_TRUE(base::WriteFile(path_, c.before, 0644));
    } else {
      auto changed = removeConfigSection(path_, "lumbra", "debug");
      ASSERT_TRUE(changed);
      EXPECT_FALSE(*changed);
      EXPECT_FALSE(base::FileExists(path_));  // nothing created
    }
    ASSERT_TRUE(updateConfig(path_, "lumbra", "debug"));
    EXPECT_EQ(Read(path_), c.after_update);
    // Idempotent.
    ASSERT_TRUE(updateConfig(path_, "lumbra", "debug"));
    EXPECT_EQ(Read(path_), c.after_update);
  }
}

TEST_F(TomlFileTest, RemoveWithoutSectionDoesNotWrite) {
  ASSERT_TRUE(base::WriteFile(path_, "\n\n[a]\n\n", 0600));
  auto changed = removeConfigSection(path_, "lumbra", "debug");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(Read(path_), "\n\n[a]\n\n");
}

TEST_F(TomlFileTest, ReplaceKeepsModeAndFollowsLink) {
  std::string real = dir_ + "/real.toml";
  ASSERT_TRUE(base::WriteFile(real, "[a]\n", 0600));
  ASSERT_EQ(symlink("real.toml", path_.c_str()), 0);
  ASSERT_TRUE(updateConfig(path_, "lumbra", "debug"));
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(real), "[a]\n\n" + std::string(kHeader) + "\nenabled = true\n");

  // A new file is 0644 and its directory is created.
  std::string fresh = dir_ + "/new/home/config.toml";
  ASSERT_TRUE(updateConfig(fresh, "lumbra", "debug"));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(TomlFileTest, UnreadableConfigFails) {
  // A directory where the file should be reads as an error, not as absent.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  auto r = loadConfigSections(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().rfind("read Quarn config " + path_ + ": ", 0), 0u) << r.error().what();
  EXPECT_FALSE(updateConfig(path_, "lumbra", "debug"));
  EXPECT_FALSE(removeConfigSection(path_, "lumbra", "debug"));
}

// A FIFO fails at once and a device is refused, instead of a wait for ever or a read without
// end; issue 41: read as an own file, the refusal says what is there.
TEST_F(TomlFileTest, ConfigIsReadWithinBounds) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  auto fifo = loadConfigSections(path_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().what(),
            "read Quarn config " + path_ + ": read " + path_ + ": is a FIFO, not a regular file");
  auto device = loadConfigSections("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().what(),
            "read Quarn config /dev/zero: read /dev/zero: is a device, not a regular file");
}

}  // namespace
}  // namespace grellix::quarnplugin::internal
