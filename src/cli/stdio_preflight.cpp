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

// Where a shell's own options end: the word they leave is its -c command string or, without
// -c, its script. Short options cluster (-ec, +ex); -o (and bash's -O) take a value: in bash,
// sh and dash each such letter takes the next word in turn, in zsh the rest of its word or the
// next word. "-" and "--" end the options; bash's --rcfile and --init-file take the next word.
struct shellOperand {
  std::optional<size_t> at;
  std::string command_string_option;  // the cluster that holds -c ("" without one)
};

shellOperand shellOperandIndex(std::string_view base, const std::vector<std::string>& argv) {
  const bool zsh = base == "zsh";
  const bool bash = base == "bash";
  shellOperand out;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--" || w == "-" || (zsh && w == "+")) {
      if (i + 1 < argv.size()) out.at = i + 1;
      return out;
    }
    if (startsWith(w, "--")) {
      if (bash && (w == "--rcfile" || w == "--init-file")) ++i;
      continue;
    }
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) {
      out.at = i;
      return out;
    }
    size_t values = 0;
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'c' && w[0] == '-' && out.command_string_option.empty()) {
        out.command_string_option = w;
      }
      if (c != 'o' && !(bash && c == 'O')) continue;
      if (zsh) {
        if (j + 1 == w.size()) ++values;
        break;
      }
      ++values;
    }
    i += values;
  }
  return out;
}

// A program that starts the command after its own options and a fixed number of operands
// (timeout's duration, chrt's priority, taskset's mask). Options read as getopt reads them
// (no reordering); one not known here ends the reading.
struct launcherRow {
  std::string_view name;
  std::vector<std::string_view> with_value;  // the value is the rest of the word or the next
  std::vector<std::string_view> no_value;
  size_t operands = 0;
  bool numeric_option = false;  // nice -5
};

const launcherRow* launcherFor(std::string_view base) {
  static const std::array<launcherRow, 8> kRows = {{
      {"nice", {"-n", "--adjustment"}, {}, 0, true},
      {"ionice", {"-c", "-n", "--class", "--classdata"}, {"-t", "--ignore"}},
      {"timeout",
       {"-k", "-s", "--kill-after", "--signal"},
       {"-v", "--verbose", "--preserve-status", "--foreground"},
       1},
      {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}, {}},
      {"nohup", {}, {}},
      {"setsid", {}, {"-c", "-f", "-w", "--ctty", "--fork", "--wait"}},
      {"chrt",
       {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"},
       {"-a", "-b", "-d", "-f", "-i", "-o", "-r", "-R", "-v", "--all-tasks", "--batch",
        "--deadline", "--fifo", "--idle", "--other", "--rr", "--reset-on-fork", "--verbose"},
       1},
      {"taskset", {}, {"-a", "-c", "--all-tasks", "--cpu-list"}, 1},
  }};
  for (const auto& row : kRows) {
    if (row.name == base) return &row;
  }
  return nullptr;
}

// Package runners and container tools: what they start is theirs to find. `time` and
// `busybox` (whose applets are shells, env and launchers of their own) are not read through
// either, so what they run is said to be unchecked.
bool isRunner(std::string_view base) {
  for (std::string_view s : {"uv", "uvx", "npx", "npm", "pipx", "bun", "bunx", "poetry", "pdm",
                             "pnpm", "yarn", "docker", "podman", "time", "busybox"}) {
    if (base == s) return true;
  }
  return false;
}

enum class wrapperKind { kNone, kShell, kEnv, kInterpreter, kLauncher, kRunner };

wrapperKind wrapperFor(std::string_view base) {
  for (std::string_view s : {"sh", "bash", "dash", "ksh", "zsh"}) {
    if (base == s) return wrapperKind::kShell;
  }
  if (base == "env") return wrapperKind::kEnv;
  for (std::string_view s : {"php", "node", "perl", "ruby", "deno", "python", "python3"}) {
    if (base == s) return wrapperKind::kInterpreter;
  }
  if (launcherFor(base) != nullptr) return wrapperKind::kLauncher;
  if (isRunner(base)) return wrapperKind::kRunner;
  return wrapperKind::kNone;
}

// The words of an interpreter's command line that the preflight knows. An option it does not
// know may take the next word as its value, so the search for the script ends there unread.
struct interpreterRow {
  std::vector<std::string_view> end_search;  // inline code, a module, stdin: nothing to check
  std::vector<std::string_view> with_value;  // options whose value is the next word
  std::vector<std::string_view> no_value;    // options that take no value
  // Short options whose value, when there is one, is the rest of their word (perl -i.bak,
  // ruby -W0); they never take the next word.
  std::vector<std::string_view> rest_of_word;
  std::vector<std::string_view> no_value_prefixes;  // deno's --allow-net and the like
  // A value option (among with_value) naming the directory the interpreter changes to before
  // it reads the script (ruby -C DIR): a relative script is found from there.
  std::string_view chdir;
  // Short options cluster as getopt reads them ("-uW ignore", "-Wignore", "-we CODE"): the
  // first letter that takes a value takes the rest of the word, or the next word when it is
  // the last letter.
  bool clusters = false;
};

