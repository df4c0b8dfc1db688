#include "cli/stdio_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "config/command_argv.h"

namespace grellix::cli {

namespace {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;
using base::ShellQuote;
using base::Status;

// Wrapper rules apply below this depth; an env shebang's interpreter is checked at it.
constexpr int kMaxWrapperDepth = 4;
// Scripts whose env shebangs one chain may follow (the kernel allows few levels, too).
constexpr size_t kMaxShebangScripts = 4;
constexpr size_t kShebangReadLimit = 4096;

using Words = std::vector<std::string>;

Words tail(const Words& words, size_t from) {
  return from < words.size() ? Words(words.begin() + static_cast<ptrdiff_t>(from), words.end())
                             : Words();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The last path element, lower-cased, without a trailing ".exe".
std::string commandBase(std::string_view word) {
  if (size_t slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  std::string base = base::ToLower(word);
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".exe") == 0)
    base.resize(base.size() - 4);
  return base;
}

// NAME=value, NAME made of letters, '_' and (not first) digits.
bool isShellAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    if (isLetter(c) || c == '_' || (i > 0 && c >= '0' && c <= '9')) continue;
    return false;
  }
  return true;
}

// A short-option cluster holding c (-c, -lc, -ec). Long options such as --norc or --rcfile
// take no command string.
bool isShellCommandStringOption(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view letters = word.substr(1);
  return std::all_of(letters.begin(), letters.end(), isLetter) &&
         letters.find('c') != std::string_view::npos;
}

// A short-option cluster (-o, -eo, +O) whose last option takes the next word as its value:
// -o and -O name a shell option, +o and +O unset one.
bool isShellOptionWithValue(std::string_view word) {
  if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) return false;
  std::string_view letters = word.substr(1);
  return std::all_of(letters.begin(), letters.end(), isLetter) &&
         (letters.back() == 'o' || letters.back() == 'O');
}

enum class wrapperKind { kNone, kShell, kEnv, kInterpreter };

wrapperKind wrapperFor(std::string_view base) {
  for (std::string_view s : {"sh", "bash", "dash", "ksh", "zsh"}) {
    if (base == s) return wrapperKind::kShell;
  }
  if (base == "env") return wrapperKind::kEnv;
  for (std::string_view s : {"php", "node", "perl", "ruby", "deno", "python", "python3"}) {
    if (base == s) return wrapperKind::kInterpreter;
  }
  return wrapperKind::kNone;
}

struct interpreterRow {
  std::vector<std::string_view> end_search;  // inline code or a module: nothing to check
  std::vector<std::string_view> with_value;  // options whose value is the next word
  // A value option (among with_value) naming the directory the interpreter changes to before
  // it reads the script (ruby -C DIR): a relative script is found from there.
  std::string_view chdir;
  // Short options cluster as getopt reads them ("-uW ignore", "-Wignore", "-we CODE"): the
  // first letter that takes a value takes the rest of the word, or the next word when it is
  // the last letter.
  bool clusters = false;
};

const interpreterRow& interpreterRowFor(std::string_view base) {
  // php's inline code is -r, and -B, -R and -F run code or a file per input line (its -e
  // and -E end the search as they always have).
  static const interpreterRow php{{"-e", "-E", "-r", "-B", "-R", "-F"}, {"-c", "-d"}, "", true};
  static const interpreterRow perl{{"-e", "-E"}, {"-I", "-M"}, "", true};
  static const interpreterRow ruby{{"-e", "-E"}, {"-I", "-r", "-C"}, "-C", true};
  // node -p prints what its code gives; -pe is node's own spelling of the pair.
  static const interpreterRow node{{"-e", "--eval", "-p", "--print", "-pe"},
                                   {"-r", "--require", "--loader", "--import"}};
  static const interpreterRow deno{{"eval"}, {"--config", "--import-map", "--cert"}};
  static const interpreterRow python{{"-m", "-c"}, {"-W", "-X"}, "", true};
  if (base == "php") return php;
  if (base == "perl") return perl;
  if (base == "ruby") return ruby;
  if (base == "node") return node;
  if (base == "deno") return deno;
  return python;
}

