/*
 * Picks passages that fit a prompt from markdown documents built into the binary and formats them
 * as lines of context. BuildPromptContext gives a fixed text to prompts that look like
 * missing-binary questions and sends the others through Search, which tokenizes the prompt, scores
 * each document's sections, keeps the best one per document and cuts an excerpt from it. The
 * embedded documents are parsed once, on first use, and then only read; SearchFS parses its own
 * set on each call. Matching is by substring on lower-case copies made when a document is loaded.
 */
#include "docs/assistantkb.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace grellix::docs {
namespace {

// Entries must be lower case, since the prompt is lowered before the lookup; their order does not
// matter.
constexpr std::string_view kStopWords[] = {
    "a",    "an",   "and", "are",  "as",     "at",    "be",    "by",    "do",
    "for",  "from", "get", "how",  "i",      "in",    "into",  "is",    "it",
    "its",  "of",   "on",  "or",   "should", "that",  "the",   "their", "them",
    "this", "to",   "use", "what", "when",   "where", "which", "with",  "your"};
constexpr std::string_view kTroubleshootingWords[] = {
    "debug", "diagnose", "troubleshoot", "healthz", "readyz", "logs", "log"};
// In bytes. Also the fallback in excerptKnowledgeSection when the caller's limit is zero or
// negative.
constexpr int kSearchExcerptLimit = 1200;

// Byte-for-byte lower case: positions in the copy are those of the original.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A-Z changes, so the bytes of UTF-8 characters pass through whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects lowered text. The punctuation keeps paths and flags whole: "docs/setup.md" and
// "--grellix-bin" are one token each.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' ||
         c == '-';
}

// Overlaps count once: "aa" in "aaaa" gives 2. An empty needle would never advance the search,
// hence the early return.
int countNonOverlapping(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The parsed embedded documents, or their load error, for the life of the process.
struct LoadedDocuments {
  base::Result<std::vector<internal::Document>> docs{std::vector<internal::Document>{}};
};

const LoadedDocuments& loadKnowledgeDocuments() {
  // The static is initialized once, even if several threads arrive together. A load error is kept
  // like a result and not retried.
  static const LoadedDocuments loaded = [] {
    LoadedDocuments l;
    l.docs = internal::loadKnowledgeDocumentsFromPaths(DocsFS(), internal::embeddedDocumentPaths(),
                                                       "docs/");
    return l;
  }();
  return loaded;
}

}  // namespace

// Settled at compile time: the platform the binary was built for.
HostOS CurrentHostOS() {
#ifdef _WIN32
  return HostOS::kWindows;
#else
  return HostOS::kPosix;
#endif
}

std::string GrellixBinFlagExample(HostOS os) {
  return os == HostOS::kWindows ? "--grellix-bin C:\\\\path\\\\to\\\\grellix.exe"
                                : "--grellix-bin /path/to/grellix";
}

std::string WrapperInstallCommand(HostOS os) {
  return os == HostOS::kWindows
             ? "powershell -NoProfile -ExecutionPolicy Bypass -File "
               ".\\\\scripts\\\\Install-Plugin.ps1 --grellix-bin C:\\\\path\\\\to\\\\grellix.exe"
             : "sh scripts/install_plugin.sh --grellix-bin /path/to/grellix";
}

std::string BuildCommandFor(HostOS os) {
  return std::string(os == HostOS::kWindows ? kBuildCommandWindows : kBuildCommand);
}

// Case-sensitive substring search without word boundaries, so callers pass lowered text and
// lower-case phrases. An empty list gives false.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (contains(s, p)) return true;
  }
  return false;
}

