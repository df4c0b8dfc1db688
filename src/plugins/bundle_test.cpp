/*
 * Holds the plugin bundle to its rules: name and manifest checks on given strings, the export on
 * real temporary directories, and the embedded files by their text. The export tests share a
 * fixture that gives each test a fresh directory under a fixed umask, so modes and messages can be
 * compared exactly. The script tests cut pieces out of a shell script, respell them through a
 * table of pairs and look for the result in its PowerShell twin. No script is run here, so a
 * wording changed in one script fails until the twin, or the table, follows.
 */
#include "plugins/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"

namespace grellix::plugins {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The label is part of the text, so this fits only checks made with the label "lumbra manifest
// name". manifestName passes that same label, which lets the manifest test below share the
// constant.
constexpr std::string_view kBadChars =
    "lumbra manifest name must use letters, numbers, '.', '_' or '-' and must not contain path "
    "separators";

TEST(PluginSegment, Table) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // 128 and 129 characters stand on either side of the length limit. " lumbra" trims to a valid
  // name and is refused only because the trimmed text differs from the value; " \t " trims to
  // nothing and so gets the message for an empty value.
  const Case cases[] = {
      {"lumbra", ""},
      {"a", ""},
      {"A.b_c-9", ""},
      {std::string(128, 'x'), ""},
      {std::string(129, 'x'), std::string(kBadChars)},
      {"..", std::string(kBadChars)},
      {".", std::string(kBadChars)},
      {" lumbra", std::string(kBadChars)},
      {"lumbra\n", std::string(kBadChars)},
      {"a/b", std::string(kBadChars)},
      {"a\\b", std::string(kBadChars)},
      {".hidden", std::string(kBadChars)},
      {"-x", std::string(kBadChars)},
      {"lumbra@debug", std::string(kBadChars)},
      {"", "lumbra manifest name must be a non-empty string"},
      {" \t ", "lumbra manifest name must be a non-empty string"},
  };
  for (const auto& c : cases) {
    auto st = validatePluginSegment(c.value, "lumbra manifest name");
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << c.value << ": " << st.error().what();
    } else {
      // ASSERT leaves the test here, before the next line asks a successful status for its error.
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().what(), c.error) << c.value;
    }
  }
}

TEST(PluginManifest, EmbeddedNameIsLumbra) {
  auto name = LumbraManifest();
  ASSERT_TRUE(name) << name.error().what();
  EXPECT_EQ(*name, "lumbra");
}

TEST(PluginManifest, ParseAndNameFailures) {
  // Fields other than name are ignored, whatever they hold.
  EXPECT_EQ(internal::manifestName(R"({"name":"x1","version":"2"})").value(), "x1");
  auto bad = internal::manifestName("{");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the words after
  // it are left free.
  EXPECT_EQ(bad.error().what().rfind("parse lumbra manifest: ", 0), 0u) << bad.error().what();
  auto wrong_kind = internal::manifestName(R"({"name":7})");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().what().rfind("parse lumbra manifest: ", 0), 0u);
  // A missing name is no parse error: it stays an empty string and is refused by the segment
  // check, hence the other message. A null name takes the same path.
  EXPECT_EQ(internal::manifestName(R"({"version":"1"})").error().what(),
            "lumbra manifest name must be a non-empty string");
  EXPECT_EQ(internal::manifestName(R"({"name":"../x"})").error().what(), kBadChars);
}

// Gives each test its own empty directory in dir_ and removes it afterwards with what the test
// left in it.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Directories are made with mkdirat, which takes the umask off the mode: under 022 a mode of
    // 0755 stays 0755, under 077 it would become 0700 and the mode checks would fail. The umask
    // belongs to the whole process, so TearDown puts the old one back.
    old_umask_ = umask(022);
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/grellix-bundle-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs even when SetUp failed at mkdtemp; dir_ is then empty and rm -rf '' removes nothing.
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }
  // Permission bits only, without the file type. lstat looks at the path itself, so a link would
  // not be reported with its target's mode.
  mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  mode_t old_umask_ = 0;
  std::string dir_;
};