bool contains(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

enum class clusterReading { kNoValue, kValueInWord, kValueIsNextWord, kEndSearch };

// How a cluster of short options ("-uW", "-Wignore", "-uc") reads: by its first letter that
// ends the search or takes a value (its place is left in at).
clusterReading readCluster(const interpreterRow& row, std::string_view word, size_t* at) {
  for (size_t i = 1; i < word.size(); ++i) {
    *at = i;
    std::string option = {'-', word[i]};
    if (contains(row.end_search, option)) return clusterReading::kEndSearch;
    if (contains(row.with_value, option)) {
      return i + 1 < word.size() ? clusterReading::kValueInWord : clusterReading::kValueIsNextWord;
    }
  }
  return clusterReading::kNoValue;
}

// dir/path for a relative path; each directory change starts from the one before.
std::string underDirectory(const std::string& dir, const std::string& path) {
  if (dir.empty() || startsWith(path, "/")) return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

// The index of the script an interpreter would run, or nothing to check. dir is where the
// interpreter starts ("" for here); a chdir option moves it on from there.
std::optional<size_t> interpreterScriptArgIndex(std::string_view base, const Words& argv,
                                                std::string* dir) {
  const interpreterRow& row = interpreterRowFor(base);
  bool deno_subcommand_seen = false;
  auto take_value = [&](std::string_view option, std::string_view value) {
    if (!row.chdir.empty() && option == row.chdir) *dir = underDirectory(*dir, std::string(value));
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      if (i + 1 < argv.size()) return i + 1;
      return std::nullopt;
    }
    if (contains(row.end_search, w) ||
        (base == "node" && (startsWith(w, "--eval=") || startsWith(w, "--print=")))) {
      return std::nullopt;
    }
    if (contains(row.with_value, w)) {
      if (i + 1 < argv.size()) take_value(w, argv[i + 1]);
      ++i;
      continue;
    }
    if (row.clusters && w.size() > 2 && w[0] == '-' && w[1] != '-') {
      size_t at = 0;
      switch (readCluster(row, w, &at)) {
        case clusterReading::kEndSearch:
          return std::nullopt;
        case clusterReading::kValueIsNextWord:
          if (i + 1 < argv.size()) take_value(std::string{'-', w[at]}, argv[i + 1]);
          ++i;
          continue;
        case clusterReading::kValueInWord:
          take_value(std::string{'-', w[at]}, std::string_view(w).substr(at + 1));
          continue;
        case clusterReading::kNoValue:
          continue;
      }
    }
    if (startsWith(w, "-")) continue;
    // `deno run server.ts`: the script follows the subcommand.
    if (base == "deno" && w == "run" && !deno_subcommand_seen) {
      deno_subcommand_seen = true;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// The first PATH entry of that name (for the chmod hint), else the word.
std::string executablePathCandidate(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "";
  if (path.empty()) return word;
  for (const std::string& entry : base::Split(path, ":")) {
    std::string candidate = base::JoinPath({entry.empty() ? "." : entry, word});
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return word;
}

Error formatStdioPreflightError(const std::string& word, const Error& cause) {
  if (base::Is(cause, base::ErrorKind::kPermission)) {
    return Error::Wrap(cause,
                       fmt::format("stdio MCP executable {} is not executable; fix: chmod +x {}",
                                   Quote(word), ShellQuote(executablePathCandidate(word))));
  }
  if (base::Is(cause, base::ErrorKind::kNotFound)) {
    return Error::Wrap(cause, fmt::format("stdio MCP executable {} was not found; fix: install it, "
                                          "use an absolute path, or ensure it is on PATH",
                                          Quote(word)));
  }
  return Error::Wrap(cause, fmt::format("stdio MCP executable {} is unavailable", Quote(word)));
}

Result<std::string> ensureExecutableFile(const std::string& word, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(formatStdioPreflightError(word, base::PathError("stat", path, errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(fmt::format(
        "stdio MCP executable {} is a directory; fix: point mcp.command at a file, not {}",
        Quote(word), ShellQuote(path)));
  }
  // A FIFO, socket or device would block the one read of the shebang check.
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format(
        "stdio MCP executable {} is not a regular file; fix: point mcp.command at a file, not {}",
        Quote(word), ShellQuote(path)));
  }
  if ((st.st_mode & 0111) == 0) {
    return Fail(fmt::format("stdio MCP executable {} is not executable; fix: chmod +x {}",
                            Quote(word), ShellQuote(path)));
  }
  return path;
}

Result<std::string> preflightExecutableToken(const std::string& word) {
  auto path = base::LookPath(word);
  if (!path) return Fail(formatStdioPreflightError(word, path.error()));
  return ensureExecutableFile(word, *path);
}

// The trimmed rest of the first line after "#!", or nothing without a shebang.
Result<std::optional<std::string>> readShebangLine(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(base::PathError("open", path, errno));
  std::array<char, kShebangReadLimit> buf;
  ssize_t n;
  do {
    n = ::read(fd.Get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(base::PathError("read", path, errno));
  std::string_view head(buf.data(), static_cast<size_t>(n));
  if (head.size() < 2 || head.substr(0, 2) != "#!") return std::optional<std::string>();
  head.remove_prefix(2);
  if (size_t nl = head.find('\n'); nl != std::string_view::npos) head = head.substr(0, nl);
  return std::optional<std::string>(std::string(base::TrimSpace(head)));
}

Status ensureReadableScript(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::Wrap(base::PathError("stat", path, errno),
                            fmt::format("stdio MCP script {} was not found; fix: correct the "
                                        "script path in mcp.command or create the file before "
                                        "running grellix",
                                        Quote(path))));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(
        fmt::format("stdio MCP script {} is a directory; fix: point the wrapper at a script file",
                    Quote(path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format(
        "stdio MCP script {} is not a regular file; fix: point the wrapper at a script file",
        Quote(path)));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return Fail(Error::Wrap(base::PathError("open", path, errno),
                            fmt::format("stdio MCP script {} is not readable; fix: chmod +r {}",
                                        Quote(path), ShellQuote(path))));
  }
  return base::Ok();
}

// A command and the directory it starts in, relative to ours ("" for ours).
struct placedCommand {
  Words argv;
  std::string dir;
};

// The command an env invocation runs (argv[0] is the env word), from dir, or from the
// directory -C/--chdir moves it to.
Result<placedCommand> envWrappedArgs(const Words& argv, std::string dir) {
  auto no_command = [&] {
    return Fail(fmt::format("stdio MCP env wrapper {} does not name a command", Quote(argv[0])));
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      Words rest = tail(argv, i + 1);
      if (rest.empty()) return no_command();
      return placedCommand{std::move(rest), std::move(dir)};
    }
    if (w == "-S" || w == "--split-string") {
      Words rest = tail(argv, i + 1);
      if (rest.empty()) {
        return Fail(fmt::format("stdio MCP env wrapper {} uses {} without a command string",
                                Quote(argv[0]), w));
      }
      if (rest.size() == 1) {
        auto words = config::ParseCommandArgv(rest[0]);
        if (!words) return Fail(words.error());
        return placedCommand{std::move(*words), std::move(dir)};
      }
      return placedCommand{std::move(rest), std::move(dir)};
    }
    if (w == "--chdir" || w == "--unset") {
      if (w == "--chdir" && i + 1 < argv.size()) dir = underDirectory(dir, argv[i + 1]);
      ++i;
      continue;
    }
    if (startsWith(w, "--chdir=")) {
      dir = underDirectory(dir, w.substr(8));
      continue;
    }
    if (startsWith(w, "--")) continue;
    if (startsWith(w, "-")) {
      // A cluster as getopt reads it: -u and -C take the rest of the word, or the next word.
      for (size_t at = 1; at < w.size(); ++at) {
        if (w[at] != 'u' && w[at] != 'C') continue;
        std::string value = w.substr(at + 1);
        if (value.empty() && i + 1 < argv.size()) value = argv[++i];
        if (w[at] == 'C') dir = underDirectory(dir, value);
        break;
      }
      continue;
    }
    if (isShellAssignment(w)) continue;
    return placedCommand{tail(argv, i), std::move(dir)};
  }
  return no_command();
}

// Leading exec, command and assignments are dropped; a leading env hands over to its rules.
Result<placedCommand> normalizeShellCommandArgs(const Words& words, const std::string& dir) {
  size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "exec" || w == "command" || isShellAssignment(w)) {
      ++i;
      continue;
    }
    if (w == "env") return envWrappedArgs(tail(words, i), dir);
    break;
  }
  return placedCommand{tail(words, i), dir};
}

class checker {
 public:
  // dir: where the command starts, relative to here ("" for here). A command word holding a
  // slash is found from there; one without is looked up on PATH.
  Result<std::string> commandArgs(const placedCommand& cmd, int depth) {
    const Words& argv = cmd.argv;
    if (argv.empty()) return Fail("command is empty");
    std::string word = argv[0];
    if (word.find('/') != std::string::npos) word = underDirectory(cmd.dir, word);
    auto path = preflightExecutableToken(word);
    if (!path) return path;
    if (auto st = preflightDirectScriptInterpreter(word, *path, cmd.dir); !st) {
      return Fail(st.error());
    }
    if (depth < kMaxWrapperDepth) {
      if (auto st = preflightWrappedStdioCommand(cmd, depth); !st) return Fail(st.error());
    }
    return path;
  }

 private:
  Status preflightDirectScriptInterpreter(const std::string& word, const std::string& path,
                                          const std::string& dir) {
    auto line = readShebangLine(path);
    if (!line) {
      return Fail(Error::Wrap(line.error(),
                              fmt::format("stdio MCP executable {} could not be inspected; fix: "
                                          "ensure {} is readable",
                                          Quote(word), ShellQuote(path))));
    }
    if (!*line) return base::Ok();
    // An env shebang checks its interpreter's shebang in turn: stop a chain that comes back
    // to one of its scripts or grows past a few scripts.
    char real[PATH_MAX];
    std::string key = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    if (std::find(chain_.begin(), chain_.end(), key) != chain_.end() ||
        chain_.size() >= kMaxShebangScripts) {
      return Fail(fmt::format(
          "stdio MCP script {} has a shebang chain that loops or is deeper than 4 scripts; fix: "
          "update the first line to an installed interpreter",
          Quote(path)));
    }
    chain_.push_back(key);
    Status st = preflightShebangInterpreter(path, **line, dir);
    chain_.pop_back();
    return st;
  }

  Status preflightShebangInterpreter(const std::string& script, const std::string& line,
                                     const std::string& dir) {
    auto words = config::ParseCommandArgv(line);
    if (!words) {
      if (words.error().what() == "command is empty") {
        return Fail(fmt::format(
            "stdio MCP script {} has an empty shebang; fix: update the first line to an "
            "installed interpreter",
            Quote(script)));
      }
      return Fail(Error::Wrap(words.error(), fmt::format("stdio MCP script {} has an invalid "
                                                         "shebang {}; fix: update the first line "
                                                         "to an installed interpreter",
                                                         Quote(script), Quote(line))));
    }
    const std::string& first = words->front();
    if (commandBase(first) == "env") {
      auto cmd = envWrappedArgs(*words, dir);
      if (!cmd) {
        return Fail(Error::Wrap(cmd.error(), fmt::format("stdio MCP script {} has an invalid env "
                                                         "shebang; fix: use #!/usr/bin/env "
                                                         "<interpreter>",
                                                         Quote(script))));
      }
      if (auto r = commandArgs(*cmd, kMaxWrapperDepth); !r) {
        return Fail(Error::Wrap(r.error(), fmt::format("stdio MCP script {} uses an unavailable "
                                                       "interpreter via env; fix: install {} or "
                                                       "update the shebang",
                                                       Quote(script), Quote(cmd->argv.front()))));
      }
      return base::Ok();
    }
    if (startsWith(first, "/")) {
      if (auto r = preflightExecutableToken(first); !r) {
        return Fail(Error::Wrap(r.error(), fmt::format("stdio MCP script {} uses an unavailable "
                                                       "interpreter {}; fix: install that "
                                                       "interpreter or update the shebang",
                                                       Quote(script), Quote(first))));
      }
      return base::Ok();
    }
    return Fail(fmt::format(
        "stdio MCP script {} uses non-absolute shebang interpreter {}; fix: use an absolute "
        "interpreter path or /usr/bin/env <interpreter>",
        Quote(script), Quote(first)));
  }

  Status preflightWrappedStdioCommand(const placedCommand& cmd, int depth) {
    const Words& argv = cmd.argv;
    std::string base = commandBase(argv[0]);
    switch (wrapperFor(base)) {
      case wrapperKind::kShell:
        return preflightShellWrapper(cmd, depth);
      case wrapperKind::kEnv: {
        auto wrapped = envWrappedArgs(argv, cmd.dir);
        if (!wrapped) return Fail(wrapped.error());
        if (auto r = commandArgs(*wrapped, depth + 1); !r) return Fail(r.error());
        return base::Ok();
      }
      case wrapperKind::kInterpreter:
        if (std::string dir = cmd.dir; auto i = interpreterScriptArgIndex(base, argv, &dir)) {
          return ensureReadableScript(underDirectory(dir, argv[*i]));
        }
        return base::Ok();
      case wrapperKind::kNone:
        break;
    }
    return base::Ok();
  }

  Status preflightShellWrapper(const placedCommand& cmd, int depth) {
    const Words& argv = cmd.argv;
    for (size_t i = 1; i < argv.size(); ++i) {
      const std::string& w = argv[i];
      if (w == "--") {
        if (i + 1 < argv.size()) return ensureReadableScript(underDirectory(cmd.dir, argv[i + 1]));
        return base::Ok();
      }
      if (isShellCommandStringOption(w)) {
        if (i + 1 >= argv.size()) {
          return Fail(fmt::format(
              "stdio MCP shell wrapper {} uses {} without a command string; fix: pass the "
              "command after {}",
              Quote(argv[0]), w, w));
        }
        auto words = config::ParseCommandArgv(argv[i + 1]);
        if (!words) {
          return Fail(Error::Wrap(words.error(), fmt::format("stdio MCP shell command {} could "
                                                             "not be parsed",
                                                             Quote(argv[i + 1]))));
        }
        auto inner = normalizeShellCommandArgs(*words, cmd.dir);
        if (!inner) return Fail(inner.error());
        if (inner->argv.empty()) return base::Ok();
        if (auto r = commandArgs(*inner, depth + 1); !r) return Fail(r.error());
        return base::Ok();
      }
      if (isShellOptionWithValue(w)) {
        ++i;
        continue;
      }
      if (startsWith(w, "-") || startsWith(w, "+")) continue;
      return ensureReadableScript(underDirectory(cmd.dir, w));
    }
    return base::Ok();
  }

  std::vector<std::string> chain_;
};

}  // namespace

base::Result<std::vector<std::string>> parseStdioCommandArgv(std::string_view command) {
  return config::ParseCommandArgv(command);
}

base::Result<std::string> preflightStdioCommandArgs(const std::vector<std::string>& argv,
                                                    int depth) {
  checker c;
  return c.commandArgs(placedCommand{argv, ""}, depth);
}

base::Result<std::string> preflightStdioCommand(std::string_view command) {
  auto argv = parseStdioCommandArgv(command);
  if (!argv) return Fail(argv.error());
  return preflightStdioCommandArgs(*argv, 0);
}

}  // namespace grellix::cli
