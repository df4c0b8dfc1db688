/*
 * Checks the knowledge base stage by stage and then as a whole. The first tests hand built
 * sections, prompts and documents to the internal functions, so a failure points to tokenizing,
 * splitting, scoring or excerpting alone. The middle ones run SearchFS over small in-memory file
 * sets and pin the formatted text and the binary-missing answer. The last ones load the embedded
 * documents, so they depend on what docs/ holds and can fail after an edit there.
 */
#include "docs/assistantkb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace grellix::docs {
namespace {

using internal::Document;
using internal::Section;

// Scoring and excerpting are called here without splitKnowledgeSections, so the lower-case copies
// it would supply have to be filled by hand.
Section sectionOf(std::string heading, std::string body) {
  Section s;
  s.heading = heading;
  s.heading_lower = base::ToLower(heading);
  s.body = body;
  s.search_text = base::ToLower(body);
  return s;
}

size_t lineCount(const std::string& s) { return base::Split(s, "\n").size(); }

TEST(Tokenize, Table) {
  struct Case {
    std::string prompt;
    std::vector<std::string> want;
  };
  // Short words are mostly dropped, yet "ui" and "id" stay while "ok" goes. Duplicates collapse
  // after lower-casing, with the first occurrence setting the order. Slash, dot and hyphen belong
  // to a token, and a non-ASCII letter ends it, which turns "café" into "caf".
  std::vector<Case> cases = {
      {"What is the readyz endpoint for?", {"readyz", "endpoint"}},
      {"ui id mcp ok", {"ui", "id", "mcp"}},
      {"how to do it", {}},
      {"a b c", {}},
      {"Proxy proxy PROXY --ca-bundle", {"proxy", "--ca-bundle"}},
      {"docs/deployment.md café", {"docs/deployment.md", "caf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::tokenizeKnowledgePrompt(c.prompt), c.want) << c.prompt;
  }
}

TEST(Sections, HeadingsAndFences) {
  // Fences are not tracked: the "# comment" line inside the sh block starts a section of its own,
  // leaving the opening fence with "Title" and the closing one with "comment". Text before the
  // first heading gets an empty heading, an indented heading still counts, and closing hashes stay
  // in the heading text.
  auto s = internal::splitKnowledgeSections(
      "intro line\r\n# Title\ntext\n```sh\n# comment\necho hi\n```\n  ## Sub ##\nmore\n");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].heading, "");
  EXPECT_EQ(s[0].body, "intro line");
  EXPECT_EQ(s[1].heading, "Title");
  EXPECT_EQ(s[1].body, "# Title\ntext\n```sh");
  EXPECT_EQ(s[2].heading, "comment");
  EXPECT_EQ(s[2].body, "# comment\necho hi\n```");
  EXPECT_EQ(s[3].heading, "Sub ##");
  EXPECT_EQ(s[3].body, "## Sub ##\nmore");
  EXPECT_EQ(s[3].search_text, "## sub ##\nmore");
  // Blank text gives no section at all, not one with an empty body.
  EXPECT_TRUE(internal::splitKnowledgeSections("\n  \n").empty());
}

TEST(Score, PointsAndBonuses) {
  Document d;
  d.path = "docs/troubleshooting.md";
  d.path_lower = d.path;
  d.title = "Troubleshooting guide";
  d.title_lower = "troubleshooting guide";
  auto sec = sectionOf("Troubleshooting readiness", "## Troubleshooting readiness\nreadyz readyz");
  // readyz: 2 occurrences (10) + troubleshooting bonus (12); endpoint: nothing.
  EXPECT_EQ(internal::knowledgeScore(d, sec, {"readyz", "endpoint"}), 22);
  // "troubleshooting": path 20, title 24, heading 28, one occurrence 5, no bonus.
  EXPECT_EQ(internal::knowledgeScore(d, sec, {"troubleshooting"}), 77);
  // Nine occurrences of "x" would give 45 points at 5 each; the cap of six holds them to 30.
  auto many = sectionOf("Pellora", "x x x x x x x x x pellora");
  Document p;
  p.path_lower = "docs/a.md";
  EXPECT_EQ(internal::knowledgeScore(p, many, {"x"}), 30);  // capped at 6 occurrences
  // The heading gives 28, the single occurrence 5 and the bonus 12; this document has no title and
  // its path does not match.
  EXPECT_EQ(internal::knowledgeScore(p, many, {"pellora"}), 28 + 5 + 12);
  // "aa" fits into "aaaa" at three offsets, but counting resumes after each hit, so it scores 2 x
  // 5.
  EXPECT_EQ(internal::knowledgeScore(p, sectionOf("", "aaaa"), {"aa"}), 10);  // non-overlapping
}

TEST(Excerpt, Windows) {
  std::string body(5000, 'x');
  // Overwrites four bytes in place, so the body stays at 5000 bytes wherever the hit lies.
  auto at = [&](size_t pos) {
    std::string b = body;
    b.replace(pos, 4, "hit!");
    return sectionOf("", b);
  };
  // The window opens 300 bytes before the hit: it runs from 2700 to 3900, and 300 + 4 + 896 makes
  // 1200. Text is cut off on both sides, so both markers appear.
  auto e1 = internal::excerptKnowledgeSection(at(3000), 1200, {"hit!"});
  EXPECT_EQ(e1, "...\n" + std::string(300, 'x') + "hit!" + std::string(896, 'x') + "\n...");
  // Opening at 4496 would leave just 504 bytes, so the window is pulled back to 3800 to stay full.
  // It reaches the end of the body and has no closing marker.
  auto e2 = internal::excerptKnowledgeSection(at(4796), 1200, {"hit!"});
  EXPECT_EQ(e2, "...\n" + std::string(996, 'x') + "hit!" + std::string(200, 'x'));
  // A hit less than 300 bytes in makes the window start at 0, without a leading marker.
  auto e3 = internal::excerptKnowledgeSection(at(100), 1200, {"hit!"});
  EXPECT_EQ(e3.substr(0, 100), std::string(100, 'x'));
  EXPECT_TRUE(e3.ends_with("\n..."));
  // A body of exactly the limit is returned whole.
  EXPECT_EQ(internal::excerptKnowledgeSection(sectionOf("", std::string(1200, 'y')), 1200, {}),
            std::string(1200, 'y'));
  // A limit of 0 falls back to 1200, and a token that is not found puts the window at the start.
  auto none = internal::excerptKnowledgeSection(sectionOf("", body), 0, {"zzz"});
  EXPECT_EQ(none, std::string(1200, 'x') + "\n...");
}

TEST(SearchFS, TiesOrderAndFallbackToken) {
  static const base::EmbeddedFile files[] = {
      {"connectors.md", "# Proxy\nproxy here\n# Other\nproxy here\n"},
      {"configuration.md", "# Proxy\nproxy here\n"},
      {"empty.md", "\n\n"},
      {"stop.md", "# grellix\nabout grellix\n"},
  };
  base::EmbeddedFS fs(files);
  // A document gives at most one match, its best section, so "Other" does not appear. The two
  // scores are equal, and the path then decides the order, not the order of the input list.
  auto m = SearchFS("proxy", fs, {"connectors.md", "configuration.md", "empty.md"}, "docs/", 5, 0);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].path, "docs/configuration.md");
  EXPECT_EQ(m[1].path, "docs/connectors.md");
  EXPECT_EQ(m[1].heading, "Proxy");
  EXPECT_EQ(m[1].excerpt, "# Proxy\nproxy here");
  EXPECT_EQ(m[0].score, m[1].score);
  EXPECT_EQ(SearchFS("proxy", fs, {"connectors.md", "configuration.md"}, "docs/", 0, 0).size(), 1u);
  // Every word of this prompt is dropped by the tokenizer; the search then falls back to
  // "grellix", which of these files only stop.md contains.
  auto g = SearchFS("how to do it", fs, {"connectors.md", "stop.md"}, "p/", 3, 0);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].path, "p/stop.md");
  EXPECT_TRUE(SearchFS("proxy", fs, {"missing.md"}, "docs/", 3, 0).empty());

  // Two sections of one document with the same score: the earlier one is the match.
  static const base::EmbeddedFile tied[] = {
      {"tie.md", "# First\nproxy and proxy\n# Second\nproxy and proxy\n"},
  };
  base::EmbeddedFS tied_fs(tied);
  auto t = SearchFS("proxy", tied_fs, {"tie.md"}, "docs/", 3, 0);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].heading, "First");
  EXPECT_EQ(t[0].excerpt, "# First\nproxy and proxy");
}