// One of the two names must occur; after that any one of the phrase rules below is enough.
bool IsMissingBinaryPrompt(std::string_view prompt) {
  std::string p = lowerASCII(base::TrimSpace(prompt));
  if (p.empty()) return false;
  if (!ContainsAny(p, {"grellix", "lumbra"})) return false;
  bool trouble = ContainsAny(
      p, {"missing", "not found", "can't find", "cannot find", "could not find", "can't locate",
          "cannot locate", "could not locate", "no such file or directory", "command not found",
          "not installed", "not on path", "download", "get a binary", "obtain a binary"});
  // A single phrase can satisfy both lists: in "grellix: command not found", "not found" is the
  // trouble and "command" the binary word.
  bool binary_word = ContainsAny(p, {"binary", "executable", "plugin", "path", "on path", "command",
                                     "command -v", "download", "get a binary", "obtain a binary"});
  if (trouble && binary_word) return true;
  // Catches requests that report no trouble, such as "build grellix from source".
  if (ContainsAny(p, {"install grellix", "install the grellix", "set up grellix", "setup grellix",
                      "build grellix"}) &&
      ContainsAny(p, {"binary", "executable", "from source", "public repo", "github"})) {
    return true;
  }
  if (ContainsAny(p, {"download grellix", "download the grellix"})) return true;
  // The words need not be adjacent: "install the lumbra executable" is accepted here.
  return ContainsAny(p, {"install", "download"}) && ContainsAny(p, {"binary", "executable"});
}

// Numbers the matches from 1 and puts each excerpt between begin and end markers, since it may
// span several lines. Without matches even the headers are left out, so a prompt with no hits adds
// no context.
std::string FormatPromptContext(const std::vector<std::string>& headers, std::string_view prefix,
                                const std::vector<Match>& matches) {
  if (matches.empty()) return "";
  std::string pre(base::TrimSpace(prefix));
  if (pre.empty()) pre = "knowledge.match";
  std::vector<std::string> lines(headers.begin(), headers.end());
  for (size_t i = 0; i < matches.size(); ++i) {
    const Match& m = matches[i];
    size_t n = i + 1;
    lines.push_back(fmt::format("{}.{}.path={}", pre, n, m.path));
    if (!m.heading.empty()) lines.push_back(fmt::format("{}.{}.heading={}", pre, n, m.heading));
    lines.push_back(fmt::format("{}.{}.excerpt_begin", pre, n));
    lines.push_back(m.excerpt);
    lines.push_back(fmt::format("{}.{}.excerpt_end", pre, n));
  }
  return base::Join(lines, "\n");
}

// A load error and an empty set both give no matches, which BuildPromptContext turns into an empty
// string.
std::vector<Match> Search(std::string_view prompt, int limit) {
  const auto& loaded = loadKnowledgeDocuments();
  if (!loaded.docs || loaded.docs->empty()) return {};
  return internal::searchKnowledgeDocuments(*loaded.docs, prompt, limit, kSearchExcerptLimit);
}

// The prefix goes in front of each reported path. One unreadable path fails the load and so
// empties the whole result.
std::vector<Match> SearchFS(std::string_view prompt, const base::EmbeddedFS& fs,
                            const std::vector<std::string>& paths, std::string_view prefix,
                            int limit, int excerpt_limit) {
  auto docs = internal::loadKnowledgeDocumentsFromPaths(fs, paths, prefix);
  if (!docs || docs->empty()) return {};
  return internal::searchKnowledgeDocuments(*docs, prompt, limit, excerpt_limit);
}

std::string BuildPromptContext(std::string_view prompt) {
  // Tested before the search, so these prompts get the same text whatever the documents hold.
  if (IsMissingBinaryPrompt(prompt)) {
    return internal::buildMissingBinaryPromptContextForOS(CurrentHostOS());
  }
  return FormatPromptContext(
      {"Packaged grellix knowledge base injected from the binary.",
       "These markdown snippets remain available even when the source checkout is not present "
       "on disk.",
       "Use them as repository-specific reference before falling back to generic assumptions."},
      "knowledge.match", Search(prompt, 3));
}

