/*
 * Checks which command line is chosen from the environment, and how a word is quoted for zsh, each
 * with a table of inputs and exact results. The cases bring their own variables in a map, so the
 * PATH and settings of the test's caller play no part. Program lookup still meets the real file
 * system: one temporary directory holds executables, another stays empty, and a case picks between
 * them by its PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "quarnappserver/bridge.h"

namespace grellix::quarnappserver {
namespace {

// Owns a fresh directory and deletes it with its contents at scope end, so it must outlive the
// cases that name its path.
struct ExecDir {
  ExecDir() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // local string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "grellix-qas-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ExecDir() { std::filesystem::remove_all(path); }
  void AddExecutable(const std::string& name) {
    std::string p = path + "/" + name;
    // The stream is a temporary: the file is written and closed before chmod makes it executable.
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string path;
};

// Asks getcwd just as the code under test does, so both give the same spelling of the directory.
std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) ? buf : "";
}

TEST(DefaultCommandConfigTest, EnvironmentAndPathTable) {
  ExecDir with_quarn;
  with_quarn.AddExecutable("quarn");
  with_quarn.AddExecutable("other");
  ExecDir empty;
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    CommandConfig want;
  };
  const std::string cwd = Cwd();
  // Arguments are split at blanks only, with no shell quoting: `it's "x"` gives the two words
  // `it's` and `"x"`, quote characters included. They reach a directly started program unchanged
  // and are escaped only on the way through zsh.
  const Case cases[] = {
      {"quarn on PATH", {{"PATH", with_quarn.path}}, {"quarn", {"app-server"}, cwd}},
      {"args split at runs of blanks",
       {{"PATH", with_quarn.path},
        {"GRELLIX_QUARN_APP_SERVER_ARGS", "  app-server   --listen\tstdio "}},
       {"quarn", {"app-server", "--listen", "stdio"}, cwd}},
      {"blank args give app-server",
       {{"PATH", with_quarn.path}, {"GRELLIX_QUARN_APP_SERVER_ARGS", "   "}},
       {"quarn", {"app-server"}, cwd}},
      {"command wins over the others",
       {{"PATH", with_quarn.path},
        {"GRELLIX_QUARN_APP_SERVER_COMMAND", "  quarn app-server  "},
        {"GRELLIX_QUARN_APP_SERVER_CMD", "other"},
        {"GRELLIX_QUARN_APP_SERVER_ARGS", "x y"}},
       {"zsh", {"-lc", "quarn app-server"}, cwd}},
      {"program named by CMD, trimmed",
       {{"PATH", with_quarn.path}, {"GRELLIX_QUARN_APP_SERVER_CMD", " other "}},
       {"other", {"app-server"}, cwd}},
      {"a path is checked as it stands",
       {{"PATH", empty.path}, {"GRELLIX_QUARN_APP_SERVER_CMD", with_quarn.path + "/other"}},
       {with_quarn.path + "/other", {"app-server"}, cwd}},
      {"quarn missing: through a login shell",
       {{"PATH", empty.path}},
       {"zsh", {"-lc", "\"quarn\" \"app-server\""}, cwd}},
      {"no PATH at all", {}, {"zsh", {"-lc", "\"quarn\" \"app-server\""}, cwd}},
      {"missing program with shell characters",
       {{"PATH", empty.path},
        {"GRELLIX_QUARN_APP_SERVER_CMD", "$HOME-q`id`"},
        {"GRELLIX_QUARN_APP_SERVER_ARGS", "it's \"x\""}},
       {"zsh", {"-lc", "\"\\$HOME-q\\`id\\`\" \"it's\" \"\\\"x\\\"\""}, cwd}},
      // issue 41: a path is started as itself, whatever is there, so that its own start error
      // ends the wait.
      {"a missing path is never run through the login shell",
       {{"PATH", empty.path},
        {"GRELLIX_QUARN_APP_SERVER_CMD", "/opt/$HOME/q`id`"},
        {"GRELLIX_QUARN_APP_SERVER_ARGS", "it's \"x\""}},
       {"/opt/$HOME/q`id`", {"it's", "\"x\""}, cwd}},
      {"a relative path too",
       {{"PATH", with_quarn.path}, {"GRELLIX_QUARN_APP_SERVER_CMD", "bin/quarn"}},
       {"bin/quarn", {"app-server"}, cwd}},
      {"working directory trimmed",
       {{"PATH", with_quarn.path}, {"GRELLIX_QUARN_APP_SERVER_CWD", "  /srv/work "}},
       {"quarn", {"app-server"}, "/srv/work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultCommandConfig(config::MapEnv(c.env)), c.want);
  }
}

TEST(QuoteAllTest, Table) {
  struct Case {
    std::string word;
    std::string want;
  };
  // The first six words stay in double quotes; the last five hold a control, unprintable or
  // invalid character and so go in single quotes. In `it's` plus a line feed, the inner quote
  // closes the string, adds an escaped quote and reopens it.
  const Case cases[] = {
      {"quarn", "\"quarn\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"$HOME`id`", "\"\\$HOME\\`id\\`\""},
      {"héllo wörld", "\"héllo wörld\""},
      {"a\tb", "'a\tb'"},
      {"it's\n", "'it'\\''s\n'"},
      {"bad\xff", "'bad\xff'"},
      {"zero\u200bwidth", "'zero\u200bwidth'"},
      {"\x7f", "'\x7f'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(QuoteAll(c.word), c.want);
  }
}

}  // namespace
}  // namespace grellix::quarnappserver
