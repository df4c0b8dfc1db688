#include "quarnplugin/internal/config_toml.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/text.h"

namespace grellix::quarnplugin::internal {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text before a '#' that stands outside quotes.
std::string_view dropComment(std::string_view s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '"' && c == '\\') {
      ++i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return s.substr(0, i);
    }
  }
  return s;
}

// The parts of a dotted key, each trimmed and unquoted; false when a quote is left open.
bool keyParts(std::string_view key, std::vector<std::string>* parts) {
  std::string cur;
  char quote = 0;
  bool quoted_part = false;
  auto finish = [&]() {
    parts->push_back(quoted_part ? cur : std::string(trimBlanks(cur)));
    cur.clear();
    quoted_part = false;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '.') {
      finish();
    } else if (c == '"' || c == '\'') {
      if (!trimBlanks(cur).empty()) return false;
      cur.clear();
      quote = c;
      quoted_part = true;
    } else if (quoted_part) {
      if (!isBlank(c)) return false;  // text after a closing quote
    } else {
      cur += c;
    }
  }
  if (quote != 0) return false;
  finish();
  return true;
}

std::string pluginKey(std::string_view name, std::string_view marketplace) {
  return fmt::format("plugins.\"{}@{}\"", name, marketplace);
}

// The part of the plugin's key that a line under [plugins] starts with.
std::string pluginPart(std::string_view name, std::string_view marketplace) {
  return fmt::format("{}@{}", name, marketplace);
}

// Reads a file's lines one after the other and knows whether the next line starts outside
// every multi-line value: a """ or ''' string, or an array or inline table left open. Only such
// a line can be a header or start a key. Header lines are not fed.
class lineScanner {
 public:
  bool clear() const { return multi_ == 0 && depth_ == 0; }

  void feed(std::string_view line) {
    size_t i = 0;
    while (i < line.size()) {
      if (multi_ != 0) {
        i = closeMulti(line, i);
        continue;
      }
      char c = line[i];
      if (c == '#') return;  // a comment runs to the end of the line
      if (c == '"' || c == '\'') {
        if (line.substr(i, 3) == std::string(3, c)) {
          multi_ = c;
          i += 3;
        } else {
          i = closeSingle(line, i + 1, c);
        }
        continue;
      }
      if (c == '[' || c == '{') ++depth_;
      if ((c == ']' || c == '}') && depth_ > 0) --depth_;
      ++i;
    }
  }

 private:
  // Past the closing quote of a one-line string that starts at from; the end of the line when
  // it is left open (invalid TOML, and nothing of it carries over).
  static size_t closeSingle(std::string_view line, size_t from, char quote) {
    for (size_t i = from; i < line.size(); ++i) {
      if (quote == '"' && line[i] == '\\') {
        ++i;
      } else if (line[i] == quote) {
        return i + 1;
      }
    }
    return line.size();
  }
  // Past the closing delimiter of the open multi-line string when it is on this line, else the
  // end of the line.
  size_t closeMulti(std::string_view line, size_t from) {
    for (size_t i = from; i < line.size(); ++i) {
      if (multi_ == '"' && line[i] == '\\') {
        ++i;
      } else if (line.substr(i, 3) == std::string(3, multi_)) {
        // Up to two more quotes right before the end belong to the string.
        size_t end = i + 3;
        while (end < line.size() && end - i < 5 && line[end] == multi_) ++end;
        multi_ = 0;
        return end;
      }
    }
    return line.size();
  }

  char multi_ = 0;  // the quote of an open multi-line string
  int depth_ = 0;   // brackets and braces open
};

// The dotted key that a line starts with (a, b for `a.b = 1`); false for a line that is blank,
// a comment or no key line.
bool lineKey(std::string_view line, std::vector<std::string>* parts) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '"' && c == '\\') {
      ++i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return false;
    } else if (c == '=') {
      std::string_view key = trimBlanks(line.substr(0, i));
      return !key.empty() && keyParts(key, parts);
    }
  }
  return false;
}

bool startsWith(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

// Drops the key lines of s whose key starts with prefix, with the lines their values go on
// over; gives how many keys were dropped.
size_t dropKeys(tomlSection& s, bool has_header, const std::vector<std::string>& prefix) {
  std::vector<std::string> kept;
  size_t dropped = 0;
  lineScanner scan;
  bool dropping = false;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const std::string& line = s.lines[i];
    if (i == 0 && has_header) {
      kept.push_back(line);
      continue;
    }
    if (scan.clear()) {
      std::vector<std::string> parts;
      dropping = lineKey(line, &parts) && startsWith(parts, prefix);
      if (dropping) ++dropped;
    }
    scan.feed(line);
    if (!dropping) kept.push_back(line);
  }
  s.lines = std::move(kept);
  return dropped;
}

// The file that a replace of path has to write: a symbolic link is followed to its target.
std::string replaceTarget(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return p;
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      size_t slash = p.rfind('/');
      target = (slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1)) + target;
    }
    p = base::CleanPath(target);
  }
  return p;
}

}  // namespace

bool headerName(std::string_view line, std::string* name) {
  std::string_view s = line;
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  s = trimBlanks(dropComment(trimBlanks(s)));
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  if (name != nullptr) *name = std::string(s.substr(1, s.size() - 2));
  return true;
}

