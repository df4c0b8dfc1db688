/*
 * Turns template text into a tree of nodes once, then renders that tree against a map of values.
 * The parser moves one cursor forward through the source; parseList calls itself for the bodies of
 * an if and hands back the tag that stopped it, and the caller decides whether that tag fits
 * there. Field names are checked against the declared list while parsing, so a misspelt name fails
 * before rendering, while a value missing from the data shows only when its node is reached.
 */
#include "cli/profile_template.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace grellix::cli {

struct profileTemplate::node {
  enum class kind { kText, kField, kQuoted, kIf };
  kind k = kind::kText;
  std::string text;  // kText: the text; otherwise the field name
  std::vector<node> then_nodes, else_nodes;
  int line = 0;
};

namespace {

using base::Fail;
using node = profileTemplate::node;

// A newline is left out so that scans stay within one line; '\r' counts so that CRLF lines work
// too.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct parser {
  // Views into the arguments of Parse; the nodes copy their strings, so the finished tree does not
  // depend on them.
  std::string_view src;
  const std::vector<std::string>& fields;
  size_t pos = 0;

  int lineAt(size_t at) const {
    return 1 + static_cast<int>(
                   std::count(src.begin(), src.begin() + static_cast<ptrdiff_t>(at), '\n'));
  }

  base::Error errorAt(size_t at, std::string_view msg) const {
    return base::Error::Errorf("line {}: {}", lineAt(at), msg);
  }

  // ".Name" naming a declared field.
  base::Result<std::string> field(std::string_view word, size_t at) const {
    if (word.size() < 2 || word[0] != '.') {
      return Fail(errorAt(at, fmt::format("expected a field, got {}", base::Quote(word))));
    }
    std::string name(word.substr(1));
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
      return Fail(errorAt(at, fmt::format("unknown field .{}", name)));
    }
    return name;
  }

  // Parses nodes until {{else}}, {{end}} or the end; gives the tag that stopped it.
  base::Result<std::string> parseList(std::vector<node>& out) {
    while (pos < src.size()) {
      size_t open = src.find("{{", pos);
      // Without a further action the rest of the source is plain text: open then stands at the
      // end, and the loop leaves after storing that text.
      if (open == std::string_view::npos) open = src.size();
      size_t close = open < src.size() ? src.find("}}", open + 2) : std::string_view::npos;
      if (open < src.size() && close == std::string_view::npos) {
        return Fail(errorAt(open, "unclosed action"));
      }
      std::string_view action =
          open < src.size() ? base::TrimSpace(src.substr(open + 2, close - open - 2)) : "";
      std::vector<std::string> words = base::Fields(action);
      bool control =
          !words.empty() && (words[0] == "if" || words[0] == "else" || words[0] == "end");
      size_t text_end = open, next = open < src.size() ? close + 2 : open;
      if (control) {
        // A tag alone on its line takes the line with it.
        size_t nl = open == 0 ? std::string_view::npos : src.rfind('\n', open - 1);
        size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        // An earlier action on the same line (before pos) means the tag is not alone.
        bool alone_before =
            line_start >= pos && std::all_of(src.begin() + static_cast<ptrdiff_t>(line_start),
                                             src.begin() + static_cast<ptrdiff_t>(open), isBlank);
        size_t after = next;
        while (after < src.size() && isBlank(src[after])) ++after;
        // In "a\n  {{if .On}}\nb" the tag opens at 4 and its line starts at 2: the text ends at 2,
        // as "a\n", and parsing goes on at 15, the "b".
        if (alone_before && (after == src.size() || src[after] == '\n')) {
          text_end = line_start;
          next = after < src.size() ? after + 1 : after;
        }
      }
      if (text_end > pos) {
        node t;
        t.text = std::string(src.substr(pos, text_end - pos));
        out.push_back(std::move(t));
      }
      if (open >= src.size()) {
        pos = src.size();
        break;
      }
      // The cursor passes the tag before any recursion, so a nested parseList starts inside the
      // block.
      pos = next;
      if (words.empty()) return Fail(errorAt(open, "empty action"));
      if (words[0] == "else" || words[0] == "end") {
        if (words.size() != 1)
          return Fail(errorAt(open, fmt::format("unexpected {}", base::Quote(action))));
        return words[0];
      }
      node n;
      n.line = lineAt(open);
      if (words[0] == "if") {
        if (words.size() != 2) return Fail(errorAt(open, "if takes one field"));
        auto name = field(words[1], open);
        if (!name) return Fail(name.error());
        n.k = node::kind::kIf;
        n.text = *name;
        auto stop = parseList(n.then_nodes);
        if (!stop) return stop;
        // The second list has to stop at end: another else, or the empty string for the end of the
        // source, falls through to the error below.
        if (*stop == "else") {
          stop = parseList(n.else_nodes);
          if (!stop) return stop;
        }
        if (*stop != "end") return Fail(errorAt(open, "if without end"));
      } else if (words[0] == "q" && words.size() == 2) {
        auto name = field(words[1], open);
        if (!name) return Fail(name.error());
        n.k = node::kind::kQuoted;
        n.text = *name;
      } else if (words.size() == 1 && words[0][0] == '.') {
        auto name = field(words[0], open);
        if (!name) return Fail(name.error());
        n.k = node::kind::kField;
        n.text = *name;
      } else {
        return Fail(errorAt(open, fmt::format("unknown action {}", base::Quote(action))));
      }
      out.push_back(std::move(n));
    }
    return std::string();
  }
};

