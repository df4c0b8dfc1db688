#include "cli/stdio_preflight.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/text.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A directory of scripts and fake interpreters; the test runs inside it with $D/bin first on
// PATH. "$D" in commands and expectations stands for the directory.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "grellix-preflight-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_ + "/bin");
    fs::current_path(dir_);
    SetPath("$D/bin:/usr/bin:/bin");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string D(const std::string& s) const { return replaceAll(s, "$D", dir_); }
  void SetPath(const std::string& p) { ::setenv("PATH", D(p).c_str(), 1); }
  void Write(const std::string& rel, const std::string& content, mode_t mode) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << D(content);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  void Fifo(const std::string& rel, mode_t mode) {
    ASSERT_EQ(::mkfifo((dir_ + "/" + rel).c_str(), mode), 0);
  }

  std::string dir_;
  std::string old_path_;
  fs::path old_cwd_;
};

struct Case {
  std::string command;
  std::string want_path;  // on success
  std::string want_err;   // whole message
};

TEST_F(PreflightTest, Table) {
  Write("bin/python3", "#!/bin/sh\n", 0755);
  Write("bin/node", "#!/bin/sh\n", 0755);
  Write("bin/perl", "#!/bin/sh\n", 0755);
  Write("bin/php", "#!/bin/sh\n", 0755);
  Write("bin/ruby", "#!/bin/sh\n", 0755);
  Write("bin/nonabs", "#!python3\nprint(1)\n", 0755);
  Write("bin/envalone", "#!/usr/bin/env\n", 0755);
  Write("bin/bare", "#!\n", 0755);
  Write("bin/blankbang", "#!   \r\n", 0755);
  Write("bin/splitenv", "#!/usr/bin/env -S python3 -u\n", 0755);
  Write("bin/envpy", "#!/usr/bin/env python3\r\n", 0755);
  Write("bin/crlfsh", "#!/bin/sh\r\nexec cat\r\n", 0755);
  Write("bin/badinterp", "#!/nonexistent/python -u\n", 0755);
  Write("bin/badquote", "#!/bin/sh \"x\n", 0755);
  Write("bin/noexec", "#!/bin/sh\n", 0644);
  Write("bin/empty", "", 0755);
  Write("bin/binary",
        std::string("\x7f"
                    "ELF",
                    4),
        0755);
  Write("relbin/tool", "", 0755);
  Write("app.py", "print(1)\n", 0644);
  Write("server.js", "", 0644);
  Write("server.sh", "echo\n", 0644);
  Write("app.rb", "", 0644);
  fs::create_directories(dir_ + "/adir");
  fs::create_directories(dir_ + "/lib");
  Fifo("bin/fifo", 0755);
  Fifo("pipe.py", 0644);

  const Case cases[] = {
      // The grammar's own errors.
      {"", "", "command is empty"},
      {" \t ", "", "command is empty"},
      {"''", "", "command is empty"},
      {"python3 \"x", "", "unterminated quoted string"},
      {"python3 x\\", "", "unterminated escape sequence"},
      // Interpreter wrappers.
      {"python3 -m mypkg", "$D/bin/python3", ""},
      {"python3 -c 'print(1)'", "$D/bin/python3", ""},
      {"python3 -u app.py", "$D/bin/python3", ""},
      {"python3 -u server.py", "",
       "stdio MCP script \"server.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat server.py: no such file or "
       "directory"},
      {"python3 adir", "",
       "stdio MCP script \"adir\" is a directory; fix: point the wrapper at a script file"},
      // issue 67: a path from the home directory is not expanded, and the words say so.
      {"python3 ~/app.py", "",
       "stdio MCP script \"~/app.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix (run starts the command without a "
       "shell and does not expand ~: write the path out in full): stat ~/app.py: no such file or "
       "directory"},
      {"~/bin/srv --stdio", "",
       "stdio MCP executable \"~/bin/srv\" was not found; fix: install it, use an absolute "
       "path, or ensure it is on PATH (run starts the command without a shell and does not expand "
       "~: write the path out in full): exec: \"~/bin/srv\": no such file or directory"},
      {"python3 -- app.py", "$D/bin/python3", ""},
      // issue 32 decided: the values of -W and -X are no script; -m ends the options.
      {"python3 -W ignore app.py", "$D/bin/python3", ""},
      {"python3 -X dev -W ignore missing.py", "",
       "stdio MCP script \"missing.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.py: no such file or "
       "directory"},
      {"python3 -W ignore -m http.server 8000", "$D/bin/python3", ""},
      // issue 35: clustered short options read as the interpreter reads them; a value-taking
      // letter last takes the next word, one before the end takes the rest of its word.
      {"python3 -uW ignore app.py", "$D/bin/python3", ""},
      {"python3 -uX dev app.py", "$D/bin/python3", ""},
      {"python3 -uX dev -bW error missing.py", "",
       "stdio MCP script \"missing.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.py: no such file or "
       "directory"},
      {"python3 -Wignore app.py", "$D/bin/python3", ""},
      {"python3 -uWignore missing.py", "",
       "stdio MCP script \"missing.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.py: no such file or "
       "directory"},
      {"python3 -Xdev -uW ignore app.py", "$D/bin/python3", ""},
      {"python3 -um http.server", "$D/bin/python3", ""},
      {"python3 -uc 'print(1)'", "$D/bin/python3", ""},
      {"python3 -Wc missing.py", "",
       "stdio MCP script \"missing.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.py: no such file or "
       "directory"},
      {"perl -we 'print 1'", "$D/bin/perl", ""},
      {"perl -wI lib missing.pl", "",
       "stdio MCP script \"missing.pl\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.pl: no such file or "
       "directory"},
      // issue 38: php's inline code is -r; ruby -C DIR takes a value, and a relative script
      // is found from DIR, where ruby reads it.
      {"php -r 'echo 1;'", "$D/bin/php", ""},
      {"php -nr 'echo 1;'", "$D/bin/php", ""},
      {"php -d display_errors=1 -r 'echo 1;' missing.php", "$D/bin/php", ""},
      {"php -d display_errors=1 missing.php", "",
       "stdio MCP script \"missing.php\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.php: no such file or "
       "directory"},
      {"ruby -C lib ../app.rb", "$D/bin/ruby", ""},
      {"ruby -Clib ../app.rb", "$D/bin/ruby", ""},
      {"ruby -wC lib ../app.rb", "$D/bin/ruby", ""},
      {"ruby -wClib -- ../app.rb", "$D/bin/ruby", ""},
      {"ruby -C $D/lib ../app.rb", "$D/bin/ruby", ""},
      {"ruby -C lib -C .. app.rb", "$D/bin/ruby", ""},
      {"ruby -C lib $D/app.rb", "$D/bin/ruby", ""},
      {"ruby -I lib -r json app.rb", "$D/bin/ruby", ""},
      {"ruby -C lib app.rb", "",
       "stdio MCP script \"lib/app.rb\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat lib/app.rb: no such file or "
       "directory"},
      {"ruby -wClib/ app.rb", "",
       "stdio MCP script \"lib/app.rb\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat lib/app.rb: no such file or "
       "directory"},
      {"node --inspect missing.js", "",
       "stdio MCP script \"missing.js\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.js: no such file or "
       "directory"},
      {"node --require ./hook.js server.js", "$D/bin/node", ""},
      {"node --eval=1", "$D/bin/node", ""},
      {"node -e 'x' missing.js", "$D/bin/node", ""},
      {"$D/bin/python3 \"$D/app.py\"", "$D/bin/python3", ""},
      // Shell wrappers.
      {"bash -lc 'FOO=1 exec python3 app.py'", "/usr/bin/bash", ""},
      {"bash -lc 'FOO=1 exec python3 missing.py'", "",
       "stdio MCP script \"missing.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.py: no such file "
       "or directory"},
      {"sh -ec 'command env -u X A=1 python3 -m srv'", "/usr/bin/sh", ""},
      {"sh -c 'FOO=1 exec'", "/usr/bin/sh", ""},
      {"sh -c ''", "",
       "stdio MCP shell wrapper \"sh\" uses -c without a command string; fix: pass the command "
       "after -c"},
      {"sh -c ' '", "", "stdio MCP shell command \" \" could not be parsed: command is empty"},
      {"sh -c 'exec missing-tool'", "",
       "stdio MCP executable \"missing-tool\" was not found; fix: install it, use an absolute "
       "path, or ensure it is on PATH: exec: \"missing-tool\": executable file not found in "
       "$PATH"},
      {"sh -c 'env'", "", "stdio MCP env wrapper \"env\" does not name a command"},
      {"sh -c \"'x\"", "",
       "stdio MCP shell command \"'x\" could not be parsed: unterminated quoted string"},
      {"sh -c", "",
       "stdio MCP shell wrapper \"sh\" uses -c without a command string; fix: pass the command "
       "after -c"},
      {"bash --norc server.sh", "/usr/bin/bash", ""},
      // issue 56 decided: --rcfile and --init-file take the next word; the script follows.
      {"bash --rcfile x missing.sh", "",
       "stdio MCP script \"missing.sh\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.sh: no such file or "
       "directory"},
      {"sh -- server.sh", "/usr/bin/sh", ""},
      // issue 32 decided: -o, -O (and +o, +O, also ending a cluster) take the next word.
      {"bash -o pipefail -c 'python3 app.py'", "/usr/bin/bash", ""},
      {"bash -O extglob -eo pipefail server.sh", "/usr/bin/bash", ""},
      {"bash +o posix missing.sh", "",
       "stdio MCP script \"missing.sh\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat missing.sh: no such file or "
       "directory"},
      {"sh -x", "/usr/bin/sh", ""},
      // Env wrappers.
      {"env", "", "stdio MCP env wrapper \"env\" does not name a command"},
      {"env -u", "", "stdio MCP env wrapper \"env\" does not name a command"},
      {"env -i --", "", "stdio MCP env wrapper \"env\" does not name a command"},
      {"env -S", "", "stdio MCP env wrapper \"env\" uses -S without a command string"},
      {"env -S 'python3 -u'", "/usr/bin/env", ""},
      // issue 41: env -C moves the command; the script is looked for where it will be read.
      {"env -C elsewhere FOO=1 python3 app.py", "",
       "stdio MCP script \"elsewhere/app.py\" was not found; fix: correct the script path in "
       "mcp.command or create the file before running grellix: stat elsewhere/app.py: no such "
       "file or directory"},
      {"env -C lib FOO=1 python3 ../app.py", "/usr/bin/env", ""},
      {"env FOO=1 missing-tool", "",
       "stdio MCP executable \"missing-tool\" was not found; fix: install it, use an absolute "
       "path, or ensure it is on PATH: exec: \"missing-tool\": executable file not found in "
       "$PATH"},
      // Shebangs.
      {"nonabs", "",
       "stdio MCP script \"$D/bin/nonabs\" uses non-absolute shebang interpreter \"python3\"; "
       "fix: use an absolute interpreter path or /usr/bin/env <interpreter>"},
      {"envalone", "",
       "stdio MCP script \"$D/bin/envalone\" has an invalid env shebang; fix: use "
       "#!/usr/bin/env <interpreter>: stdio MCP env wrapper \"/usr/bin/env\" does not name a "
       "command"},
      {"bare", "",
       "stdio MCP script \"$D/bin/bare\" has an empty shebang; fix: update the first line to "
       "an installed interpreter"},
      {"blankbang", "",
       "stdio MCP script \"$D/bin/blankbang\" has an empty shebang; fix: update the first line "
       "to an installed interpreter"},
      {"badquote", "",
       "stdio MCP script \"$D/bin/badquote\" has an invalid shebang \"/bin/sh \\\"x\"; fix: "
       "update the first line to an installed interpreter: unterminated quoted string"},
      {"splitenv", "$D/bin/splitenv", ""},
      // issue 76: a first line with Windows line ends names a program that does not exist.
      {"envpy", "",
       "stdio MCP script \"$D/bin/envpy\" has Windows line ends: its first line ends with a "
       "carriage return, so the word \"python3\\r\" does not exist; fix: convert the file to "
       "Unix line ends (dos2unix $D/bin/envpy, or sed -i 's/\\r$//' $D/bin/envpy)"},
      {"crlfsh", "",
       "stdio MCP script \"$D/bin/crlfsh\" has Windows line ends: its first line ends with a "
       "carriage return, so its interpreter \"/bin/sh\\r\" does not exist; fix: convert the "
       "file to Unix line ends (dos2unix $D/bin/crlfsh, or sed -i 's/\\r$//' $D/bin/crlfsh)"},
      {"badinterp", "",
       "stdio MCP script \"$D/bin/badinterp\" uses an unavailable interpreter "
       "\"/nonexistent/python\"; fix: install that interpreter or update the shebang: stdio MCP "
       "executable \"/nonexistent/python\" was not found; fix: install it, use an absolute "
       "path, or ensure it is on PATH: exec: \"/nonexistent/python\": no such file or "
       "directory"},
      {"empty", "$D/bin/empty", ""},
      {"binary", "$D/bin/binary", ""},
      // The executable itself.
      {"noexec", "",
       "stdio MCP executable \"noexec\" was not found; fix: install it, use an absolute path, "
       "or ensure it is on PATH: exec: \"noexec\": executable file not found in $PATH"},
      {"$D/bin/noexec", "",
       "stdio MCP executable \"$D/bin/noexec\" is not executable; fix: chmod +x $D/bin/noexec: "
       "exec: \"$D/bin/noexec\": permission denied"},
      {"./bin/noexec", "",
       "stdio MCP executable \"./bin/noexec\" is not executable; fix: chmod +x ./bin/noexec: "
       "exec: \"./bin/noexec\": permission denied"},
      {"$D/adir", "",
       "stdio MCP executable \"$D/adir\" is unavailable: exec: \"$D/adir\": is a directory"},
      {"fifo", "",
       "stdio MCP executable \"fifo\" is not a regular file; fix: point mcp.command at a file, "
       "not $D/bin/fifo"},
      {"python3 pipe.py", "",
       "stdio MCP script \"pipe.py\" is not a regular file; fix: point the wrapper at a script "
       "file"},
      {"bash --norc pipe.py", "",
       "stdio MCP script \"pipe.py\" is not a regular file; fix: point the wrapper at a script "
       "file"},
  };
  for (const auto& c : cases) {
    auto r = preflightStdioCommand(D(c.command));
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.command << ": " << r.error().what();
      EXPECT_EQ(*r, D(c.want_path)) << c.command;
    } else {
      ASSERT_FALSE(r) << c.command << " gave " << *r;
      EXPECT_EQ(r.error().what(), D(c.want_err)) << c.command;
    }
  }
}