TEST_F(ExportTest, WritesFifteenFilesWithModes) {
  ASSERT_EQ(LumbraExportFiles().size(), 15u);
  std::string out = dir_ + "/out";
  // Lies beside the export directory, not in it, and must come through unchanged.
  ASSERT_TRUE(base::WriteFile(dir_ + "/keep.txt", "mine", 0600));
  ASSERT_TRUE(LumbraExportToDir(out)) << "export";
  int scripts = 0;
  for (auto path : LumbraExportFiles()) {
    // 7 is the length of "lumbra/", so "lumbra/scripts/lumbra" is expected at out +
    // "/scripts/lumbra".
    std::string dest = out + "/" + std::string(path.substr(7));
    auto want = LumbraFS().ReadFile(path);
    ASSERT_TRUE(want) << path;
    EXPECT_EQ(base::ReadFile(dest).value(), *want) << path;
    EXPECT_EQ(Mode(dest), IsLumbraScript(path) ? 0755u : 0644u) << path;
    scripts += IsLumbraScript(path) ? 1 : 0;
  }
  // The mode check above asks IsLumbraScript for its expectation and would agree with a wrong
  // answer. The count catches a script path that matches none of the exported ones.
  EXPECT_EQ(scripts, 6);
  EXPECT_EQ(Mode(out + "/.quarn-plugin"), 0755u);
  EXPECT_EQ(Mode(out + "/skills/lumbra/references"), 0755u);
  // The lumbra router script names this file, but it is not part of the bundle and the export must
  // not create it.
  EXPECT_FALSE(base::FileExists(out + "/.grellix-bin"));
  EXPECT_EQ(base::ReadFile(dir_ + "/keep.txt").value(), "mine");
}

TEST_F(ExportTest, ExistingFileKeepsModeAndOthersStay) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/scripts", 0755));
  // 0600 here and 0700 below differ from the 0644 and 0755 that new files get, so finding them
  // again after the export proves that the old modes were kept.
  ASSERT_TRUE(base::WriteFile(dir_ + "/README.md", "old text that is longer than nothing", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/scripts/lumbra", "old", 0700));
  ASSERT_TRUE(base::WriteFile(dir_ + "/notes.txt", "mine", 0644));
  ASSERT_TRUE(LumbraExportToDir(dir_));
  EXPECT_EQ(Mode(dir_ + "/README.md"), 0600u);
  EXPECT_EQ(Mode(dir_ + "/scripts/lumbra"), 0700u);
  EXPECT_EQ(base::ReadFile(dir_ + "/README.md").value(),
            LumbraFS().ReadFile("lumbra/README.md").value());
  EXPECT_EQ(base::ReadFile(dir_ + "/notes.txt").value(), "mine");
}

TEST_F(ExportTest, FailuresNameTheFile) {
  // Refused before anything on disk is touched.
  auto empty = LumbraExportToDir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "export directory is required");

  // A link planted at a file's place is not followed.
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious", 0644));
  std::string out = dir_ + "/shared";
  ASSERT_TRUE(base::MkdirAll(out, 0755));
  // AGENTS.md is third in the export order. The manifest and README.md are therefore written
  // before the failure, which the check for README.md below relies on.
  ASSERT_EQ(symlink(victim.c_str(), (out + "/AGENTS.md").c_str()), 0);
  auto st = LumbraExportToDir(out);
  ASSERT_FALSE(st);
  // issue 48: in the one writer's words.
  EXPECT_EQ(st.error().what(), "write embedded plugin file " + out + "/AGENTS.md: write " + out +
                                   "/AGENTS.md: is a symbolic link (not followed)");
  EXPECT_EQ(base::ReadFile(victim).value(), "precious");
  // Files before the failing one were written and stay.
  EXPECT_TRUE(base::FileExists(out + "/README.md"));

  // A file where a directory belongs.
  std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(base::MkdirAll(blocked, 0755));
  // mkdirat reports EEXIST for this file, which openDirBelow accepts as "already there"; the open
  // as a directory then fails. The first file that needs scripts/ is install_plugin.py, so the
  // message names that one.
  ASSERT_TRUE(base::WriteFile(blocked + "/scripts", "x", 0644));
  auto dir_err = LumbraExportToDir(blocked);
  ASSERT_FALSE(dir_err);
  // Only the start is compared, since the rest carries the system's own error text.
  EXPECT_EQ(
      dir_err.error().what().rfind(
          "create embedded plugin directory for " + blocked + "/scripts/install_plugin.py: ", 0),
      0u)
      << dir_err.error().what();

  // A bundle without one of its files.
  static const base::EmbeddedFile partial_files[] = {{"lumbra/.quarn-plugin/plugin.json", "{}"}};
  // The export copies bytes without parsing them, so "{}" passes as a manifest and the first
  // failure is the second file in the list.
  base::EmbeddedFS partial(partial_files);
  auto missing = internal::exportToDir(partial, dir_ + "/partial");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().what(),
      "read embedded plugin file lumbra/README.md: open lumbra/README.md: file does not exist");
}

