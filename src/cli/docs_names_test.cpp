// Every grellix command and flag, program variable and repository path that the embedded
// documents and the plugin's references name must exist in the program as built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/root_command.h"
#include "docs/assistantkb.h"
#include "plugins/bundle.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;

// Variables the examples invent for the operator to fill.
const std::set<std::string> kExampleVariables = {"GRELLIX_API_KEY"};

struct Source {
  std::string name;
  std::string text;
};

std::vector<Source> sources() {
  std::vector<Source> out;
  for (const auto& f : docs::DocsFS().Files()) {
    out.push_back({"docs/" + std::string(f.path), std::string(f.data)});
  }
  for (const auto& f : plugins::LumbraFS().Files()) {
    if (std::string_view(f.path).find("/references/") != std::string_view::npos) {
      out.push_back({std::string(f.path), std::string(f.data)});
    }
  }
  return out;
}

// The code of a document: fenced block lines (a trailing backslash joins the next line) and
// inline `spans`.
std::vector<std::string> codeSegments(const std::string& text) {
  std::vector<std::string> segs;
  bool fenced = false;
  std::string pending;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      if (t.ends_with("\\")) {
        pending += std::string(t.substr(0, t.size() - 1)) + " ";
        continue;
      }
      segs.push_back(pending + std::string(t));
      pending.clear();
      continue;
    }
    size_t pos = 0;
    while ((pos = line.find('`', pos)) != std::string::npos) {
      size_t end = line.find('`', pos + 1);
      if (end == std::string::npos) break;
      segs.push_back(line.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    }
  }
  return segs;
}

// Shell-like words: blanks separate, quotes group.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  bool any = false;
  for (char c : s) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t') {
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

// grellix at pos is the program being run: first on the line, after a shell operator, or after
// variable assignments only.
bool startsCommand(const std::string& seg, size_t pos) {
  std::string_view before = base::TrimSpace(std::string_view(seg).substr(0, pos));
  if (before.empty()) return true;
  for (std::string_view op : {"&&", "|", ";", "$(", "(", "\"", "'"}) {
    if (before.ends_with(op)) return true;
  }
  for (const auto& w : base::Fields(before)) {
    size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (char c : w.substr(0, eq)) {
      if (!(std::isupper(static_cast<unsigned char>(c)) ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
        return false;
    }
  }
  return true;
}

// Problems with the grellix invocations of one code segment.
void checkInvocations(command::Command& root, const std::string& where, const std::string& seg,
                      std::vector<std::string>& problems) {
  for (size_t pos = seg.find("grellix "); pos != std::string::npos;
       pos = seg.find("grellix ", pos + 1)) {
    if (!startsCommand(seg, pos)) continue;
    std::string rest = seg.substr(pos + 8);
    for (std::string_view stop : {" && ", " | ", "; ", " # "}) {
      size_t k = rest.find(stop);
      if (k != std::string::npos) rest.resize(k);
    }
    command::Command* cmd = &root;
    bool descending = true;
    std::string path = "grellix";
    for (const auto& w : words(rest)) {
      if (w.starts_with("--")) {
        descending = false;
        std::string name =
            w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
        if (name.empty() || name == "help") continue;
        if (cmd->AllFlags().Lookup(name) == nullptr) {
          problems.push_back(where + ": " + path + " has no flag --" + name + " (" + seg + ")");
        }
        continue;
      }
      if (!descending || w.empty()) continue;
      command::Command* next = nullptr;
      for (auto* child : cmd->Commands()) {
        if (child->Name() == w || child->HasAlias(w)) next = child;
      }
      if (next == nullptr) {
        if (!cmd->Runnable()) {
          problems.push_back(where + ": unknown command \"" + w + "\" for " + path + " (" + seg +
                             ")");
        }
        descending = false;
        continue;
      }
      cmd = next;
      path += " " + w;
    }
    (void)cmd;
  }
}

std::string readTree(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
    all.push_back('\n');
  }
  return all;
}

bool containsWord(const std::string& hay, const std::string& word) {
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t p = hay.find(word); p != std::string::npos; p = hay.find(word, p + 1)) {
    bool left = p == 0 || !is_name(hay[p - 1]);
    bool right = p + word.size() >= hay.size() || !is_name(hay[p + word.size()]);
    if (left && right) return true;
  }
  return false;
}