// issue 41: every spelling of an interpreter's inline code (or per-line code) ends the script
// search, as -e does: neither the code nor a word after it is looked up as a script.
TEST_F(PreflightTest, InlineCodeEndsTheScriptSearch) {
  for (const char* interp : {"node", "php", "perl", "ruby", "python3"}) {
    Write(std::string("bin/") + interp, "#!/bin/sh\n", 0755);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> spellings = {
      {"node", {"-e", "--eval", "-p", "--print", "-pe"}},
      {"php", {"-r", "-B", "-R", "-F", "-nr", "-nB", "-nR", "-nF"}},
      {"perl", {"-e", "-E", "-we"}},
      {"ruby", {"-e", "-we"}},
      {"python3", {"-c", "-m", "-uc"}},
  };
  for (const auto& [interp, flags] : spellings) {
    for (const auto& flag : flags) {
      for (std::string_view rest : {"'missing.code'", "'x' missing.script", "-- missing.script"}) {
        std::string cmd = interp + " " + flag + " " + std::string(rest);
        auto r = preflightStdioCommand(cmd);
        ASSERT_TRUE(r) << cmd << ": " << r.error().what();
        EXPECT_EQ(*r, D("$D/bin/" + interp)) << cmd;
      }
    }
  }
  for (std::string_view cmd : {"node --print=1 missing.js", "node --eval=1 missing.js"}) {
    EXPECT_TRUE(preflightStdioCommand(cmd)) << cmd;
  }
  // The options that only take a value still leave the script to be checked.
  for (std::string_view cmd :
       {"node -r ./hook.js missing.js", "php -c php.ini missing.php", "php -n missing.php"}) {
    auto r = preflightStdioCommand(cmd);
    ASSERT_FALSE(r) << cmd;
    EXPECT_THAT(r.error().what(), ::testing::HasSubstr("was not found")) << cmd;
  }
}

// issue 41: env -C DIR (every spelling) starts the command in DIR, so a relative command or
// script is looked for from there, as ruby -C is; here is not looked at.
TEST_F(PreflightTest, EnvChdirMovesTheCommandAndItsScript) {
  for (const char* interp : {"node", "php", "ruby", "python3"}) {
    Write(std::string("bin/") + interp, "#!/bin/sh\n", 0755);
  }
  Write("lib/srv", "#!/bin/sh\n", 0755);
  Write("lib/sub/tool", "#!/bin/sh\n", 0755);
  for (const char* script : {"lib/inner.rb", "lib/inner.py", "lib/inner.js", "lib/inner.php",
                             "lib/inner.sh", "lib/sub/deep.rb"}) {
    Write(script, "", 0644);
  }
  // The same names here, so a check made from here would pass where it must fail.
  for (const char* exe : {"srv", "missing", "srv2"}) Write(exe, "#!/bin/sh\n", 0755);
  for (const char* script : {"inner.rb", "inner.py", "missing.rb", "missing.py", "missing.sh"}) {
    Write(script, "", 0644);
  }
  // Each spelling of the move, and the directory a failure names.
  const std::pair<std::string, std::string> chdirs[] = {
      {"-C lib", "lib/"},          {"-Clib", "lib/"},        {"--chdir lib", "lib/"},
      {"--chdir=lib", "lib/"},     {"-iC lib", "lib/"},      {"-u X -C lib", "lib/"},
      {"-uX --chdir lib", "lib/"}, {"-C $D/lib", "$D/lib/"}, {"-C . -C lib", "./lib/"},
  };
  struct Row {
    std::string command, missing;  // missing: the path a failure names, under the directory
    bool executable = false;
  };
  const Row rows[] = {
      {"./srv", ""},
      {"sub/tool", ""},
      {"ruby inner.rb", ""},
      {"ruby -C sub deep.rb", ""},
      {"python3 -u inner.py", ""},
      {"node inner.js", ""},
      {"php -n inner.php", ""},
      {"sh inner.sh", ""},
      {"sh -c 'exec ruby inner.rb'", ""},
      {"env -C sub ./tool", ""},
      {"./missing", "./missing", true},
      {"./srv2", "./srv2", true},
      {"ruby missing.rb", "missing.rb"},
      {"python3 missing.py", "missing.py"},
      {"sh missing.sh", "missing.sh"},
      {"sh -c 'exec ./srv2'", "./srv2", true},
      {"env -C sub ruby inner.rb", "sub/inner.rb"},
  };
  for (const auto& [cd, prefix] : chdirs) {
    for (const auto& row : rows) {
      std::string cmd = D("env " + cd + " " + row.command);
      auto r = preflightStdioCommand(cmd);
      if (row.missing.empty()) {
        ASSERT_TRUE(r) << cmd << ": " << r.error().what();
        EXPECT_EQ(*r, "/usr/bin/env") << cmd;
        continue;
      }
      ASSERT_FALSE(r) << cmd;
      std::string kind = row.executable ? "executable" : "script";
      EXPECT_THAT(r.error().what(),
                  ::testing::StartsWith("stdio MCP " + kind + " " +
                                        base::Quote(D(prefix + row.missing)) + " was not found"))
          << cmd;
    }
  }
  // A shell's env and an env shebang move the command the same way.
  EXPECT_TRUE(preflightStdioCommand("sh -c 'env -C lib ruby inner.rb'"));
  EXPECT_FALSE(preflightStdioCommand("sh -c 'env -C lib ruby missing.rb'"));
}

// issue 48: the preflight refuses only what it can show to be missing. Generated over wrappers
// (env spellings, shells, builtins and operators glued or spaced) × interpreters and their
// options × a script that is there or missing: every valid command passes; a missing script
// is refused wherever the check reads through to it, and where it cannot (the shell's own
// command first, an option it does not know, a deno subcommand or specifier) the command
// passes and the answer says what was not checked.
TEST_F(PreflightTest, OnlyWhatIsShownMissingIsRefused) {
  for (const char* interp : {"python3", "node", "php", "ruby", "perl", "deno"}) {
    Write(std::string("bin/") + interp, "#!/bin/sh\n", 0755);
  }
  for (const char* file : {"app.py", "app.js", "app.php", "app.rb", "app.pl", "app.ts", "rc",
                           ".env", "hook.js", "app.so", "deno.json"}) {
    Write(file, "", 0644);
  }
  Write("lib/srv", "#!/bin/sh\n", 0755);
  fs::create_directories(dir_ + "/docroot");

  struct Interp {
    std::string command;  // "SCRIPT" stands for the script
    bool read = true;     // the check reads through to the script
  };
  auto rows = [](std::string interp, std::string ext, std::vector<std::string> known,
                 std::vector<std::string> unread) {
    std::vector<std::pair<Interp, std::string>> out;
    for (const auto& o : known) {
      out.push_back({{interp + (o.empty() ? "" : " " + o) + " SCRIPT", true}, ext});
    }
    for (const auto& o : unread) out.push_back({{interp + " " + o, false}, ext});
    return out;
  };
  std::vector<std::pair<Interp, std::string>> interps;
  for (auto group : {
           rows("python3", "py",
                {"", "-u", "--check-hash-based-pycs always", "--check-hash-based-pycs=never",
                 "-W ignore", "-X dev", "-uW ignore", "-bb", "-I", "-O", "-Wignore", "--"},
                {"--unknown-option x SCRIPT", "-Z x SCRIPT"}),
           rows("node", "js",
                {"", "--inspect-port 9229", "-C dev", "--conditions dev", "--title srv",
                 "--env-file .env", "--experimental-loader ./hook.js", "--inspect", "--no-warnings",
                 "--max-old-space-size=4096", "--stack-size 2000", "--import ./hook.js",
                 "-r ./hook.js", "--"},
                {"--some-new-option value SCRIPT", "-Q x SCRIPT"}),
           rows("php", "php",
                {"", "-z ./app.so", "-S 127.0.0.1:8000", "-d x=1", "-n", "-t docroot",
                 "-S 127.0.0.1:8000 -t docroot", "-f", "-nd x=1"},
                {"--unknown x SCRIPT"}),
           rows("ruby", "rb",
                {"", "--encoding UTF-8", "--encoding=UTF-8", "-E UTF-8", "-w", "-I lib",
                 "--disable gems", "-W0", "-rjson", "--external-encoding UTF-8"},
                {"--new-ruby-option x SCRIPT", "-S SCRIPT"}),
           rows("perl", "pl", {"", "-w", "-I lib", "-Mstrict", "-Ilib -w", "-T"},
                {"-S SCRIPT", "--x SCRIPT"}),
           rows("deno", "ts",
                {"run", "run -A", "run --allow-net", "run --allow-read=.", "run -c deno.json",
                 "run --config deno.json -q", "", "run --watch --reload"},
                {"task start", "serve SCRIPT", "serve --port 8000 SCRIPT", "test SCRIPT",
                 "run npm:cowsay", "run jsr:@std/http/file-server", "run https://x.test/a.ts",
                 "run --log-level info npm:x", "run --unknown-option x SCRIPT"}),
       }) {
    interps.insert(interps.end(), group.begin(), group.end());
  }

  struct Wrapper {
    std::string form;  // "%CMD%" stands for the command
    bool read = true;  // the check reads through to the command
    std::string dir;   // the directory a missing script is named under
  };
  std::vector<Wrapper> wrappers = {
      {"%CMD%"},
      {"env %CMD%"},
      {"env FOO=1 %CMD%"},
      {"env -i %CMD%"},
      {"env -u X %CMD%"},
      {"env -iu X %CMD%"},
      {"env -S '%CMD%'"},
      {"env --split-string='%CMD%'"},
      {"env --split-string '%CMD%'"},
      {"env '-S%CMD%'"},
      {"env -vS '%CMD%'"},
      {"env -iS '%CMD%'"},
      {"env '-vS%CMD%'"},
      {"env -C . %CMD%", true, "./"},
      {"env -C. %CMD%", true, "./"},
      {"env --chdir=. %CMD%", true, "./"},
      {"env --ignore-signal=INT %CMD%"},
      {"env --some-new-option x %CMD%", false},
      {"env -S '%CMD% ${X}'", false},
      {"sh -c '%CMD%'"},
      {"sh -c 'exec %CMD%'"},
      {"bash -lc '%CMD%'"},
      {"sh -c 'FOO=1 exec %CMD%'"},
      {"sh -c 'exec env -C . %CMD%'", true, "./"},
      {"env -C . sh -c '%CMD%'", true, "./"},
      {"sh -c \"exec %CMD%\""},
      {"sh -c 'exec \"$0\" \"$@\"' %CMD%", false},
      {"sh -c 'PATH=/x:$PATH exec %CMD%'", false},
      {"sh -c '(exec %CMD%)'", false},
      {"sh -c '{ %CMD%; }'", false},
      {"sh -c '%CMD% <<EOF\nx\nEOF'", false},
  };
  // The shell's own commands, first in the script: read through (they leave the shell where
  // it was, or cd moves it and && runs what follows only there) or not.
  const std::pair<std::string, bool> builtins[] = {
      {"cd .", true},
      {"set -e", true},
      {"set -eu", true},
      {"export A=1", true},
      {"A=1", true},
      {". ./rc", false},
      {"source ./rc", false},
      {"true", false},
      {":", false},
      {"umask 022", false},
      {"test -f rc", false},
      {"cd lib/..", true},
      {"export PATH=/x", false},
      {"if true; then", false},
      {"ulimit -n 64", false},
      {"readonly B=2", true},
  };
  for (const auto& [b, read] : builtins) {
    for (std::string_view op : {" && ", "; ", "\n", ";", "&&"}) {
      // cd is read through only before &&, where what follows runs in its directory.
      bool through = read && (b.rfind("cd ", 0) != 0 || op.find("&&") != std::string::npos);
      std::string dir = b.rfind("cd ", 0) == 0 ? b.substr(3) + "/" : "";
      wrappers.push_back({"sh -c '" + b + std::string(op) + "exec %CMD%'", through, dir});
    }
  }
  // Shell operators after the command, glued to its last word or spaced.
  for (std::string_view op :
       {";", "|cat", ">/dev/null", " 2>>log", " 2>&1", " &", "&&true", " </dev/null",
        " >out.log 2>&1", "; echo done", "||exit 1", "\n", " # a comment"}) {
    wrappers.push_back({"sh -c '%CMD%" + std::string(op) + "'"});
    wrappers.push_back({"sh -c 'exec %CMD%" + std::string(op) + "'"});
  }

  for (const auto& w : wrappers) {
    for (const auto& [in, ext] : interps) {
      for (bool missing : {false, true}) {
        std::string script = (missing ? "missing." : "app.") + ext;
        std::string c = replaceAll(in.command, "SCRIPT", script);
        if (!missing && in.command.find("SCRIPT") == std::string::npos && ext != "ts") continue;
        if (missing && in.command.find("SCRIPT") == std::string::npos) continue;
        std::string cmd = replaceAll(w.form, "%CMD%", c);
        auto r = checkStdioCommand(cmd);
        bool read = w.read && in.read;
        if (!missing || !read) {
          ASSERT_TRUE(r) << cmd << ": " << r.error().what();
          if (!read) {
            EXPECT_FALSE(r->not_checked.empty()) << cmd;
          }
          for (const auto& n : r->not_checked) {
            EXPECT_THAT(n, ::testing::EndsWith(" was not checked")) << cmd;
          }
          continue;
        }
        ASSERT_FALSE(r) << cmd << " passed";
        EXPECT_THAT(r.error().what(),
                    ::testing::StartsWith("stdio MCP script " + base::Quote(w.dir + script) +
                                          " was not found; fix:"))
            << cmd;
      }
    }
  }

  // The issue's rows, and what the answer says of them.
  struct Said {
    std::string command, not_checked;
  };
  const Said said[] = {
      {"sh -c 'cd lib && exec ./srv'", ""},
      {"sh -c '. ./rc; exec ./lib/srv'",
       "the shell command after the shell's own \".\" was not checked"},
      {"bash -c 'exit 0'", "the shell command after the shell's own \"exit\" was not checked"},
      {"sh -c 'exec python3 app.py;'", ""},
      {"sh -c 'python3 app.py|cat'", "the shell command after \"|\" was not checked"},
      {"deno task start", "what \"deno task\" runs was not checked"},
      {"deno run npm:cowsay", "the module \"npm:\" of \"deno\" was not checked"},
      {"node --frob=1 --inspect-brk=9 --weird x app.js",
       "what \"node\" runs after its option \"--weird\" was not checked"},
      {"env --frob=1 python3 app.py",
       "what \"env\" runs after its option \"--frob\" was not checked"},
      {"sh -c 'exec $APP'", "a shell command word the shell expands was not checked"},
  };
  for (const auto& row : said) {
    auto r = checkStdioCommand(row.command);
    ASSERT_TRUE(r) << row.command << ": " << r.error().what();
    EXPECT_EQ(r->not_checked, row.not_checked.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{row.not_checked})
        << row.command;
  }
  // A missing command behind cd && is named from the directory it is looked for in.
  auto cd = preflightStdioCommand("sh -c 'cd lib && exec ./nosrv'");
  ASSERT_FALSE(cd);
  EXPECT_THAT(cd.error().what(),
              ::testing::StartsWith("stdio MCP executable \"lib/./nosrv\" was not found"));
}

// The command line run for real, as run starts it (its words, no shell of ours): true when it
// ends with 0 within a few seconds.
bool runsForReal(const std::string& command, const std::string& path) {
  auto argv = parseStdioCommandArgv(command);
  if (!argv) return false;
  base::SpawnOptions o(base::ChildEnv::Entries({"PATH=" + path, "HOME=/nonexistent"}));
  o.argv = *argv;
  o.stdin_mode = o.stdout_mode = o.stderr_mode = base::StdioMode::kNull;
  auto p = base::Process::Spawn(std::move(o));
  if (!p) return false;
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto st = (*p)->Wait(ctx);
  if (!st) {
    (void)(*p)->Kill();
    (void)(*p)->Wait(base::Context::Background());
    return false;
  }
  return st->Success();
}

// An inner command of a generated row: SCRIPT stands for app (there) or missing.
struct Inner {
  std::string command;
  std::string kind, file;  // what a refusal names: "script" or "executable", and the file
};

// One generated row: the form (%C the inner command) with the script there is run for real;
// when it runs, the preflight must pass it with nothing left unchecked, and the same command
// with the script missing must fail for real and be refused naming the script under dir.
// False when the form itself does not run here (the shell refuses the spelling).
bool expectReadAsItRuns(const std::string& form, const Inner& in, const std::string& dir,
                        const std::string& path) {
  std::string present = replaceAll(form, "%C", replaceAll(in.command, "SCRIPT", "app"));
  std::string missing = replaceAll(form, "%C", replaceAll(in.command, "SCRIPT", "missing"));
  if (!runsForReal(present, path)) return false;
  auto ok = checkStdioCommand(present);
  EXPECT_TRUE(ok) << present << ": " << ok.error().what();
  if (ok) {
    EXPECT_THAT(ok->not_checked, ::testing::IsEmpty()) << present;
  }
  EXPECT_FALSE(runsForReal(missing, path)) << missing;
  auto refused = checkStdioCommand(missing);
  EXPECT_FALSE(refused) << missing << " passed";
  if (refused) return true;
  EXPECT_THAT(refused.error().what(),
              ::testing::HasSubstr("stdio MCP " + in.kind + " " +
                                   base::Quote(dir + replaceAll(in.file, "SCRIPT", "missing")) +
                                   " was not found"))
      << missing;
  return true;
}

// issue 56 decided: the preflight reads `sh -c` and `env -S` as the shell and env read them.
// The table is generated over shells × the options and `--` that may stand between them and
// the command string × inner commands, and over env's split strings × the spellings of -S and
// an env shebang; every row is run for real (the real shells and env; python3 is a stand-in
// that fails when its script is not there). A row that runs passes the preflight, and its twin
// with the script missing, which fails for real too, is refused naming the script.
TEST_F(PreflightTest, ShellAndEnvReadAsTheyRun) {
  Write("bin/python3",
        "#!/bin/sh\nfor a; do case $a in -*) ;; *) [ -r \"$a\" ] && exit 0; exit 3;; esac; done\n"
        "exit 3\n",
        0755);
  for (const char* d : {"", "sub/"}) {
    Write(std::string(d) + "app.py", "", 0644);
    Write(std::string(d) + "app.sh", "exit 0\n", 0644);
    Write(std::string(d) + "app", "#!/bin/sh\nexit 0\n", 0755);
  }
  const std::string path = D("$D/bin:/usr/bin:/bin");
  const Inner inners[] = {
      {"python3 SCRIPT.py", "script", "SCRIPT.py"},
      {"exec python3 -u SCRIPT.py", "script", "SCRIPT.py"},
      {"./SCRIPT", "executable", "./SCRIPT"},
      {"sh SCRIPT.sh", "script", "SCRIPT.sh"},
  };
  auto row = [&](const std::string& form, const Inner& in, const std::string& dir) {
    return expectReadAsItRuns(form, in, dir, path);
  };

  const std::string between[] = {"",
                                 "--",
                                 "-e",
                                 "-x",
                                 "-u",
                                 "-v",
                                 "-eu",
                                 "+e",
                                 "+x",
                                 "-e --",
                                 "-",
                                 "-o pipefail",
                                 "-s",
                                 "-f",
                                 "-a",
                                 "-C",
                                 "-O extglob",
                                 "+o posix",
                                 "-o errexit -e",
                                 "-e -o nounset --"};
  const std::string before[] = {"-ec",
                                "-ce",
                                "-e -c",
                                "-co pipefail",
                                "+e -c",
                                "-o errexit -c",
                                "-O extglob -c",
                                "--norc -c",
                                "--rcfile /dev/null -c",
                                "--noprofile --norc -ec"};
  for (std::string_view shell : {"sh", "bash", "dash", "zsh"}) {
    std::vector<std::string> forms;
    for (const auto& b : between) {
      forms.push_back(std::string(shell) + " -c " + b + (b.empty() ? "" : " ") + "'%C'");
    }
    for (const auto& b : before) {
      forms.push_back(std::string(shell) + " " + b + " '%C'");
    }
    for (const auto& form : forms) {
      for (const auto& in : inners) {
        bool ran = row(form, in, "");
        // Spellings every one of the four shells takes must have run.
        if (form.find("-c -- ") != std::string::npos || form.find("-c -e ") != std::string::npos ||
            form.find("-c +e ") != std::string::npos) {
          EXPECT_TRUE(ran) << form << " " << in.command;
        }
      }
    }
  }

  // env's split string read again as env's own arguments.
  struct Split {
    std::string words;  // %C: the inner command
    std::string dir;    // where a relative script is looked for
  };
  const Split splits[] = {
      {"%C", ""},
      {"A=1 %C", ""},
      {"A=1 B=2 %C", ""},
      {"-u HOME %C", ""},
      {"--unset=HOME %C", ""},
      {"-C sub %C", "sub/"},
      {"--chdir=sub %C", "sub/"},
      {"-v %C", ""},
      {"-- %C", ""},
      {"-u HOME A=1 %C", ""},
      {"-v -- A=1 %C", ""},
      {"A-B=1 %C", ""},
      {"-i A=1 $D/bin/%C", ""},
  };
  for (const auto& sp : splits) {
    for (const auto& in : inners) {
      if (in.command.rfind("exec", 0) == 0) continue;
      if (sp.words.find("$D/bin/") != std::string::npos && in.command.rfind("python3", 0) != 0) {
        continue;
      }
      std::string words = D(sp.words);
      for (const std::string& form :
           {"env -S '" + words + "'", "env --split-string='" + words + "'",
            "env -vS '" + words + "'", "env '-S" + words + "'"}) {
        EXPECT_TRUE(row(form, in, sp.dir)) << form << " " << in.command;
      }
      // The same string on the first line of a script started by name.
      for (const char* script : {"app", "missing"}) {
        std::string inner = replaceAll(in.command, "SCRIPT", script);
        Write(std::string("srv-") + script,
              "#!/usr/bin/env -S " + replaceAll(words, "%C", inner) + "\n", 0755);
      }
      std::string present = "./srv-app", missing = "./srv-missing";
      bool ran = runsForReal(present, path);
      EXPECT_TRUE(ran) << sp.words << " " << in.command;
      if (!ran) continue;
      auto ok = checkStdioCommand(present);
      EXPECT_TRUE(ok) << sp.words << " " << in.command << ": " << ok.error().what();
      EXPECT_FALSE(runsForReal(missing, path)) << sp.words << " " << in.command;
      // A shebang's interpreter is checked; the words after it are its own options.
      if (in.kind != "executable") continue;
      auto refused = checkStdioCommand(missing);
      ASSERT_FALSE(refused) << sp.words << " " << in.command << " passed";
      EXPECT_THAT(
          refused.error().what(),
          ::testing::HasSubstr("stdio MCP " + in.kind + " " +
                               base::Quote(sp.dir + replaceAll(in.file, "SCRIPT", "missing")) +
                               " was not found"))
          << sp.words << " " << in.command;
    }
  }
  // What env reads but cannot resolve here passes, saying so.
  auto p = checkStdioCommand("env -S 'PATH=/opt/x python3 missing.py'");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->not_checked,
            std::vector<std::string>{"the command of \"env\" after \"PATH=\" was not checked"});
}