// issue 29 decided: no directory below the destination is followed when it is a link, so a
// link planted in place of scripts/ or skills/lumbra/ cannot lead the export elsewhere.
TEST_F(ExportTest, LinkedDirectoryBelowTheDestinationIsNotFollowed) {
  // The pairs depend on the order of the export list: first_file is the first entry whose path
  // leads through link. Reordering the list can change them.
  struct Case {
    std::string link;        // below the destination, made a link to the victim directory
    std::string first_file;  // the first file written through it
  };
  const Case cases[] = {
      {"scripts", "scripts/install_plugin.py"},
      {"skills", "skills/lumbra/SKILL.md"},
      {"skills/lumbra", "skills/lumbra/SKILL.md"},
      {"skills/lumbra/references", "skills/lumbra/references/binary.md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::string base = dir_ + "/case" + std::to_string(n++);
    std::string victim = base + "/victim";
    std::string out = base + "/shared";
    ASSERT_TRUE(base::MkdirAll(victim, 0755));
    // These are names the export itself writes into the linked directories, so following a link
    // would overwrite one of them or add a file beside them. Both would show in the checks on the
    // victim below.
    ASSERT_TRUE(base::WriteFile(victim + "/lumbra", "precious", 0644));
    ASSERT_TRUE(base::WriteFile(victim + "/SKILL.md", "precious", 0644));
    ASSERT_TRUE(base::WriteFile(victim + "/binary.md", "precious", 0644));
    std::string link = out + "/" + c.link;
    // Makes the real directories above the link: for "skills/lumbra" that is out + "/skills", for
    // "scripts" it is out itself.
    ASSERT_TRUE(base::MkdirAll(link.substr(0, link.rfind('/')), 0755));
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

    auto st = LumbraExportToDir(out);
    ASSERT_FALSE(st);
    // Two paths appear: the file that was due and the directory where the walk stopped. For the
    // link "skills" these are skills/lumbra/SKILL.md and skills.
    EXPECT_EQ(st.error().what(), "create embedded plugin directory for " + out + "/" +
                                     c.first_file + ": open " + link +
                                     ": is a symbolic link (not followed)");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(victim)) {
      left.push_back(e.path().filename());
    }
    // The directory iterator gives no fixed order. Sorting puts upper case before lower case,
    // hence SKILL.md first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"SKILL.md", "binary.md", "lumbra"}));
    for (const auto& name : left)
      EXPECT_EQ(base::ReadFile(victim + "/" + name).value(), "precious");
  }

  // The destination itself may be a link: the operator named it.
  std::string real = dir_ + "/real";
  ASSERT_TRUE(base::MkdirAll(real, 0755));
  ASSERT_EQ(symlink(real.c_str(), (dir_ + "/named").c_str()), 0);
  // The root is opened without O_NOFOLLOW, unlike the directories below it, so the files land in
  // the link's target.
  ASSERT_TRUE(LumbraExportToDir(dir_ + "/named"));
  EXPECT_TRUE(base::FileExists(real + "/scripts/lumbra"));
  // One that points nowhere is said to be so (issue 56).
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  auto dangling = LumbraExportToDir(dir_ + "/dangling");
  ASSERT_FALSE(dangling);
  // The destination fails before the first file is read, yet the message still names that file,
  // with the leading "lumbra/" cut off at the first slash.
  EXPECT_EQ(dangling.error().what(),
            "create embedded plugin directory for " + dir_ + "/dangling/" +
                std::string(LumbraExportFiles()[0].substr(LumbraExportFiles()[0].find('/') + 1)) +
                ": mkdir " + dir_ +
                "/dangling: is a symbolic link to a directory that does not exist");
  EXPECT_FALSE(base::FileExists(dir_ + "/nowhere"));
}

// A FIFO at a file's place fails at once instead of waiting for a reader, in the one writer's
// words (issue 48).
TEST_F(ExportTest, FifoAtAFilePlaceFails) {
  ASSERT_EQ(mkfifo((dir_ + "/README.md").c_str(), 0644), 0);
  auto st = LumbraExportToDir(dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "write embedded plugin file " + dir_ + "/README.md: write " + dir_ +
                                   "/README.md: is a FIFO, not a regular file");
}