base::Status execute(const std::vector<node>& nodes, const profileTemplate::Data& data,
                     std::string& out) {
  for (const node& n : nodes) {
    if (n.k == node::kind::kText) {
      out += n.text;
      continue;
    }
    auto it = data.find(n.text);
    if (it == data.end()) {
      return Fail(base::Error::Errorf("line {}: no value for field .{}", n.line, n.text));
    }
    const auto& v = it->second;
    switch (n.k) {
      case node::kind::kField:
        out += v.is_flag ? (v.flag ? "true" : "false") : v.text;
        break;
      case node::kind::kQuoted:
        if (v.is_flag) {
          return Fail(
              base::Error::Errorf("line {}: q needs a text field, .{} is a flag", n.line, n.text));
        }
        out += base::Quote(v.text);
        break;
      case node::kind::kIf: {
        // A text is judged by its length alone, so the text "false" counts as true.
        bool truth = v.is_flag ? v.flag : !v.text.empty();
        if (auto st = execute(truth ? n.then_nodes : n.else_nodes, data, out); !st) return st;
        break;
      }
      case node::kind::kText:
        break;
    }
  }
  return base::Ok();
}

}  // namespace

// Defined here, where node is complete, since destroying the vector needs the full type.
profileTemplate::~profileTemplate() = default;

base::Result<std::unique_ptr<profileTemplate>> profileTemplate::Parse(
    std::string_view text, const std::vector<std::string>& fields) {
  std::unique_ptr<profileTemplate> t(new profileTemplate());
  parser p{text, fields};
  auto stop = p.parseList(t->nodes_);
  if (!stop) return Fail(stop.error());
  // Only a stray else or end leaves a tag at the top level. The cursor is already past it, perhaps
  // past its newline too, so one step back still counts to the tag's own line.
  if (!stop->empty())
    return Fail(p.errorAt(p.pos == 0 ? 0 : p.pos - 1, fmt::format("unexpected {}", *stop)));
  return t;
}

base::Result<std::string> profileTemplate::Execute(const Data& data) const {
  std::string out;
  // Output gathered before a failure is dropped, so a caller gets the whole text or an error.
  if (auto st = execute(nodes_, data, out); !st) return Fail(st.error());
  return out;
}

}  // namespace grellix::cli