TEST(Format, Lines) {
  // Headers alone are not worth sending, so no matches means no text.
  EXPECT_EQ(FormatPromptContext({"h"}, "p", {}), "");
  auto out = FormatPromptContext(
      {"h1", "h2"}, "  ", {Match{"docs/a.md", "A", "x\ny", 3}, Match{"docs/b.md", "", "z", 1}});
  EXPECT_EQ(out,
            "h1\nh2\nknowledge.match.1.path=docs/a.md\nknowledge.match.1.heading=A\n"
            "knowledge.match.1.excerpt_begin\nx\ny\nknowledge.match.1.excerpt_end\n"
            "knowledge.match.2.path=docs/b.md\nknowledge.match.2.excerpt_begin\nz\n"
            "knowledge.match.2.excerpt_end");
}

TEST(MissingBinary, Classifier) {
  struct Case {
    std::string prompt;
    bool want;
  };
  // The prompt must name the program and also speak of a lost or wanted binary: "not found on my
  // PATH" alone fails, and so does "missing" when it concerns a feature.
  std::vector<Case> cases = {
      {"grellix not found on my PATH", true},
      {"lumbra says command not found", true},
      {"How do I build grellix from source?", true},
      {"download grellix", true},
      {"install the grellix binary", true},
      {"where is the grellix executable to download", true},
      {"grellix is missing a feature", false},
      {"not found on my PATH", false},
      {"", false},
      {"what is the readyz endpoint for grellix", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMissingBinaryPrompt(c.prompt), c.want) << c.prompt;
}

TEST(MissingBinary, GuidanceText) {
  auto text = internal::buildMissingBinaryPromptContextForOS(HostOS::kPosix);
  auto lines = base::Split(text, "\n");
  // The checks below go by line index, so a line added to the guidance shifts them.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "Deterministic grellix binary-missing guidance injected from the binary.");
  EXPECT_EQ(lines[3], kReleasesURL);
  EXPECT_EQ(lines[4], kRepositoryURL);
  EXPECT_EQ(lines[5], kCloneCommand);
  EXPECT_EQ(lines[6], kBuildCommand);
  EXPECT_EQ(lines[8], "grellix quarn plugin install");
  EXPECT_EQ(lines[10], "sh scripts/install_plugin.sh --grellix-bin /path/to/grellix");
  EXPECT_EQ(lines[12], "GRELLIX_BIN");
  EXPECT_EQ(lines[13], "--grellix-bin /path/to/grellix");
  EXPECT_EQ(lines[14],
            "Do not suggest non-public installer or checkout-specific commands for generic "
            "missing-binary guidance.");
  auto win = base::Split(internal::buildMissingBinaryPromptContextForOS(HostOS::kWindows), "\n");
  ASSERT_EQ(win.size(), 15u);
  EXPECT_EQ(win[13], "--grellix-bin C:\\\\path\\\\to\\\\grellix.exe");
  EXPECT_EQ(BuildPromptContext("grellix not found on my PATH"), text);
}

TEST(Embedded, SeventeenDocumentsInByteOrder) {
  auto paths = internal::embeddedDocumentPaths();
  ASSERT_EQ(paths.size(), 17u);
  EXPECT_EQ(paths.front(), "README.md");
  // "." sorts before "/" in byte order, which puts deployment.md directly ahead of the files in
  // deployment/.
  auto dep = std::find(paths.begin(), paths.end(), "deployment.md");
  ASSERT_NE(dep, paths.end());
  EXPECT_EQ(*(dep + 1), "deployment/docker.md");
  auto docs = internal::loadKnowledgeDocumentsFromPaths(DocsFS(), paths, "docs/");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->size(), 17u);
  for (const auto& d : *docs) EXPECT_FALSE(d.sections.empty()) << d.path;
}

TEST(Embedded, ReadyzFindsTroubleshooting) {
  auto m = Search("What is the readyz endpoint for?", 3);
  ASSERT_FALSE(m.empty());
  bool found = false;
  // A place anywhere among the three matches is enough, so document edits may change the ranking
  // without failing the test.
  for (const auto& x : m) found = found || x.path == "docs/troubleshooting.md";
  EXPECT_TRUE(found);
  auto ctx = BuildPromptContext("What is the readyz endpoint for?");
  EXPECT_TRUE(ctx.starts_with("Packaged grellix knowledge base injected from the binary.\n"));
  EXPECT_EQ(BuildPromptContext("zzzqqq"), "");
  EXPECT_GT(lineCount(ctx), 6u);
}

}  // namespace
}  // namespace grellix::docs