const interpreterRow& interpreterRowFor(std::string_view base) {
  // php's inline code is -r, and -B, -R and -F run code or a file per input line (-E is the
  // code after them; -e only adds debugger information); -S serves, -t names its root, -z
  // loads an extension.
  static const interpreterRow php{{"-",
                                   "-E",
                                   "-r",
                                   "-B",
                                   "-R",
                                   "-F",
                                   "-h",
                                   "-i",
                                   "-m",
                                   "-v",
                                   "--ini",
                                   "--rf",
                                   "--rc",
                                   "--re",
                                   "--rz",
                                   "--ri",
                                   "--help",
                                   "--version",
                                   "--info",
                                   "--modules",
                                   "--run",
                                   "--process-begin",
                                   "--process-code",
                                   "--process-file",
                                   "--process-end"},
                                  {"-c", "-d", "-S", "-t", "-z", "--php-ini", "--define",
                                   "--server", "--docroot", "--zend-extension"},
                                  {"-a", "-e", "-f", "-H", "-l", "-n", "-q", "-s", "-w", "--file",
                                   "--hide-args", "--interactive", "--no-php-ini", "--strip",
                                   "--syntax-check", "--syntax-highlight", "--syntax-highlighting"},
                                  {},
                                  {},
                                  "",
                                  true};
  static const interpreterRow perl{
      {"-", "-e", "-E", "-h", "-v", "--help", "--version"},
      {"-I", "-M", "-m"},
      {"-a", "-c", "-f", "-n", "-p", "-s", "-t", "-T", "-u", "-U", "-w", "-W", "-X"},
      {"-0", "-C", "-d", "-D", "-F", "-i", "-l", "-x", "-V"},
      {},
      "",
      true};
  static const interpreterRow ruby{
      {"-", "-e", "-h", "--help", "--version", "--copyright"},
      {"-I", "-r", "-C", "-E", "--encoding", "--external-encoding", "--internal-encoding",
       "--enable", "--disable"},
      {"-a", "-c", "-d", "-l", "-n", "-p", "-s", "-v", "-w", "-y", "-U", "--verbose", "--yjit",
       "--jit", "--disable-gems", "--debug"},
      {"-0", "-F", "-i", "-K", "-T", "-W", "-x"},
      {},
      "-C",
      true};
  // node -p prints what its code gives; -pe is node's own spelling of the pair.
  static const interpreterRow node{{"-", "-e", "--eval", "-p", "--print", "-pe", "-h", "--help",
                                    "-v", "--version", "--v8-options", "--run", "--prof-process"},
                                   {"-r",
                                    "--require",
                                    "--loader",
                                    "--experimental-loader",
                                    "--import",
                                    "-C",
                                    "--conditions",
                                    "--inspect-port",
                                    "--debug-port",
                                    "--title",
                                    "--env-file",
                                    "--env-file-if-exists",
                                    "--input-type",
                                    "--experimental-default-type",
                                    "--icu-data-dir",
                                    "--openssl-config",
                                    "--redirect-warnings",
                                    "--report-dir",
                                    "--report-directory",
                                    "--report-filename",
                                    "--report-signal",
                                    "--diagnostic-dir",
                                    "--cpu-prof-dir",
                                    "--cpu-prof-name",
                                    "--heap-prof-dir",
                                    "--heap-prof-name",
                                    "--unhandled-rejections",
                                    "--dns-result-order",
                                    "--disable-proto",
                                    "--watch-path",
                                    "--test-reporter",
                                    "--test-reporter-destination",
                                    "--test-name-pattern",
                                    "--test-skip-pattern",
                                    "--max-http-header-size",
                                    "--stack-size",
                                    "--max-old-space-size",
                                    "--max-semi-space-size",
                                    "--tls-keylog",
                                    "--tls-cipher-list",
                                    "--allow-fs-read",
                                    "--allow-fs-write",
                                    "--experimental-policy",
                                    "--policy-integrity",
                                    "--trace-event-categories",
                                    "--trace-event-file-pattern",
                                    "--secure-heap",
                                    "--secure-heap-min",
                                    "--heapsnapshot-signal",
                                    "--localstorage-file"},
                                   {"-c",
                                    "--check",
                                    "-i",
                                    "--interactive",
                                    "--inspect",
                                    "--inspect-brk",
                                    "--inspect-wait",
                                    "--watch",
                                    "--watch-preserve-output",
                                    "--test",
                                    "--enable-source-maps",
                                    "--no-warnings",
                                    "--no-deprecation",
                                    "--trace-warnings",
                                    "--trace-deprecation",
                                    "--throw-deprecation",
                                    "--pending-deprecation",
                                    "--trace-uncaught",
                                    "--trace-exit",
                                    "--trace-sigint",
                                    "--preserve-symlinks",
                                    "--preserve-symlinks-main",
                                    "--abort-on-uncaught-exception",
                                    "--experimental-vm-modules",
                                    "--experimental-strip-types",
                                    "--experimental-transform-types",
                                    "--experimental-require-module",
                                    "--experimental-detect-module",
                                    "--experimental-wasm-modules",
                                    "--experimental-import-meta-resolve",
                                    "--experimental-permission",
                                    "--permission",
                                    "--expose-gc",
                                    "--frozen-intrinsics",
                                    "--insecure-http-parser",
                                    "--use-openssl-ca",
                                    "--use-bundled-ca",
                                    "--use-system-ca",
                                    "--openssl-legacy-provider",
                                    "--no-addons",
                                    "--cpu-prof",
                                    "--heap-prof",
                                    "--prof",
                                    "--jitless",
                                    "--zero-fill-buffers",
                                    "--report-on-signal",
                                    "--report-uncaught-exception",
                                    "--report-on-fatalerror",
                                    "--report-compact",
                                    "--force-fips",
                                    "--enable-fips",
                                    "--trace-sync-io",
                                    "--trace-tls"},
                                   {},
                                   {},
                                   ""};
  // deno's permission and unstable flags take a value only after '='.
  static const interpreterRow deno{
      {"-", "eval", "-h", "--help", "-V", "--version"},
      {"-c", "--config", "--import-map", "--cert", "--location", "--seed", "--log-level", "--ext"},
      {"-A",
       "--allow-all",
       "-q",
       "--quiet",
       "-r",
       "--reload",
       "--no-check",
       "--check",
       "--watch",
       "--no-prompt",
       "--no-remote",
       "--no-npm",
       "--no-config",
       "--no-lock",
       "--cached-only",
       "--inspect",
       "--inspect-brk",
       "--inspect-wait",
       "--env",
       "--env-file",
       "--node-modules-dir",
       "--frozen",
       "--no-clear-screen",
       "--unstable"},
      {},
      {"--allow-", "--deny-", "--unstable-"},
      ""};
  static const interpreterRow python{
      {"-", "-m", "-c", "-h", "-?", "--help", "-V", "--version", "--help-env", "--help-xoptions",
       "--help-all"},
      {"-W", "-X", "--check-hash-based-pycs"},
      {"-b", "-B", "-d", "-E", "-i", "-I", "-O", "-P", "-q", "-R", "-s", "-S", "-u", "-v", "-x"},
      {},
      {},
      "",
      true};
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

enum class clusterReading { kNoValue, kValueInWord, kValueIsNextWord, kEndSearch, kUnknown };

// How a cluster of short options ("-uW", "-Wignore", "-uc") reads: by its first letter that
// ends the search, takes a value or is not known (its place is left in at).
clusterReading readCluster(const interpreterRow& row, std::string_view word, size_t* at) {
  for (size_t i = 1; i < word.size(); ++i) {
    *at = i;
    std::string option = {'-', word[i]};
    if (contains(row.end_search, option)) return clusterReading::kEndSearch;
    if (contains(row.with_value, option)) {
      return i + 1 < word.size() ? clusterReading::kValueInWord : clusterReading::kValueIsNextWord;
    }
    if (contains(row.rest_of_word, option)) return clusterReading::kNoValue;
    if (!contains(row.no_value, option)) return clusterReading::kUnknown;
  }
  return clusterReading::kNoValue;
}

// dir/path for a relative path; each directory change starts from the one before.
std::string underDirectory(const std::string& dir, const std::string& path) {
  if (dir.empty() || startsWith(path, "/")) return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

// A word of a shell script whose value only the shell knows (it expands a variable, a
// command or a pattern): it holds a NUL byte, which no word of a command line can.
constexpr char kUnreadMark = '\0';
bool isUnread(std::string_view word) { return word.find(kUnreadMark) != std::string_view::npos; }

// An option as a message may show it: its name, without a value given after '='.
std::string optionName(std::string_view word) {
  return Quote(word.substr(0, std::min(word.find('='), word.find(kUnreadMark))));
}

// A module specifier deno resolves itself (npm:, jsr:, https:, file:): no file to check here.
bool isSpecifier(std::string_view word) {
  size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon < 2 || !isLetter(word[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = word[i];
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Where an interpreter's script search ended.
struct scriptSearch {
  std::optional<size_t> script;  // the index of the script to check
  std::string unread;            // what was let pass unread ("" when the search was complete)
};

// The script an interpreter would run. dir is where the interpreter starts ("" for here); a
// chdir option moves it on from there.
scriptSearch interpreterScriptArgIndex(std::string_view base, const Words& argv, std::string* dir) {
  const interpreterRow& row = interpreterRowFor(base);
  const std::string interp = Quote(argv[0]);
  auto after_option = [&](std::string_view w) {
    return scriptSearch{std::nullopt,
                        fmt::format("what {} runs after its option {}", interp, optionName(w))};
  };
  // Inline code, a module or standard input: no file of the program to check.
  auto ended_at = [&](std::string_view w) {
    return scriptSearch{std::nullopt,
                        fmt::format("what {} runs with its option {}", interp, optionName(w))};
  };
  bool deno_run = false;
  auto take_value = [&](std::string_view option, std::string_view value) {
    if (row.chdir.empty() || option != row.chdir) return true;
    if (isUnread(value)) return false;
    *dir = underDirectory(*dir, std::string(value));
    return true;
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      if (i + 1 < argv.size()) return {i + 1, ""};
      return {};
    }
    if (contains(row.end_search, w) ||
        (base == "node" && (startsWith(w, "--eval=") || startsWith(w, "--print=")))) {
      return ended_at(w);
    }
    if (contains(row.with_value, w)) {
      if (i + 1 < argv.size() && !take_value(w, argv[i + 1])) return after_option(w);
      ++i;
      continue;
    }
    if (contains(row.no_value, w)) continue;
    if (startsWith(w, "--")) {
      // A long option with its value after '=' takes no other word.
      if (w.find('=') != std::string::npos && !isUnread(w)) continue;
      bool known = std::any_of(row.no_value_prefixes.begin(), row.no_value_prefixes.end(),
                               [&](std::string_view p) { return startsWith(w, p); });
      if (known) continue;
      return after_option(w);
    }
    if (startsWith(w, "-") && w.size() > 1) {
      if (!row.clusters || isUnread(w)) return after_option(w);
      size_t at = 0;
      switch (readCluster(row, w, &at)) {
        case clusterReading::kEndSearch:
          return ended_at(std::string{'-', w[at]});
        case clusterReading::kUnknown:
          return after_option(std::string{'-', w[at]});
        case clusterReading::kValueIsNextWord:
          if (i + 1 < argv.size() && !take_value(std::string{'-', w[at]}, argv[i + 1])) {
            return after_option(w);
          }
          ++i;
          continue;
        case clusterReading::kValueInWord:
          if (!take_value(std::string{'-', w[at]}, std::string_view(w).substr(at + 1))) {
            return after_option(w);
          }
          continue;
        case clusterReading::kNoValue:
          continue;
      }
    }
    if (isUnread(w)) return {std::nullopt, fmt::format("the script {} runs", interp)};
    if (base == "deno") {
      // `deno run server.ts` and `deno server.ts` name a file; another subcommand (task, serve,
      // test, ...) or a specifier names none this check can read.
      if (w == "run" && !deno_run) {
        deno_run = true;
        continue;
      }
      if (isSpecifier(w)) {
        return {std::nullopt,
                fmt::format("the module {} of {}", Quote(w.substr(0, w.find(':') + 1)), interp)};
      }
      if (!deno_run && w.find('.') == std::string::npos && w.find('/') == std::string::npos) {
        return {std::nullopt, fmt::format("what {} runs", Quote(argv[0] + " " + w))};
      }
    }
    return {i, ""};
  }
  return {};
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

// A path written from the home directory: no shell reads mcp.command, so `~` stays a `~`.
std::string tildeNote(std::string_view path) {
  if (path.empty() || path.front() != '~') return "";
  return " (run starts the command without a shell and does not expand ~: write the path out "
         "in full)";
}

Error formatStdioPreflightError(const std::string& word, const Error& cause) {
  if (base::Is(cause, base::ErrorKind::kPermission)) {
    return Error::Wrap(cause,
                       fmt::format("stdio MCP executable {} is not executable; fix: chmod +x {}",
                                   Quote(word), ShellQuote(executablePathCandidate(word))));
  }
  if (base::Is(cause, base::ErrorKind::kNotFound)) {
    return Error::Wrap(cause, fmt::format("stdio MCP executable {} was not found; fix: install it, "
                                          "use an absolute path, or ensure it is on PATH{}",
                                          Quote(word), tildeNote(word)));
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

// The rest of the first line after "#!" as the kernel reads it (up to the line feed, a
// carriage return kept), or nothing without a shebang.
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
  return std::optional<std::string>(std::string(head));
}

// A first line saved with Windows line ends: the kernel keeps the carriage return as the last
// byte of the interpreter's name or of its argument, so the script that is there cannot start
// ("no such file or directory"). Said in words with the way to convert the file (issue 76).
Status crlfShebang(const std::string& script, std::string_view line) {
  if (!line.ends_with('\r')) return base::Ok();
  std::string_view rest = base::TrimSpace(line.substr(0, line.size() - 1));
  if (rest.empty()) return base::Ok();  // an empty shebang, said as such
  size_t at = rest.find_last_of(" \t");
  std::string last(at == std::string_view::npos ? rest : rest.substr(at + 1));
  last += '\r';
  const bool one_word = at == std::string_view::npos;
  return Fail(fmt::format(
      "stdio MCP script {} has Windows line ends: its first line ends with a carriage return, "
      "so {} {} does not exist; fix: convert the file to Unix line ends (dos2unix {}, or "
      "sed -i 's/\\r$//' {})",
      Quote(script), one_word ? "its interpreter" : "the word", Quote(last), ShellQuote(script),
      ShellQuote(script)));
}

Status ensureReadableScript(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::Wrap(base::PathError("stat", path, errno),
                            fmt::format("stdio MCP script {} was not found; fix: correct the "
                                        "script path in mcp.command or create the file before "
                                        "running grellix{}",
                                        Quote(path), tildeNote(path))));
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

// A command and the directory it starts in, relative to ours ("" for ours). unread names what
// could not be read when the command is not known (the check lets it pass, saying so).
struct placedCommand {
  Words argv;
  std::string dir;
  std::string unread;
  std::string rest_unread;  // what a script runs after the command, not checked
};

placedCommand unreadCommand(std::string what) { return placedCommand{{}, "", std::move(what), ""}; }

Result<placedCommand> envWrappedArgs(const Words& argv, std::string dir);

// The command `env -S STRING REST...` runs: env splits the string and reads its words again
// as its own arguments (assignments, options, --) before the rest. env expands ${NAME} and
// reads its own escapes and comments there; such a string is not read here.
Result<placedCommand> envSplitString(const Words& argv, const std::string& value, const Words& rest,
                                     std::string dir) {
  if (isUnread(value) || value.find_first_of("\\$#") != std::string::npos) {
    return unreadCommand(fmt::format("the command of {} -S", Quote(argv[0])));
  }
  auto words = config::ParseCommandArgv(value);
  if (!words) return Fail(words.error());
  words->insert(words->begin(), argv[0]);
  words->insert(words->end(), rest.begin(), rest.end());
  return envWrappedArgs(*words, std::move(dir));
}

// The command an env invocation runs (argv[0] is the env word), from dir, or from the
// directory -C/--chdir moves it to. An option env has that is not known here ends the
// reading: the command is then not checked.
Result<placedCommand> envWrappedArgs(const Words& argv, std::string dir) {
  auto no_command = [&] {
    return Fail(fmt::format("stdio MCP env wrapper {} does not name a command", Quote(argv[0])));
  };
  auto no_split_string = [&](std::string_view option) {
    return Fail(fmt::format("stdio MCP env wrapper {} uses {} without a command string",
                            Quote(argv[0]), option));
  };
  auto unknown = [&](std::string_view option) {
    return unreadCommand(
        fmt::format("what {} runs after its option {}", Quote(argv[0]), optionName(option)));
  };
  // Moves to a directory; one only the shell knows ends the reading.
  auto chdir = [&](const std::string& value) {
    if (isUnread(value)) return false;
    dir = underDirectory(dir, value);
    return true;
  };
  // After the options every word holding '=' is an assignment, then the command; an
  // assignment to PATH changes where env looks a bare command up.
  auto command_at = [&](size_t from) -> Result<placedCommand> {
    bool sets_path = false;
    for (; from < argv.size() && argv[from].find('=') != std::string::npos; ++from) {
      sets_path = sets_path || startsWith(argv[from], "PATH=");
    }
    Words rest = tail(argv, from);
    if (rest.empty()) return no_command();
    if (sets_path && rest[0].find('/') == std::string::npos) {
      return unreadCommand(fmt::format("the command of {} after \"PATH=\"", Quote(argv[0])));
    }
    return placedCommand{std::move(rest), std::move(dir), "", ""};
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") return command_at(i + 1);
    if (w == "-S" || w == "--split-string") {
      if (i + 1 >= argv.size()) return no_split_string(w);
      return envSplitString(argv, argv[i + 1], tail(argv, i + 2), std::move(dir));
    }
    if (startsWith(w, "--split-string=")) {
      return envSplitString(argv, w.substr(15), tail(argv, i + 1), std::move(dir));
    }
    if (w == "--chdir" || w == "--unset" || w == "--argv0") {
      if (w == "--chdir" && i + 1 < argv.size() && !chdir(argv[i + 1])) return unknown(w);
      ++i;
      continue;
    }
    if (startsWith(w, "--chdir=")) {
      if (!chdir(w.substr(8))) return unknown(w);
      continue;
    }
    if (startsWith(w, "--")) {
      static const std::vector<std::string_view> kNoValue = {
          "--ignore-environment",  "--null",           "--debug",
          "--ignore-signal",       "--default-signal", "--block-signal",
          "--list-signal-handling"};
      static const std::vector<std::string_view> kAttached = {
          "--unset=", "--argv0=", "--ignore-signal=", "--default-signal=", "--block-signal="};
      if (contains(kNoValue, w) ||
          std::any_of(kAttached.begin(), kAttached.end(),
                      [&](std::string_view p) { return startsWith(w, p); })) {
        continue;
      }
      return unknown(w);
    }
    if (w == "-") continue;  // the same as -i
    if (startsWith(w, "-")) {
      // A cluster as getopt reads it: -u, -C, -a and -S take the rest of the word, or the
      // next word; -i, -0 and -v take nothing.
      for (size_t at = 1; at < w.size(); ++at) {
        char c = w[at];
        if (c == 'i' || c == '0' || c == 'v') continue;
        if (c != 'u' && c != 'C' && c != 'a' && c != 'S') return unknown(std::string{'-', c});
        std::string value = w.substr(at + 1);
        bool has_value = !value.empty();
        if (!has_value && i + 1 < argv.size()) {
          value = argv[++i];
          has_value = true;
        }
        if (c == 'S') {
          if (!has_value) return no_split_string("-S");
          return envSplitString(argv, value, tail(argv, i + 1), std::move(dir));
        }
        if (c == 'C' && !chdir(value)) return unknown(std::string{'-', c});
        break;
      }
      continue;
    }
    return command_at(i);
  }
  return no_command();
}

// The command a launcher (nice, timeout, taskset...) starts, in the directory it starts in.
Result<placedCommand> launcherArgs(const launcherRow& row, const Words& argv, std::string dir) {
  auto unknown = [&](std::string_view option) {
    return unreadCommand(
        fmt::format("what {} runs after its option {}", Quote(argv[0]), optionName(option)));
  };
  size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (isUnread(w)) {
      return unreadCommand(
          fmt::format("what {} runs after a word the shell expands", Quote(argv[0])));
    }
    if (startsWith(w, "--")) {
      std::string_view name = std::string_view(w).substr(0, w.find('='));
      bool attached = name.size() != w.size();
      if (contains(row.with_value, name)) {
        if (!attached) ++i;
        continue;
      }
      if (contains(row.no_value, name) && !attached) continue;
      return unknown(w);
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (row.numeric_option &&
        std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    for (size_t at = 1; at < w.size(); ++at) {
      std::string option = {'-', w[at]};
      if (contains(row.with_value, option)) {
        if (at + 1 == w.size()) ++i;
        break;
      }
      if (!contains(row.no_value, option)) return unknown(option);
    }
  }
  i += row.operands;
  if (i >= argv.size()) {
    return Fail(fmt::format("stdio MCP wrapper {} does not name a command", Quote(argv[0])));
  }
  return placedCommand{tail(argv, i), std::move(dir), "", ""};
}

// The words shells run as their own, never looked up on PATH: the builtins and reserved words
// of sh, bash, dash, ksh and zsh.
bool isShellBuiltin(std::string_view word) {
  static const std::array<std::string_view, 104> kBuiltins = {
      ".",        ":",          "[",        "[[",       "]]",         "{",         "}",
      "!",        "alias",      "autoload", "bg",       "bind",       "bindkey",   "break",
      "builtin",  "caller",     "case",     "cd",       "chdir",      "command",   "compgen",
      "complete", "compopt",    "continue", "coproc",   "declare",    "dirs",      "disown",
      "do",       "done",       "echo",     "elif",     "else",       "emulate",   "enable",
      "esac",     "eval",       "exec",     "exit",     "export",     "false",     "fc",
      "fg",       "fi",         "float",    "for",      "function",   "functions", "getopts",
      "hash",     "help",       "history",  "if",       "in",         "integer",   "jobs",
      "kill",     "let",        "local",    "logout",   "mapfile",    "nameref",   "noglob",
      "popd",     "print",      "printf",   "pushd",    "pwd",        "read",      "readarray",
      "readonly", "rehash",     "repeat",   "return",   "select",     "set",       "setopt",
      "shift",    "shopt",      "source",   "suspend",  "test",       "then",      "time",
      "times",    "trap",       "true",     "type",     "typeset",    "ulimit",    "umask",
      "unalias",  "unfunction", "unset",    "unsetopt", "until",      "wait",      "whence",
      "where",    "which",      "while",    "zmodload", "zparseopts", "zstyle"};
  return std::find(kBuiltins.begin(), kBuiltins.end(), word) != kBuiltins.end();
}

// One simple command of a shell script as the shell reads it, redirections taken out.
struct shellCommand {
  Words words;          // a word only the shell can give its value holds kUnreadMark
  std::string ends_at;  // the control operator after it ("" at the end of the script)
  size_t next = 0;      // where the script goes on after that operator
  std::string stop;     // a construct inside the command that is not read ("(", a here-doc...)
};

// Reads the simple command at `from` of a -c script: quotes, escapes, comments, redirections
// and control operators as sh reads them. Expansions, patterns and a leading ~ make a word
// unread; a subshell, a group or a function ends the reading.
Result<shellCommand> readShellCommand(std::string_view s, size_t from) {
  shellCommand cmd;
  std::string cur;
  bool in_word = false, unread = false, target = false;
  auto end_word = [&] {
    if (!in_word) return;
    if (unread) cur.push_back(kUnreadMark);
    if (!target) cmd.words.push_back(cur);
    target = false;
    cur.clear();
    in_word = unread = false;
  };
  size_t i = from;
  auto skip_substitution = [&](char open, char close) {
    // $( ... ), ${ ... } or ` ... `: the text up to the balanced end belongs to the word.
    int depth = 1;
    for (++i; i < s.size() && depth > 0; ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (open != close && s[i] == open) {
        ++depth;
      } else if (s[i] == close) {
        --depth;
      }
    }
    return depth == 0;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      end_word();
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return Fail("unterminated quoted string");
      cur.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      in_word = true;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[i + 1] != '\n') cur.push_back(s[i + 1]);
          ++i;
          continue;
        }
        if (s[i] == '`' || (s[i] == '$' && i + 1 < s.size() && s[i + 1] != '"')) unread = true;
        cur.push_back(s[i]);
      }
      if (i >= s.size()) return Fail("unterminated quoted string");
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        unread = in_word = true;
        ++i;
        continue;
      }
      if (s[i + 1] != '\n') {
        cur.push_back(s[i + 1]);
        in_word = true;
      }
      i += 2;
      continue;
    }
    if (c == '$' || c == '`') {
      unread = in_word = true;
      if (c == '`') {
        if (!skip_substitution('`', '`')) return Fail("unterminated quoted string");
      } else if (i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{')) {
        ++i;
        if (!skip_substitution(s[i], s[i] == '(' ? ')' : '}')) {
          cmd.stop = std::string("$") + s[i];
          return cmd;
        }
      } else {
        ++i;
      }
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '{' || c == '}' || (c == '~' && !in_word)) {
      unread = in_word = true;
      cur.push_back(c);
      ++i;
      continue;
    }
    bool amp_redirect = c == '&' && i + 1 < s.size() && s[i + 1] == '>';
    if (c == '<' || c == '>' || amp_redirect) {
      // An IO number glued before the operator (2>>log) belongs to the redirection.
      if (in_word && !unread && !cur.empty() && !amp_redirect &&
          std::all_of(cur.begin(), cur.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        cur.clear();
        in_word = false;
      }
      end_word();
      size_t op = i;
      i += amp_redirect ? 2 : 1;
      while (i < s.size() && std::string_view("<>&|-").find(s[i]) != std::string_view::npos &&
             i - op < 3) {
        ++i;
      }
      if (s.substr(op, 2) == "<<" && s.substr(op, 3) != "<<<") {
        cmd.stop = "<<";  // a here-document: its text follows on later lines
        return cmd;
      }
      target = true;  // the next word is where it goes, not a word of the command
      continue;
    }
    if (c == '(' || c == ')') {
      end_word();
      cmd.stop = std::string(1, c);
      return cmd;
    }
    if (c == ';' || c == '&' || c == '|' || c == '\n') {
      end_word();
      size_t op = i++;
      if (c != '\n' && i < s.size() &&
          (s[i] == c || (c == '|' && s[i] == '&') || (c == ';' && s[i] == '&'))) {
        ++i;
      }
      cmd.ends_at = c == '\n' ? "\n" : std::string(s.substr(op, i - op));
      cmd.next = i;
      if (target) cmd.stop = cmd.ends_at;  // a redirection without its word
      return cmd;
    }
    cur.push_back(c);
    in_word = true;
    ++i;
  }
  end_word();
  if (target) cmd.stop = "end";
  cmd.next = s.size();
  return cmd;
}

// True when the script holds more than blanks and comments from `from` on.
bool moreScript(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n') return true;
  }
  return false;
}

// Leading assignments dropped; none may set PATH, which the command's look-up then uses.
bool dropAssignments(Words* words, std::string* unread) {
  size_t i = 0;
  while (i < words->size() && isShellAssignment((*words)[i])) {
    if (startsWith((*words)[i], "PATH=")) {
      *unread = "the shell command after \"PATH=\"";
      return false;
    }
    ++i;
  }
  words->erase(words->begin(), words->begin() + static_cast<ptrdiff_t>(i));
  return true;
}

// The command a -c script starts, from dir. Commands that leave the shell where it was (set
// with options, export of names other than PATH) and `cd DIR &&` are read through; a command
// first in the script that is the shell's own, or a construct not read here, leaves what
// follows unread. Leading exec, command and assignments are dropped; a leading env hands over
// to its rules.
Result<placedCommand> normalizeShellCommandArgs(std::string_view script, std::string dir) {
  auto unparsed = [&](const Error& cause) {
    return Fail(Error::Wrap(
        cause, fmt::format("stdio MCP shell command {} could not be parsed", Quote(script))));
  };
  if (base::TrimSpace(script).empty()) return unparsed(Error::New("command is empty"));
  size_t at = 0;
  for (;;) {
    auto cmd = readShellCommand(script, at);
    if (!cmd) return unparsed(cmd.error());
    if (!cmd->stop.empty()) {
      return unreadCommand(fmt::format("the shell command at {}", Quote(cmd->stop)));
    }
    std::string unread;
    Words& words = cmd->words;
    if (!dropAssignments(&words, &unread)) return unreadCommand(unread);
    bool more = moreScript(script, cmd->next);
    bool sequenced = cmd->ends_at == ";" || cmd->ends_at == "&&" || cmd->ends_at == "\n";
    auto read_on = [&] {
      at = cmd->next;
      return more && sequenced;
    };
    if (words.empty()) {
      if (!more) return placedCommand{{}, dir, "", ""};
      if (read_on()) continue;
      return unreadCommand(fmt::format("the shell command after {}", Quote(cmd->ends_at)));
    }
    const std::string& first = words[0];
    auto plain_args = [&] {
      return std::none_of(words.begin() + 1, words.end(), [](const std::string& w) {
        return isUnread(w) || startsWith(w, "PATH=") || w == "PATH";
      });
    };
    if (first == "set" && plain_args() && read_on()) continue;
    if ((first == "export" || first == "readonly") && plain_args() && read_on()) continue;
    if (first == "cd" && words.size() == 2 && !isUnread(words[1]) && !startsWith(words[1], "-") &&
        cmd->ends_at == "&&" && more) {
      // Without CDPATH the directory is the word itself; what follows && runs only there.
      const char* cdpath = std::getenv("CDPATH");
      if (cdpath == nullptr || *cdpath == '\0' || startsWith(words[1], "/") ||
          startsWith(words[1], "./") || startsWith(words[1], "../")) {
        dir = underDirectory(dir, words[1]);
        at = cmd->next;
        continue;
      }
    }
    // exec and command hand over to the command after them; their options are not read here.
    size_t i = 0;
    while (i < words.size() && (words[i] == "exec" || words[i] == "command")) {
      if (i + 1 < words.size() && startsWith(words[i + 1], "-") && words[i + 1] != "--") {
        return unreadCommand(
            fmt::format("the shell's own {} {}", Quote(words[i]), optionName(words[i + 1])));
      }
      ++i;
      if (i < words.size() && words[i] == "--") ++i;
    }
    bool execs = i > 0 && words[0] == "exec";
    words.erase(words.begin(), words.begin() + static_cast<ptrdiff_t>(i));
    if (!dropAssignments(&words, &unread)) return unreadCommand(unread);
    if (words.empty()) {
      // exec with only redirections (exec 2>>log) leaves the shell running the script on.
      if (!more) return placedCommand{{}, dir, "", ""};
      if (execs && read_on()) continue;
      return unreadCommand(fmt::format("the shell command after {}", Quote(cmd->ends_at)));
    }
    if (isUnread(words[0])) return unreadCommand("a shell command word the shell expands");
    if (isShellBuiltin(words[0]) && words[0] != "env") {
      return unreadCommand(
          fmt::format("the shell command after the shell's own {}", Quote(words[0])));
    }
    Result<placedCommand> placed = placedCommand{words, dir, "", ""};
    if (words[0] == "env") placed = envWrappedArgs(words, dir);
    if (!placed) return placed;
    // What a command that returns is followed by runs after it, unread.
    if (more && !execs && placed->unread.empty()) {
      placed->rest_unread = fmt::format("the shell command after {}", Quote(cmd->ends_at));
    }
    return placed;
  }
}

class checker {
 public:
  // dir: where the command starts, relative to here ("" for here). A command word holding a
  // slash is found from there; one without is looked up on PATH.
  Result<std::string> commandArgs(const placedCommand& cmd, int depth) {
    const Words& argv = cmd.argv;
    if (!cmd.unread.empty()) return notChecked(cmd.unread);
    if (argv.empty()) return Fail("command is empty");
    if (isUnread(argv[0])) return notChecked("a shell command word the shell expands");
    std::string word = argv[0];
    if (word.find('/') != std::string::npos) word = underDirectory(cmd.dir, word);
    auto path = preflightExecutableToken(word);
    if (!path) return path;
    if (auto st = preflightDirectScriptInterpreter(word, *path, cmd.dir); !st) {
      return Fail(st.error());
    }
    if (depth < kMaxWrapperDepth) {
      if (auto st = preflightWrappedStdioCommand(cmd, depth); !st) return Fail(st.error());
    } else if (auto kind = wrapperFor(commandBase(argv[0]));
               argv.size() > 1 && kind != wrapperKind::kNone &&
               !(in_shebang_ && kind == wrapperKind::kInterpreter)) {
      // Where the depth bound ends the reading, what the wrapper runs is unread and said so;
      // an env shebang's interpreter runs the script itself, which is there.
      (void)notChecked(
          fmt::format("what {} runs {}", Quote(argv[0]),
                      in_shebang_ ? "behind its script's env shebang" : "past the fourth wrapper"));
    }
    if (!cmd.rest_unread.empty()) (void)notChecked(cmd.rest_unread);
    return path;
  }

  std::vector<std::string> TakeNotChecked() { return std::move(not_checked_); }

 private:
  // What cannot be read is let pass, and said to be unread.
  Result<std::string> notChecked(const std::string& what) {
    not_checked_.push_back(what + " was not checked");
    return std::string();
  }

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
    if (auto st = crlfShebang(path, **line); !st) return st;
    **line = std::string(base::TrimSpace(**line));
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
      const bool outer = std::exchange(in_shebang_, true);
      auto r = commandArgs(*cmd, kMaxWrapperDepth);
      in_shebang_ = outer;
      if (!r) {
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
      case wrapperKind::kInterpreter: {
        std::string dir = cmd.dir;
        scriptSearch found = interpreterScriptArgIndex(base, argv, &dir);
        if (!found.unread.empty()) (void)notChecked(found.unread);
        if (found.script) return ensureReadableScript(underDirectory(dir, argv[*found.script]));
        return base::Ok();
      }
      case wrapperKind::kLauncher: {
        auto wrapped = launcherArgs(*launcherFor(base), argv, cmd.dir);
        if (!wrapped) return Fail(wrapped.error());
        if (auto r = commandArgs(*wrapped, depth + 1); !r) return Fail(r.error());
        return base::Ok();
      }
      case wrapperKind::kRunner:
        if (argv.size() > 1) (void)notChecked(fmt::format("what {} runs", Quote(argv[0])));
        return base::Ok();
      case wrapperKind::kNone:
        break;
    }
    return base::Ok();
  }

  Status preflightShellWrapper(const placedCommand& cmd, int depth) {
    const Words& argv = cmd.argv;
    shellOperand operand = shellOperandIndex(commandBase(argv[0]), argv);
    const std::string& c = operand.command_string_option;
    if (c.empty()) return operand.at ? shellScript(cmd, argv[*operand.at]) : base::Ok();
    if (!operand.at) {
      return Fail(fmt::format(
          "stdio MCP shell wrapper {} uses {} without a command string; fix: pass the command "
          "after {}",
          Quote(argv[0]), c, c));
    }
    auto inner = normalizeShellCommandArgs(argv[*operand.at], cmd.dir);
    if (!inner) return Fail(inner.error());
    if (inner->argv.empty() && inner->unread.empty()) return base::Ok();
    if (auto r = commandArgs(*inner, depth + 1); !r) return Fail(r.error());
    return base::Ok();
  }

  // A script file a shell reads (never a word of a -c script, so never unread).
  Status shellScript(const placedCommand& cmd, const std::string& word) {
    if (isUnread(word)) {
      (void)notChecked(fmt::format("the script {} runs", Quote(cmd.argv[0])));
      return base::Ok();
    }
    return ensureReadableScript(underDirectory(cmd.dir, word));
  }

  std::vector<std::string> chain_;
  std::vector<std::string> not_checked_;
  bool in_shebang_ = false;  // reading the command of an env shebang
};

}  // namespace

base::Result<std::vector<std::string>> parseStdioCommandArgv(std::string_view command) {
  return config::ParseCommandArgv(command);
}

base::Result<std::string> preflightStdioCommandArgs(const std::vector<std::string>& argv,
                                                    int depth) {
  checker c;
  return c.commandArgs(placedCommand{argv, "", "", ""}, depth);
}

base::Result<stdioCommandCheck> checkStdioCommand(std::string_view command) {
  auto argv = parseStdioCommandArgv(command);
  if (!argv) return Fail(argv.error());
  checker c;
  auto path = c.commandArgs(placedCommand{*argv, "", "", ""}, 0);
  if (!path) return Fail(path.error());
  return stdioCommandCheck{std::move(*path), c.TakeNotChecked()};
}

base::Result<std::string> preflightStdioCommand(std::string_view command) {
  auto checked = checkStdioCommand(command);
  if (!checked) return Fail(checked.error());
  return std::move(checked->path);
}

}  // namespace grellix::cli
