// The documents knowledge base: a keyword search over the operator and contributor documents
// compiled into the binary (docs/), and the fixed answer for prompts about a missing grellix
// binary. No model, index or network: the same prompt always gives the same text.
//
//   std::string ctx = docs::BuildPromptContext("What is the readyz endpoint for?");
//   for (const auto& m : docs::Search("proxy environment", 3)) std::cout << m.path << "\n";
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

namespace grellix::docs {

// One search hit.
struct Match {
  std::string path;
  std::string heading;
  std::string excerpt;
  int score = 0;
  bool operator==(const Match&) const = default;
};

// The public places and commands that every binary-missing answer names. One set, shared by
// the guidance texts of both knowledge bases; the build line works from a fresh clone and
// leaves bin/grellix.
inline constexpr std::string_view kReleasesURL = "https://downloads.velmar.com/grellix/releases";
inline constexpr std::string_view kRepositoryURL = "https://source.velmar.com/velmar/grellix";
inline constexpr std::string_view kCloneCommand =
    "git clone https://source.velmar.com/velmar/grellix.git";
inline constexpr std::string_view kBuildCommand =
    "make build && install -D -m 0755 build/release/grellix bin/grellix";
inline constexpr std::string_view kBuildCommandWindows =
    "cmake --preset release && cmake --build --preset release && copy build\\release\\grellix.exe "
    "bin\\grellix.exe";

// Which variant of the fixed texts: Windows, or POSIX everywhere else.
enum class HostOS { kPosix, kWindows };
HostOS CurrentHostOS();

// "--grellix-bin /path/to/grellix" (Windows: the .exe path).
std::string GrellixBinFlagExample(HostOS os);
// The install wrapper of an exported plugin bundle.
std::string WrapperInstallCommand(HostOS os);
std::string BuildCommandFor(HostOS os);

// The embedded documents; paths relative to docs/ ("README.md", "deployment/docker.md").
const base::EmbeddedFS& DocsFS();

// The documents prompt context for one prompt: the fixed binary-missing guidance for such a
// prompt, otherwise the three best matches of the search, formatted; may be empty.
std::string BuildPromptContext(std::string_view prompt);

// Header lines, then per match "<prefix>.<n>.path=", ".heading=" (when set), ".excerpt_begin",
// the excerpt and ".excerpt_end", joined with newlines; empty for no matches. A blank prefix is
// "knowledge.match".
std::string FormatPromptContext(const std::vector<std::string>& headers, std::string_view prefix,
                                const std::vector<Match>& matches);

// Up to limit matches (at least 1) over the embedded documents, excerpts of at most 1200 bytes.
std::vector<Match> Search(std::string_view prompt, int limit);

// The same search over the given files of fs; document paths are prefix + file path. A file
// that cannot be read gives no matches at all.
std::vector<Match> SearchFS(std::string_view prompt, const base::EmbeddedFS& fs,
                            const std::vector<std::string>& paths, std::string_view prefix,
                            int limit, int excerpt_limit);

// A prompt about a missing, or yet to be obtained, grellix binary (also the plugin base's
// binary-acquisition test).
bool IsMissingBinaryPrompt(std::string_view prompt);

// True when s holds one of the phrases.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> phrases);

namespace internal {

struct Section {
  std::string heading;
  std::string heading_lower;
  std::string body;
  std::string search_text;
};

struct Document {
  std::string path;
  std::string path_lower;
  std::string title;
  std::string title_lower;
  std::vector<Section> sections;
};

// The 15-line binary-missing guidance.
std::string buildMissingBinaryPromptContextForOS(HostOS os);
std::vector<Section> splitKnowledgeSections(std::string_view text);
std::vector<std::string> tokenizeKnowledgePrompt(std::string_view prompt);
int knowledgeScore(const Document& doc, const Section& section,
                   const std::vector<std::string>& tokens);
std::string excerptKnowledgeSection(const Section& section, int limit,
                                    const std::vector<std::string>& tokens);
std::vector<Match> searchKnowledgeDocuments(const std::vector<Document>& docs,
                                            std::string_view prompt, int limit, int excerpt_limit);
// The embedded file paths that are searched, in byte order.
std::vector<std::string> embeddedDocumentPaths();
base::Result<std::vector<Document>> loadKnowledgeDocumentsFromPaths(
    const base::EmbeddedFS& fs, const std::vector<std::string>& paths, std::string_view prefix);

}  // namespace internal

}  // namespace grellix::docs