namespace internal {

// Takes the OS as a parameter, so either variant can be produced on any platform.
std::string buildMissingBinaryPromptContextForOS(HostOS os) {
  std::vector<std::string> lines = {
      "Deterministic grellix binary-missing guidance injected from the binary.",
      "This path is intentionally not retrieval-based because missing-binary prompts must stay "
      "public-safe and binary-first.",
      "Use these exact public-safe anchors in the answer:",
      std::string(kReleasesURL),
      std::string(kRepositoryURL),
      std::string(kCloneCommand),
      BuildCommandFor(os),
      "After the binary exists, install or refresh the plugin with:",
      "grellix quarn plugin install",
      "If the user is working from an exported plugin bundle or source checkout, the "
      "wrapper-first fallback command for this OS is:",
      WrapperInstallCommand(os),
      "You can also point the plugin at the binary directly with:",
      "GRELLIX_BIN",
      GrellixBinFlagExample(os),
      "Do not suggest non-public installer or checkout-specific commands for generic "
      "missing-binary guidance."};
  return base::Join(lines, "\n");
}

// Starts a section at each line whose first non-blank character is #. The heading line stays in
// the body, so its words count in both heading_lower and search_text. Text before the first
// heading becomes a section with an empty heading.
std::vector<Section> splitKnowledgeSections(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of a CRLF pair only; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  std::vector<Section> sections;
  std::string heading;
  // Views into normalized, which must not change until the last close().
  std::vector<std::string_view> pending;
  // Files the collected lines under the current heading, so it has to run before heading is
  // replaced.
  auto close = [&] {
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(pending[i]);
    }
    pending.clear();
    std::string body(base::TrimSpace(joined));
    // Reached only by blank text before the first heading, as a heading line is part of its own
    // body.
    if (body.empty()) return;
    Section s;
    s.heading = heading;
    s.heading_lower = lowerASCII(heading);
    s.search_text = lowerASCII(body);
    s.body = std::move(body);
    sections.push_back(std::move(s));
  };
  std::string_view rest = normalized;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty() && trimmed.front() == '#') {
      close();
      size_t k = trimmed.find_first_not_of('#');
      // A line of # alone leaves k at npos, which substr would reject with std::out_of_range.
      heading = std::string(base::TrimSpace(k == std::string_view::npos ? "" : trimmed.substr(k)));
    }
    pending.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // No heading follows the last section, so it is closed here.
  close();
  return sections;
}

std::vector<std::string> tokenizeKnowledgePrompt(std::string_view prompt) {
  std::string lower = lowerASCII(prompt);
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < lower.size()) {
    if (!isTokenChar(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && isTokenChar(lower[j])) ++j;
    std::string tok = lower.substr(i, j - i);
    i = j;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), tok) != std::end(kStopWords)) {
      continue;
    }
    // Scoring is by substring, so one- and two-letter tokens would hit inside unrelated words; id
    // and ui are let through.
    if (tok.size() <= 2 && tok != "id" && tok != "ui") continue;
    if (std::find(tokens.begin(), tokens.end(), tok) != tokens.end()) continue;
    tokens.push_back(std::move(tok));
  }
  return tokens;
}

// Path and title hits lift each section of a document alike, so they decide between documents, not
// within one. Example: the token "queue" in the heading and twice in the body, heading line
// included, gives 28 + 5 * 2 = 38.
int knowledgeScore(const Document& doc, const Section& section,
                   const std::vector<std::string>& tokens) {
  int score = 0;
  for (const auto& tok : tokens) {
    if (contains(doc.path_lower, tok)) score += 20;
    if (contains(doc.title_lower, tok)) score += 24;
    if (contains(section.heading_lower, tok)) score += 28;
    int n = countNonOverlapping(section.search_text, tok);
    // Six hits at most are counted, 30 points per token, which limits what repetition in a long
    // section can earn.
    if (n > 0) score += 5 * std::min(n, 6);
  }
  // Compares whole tokens, unlike the checks above: "logs.txt" does not count as "logs".
  auto has_token = [&](std::string_view want) {
    return std::find(tokens.begin(), tokens.end(), want) != tokens.end();
  };
  if (contains(section.heading_lower, "pellora") && has_token("pellora")) score += 12;
  if (contains(section.heading_lower, "troubleshooting")) {
    for (auto w : kTroubleshootingWords) {
      if (has_token(w)) {
        // One bonus, however many of the words occur.
        score += 12;
        break;
      }
    }
  }
  return score;
}