// issue 56 decided: the common wrappers are read through to the command they start, each by
// its own options and operands; where the reading stops before the program's own file (an
// option not known here, a module, inline code, a package runner), the answer says so. Every
// row is run for real with the real wrappers.
TEST_F(PreflightTest, WrappersAreReadThroughOrNamed) {
  Write("bin/python3",
        "#!/bin/sh\nfor a; do case $a in -*) ;; *) [ -r \"$a\" ] && exit 0; exit 3;; esac; done\n"
        "exit 3\n",
        0755);
  Write("app.py", "", 0644);
  Write("app", "#!/bin/sh\nexit 0\n", 0755);
  const std::string path = D("$D/bin:/usr/bin:/bin");
  const Inner inners[] = {{"python3 SCRIPT.py", "script", "SCRIPT.py"},
                          {"./SCRIPT", "executable", "./SCRIPT"}};
  const std::string wrappers[] = {
      "nice %C",
      "nice -n 5 %C",
      "nice -n5 %C",
      "nice -5 %C",
      "nice --adjustment=5 %C",
      "nice --adjustment 5 %C",
      "ionice -c 3 %C",
      "ionice -c3 -t %C",
      "ionice --class 2 --classdata 7 %C",
      "timeout 5 %C",
      "timeout 5s %C",
      "timeout -k 1 -s KILL 5 %C",
      "timeout --signal=TERM --preserve-status 5 %C",
      "timeout -v --foreground 5 %C",
      "stdbuf -oL %C",
      "stdbuf -o L -e L %C",
      "stdbuf --output=L --error 0 %C",
      "nohup %C",
      "setsid -w %C",
      "setsid --wait %C",
      "chrt -o 0 %C",
      "chrt --other 0 %C",
      "chrt -b 0 %C",
      "taskset %MASK %C",
      "taskset -c %CPU %C",
      "taskset --cpu-list %CPU %C",
      "nice -n 5 timeout 5 taskset %MASK %C",
      "env nice -n 5 %C",
      "env -S 'nice -n 5 %C'",
      "sh -c 'nice -n 5 %C'",
      "sh -c 'exec nice -n 5 %C'",
      "sh -c 'exec timeout 5 %C'",
      "sh -c 'exec nohup %C'",
      "sh -c 'exec 2>>log.txt; exec %C'",
      "sh -c 'exec 2>>log.txt\nexec %C'",
      "bash -c 'exec </dev/null; exec setsid -w %C'",
  };
  // taskset names a CPU this test may run on.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (cpu < 63 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  for (std::string w : wrappers) {
    w = replaceAll(replaceAll(w, "%CPU", std::to_string(cpu)), "%MASK",
                   fmt::format("{:x}", uint64_t{1} << cpu));
    for (const auto& in : inners) {
      EXPECT_TRUE(expectReadAsItRuns(w, in, "", path)) << w << " " << in.command;
    }
  }

  // Where the reading stops, the answer names what was not read.
  Write("bin/uv", "#!/bin/sh\n", 0755);
  Write("bin/php", "#!/bin/sh\n", 0755);
  struct Said {
    std::string command, not_checked;
  };
  const Said said[] = {
      {"nice --frob 1 python3 missing.py",
       "what \"nice\" runs after its option \"--frob\" was not checked"},
      {"timeout -Z 5 python3 missing.py",
       "what \"timeout\" runs after its option \"-Z\" was not checked"},
      {"python3 -m nosuchmod", "what \"python3\" runs with its option \"-m\" was not checked"},
      {"nice python3 -c 'import x'",
       "what \"python3\" runs with its option \"-c\" was not checked"},
      {"uv run missing.py", "what \"uv\" runs was not checked"},
      {"sh -c 'exec nice $N python3 missing.py'",
       "what \"nice\" runs after a word the shell expands was not checked"},
      {"env -S 'PATH=/opt/x python3 missing.py'",
       "the command of \"env\" after \"PATH=\" was not checked"},
      {"sh -c 'exec 2>>log.txt | python3 missing.py'",
       "the shell command after \"|\" was not checked"},
      // issue 67: time and busybox are not read through, and the depth bound is said.
      {"time -p python3 missing.py", "what \"time\" runs was not checked"},
      {"busybox sh -c 'python3 missing.py'", "what \"busybox\" runs was not checked"},
      {"nice -n 5 timeout 5 nice nice python3 missing.py",
       "what \"python3\" runs past the fourth wrapper was not checked"},
      {"nice nice nice nice nice python3 app.py",
       "what \"nice\" runs past the fourth wrapper was not checked"},
      {"./envnice", "what \"nice\" runs behind its script's env shebang was not checked"},
  };
  Write("bin/time", "#!/bin/sh\n", 0755);
  Write("bin/busybox", "#!/bin/sh\n", 0755);
  Write("envnice", "#!/usr/bin/env -S nice -n 5 python9\n", 0755);
  for (const auto& row : said) {
    auto r = checkStdioCommand(row.command);
    ASSERT_TRUE(r) << row.command << ": " << r.error().what();
    EXPECT_EQ(r->not_checked, std::vector<std::string>{row.not_checked}) << row.command;
  }
  // php -e adds debugger information and takes no code; bash's --init-file takes a value.
  for (std::string_view cmd : {"php -e missing.php", "bash --init-file app.py missing.sh",
                               "nice -n 5", "env A=1 -- python3 app.py"}) {
    auto r = checkStdioCommand(cmd);
    EXPECT_FALSE(r) << cmd;
  }
  EXPECT_EQ(checkStdioCommand("timeout 5").error().what(),
            "stdio MCP wrapper \"timeout\" does not name a command");
}