bool isPluginKey(std::string_view header_name, std::string_view name,
                 std::string_view marketplace) {
  if (header_name == pluginKey(name, marketplace)) return true;
  std::vector<std::string> parts;
  if (!keyParts(header_name, &parts)) return false;
  return parts.size() == 2 && parts[0] == "plugins" && parts[1] == pluginPart(name, marketplace);
}

std::vector<tomlSection> splitSections(std::string_view text) {
  std::vector<tomlSection> sections(1);
  lineScanner scan;
  for (auto& line : base::Split(text, "\n")) {
    std::string name;
    if (scan.clear() && headerName(line, &name)) {
      sections.push_back(tomlSection{std::move(name), {}});
    } else {
      scan.feed(line);
    }
    sections.back().lines.push_back(std::move(line));
  }
  return sections;
}

std::string renderSections(const std::vector<tomlSection>& sections) {
  // The file's own line end, that of its first line, also for the lines and blank lines put in.
  bool crlf = false;
  size_t count = 0;
  for (const auto& s : sections) count += s.lines.size();
  for (const auto& s : sections) {
    if (s.lines.empty()) continue;
    crlf = count > 1 && !s.lines[0].empty() && s.lines[0].back() == '\r';
    break;
  }
  const std::string eol = crlf ? "\r\n" : "\n";
  std::vector<std::string> parts;
  for (const auto& s : sections) {
    std::vector<std::string_view> lines;
    for (std::string_view line : s.lines) {
      if (crlf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
    }
    // Blank lines at either end go: the sections are joined with one blank line between.
    size_t b = 0, e = lines.size();
    while (b < e && lines[b].empty()) ++b;
    while (e > b && lines[e - 1].empty()) --e;
    if (b == e) continue;
    std::string part;
    for (size_t i = b; i < e; ++i) {
      if (i > b) part += eol;
      part += lines[i];
    }
    parts.push_back(std::move(part));
  }
  return base::Join(parts, eol + eol) + eol;
}

base::Result<std::string> readConfigText(const std::string& path) {
  return base::ReadFile(replaceTarget(path), base::kUserConfigFileLimit);
}

base::Result<std::vector<tomlSection>> loadConfigSections(const std::string& path) {
  auto text = readConfigText(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrorKind::kNotFound)) return splitSections("");
    return base::Fail(base::Error::Wrap(text.error(), fmt::format("read Quarn config {}", path)));
  }
  return splitSections(*text);
}

base::Status writeConfigSections(const std::string& path,
                                 const std::vector<tomlSection>& sections) {
  std::string target = replaceTarget(path);
  if (size_t slash = target.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto st = base::MkdirAll(target.substr(0, slash), 0755); !st) {
      return base::Fail(
          base::Error::Wrap(st.error(), fmt::format("create Quarn config directory for {}", path)));
    }
  }
  mode_t mode = 0644;
  if (struct stat st; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto st = base::WriteFile(target, renderSections(sections), mode, base::FileModeRule::kExact);
      !st) {
    return base::Fail(base::Error::Wrap(st.error(), fmt::format("write Quarn config {}", path)));
  }
  return base::Ok();
}

namespace {
// Keeps what is not the plugin's: its sections go, and so do the dotted keys that define its
// table elsewhere (plugins."<name>@<marketplace>"... in the preamble, "<name>@<marketplace>"...
// under [plugins]), which would clash with the section install appends. Gives how many
// sections and keys were dropped.
size_t dropPluginSections(std::vector<tomlSection>& sections, std::string_view name,
                          std::string_view marketplace) {
  size_t dropped = 0;
  std::vector<tomlSection> kept;
  const std::string part = pluginPart(name, marketplace);
  for (size_t i = 0; i < sections.size(); ++i) {
    std::vector<std::string> parts;
    if (i == 0) {
      // The preamble has no header and is never dropped.
      dropped += dropKeys(sections[i], false, {"plugins", part});
    } else if (isPluginKey(sections[i].name, name, marketplace)) {
      ++dropped;
      continue;
    } else if (keyParts(sections[i].name, &parts) && parts == std::vector<std::string>{"plugins"}) {
      dropped += dropKeys(sections[i], true, {part});
    }
    kept.push_back(std::move(sections[i]));
  }
  sections = std::move(kept);
  return dropped;
}
}  // namespace

base::Status updateConfigSections(const std::string& path, std::vector<tomlSection> sections,
                                  std::string_view name, std::string_view marketplace) {
  dropPluginSections(sections, name, marketplace);
  std::string key = pluginKey(name, marketplace);
  sections.push_back(tomlSection{key, {"[" + key + "]", "enabled = true"}});
  return writeConfigSections(path, sections);
}

base::Result<bool> removeConfigSections(const std::string& path, std::vector<tomlSection> sections,
                                        std::string_view name, std::string_view marketplace) {
  if (dropPluginSections(sections, name, marketplace) == 0) return false;
  if (auto st = writeConfigSections(path, sections); !st) return base::Fail(st.error());
  return true;
}

base::Status updateConfig(const std::string& path, std::string_view name,
                          std::string_view marketplace) {
  auto sections = loadConfigSections(path);
  if (!sections) return base::Fail(sections.error());
  return updateConfigSections(path, std::move(*sections), name, marketplace);
}

base::Result<bool> removeConfigSection(const std::string& path, std::string_view name,
                                       std::string_view marketplace) {
  auto sections = loadConfigSections(path);
  if (!sections) return base::Fail(sections.error());
  return removeConfigSections(path, std::move(*sections), name, marketplace);
}

}  // namespace grellix::quarnplugin::internal