// Returns a body that fits whole, otherwise a window of L bytes with a quarter of it before the
// earliest token hit. With L = 1200 and a hit at 2000 in 5000 bytes, it runs from 1700 to 2900.
std::string excerptKnowledgeSection(const Section& section, int limit,
                                    const std::vector<std::string>& tokens) {
  size_t L = limit <= 0 ? static_cast<size_t>(kSearchExcerptLimit) : static_cast<size_t>(limit);
  std::string_view body = base::TrimSpace(section.body);
  if (L >= body.size()) return std::string(body);
  std::string lower = lowerASCII(body);
  size_t pos = std::string::npos;
  for (const auto& tok : tokens) {
    if (tok.empty()) continue;
    size_t p = lower.find(tok);
    if (p != std::string::npos && (pos == std::string::npos || p < pos)) pos = p;
  }
  size_t start = 0;
  // A hit in the first quarter leaves the window at the start; the comparison also keeps the
  // unsigned subtraction from wrapping.
  if (pos != std::string::npos && pos > 0 && pos >= L / 4) start = pos - L / 4;
  size_t end = start + L;
  // Slides the window back to keep its full length. With L = 1200, a body of 2000 and a hit at
  // 1900, 1600 to 2800 becomes 800 to 2000.
  if (end > body.size()) {
    end = body.size();
    start = body.size() > L ? body.size() - L : 0;
  }
  std::string out;
  // The dots and line breaks are not counted in L, so the result can be up to 8 bytes longer.
  if (start > 0) out = "...\n";
  out.append(base::TrimSpace(body.substr(start, end - start)));
  if (end < body.size()) out.append("\n...");
  return out;
}

std::vector<Match> searchKnowledgeDocuments(const std::vector<Document>& docs,
                                            std::string_view prompt, int limit, int excerpt_limit) {
  // Also keeps the cast to size_t below from seeing a negative number.
  if (limit < 1) limit = 1;
  auto tokens = tokenizeKnowledgePrompt(prompt);
  // A prompt of stop words or punctuation alone is searched by this word instead of finding
  // nothing.
  if (tokens.empty()) tokens.push_back("grellix");
  std::vector<Match> matches;
  for (const auto& doc : docs) {
    const Section* best = nullptr;
    int best_score = 0;
    for (const auto& s : doc.sections) {
      int score = knowledgeScore(doc, s, tokens);
      // Strictly greater, so on a tie the earlier section of the document stays.
      if (score > 0 && score > best_score) {
        best = &s;
        best_score = score;
      }
    }
    if (best == nullptr) continue;
    matches.push_back(Match{doc.path, best->heading,
                            excerptKnowledgeSection(*best, excerpt_limit, tokens), best_score});
  }
  // Equal scores are ordered by path, which keeps the cut below repeatable.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  if (matches.size() > static_cast<size_t>(limit)) matches.resize(static_cast<size_t>(limit));
  return matches;
}

// Takes markdown files at the top level and directly in deployment/, sorted so that the listing
// order of the file system does not matter.
std::vector<std::string> embeddedDocumentPaths() {
  std::vector<std::string> paths;
  for (const auto& f : DocsFS().Files()) {
    std::string_view p = f.path;
    if (!p.ends_with(".md")) continue;
    size_t slash = p.find('/');
    bool top = slash == std::string_view::npos;
    // 11 is the length of "deployment/": "deployment/a.md" passes, "deployment/x/a.md" does not.
    bool deployment = p.starts_with("deployment/") && p.find('/', 11) == std::string_view::npos;
    if (top || deployment) paths.emplace_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

base::Result<std::vector<Document>> loadKnowledgeDocumentsFromPaths(
    const base::EmbeddedFS& fs, const std::vector<std::string>& paths, std::string_view prefix) {
  std::vector<Document> docs;
  for (const auto& path : paths) {
    auto data = fs.ReadFile(path);
    // The first unreadable file fails the whole load; documents already parsed are discarded.
    if (!data) return base::Fail(data.error());
    auto sections = splitKnowledgeSections(*data);
    // A blank file has no sections; skipping it also keeps front() below valid.
    if (sections.empty()) continue;
    Document d;
    // The prefix is searched too: under "docs/", the token "docs" scores a path hit in each
    // document.
    d.path = std::string(prefix) + path;
    d.path_lower = lowerASCII(d.path);
    // Falls back to the path when text precedes the first heading. Must be read before sections is
    // moved away.
    d.title = sections.front().heading.empty() ? d.path : sections.front().heading;
    d.title_lower = lowerASCII(d.title);
    d.sections = std::move(sections);
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace internal

}  // namespace grellix::docs