TEST_F(PreflightTest, PathLookup) {
  Write("relbin/tool", "", 0755);
  Write("bin/tool", "", 0644);
  Write("other/tool", "", 0755);
  // A match through a relative directory is refused; a non-executable one is passed over.
  SetPath("$D/bin:relbin:$D/other");
  auto r = preflightStdioCommand("tool");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "stdio MCP executable \"tool\" is unavailable: exec: \"tool\": cannot run executable "
            "found relative to current directory");
  Write("tool", "", 0755);
  SetPath("$D/bin::$D/other");
  EXPECT_THAT(preflightStdioCommand("tool").error().what(),  // the empty element is "."
              ::testing::HasSubstr("cannot run executable found relative to current directory"));
  SetPath("$D/bin:$D/other");
  EXPECT_EQ(preflightStdioCommand("tool").value(), D("$D/other/tool"));
  // An empty PATH names no directory.
  SetPath("");
  Write("sh", "", 0755);
  EXPECT_THAT(preflightStdioCommand("sh").error().what(), ::testing::HasSubstr("was not found"));
}

TEST_F(PreflightTest, NestedShellWrappersStopAtDepthFour) {
  // Four wrappers down, the missing tool is checked; a fifth sh is only an executable.
  std::string cmd = "missing-tool";
  for (int i = 0; i < 4; ++i) cmd = "sh -c " + base::ShellQuote(cmd);
  auto four = preflightStdioCommand(cmd);
  ASSERT_FALSE(four);
  EXPECT_THAT(four.error().what(),
              ::testing::StartsWith("stdio MCP executable \"missing-tool\" was not found"));
  cmd = "sh -c " + base::ShellQuote(cmd);
  EXPECT_EQ(preflightStdioCommand(cmd).value(), "/usr/bin/sh");
}