bool isProgramVariable(const std::string& w) {
  static const std::vector<std::string> prefixes = {
      "GRELLIX_",    "CONTROL_PLANE_", "VELMAR_",   "QUARN_",       "MCP_",      "HEALTH_",
      "LOG_",        "HARPOON_",       "ADMIN_UI_", "LUMBRA_ADMIN", "CA_BUNDLE", "ALLOW_REMOTE_UI",
      "OPEN_WEB_UI", "PROXY_CHECK_"};
  for (const auto& p : prefixes) {
    if (w.starts_with(p)) return true;
  }
  return false;
}

TEST(DocsNames, CommandsFlagsVariablesAndPathsExist) {
  std::ostringstream out, err;
  auto root = newRootCommand([](std::string_view) { return std::nullopt; }, out, err);
  // What Execute adds before it runs a command.
  root->InitDefaultHelpCmd();
  root->InitDefaultCompletionCmd();
  root->InitDefaultVersionFlag();
  root->InitDefaultHelpFlag();
  const fs::path src_dir(GRELLIX_TEST_SOURCE_DIR);
  const std::string tree = readTree(src_dir / "src");
  std::vector<std::string> problems;
  for (const auto& s : sources()) {
    for (const auto& seg : codeSegments(s.text)) {
      checkInvocations(*root, s.name, seg, problems);
      for (const auto& w : words(seg)) {
        // Program variables: NAME, $NAME, NAME=value, env:NAME.
        std::string v = w;
        for (std::string_view pre : {"env:", "$", "${"}) {
          if (v.starts_with(pre)) v = v.substr(pre.size());
        }
        v = v.substr(0, v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"));
        if (v.size() > 3 && isProgramVariable(v) && !kExampleVariables.contains(v) &&
            !containsWord(tree, v)) {
          problems.push_back(s.name + ": variable " + v + " is not used by the program");
        }
        // Repository paths.
        std::string p = w;
        while (!p.empty() && (p.back() == ',' || p.back() == ')' || p.back() == ':')) p.pop_back();
        bool repo_path = false;
        for (std::string_view top :
             {"src/", "tests/", "bench/", "scripts/", "cmake/", "docs/", "fuzz/", "deployment/"}) {
          repo_path = repo_path || p.starts_with(top);
        }
        repo_path = repo_path || (p.ends_with(".md") && p.find('/') == std::string::npos &&
                                  p.find('*') == std::string::npos);
        if (!repo_path || p.find("<") != std::string::npos) continue;
        if (p.ends_with("/")) p.pop_back();
        bool exists = fs::exists(src_dir / p) || fs::exists(src_dir / "docs" / p) ||
                      fs::exists(src_dir / "src/plugins/lumbra" / p) ||
                      fs::exists(src_dir / "src/plugins/lumbra/skills/lumbra/references" / p);
        if (!exists) problems.push_back(s.name + ": path " + p + " does not exist");
      }
    }
  }
  EXPECT_TRUE(problems.empty()) << base::Join(problems, "\n");
}

TEST(DocsNames, CheckerFindsWrongNames) {
  std::ostringstream out, err;
  auto root = newRootCommand([](std::string_view) { return std::nullopt; }, out, err);
  struct Case {
    std::string seg;
    size_t problems;
  };
  std::vector<Case> cases = {
      {"grellix run --nope", 1},
      {"grellix bogus", 1},
      {"grellix admin tunnels lst", 1},
      {"X=1 grellix run --control-plane.tunnel-id t --mcp.command \"node s.js --stdio\"", 0},
      {"grellix runtimes list --anything", 1},
      {"journalctl -u grellix -f", 0},
      {"make build && grellix quarn plugin export --dir /tmp/x --bad", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    checkInvocations(*root, "t", c.seg, problems);
    EXPECT_EQ(problems.size(), c.problems) << c.seg << "\n" << base::Join(problems, "\n");
  }
}

TEST(DocsNames, BuildLineUsesTheMakefileAndReleasePreset) {
  const fs::path src_dir(GRELLIX_TEST_SOURCE_DIR);
  std::ifstream mk(src_dir / "Makefile");
  std::stringstream ss;
  ss << mk.rdbuf();
  EXPECT_NE(ss.str().find("\nbuild: "), std::string::npos);
  EXPECT_NE(ss.str().find("cmake --build --preset release"), std::string::npos);
  EXPECT_TRUE(std::string(docs::kBuildCommand).starts_with("make build && "));
  EXPECT_TRUE(std::string(docs::kBuildCommand).ends_with("build/release/grellix bin/grellix"));
  EXPECT_TRUE(
      std::string(docs::kCloneCommand).ends_with(std::string(docs::kRepositoryURL) + ".git"));
}

}  // namespace
}  // namespace grellix::cli