// No PowerShell or cmd.exe here: the Windows scripts are held to the POSIX ones by their text.
std::string Script(std::string_view name) {
  return std::string(LumbraFS().ReadFile(fmt::format("lumbra/scripts/{}", name)).value());
}

// The text between open and the next close after it; empty when either is missing.
std::string Between(const std::string& text, std::string_view open, std::string_view close) {
  // The search for close starts behind open, so both may hold the same quote: in X='ab', open X='
  // and close ' give ab.
  size_t b = text.find(open);
  if (b == std::string::npos) return "";
  b += open.size();
  size_t e = text.find(close, b);
  return e == std::string::npos ? "" : text.substr(b, e - b);
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains from is not
  // replaced again: "aa" with "a" to "aa" gives "aaaa" and stops. from must not be empty, as an
  // empty text matches at each position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Each marker is found, and after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& markers) {
  // Moves behind each marker found, so markers cannot overlap and one listed twice must occur
  // twice. A failed ASSERT leaves only this helper; the calling test goes on.
  size_t at = 0;
  for (const auto& m : markers) {
    size_t found = text.find(m, at);
    ASSERT_NE(found, std::string::npos) << m << " (in order)";
    at = found + m.size();
  }
}

struct ScriptPair {
  const char* sh;
  const char* ps1;
  // What the PowerShell text says where the POSIX one says the key.
  std::vector<std::pair<std::string, std::string>> spelling;
};

// The rows of a pair are applied from top to bottom, each to the result of the ones before. A
// longer spelling has to stand above a shorter one that could match inside it, as "sh
// scripts/install_plugin.sh" stands above "install_plugin.sh:".
const ScriptPair kPairs[] = {
    {"lumbra",
     "lumbra.ps1",
     {{"scripts/lumbra", "scripts\\lumbra.ps1"},
      {"$2", "$($Rest[1])"},
      {"/path/to/grellix", "C:\\path\\to\\grellix.exe"},
      {"${RELEASES_URL}", "$ReleasesUrl"},
      {"${SOURCE_URL}", "$SourceUrl"},
      {"Tried:${attempts}", "Tried:"}}},
    {"install_plugin.sh",
     "Install-Plugin.ps1",
     {{"sh scripts/install_plugin.sh", "Install-Plugin.ps1"},
      {"install_plugin.sh:", "Install-Plugin.ps1:"},
      {"$1", "$a"},
      {"$explicit_bin", "$ExplicitBin"},
      {"/path/to/grellix", "C:\\path\\to\\grellix.exe"},
      {"${RELEASES_URL}", "$ReleasesUrl"},
      {"${SOURCE_URL}", "$SourceUrl"},
      {"Tried:${attempts}", "Tried:"}}},
};

std::string Respell(std::string line, const ScriptPair& pair) {
  for (const auto& [from, to] : pair.spelling) line = ReplaceAll(line, from, to);
  return line;
}