TEST_F(PreflightTest, ShebangChains) {
  const std::string loop_msg =
      "has a shebang chain that loops or is deeper than 4 scripts; fix: update the first line "
      "to an installed interpreter";
  // A script that names itself.
  Write("bin/self", "#!/usr/bin/env self\n", 0755);
  auto self = preflightStdioCommand("self");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().what(),
            D("stdio MCP script \"$D/bin/self\" uses an unavailable interpreter via env; fix: "
              "install \"self\" or update the shebang: stdio MCP script \"$D/bin/self\" ") +
                loop_msg);
  // Two scripts that name each other, one through a path spelled differently.
  Write("bin/ping", "#!/usr/bin/env pong\n", 0755);
  Write("bin/pong", "#!/usr/bin/env $D/bin/../bin/ping\n", 0755);
  auto pair = preflightStdioCommand("ping");
  ASSERT_FALSE(pair);
  EXPECT_THAT(pair.error().what(), ::testing::EndsWith(loop_msg));

  // s1 -> s2 -> s3 -> s4 is fine; a fifth script in the chain is not.
  Write("bin/s5", "#!/bin/sh\n", 0755);
  for (int i = 1; i <= 4; ++i) {
    Write("bin/s" + std::to_string(i), "#!/usr/bin/env s" + std::to_string(i + 1) + "\n", 0755);
  }
  auto five = preflightStdioCommand("s1");
  ASSERT_FALSE(five);
  EXPECT_THAT(five.error().what(),
              ::testing::StartsWith(D("stdio MCP script \"$D/bin/s1\" uses an unavailable "
                                      "interpreter via env; fix: install \"s2\"")));
  EXPECT_THAT(five.error().what(), ::testing::EndsWith(D("\"$D/bin/s5\" ") + loop_msg));
  EXPECT_EQ(preflightStdioCommand("s2").value(), D("$D/bin/s2"));
}

// Root reads every file, and CI runs as root: there the case runs again in a child of this
// test program with the uid and gid of nobody.
TEST_F(PreflightTest, UnreadableFiles) {
  if (::geteuid() == 0) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string filter = "--gtest_filter=PreflightTest.UnreadableFiles";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      constexpr uid_t kNobody = 65534;
      if (::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0) {
        ::_exit(125);
      }
      ::execv(self, argv);
      ::_exit(126);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed as nobody (output above)";
    return;
  }
  Write("bin/xonly", "#!/bin/sh\n", 0111);
  Write("secret.py", "", 0200);
  Write("bin/python3", "#!/bin/sh\n", 0755);
  auto x = preflightStdioCommand("xonly");
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().what(),
            D("stdio MCP executable \"xonly\" could not be inspected; fix: ensure "
              "$D/bin/xonly is readable: open $D/bin/xonly: permission denied"));
  auto s = preflightStdioCommand("python3 secret.py");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(),
            "stdio MCP script \"secret.py\" is not readable; fix: chmod +r secret.py: open "
            "secret.py: permission denied");
}

}  // namespace
}  // namespace grellix::cli
