#include <unistd.h>

#include <climits>

#include "base/subprocess.h"
#include "base/text.h"
#include "log/secrets.h"
#include "quarnappserver/bridge.h"

namespace grellix::quarnappserver {

namespace {

std::string trimmedEnv(const config::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

std::string currentDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

// True when the word needs an escape that zsh does not read inside double quotes.
bool needsSingleQuotes(std::string_view word) {
  while (!word.empty()) {
    auto [r, size] = base::DecodeRune(word);
    if (r == 0xFFFD && size == 1 && word.substr(0, 3) != "\xEF\xBF\xBD") return true;
    if (r < 0x20 || r == 0x7F || !base::IsPrintRune(r)) return true;
    word.remove_prefix(size);
  }
  return false;
}

}  // namespace

std::string QuoteAll(std::string_view word) {
  std::string out;
  if (needsSingleQuotes(word)) {
    out.push_back('\'');
    for (char c : word) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
    return out;
  }
  out.push_back('"');
  for (char c : word) {
    // zsh expands $ and ` inside double quotes; a backslash keeps them literal.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

CommandConfig DefaultCommandConfig(const config::EnvLookup& lookup) {
  config::EnvLookup env = lookup ? lookup : config::ProcessEnv();
  CommandConfig cfg;
  cfg.cwd = trimmedEnv(env, "GRELLIX_QUARN_APP_SERVER_CWD");
  if (cfg.cwd.empty()) cfg.cwd = currentDirectory();

  // The command is configured here: what the rule hides in it is a literal secret of the run.
  log::RegisterCommandLineSecrets(trimmedEnv(env, "GRELLIX_QUARN_APP_SERVER_COMMAND"));
  log::RegisterCommandLineSecrets(trimmedEnv(env, "GRELLIX_QUARN_APP_SERVER_CMD") + " " +
                                  env("GRELLIX_QUARN_APP_SERVER_ARGS").value_or(""));
  if (std::string text = trimmedEnv(env, "GRELLIX_QUARN_APP_SERVER_COMMAND"); !text.empty()) {
    cfg.command = "zsh";
    cfg.args = {"-lc", text};
    return cfg;
  }
  std::string program = trimmedEnv(env, "GRELLIX_QUARN_APP_SERVER_CMD");
  if (program.empty()) program = "quarn";
  std::vector<std::string> args = base::Fields(env("GRELLIX_QUARN_APP_SERVER_ARGS").value_or(""));
  if (args.empty()) args = {"app-server"};

  auto path = env("PATH");
  // A path is started as it is: its own start error (missing, a directory, not executable)
  // ends the wait at once, where a login shell would start and exit 127 for every retry.
  if (program.find('/') != std::string::npos ||
      base::LookPath(program, path ? *path : std::string())) {
    cfg.command = program;
    cfg.args = std::move(args);
    return cfg;
  }
  // A login shell's PATH, aliases or functions may still provide the program.
  std::vector<std::string> words{QuoteAll(program)};
  for (const auto& a : args) words.push_back(QuoteAll(a));
  cfg.command = "zsh";
  cfg.args = {"-lc", base::Join(words, " ")};
  return cfg;
}

}  // namespace grellix::quarnappserver