TEST(BundleScripts, PowerShellScriptsSayWhatTheShellScriptsSay) {
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair.ps1);
    std::string sh = Script(pair.sh);
    std::string ps1 = Script(pair.ps1);
    // The same usage text.
    std::string sh_usage = Between(sh, "<<'USAGE'\n", "\nUSAGE\n");
    // Between gives an empty text for a missing marker, so without this check two scripts that
    // both lost their usage text would compare equal.
    ASSERT_FALSE(sh_usage.empty());
    EXPECT_EQ(Between(ps1, "@'\n", "\n'@"), Respell(sh_usage, pair));
    // The same addresses.
    EXPECT_EQ(Between(ps1, "$ReleasesUrl = '", "'"), Between(sh, "RELEASES_URL=\"", "\""));
    EXPECT_EQ(Between(ps1, "$SourceUrl = '", "'"), Between(sh, "SOURCE_URL=\"", "\""));
    // Every message line: the short ones and the not-found text, line by line.
    std::vector<std::string> messages;
    for (size_t at = sh.find("echo \""); at != std::string::npos; at = sh.find("echo \"", at + 1)) {
      size_t end = sh.find("\" >&2", at);
      // Takes an echo only if its closing quote and >&2 come before the end of the line. The 6 is
      // the length of echo and its opening quote: for echo "bad" >&2 at 0, end is 9 and the
      // message is the 3 characters from 6.
      if (end != std::string::npos && sh.find('\n', at) > end) {
        messages.push_back(sh.substr(at + 6, end - at - 6));
      }
    }
    EXPECT_GE(messages.size(), 1u);
    for (auto& line : base::Split(Between(sh, "cat >&2 <<EOT\n", "\nEOT\n"), "\n")) {
      messages.push_back(line);
    }
    // Together with the count before the loop this shows that both sources, the echo lines and the
    // here-document, were really found.
    EXPECT_GE(messages.size(), 8u);
    for (const auto& m : messages) {
      std::string want = Respell(m, pair);
      // The quotes belong to the search, so the message has to be a whole PowerShell string and
      // not a piece of a longer one.
      EXPECT_TRUE(ps1.find("'" + want + "'") != std::string::npos ||
                  ps1.find("\"" + want + "\"") != std::string::npos)
          << want;
    }
    // The same discovery attempts, in the same order.
    for (auto note : {"GRELLIX_BIN (not set)", " (not found)", " on PATH (not found)"}) {
      EXPECT_THAT(ps1, HasSubstr(note)) << note;
    }
    // Each script has its own marker list because the names within one place are ordered
    // differently, with .exe first in PowerShell. The places themselves keep one order: flag,
    // variable, nearby candidates, the source tree's release build before its ci build, then PATH.
    ExpectInOrder(sh, {"--grellix-bin", "GRELLIX_BIN-",
                       "for candidate in grellix grellix.exe "
                       "bin/grellix bin/grellix.exe; do",
                       "*/src/plugins/lumbra)", "/build/release/grellix\"", "/build/ci/grellix\"",
                       "for name in grellix grellix.exe; do", "command -v"});
    ExpectInOrder(ps1, {"'--grellix-bin'", "$env:GRELLIX_BIN",
                        "@('grellix.exe', 'grellix', 'bin\\grellix.exe', 'bin\\grellix')",
                        "-like '*/src/plugins/lumbra'", "'build\\release\\grellix'",
                        "'build\\ci\\grellix'", "@('grellix.exe', 'grellix')", "Get-Command"});
  }
}

TEST(BundleScripts, PowerShellRouterMapsTheSameCommands) {
  std::string sh = Script("lumbra");
  std::string ps1 = Script("lumbra.ps1");
  ExpectInOrder(sh, {"GRELLIX_BIN-", "/.grellix-bin\"", "for candidate in"});
  ExpectInOrder(ps1, {"$env:GRELLIX_BIN", "'.grellix-bin'", "$Candidates = "});
  // Each row of the POSIX router's table ("words) set -- target "$@" ;;") as the PowerShell
  // router spells it.
  std::string table = Between(sh, "case \"$word\" in\n", "  *)");
  int rows = 0;
  for (auto& row : base::Split(table, "\n")) {
    size_t paren = row.find(") set -- ");
    // Lines of the cut that are not table rows are passed over; the count after the loop makes
    // sure that real rows were not lost this way.
    if (paren == std::string::npos) continue;
    ++rows;
    std::vector<std::string> words;
    for (auto& w : base::Split(row.substr(0, paren), "|"))
      words.push_back(std::string(base::TrimSpace(w)));
    // For a row a|b) set -- x "$word" "$@" ;; the target is x "$word". It becomes $Routed = @('x',
    // $Word) + $Tail, expected behind the condition { $_ -cin @('a', 'b') } {.
    std::string target = Between(row, ") set -- ", " \"$@\" ;;");
    std::vector<std::string> quoted;
    for (auto& t : base::Split(target, " "))
      quoted.push_back(t == "\"$word\"" ? "$Word" : "'" + t + "'");
    std::string routed = "$Routed = @(" + base::Join(quoted, ", ") + ") + $Tail";
    std::string condition;
    if (words.size() == 1) {
      condition = "'" + words[0] + "' {";
    } else {
      std::vector<std::string> q;
      for (auto& w : words) q.push_back("'" + w + "'");
      condition = "{ $_ -cin @(" + base::Join(q, ", ") + ") } {";
    }
    SCOPED_TRACE(row);
    // Each row is searched from the top again, so the PowerShell router may list its rows in
    // another order, but the routing must follow its own condition.
    ExpectInOrder(ps1, {"switch -CaseSensitive ($Word) {", condition, routed});
  }
  // A row added to the shell router's table needs this number raised as well as a PowerShell twin.
  EXPECT_EQ(rows, 3);
  EXPECT_THAT(sh, HasSubstr("if [ \"$arg\" = \"--json\" ]; then has_json=1; fi"));
  EXPECT_THAT(ps1, HasSubstr("if (-not ($Routed -ccontains '--json')) { $Routed += '--json' }"));
  EXPECT_THAT(sh, HasSubstr("[ \"$1\" = \"-h\" ] || [ \"$1\" = \"--help\" ]"));
  EXPECT_THAT(ps1, HasSubstr("$Rest[0] -ceq '-h' -or $Rest[0] -ceq '--help'"));
}

