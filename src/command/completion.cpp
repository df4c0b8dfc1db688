// Shell completion scripts built from the command tree. The scripts are static: they know
// every visible command path with its sub-commands and flags, and find the path typed so far
// by keeping only the words that extend a known path (flag values and arguments drop out).
#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "command/command.h"

namespace grellix::command {

namespace {

// One completion candidate. The text carries its dashes when it is a flag; the description may
// span several lines, of which the zsh and fish writers keep the first, while the bash and
// PowerShell writers use the text alone.
struct Word {
  std::string text;
  std::string description;
};

struct PathEntry {
  std::string path;  // "" for the root, else "admin tunnels"
  std::vector<Word> words;
};

// Walks the tree parent first and makes one entry per spelling of a visible command. With "admin"
// aliased as "adm" and a child "tunnels", the paths are "", "admin", "admin tunnels", "adm", "adm
// tunnels". A hidden command drops out with its whole subtree.
std::vector<PathEntry> Collect(Command& root) {
  std::vector<PathEntry> out;
  std::function<void(Command&, const std::string&)> walk = [&](Command& cmd,
                                                               const std::string& path) {
    // Both calls must come before AllFlags is visited: a default flag set up later would be absent
    // from this entry.
    cmd.InitDefaultHelpFlag();
    cmd.InitDefaultVersionFlag();
    PathEntry entry{path, {}};
    for (Command* child : cmd.Commands()) {
      if (child->hidden) continue;
      // The main name alone is offered as a word. Aliases get paths of their own below, so one
      // that is typed is still recognised.
      entry.words.push_back({child->Name(), child->short_desc});
    }
    cmd.AllFlags().VisitAll([&](Flag& f) {
      if (f.Hidden()) return;
      entry.words.push_back({"--" + f.Name(), f.Usage()});
      if (!f.Shorthand().empty()) entry.words.push_back({"-" + f.Shorthand(), f.Usage()});
    });
    out.push_back(std::move(entry));
    for (Command* child : cmd.Commands()) {
      if (child->hidden) continue;
      std::string child_path = path.empty() ? child->Name() : path + " " + child->Name();
      walk(*child, child_path);
      // An alias reaches the same words as the name.
      for (const auto& alias : child->aliases)
        walk(*child, path.empty() ? alias : path + " " + alias);
    }
  };
  walk(root, "");
  return out;
}

std::string FirstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return std::string(text.substr(0, nl));
}

// Makes a program name usable inside a shell function name: "my-tool" becomes "my_tool". The cast
// is needed because isalnum is undefined for negative char values.
std::string IdentName(std::string_view name) {
  std::string out;
  for (char c : name) {
    out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  }
  return out;
}

// Single-quoted for POSIX shells.
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // No escape works inside POSIX single quotes, so the string is closed, an escaped quote is
      // added and the string reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single-quoted for fish, where \\ and \' are the only escapes.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash needs its own escape, or one at the end of the text would swallow the closing
    // quote.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string PsQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string JoinWords(const PathEntry& e) {
  std::string out;
  for (const auto& w : e.words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// Writes a lookup function from path to words and the completer that uses it. The lookup's exit
// status steers the path search: status 1 for an unknown path tells the completer that the word
// just tried does not extend the path.
std::string Bash(const std::string& name, const std::vector<PathEntry>& paths) {
  std::string fn = "_" + IdentName(name) + "_completions";
  std::string out =
      fmt::format("# bash completion for {0}\n# source <({0} completion bash)\n\n", name);
  out += fn + "_words()\n{\n    case \"$1\" in\n";
  for (const auto& p : paths) {
    out += fmt::format("        {}) echo {} ;;\n", ShQuote(p.path), ShQuote(JoinWords(p)));
  }
  out += "        *) return 1 ;;\n    esac\n}\n\n";
  out += fn + "()\n{\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=\"\" candidate word i\n";
  // Index 0 is the program name and COMP_CWORD the word still being typed, so both stay out. For
  // "grellix --profile x admin tun", the dash word is skipped, "x" fails the lookup, "admin"
  // becomes cmdpath, and its words are then matched against "tun".
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        word=\"${COMP_WORDS[i]}\"\n";
  out += "        [[ \"$word\" == -* ]] && continue\n";
  out += "        candidate=\"${cmdpath:+$cmdpath }$word\"\n";
  out += "        " + fn + "_words \"$candidate\" >/dev/null && cmdpath=\"$candidate\"\n";
  out += "    done\n";
  out += "    COMPREPLY=( $(compgen -W \"$(" + fn + "_words \"$cmdpath\")\" -- \"$cur\") )\n";
  out += "}\n\n";
  out += fmt::format("complete -o default -F {} {}\n", fn, name);
  return out;
}

// Follows the same path search as Bash, but the lookup fills the array reply instead of printing.
// It can write to the completer's local array because zsh scopes locals dynamically.
std::string Zsh(const std::string& name, const std::vector<PathEntry>& paths) {
  std::string fn = "_" + IdentName(name);
  std::string out =
      fmt::format("#compdef {0}\n# {0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n", name);
  out += fn + "_words() {\n  case \"$1\" in\n";
  for (const auto& p : paths) {
    out += fmt::format("    {}) reply=(", ShQuote(p.path));
    for (const auto& w : p.words) {
      std::string item = w.text;
      if (!w.description.empty()) {
        std::string desc = FirstLine(w.description);
        std::string escaped;
        // _describe takes a colon as the divider between word and description, so colons within
        // the description are escaped: "a: b" is written as "a\: b".
        for (char c : desc) {
          if (c == ':') escaped += '\\';
          escaped += c;
        }
        item += ":" + escaped;
      }
      out += " " + ShQuote(item);
    }
    out += " ) ;;\n";
  }
  out += "    *) return 1 ;;\n  esac\n}\n\n";
  out += fn + "() {\n";
  out += "  local cmdpath=\"\" candidate word i\n  local -a reply\n";
  // zsh arrays count from 1: words[1] is the program name, arguments start at 2, and CURRENT is
  // the word being completed.
  out += "  for ((i = 2; i < CURRENT; i++)); do\n";
  out += "    word=\"${words[i]}\"\n";
  out += "    [[ \"$word\" == -* ]] && continue\n";
  out += "    candidate=\"${cmdpath:+$cmdpath }$word\"\n";
  out += "    " + fn + "_words \"$candidate\" && cmdpath=\"$candidate\"\n";
  out += "  done\n";
  // The lookup runs again for the final path. If no typed word matched, reply is still empty here
  // and this call loads the root's words.
  out += "  " + fn + "_words \"$cmdpath\" || return 1\n";
  out += "  _describe 'command or flag' reply\n";
  out += "}\n\n";
  // When autoloaded from fpath, the file's body runs as the function itself, so it must call the
  // completer it has just defined. When sourced, it registers the completer with compdef instead.
  out += fmt::format(
      "if [ \"$funcstack[1]\" = \"{0}\" ]; then\n  {0} \"$@\"\nelse\n  compdef {0} {1}\nfi\n", fn,
      name);
  return out;
}

std::string Fish(const std::string& name, const std::vector<PathEntry>& paths) {
  std::string fn = "__" + IdentName(name);
  std::string out =
      fmt::format("# fish completion for {0}\n# {0} completion fish | source\n\n", name);
  out += "set -g " + fn + "_paths";
  for (const auto& p : paths) out += " " + FishQuote(p.path);
  out += "\n\n";
  out += "function " + fn + "_cmdpath\n";
  out += "    set -l cmdpath ''\n";
  out += "    for word in (commandline -opc)[2..-1]\n";
  out += "        string match -q -- '-*' $word; and continue\n";
  out += "        set -l candidate (string trim -- \"$cmdpath $word\")\n";
  out += "        contains -- $candidate $" + fn + "_paths; and set cmdpath $candidate\n";
  out += "    end\n";
  out += "    echo $cmdpath\n";
  out += "end\n\n";
  out += "function " + fn + "_at\n";
  out += "    set -l p (" + fn + "_cmdpath)\n";
  out += "    test \"$p\" = \"$argv[1]\"\n";
  out += "end\n\n";
  out += fmt::format("complete -c {} -f\n", name);
  for (const auto& p : paths) {
    // Quoted twice because -n takes a command line that fish evaluates later. "admin tunnels"
    // first becomes 'admin tunnels', then the whole condition becomes '__grellix_at \'admin
    // tunnels\''.
    std::string cond = FishQuote(fn + "_at " + FishQuote(p.path));
    for (const auto& w : p.words) {
      std::string arg;
      // The long form is tested first, since "--help" starts with "-" as well. fish wants option
      // names without dashes, so "--help" is written as -l 'help'.
      if (w.text.starts_with("--")) {
        arg = "-l " + FishQuote(w.text.substr(2));
      } else if (w.text.starts_with("-")) {
        arg = "-s " + FishQuote(w.text.substr(1));
      } else {
        arg = "-a " + FishQuote(w.text);
      }
      out += fmt::format("complete -c {} -n {} {}", name, cond, arg);
      if (!w.description.empty()) out += " -d " + FishQuote(FirstLine(w.description));
      out += "\n";
    }
  }
  return out;
}

std::string PowerShell(const std::string& name, const std::vector<PathEntry>& paths) {
  std::string out = fmt::format(
      "# powershell completion for {0}\n# {0} completion powershell | Out-String | "
      "Invoke-Expression\n\n",
      name);
  out += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n",
                     PsQuote(name));
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  out += "    $paths = @{\n";
  for (const auto& p : paths) {
    out += fmt::format("        {} = @(", PsQuote(p.path));
    for (size_t i = 0; i < p.words.size(); ++i) {
      out += (i ? ", " : "") + PsQuote(p.words[i].text);
    }
    out += ")\n";
  }
  out += "    }\n";
  out +=
      "    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 | "
      "ForEach-Object { $_.ToString() })\n";
  // A half-typed word is already among the command line's elements and must not count towards the
  // path. After a trailing space wordToComplete is empty, so the last element is a finished word
  // and stays.
  out +=
      "    if ($wordToComplete -and $elements.Count -gt 0) { $elements = @($elements | "
      "Select-Object -SkipLast 1) }\n";
  out += "    $cmdpath = ''\n";
  out += "    foreach ($word in $elements) {\n";
  out += "        if ($word.StartsWith('-')) { continue }\n";
  out += "        $candidate = (\"$cmdpath $word\").Trim()\n";
  out += "        if ($paths.ContainsKey($candidate)) { $cmdpath = $candidate }\n";
  out += "    }\n";
  out +=
      "    $paths[$cmdpath] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  out +=
      "        [System.Management.Automation.CompletionResult]::new($_, $_, "
      "'ParameterValue', $_)\n";
  out += "    }\n";
  out += "}\n";
  return out;
}

std::unique_ptr<Command> ShellCommand(const std::string& shell) {
  auto cmd = Command::New(shell, "Generate the autocompletion script for " + shell);
  cmd->long_desc = "Generate the autocompletion script for the " + shell + " shell.";
  cmd->args = NoArgs();
  // The lambda keeps its own copy of shell, because the parameter refers to a temporary string
  // that is gone when the command runs. The tree is read at run time too, so commands added after
  // this one still reach the script.
  cmd->run = [shell](Command& c, const Args&) -> base::Status {
    auto script = GenerateCompletion(c.Root(), shell);
    if (!script) return base::Fail(script.error());
    c.OutOrStdout() << *script;
    return FlushOutput(c.OutOrStdout());
  };
  return cmd;
}

}  // namespace

// Shell names must match exactly, case included. Support for another shell needs a branch here and
// an entry in the list in NewCompletionCommand.
base::Result<std::string> GenerateCompletion(Command& root, std::string_view shell) {
  auto paths = Collect(root);
  std::string name = root.Name();
  if (shell == "bash") return Bash(name, paths);
  if (shell == "zsh") return Zsh(name, paths);
  if (shell == "fish") return Fish(name, paths);
  if (shell == "powershell") return PowerShell(name, paths);
  return base::Fail(base::Error::New(fmt::format("unsupported shell {}", shell),
                                     base::ErrorKind::kInvalidArgument));
}

std::unique_ptr<Command> NewCompletionCommand() {
  auto cmd =
      Command::New("completion", "Generate the autocompletion script for the specified shell");
  cmd->long_desc =
      "Generate the autocompletion script for the specified shell (bash, zsh, fish or "
      "powershell).\nSee each sub-command's help for how to load the script.";
  cmd->args = NoArgs();
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    cmd->AddCommand(ShellCommand(shell));
  }
  return cmd;
}

}  // namespace grellix::command