// The POSIX wrapper's flags, its call of the install and that it takes no hint are run under
// dash in tests/e2e (WrapperArgumentsAndMissingProgram, CandidateRulesAreTheSameInEveryScript);
// with no PowerShell here the PowerShell wrapper is still held to them by its text.
TEST(BundleScripts, PowerShellWrapperTakesTheSameFlagsAndNoHint) {
  std::string ps1 = Script("Install-Plugin.ps1");
  // The c in -ceq makes the comparison case-sensitive, as the shell's is; plain -eq would accept
  // -H too.
  EXPECT_THAT(ps1, HasSubstr("$a -ceq '-h' -or $a -ceq '--help'"));
  EXPECT_THAT(ps1, HasSubstr("$a -ceq '--grellix-bin' -or $a -ceq '--quarn-home'"));
  // The order matters: the arguments are complete before the call, and $LASTEXITCODE then hands
  // the program's exit code to the caller.
  ExpectInOrder(ps1, {"@('quarn', 'plugin', 'install')", "@('--quarn-home', $QuarnHome)",
                      "& $GrellixBin @InstallArgs", "exit $LASTEXITCODE"});
  EXPECT_THAT(ps1, Not(HasSubstr(".grellix-bin")));
}

TEST(BundleScripts, CmdShimLinesEndInCrLf) {
  std::string cmd = Script("lumbra.cmd");
  // Must stop the test on failure: with fewer than two characters, size() - 2 below would wrap
  // around.
  ASSERT_THAT(cmd, ::testing::EndsWith("\r\n"));
  auto lines = base::Split(cmd.substr(0, cmd.size() - 2), "\r\n");
  for (const auto& line : lines) {
    // The text was split at CR LF pairs, so a CR or LF left inside a piece is one that stood
    // alone.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "@echo off");
  EXPECT_THAT(lines[1], ::testing::StartsWith("rem "));
  // %~dp0 is the shim's own directory with a trailing backslash, so the router is found from
  // whatever directory the shim is called; %* passes the arguments on.
  EXPECT_EQ(lines[2], "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0lumbra.ps1\" %*");
  EXPECT_EQ(lines[3], "exit /b %ERRORLEVEL%");
}

// The program reads no such variables: the bundle names them only inside env: references.
TEST(BundleFiles, ExampleKeyNamesOnlyAsReferences) {
  for (auto path : LumbraExportFiles()) {
    std::string text(LumbraFS().ReadFile(path).value());
    for (std::string name : {"LUMBRA_ADMIN_KEY", "LUMBRA_RUNTIME_API_KEY"}) {
      for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
        // pos >= 4 is tested first so that pos - 4 cannot wrap around; a name at the very start of
        // a file counts as a failure.
        EXPECT_TRUE(pos >= 4 && text.compare(pos - 4, 4, "env:") == 0)
            << path << ": " << text.substr(pos >= 20 ? pos - 20 : 0, 40);
      }
    }
  }
}

TEST(BundleFiles, SkillFrontMatterAndManifest) {
  auto skill = std::string(LumbraFS().ReadFile("lumbra/skills/lumbra/SKILL.md").value());
  // Position 0 matters: the front matter has to begin with the first byte of the file.
  EXPECT_EQ(skill.rfind("---\nname: lumbra\ndescription: ", 0), 0u);
  auto manifest = std::string(LumbraFS().ReadFile("lumbra/.quarn-plugin/plugin.json").value());
  // Compared as text, spaces included, so reformatting the manifest fails here even if the JSON
  // means the same.
  for (auto word :
       {"\"version\": \"0.1.0\"", "\"skills\": \"./skills/\"", "\"displayName\": \"Lumbra\"",
        "\"category\": \"Developer Tools\"", "[\"Interactive\", \"Read\", \"Write\", \"Shell\"]"}) {
    EXPECT_THAT(manifest, ::testing::HasSubstr(word)) << word;
  }
}

}  // namespace
}  // namespace grellix::plugins
