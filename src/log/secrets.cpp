#include "log/secrets.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/text.h"
#include "log/redact.h"

namespace grellix::log {

namespace {

// The original text under each "[REDACTED]" of masked, when masked is original with some parts
// replaced by it; none when the two cannot be lined up (a word spelled again in other quotes).
std::optional<std::vector<std::string>> hiddenParts(std::string_view original,
                                                    std::string_view masked) {
  std::vector<std::string_view> kept;
  for (size_t at = 0;;) {
    size_t next = masked.find(kRedacted, at);
    kept.push_back(masked.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + kRedacted.size();
  }
  if (kept.size() < 2) return std::nullopt;
  const std::string_view first = kept.front(), last = kept.back();
  if (original.size() < first.size() + last.size() || original.substr(0, first.size()) != first ||
      original.substr(original.size() - last.size()) != last) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  size_t pos = first.size();
  const size_t end = original.size() - last.size();
  for (size_t i = 1; i + 1 < kept.size(); ++i) {
    size_t found = original.find(kept[i], pos);
    if (found == std::string_view::npos || found + kept[i].size() > end) return std::nullopt;
    out.emplace_back(original.substr(pos, found - pos));
    pos = found + kept[i].size();
  }
  out.emplace_back(original.substr(pos, end - pos));
  return out;
}

// A hidden part as written, its words without their quotes, and the password of "user:password".
void addHidden(std::string_view part, std::vector<std::string>& out) {
  std::string_view trimmed = base::TrimSpace(part);
  if (trimmed.empty()) return;
  out.emplace_back(trimmed);
  std::vector<base::CommandWord> words = base::SplitCommandWords(trimmed);
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w.text;
    if (w.text != trimmed) out.push_back(w.text);
  }
  if (words.size() > 1) out.push_back(joined);
  if (size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    out.emplace_back(trimmed.substr(colon + 1));
  }
}

void collectWords(const std::vector<std::string>& words, int depth, std::vector<std::string>& out);

// One word against its masked form: the parts it hides, else (a script) its own words, else the
// whole word.
void collectWord(const std::string& word, const std::string& masked, int depth,
                 std::vector<std::string>& out) {
  if (word == masked) return;
  if (auto parts = hiddenParts(word, masked)) {
    for (const auto& p : *parts) addHidden(p, out);
    return;
  }
  std::vector<base::CommandWord> inner = base::SplitCommandWords(word);
  if (inner.size() > 1 && depth < 16) {
    std::vector<std::string> texts;
    for (auto& w : inner) texts.push_back(std::move(w.text));
    std::vector<std::string> found;
    collectWords(texts, depth + 1, found);
    if (!found.empty()) {
      out.insert(out.end(), found.begin(), found.end());
      return;
    }
  }
  // Nothing lined up: the whole word, which over-masks rather than shows.
  addHidden(word, out);
}

void collectWords(const std::vector<std::string>& words, int depth, std::vector<std::string>& out) {
  std::vector<std::string> masked = RedactCommandArgs(words);
  for (size_t i = 0; i < words.size() && i < masked.size(); ++i) {
    collectWord(words[i], masked[i], depth, out);
  }
}

class registry {
 public:
  void Add(const std::vector<std::string>& values) {
    std::unique_lock lock(mu_);
    bool added = false;
    for (const auto& v : values) {
      if (v.size() < kMinSecretLength || v.find(kRedacted) != std::string::npos) continue;
      if (std::find(values_.begin(), values_.end(), v) != values_.end()) continue;
      values_.push_back(v);
      added = true;
    }
    if (!added) return;
    std::stable_sort(
        values_.begin(), values_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    any_.store(true, std::memory_order_release);
  }

  bool Any() const { return any_.load(std::memory_order_acquire); }

  bool Apply(std::string* text) const {
    if (!any_.load(std::memory_order_acquire) || text->size() < kMinSecretLength) return false;
    std::shared_lock lock(mu_);
    bool found = false;
    for (const auto& v : values_) {
      for (size_t pos = text->find(v); pos != std::string::npos;
           pos = text->find(v, pos + kRedacted.size())) {
        found = true;
        text->replace(pos, v.size(), kRedacted);
      }
    }
    return found;
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> values_;  // longest first, so a secret holding another goes whole
  std::atomic<bool> any_{false};
};

registry& runSecrets() {
  static registry* r = new registry();  // never destroyed: records may be written at exit
  return *r;
}

}  // namespace

std::vector<std::string> CommandLineSecrets(std::string_view line) {
  std::vector<std::string> out;
  std::vector<std::string> words;
  for (auto& w : base::SplitCommandWords(line)) words.push_back(std::move(w.text));
  collectWords(words, 0, out);
  // What the text passes hide across words (a header line's rest) is found in the whole line.
  std::string masked = RedactCommandLine(line);
  if (masked != line) {
    if (auto parts = hiddenParts(line, masked)) {
      for (const auto& p : *parts) addHidden(p, out);
    }
  }
  return out;
}

void RegisterSecrets(const std::vector<std::string>& values) { runSecrets().Add(values); }

void RegisterCommandLineSecrets(std::string_view line) {
  RegisterSecrets(CommandLineSecrets(line));
}

bool ApplyRunSecrets(std::string* text) { return runSecrets().Apply(text); }

bool AnyRunSecrets() { return runSecrets().Any(); }

std::string MaskRunSecrets(std::string_view text) {
  std::string out(text);
  ApplyRunSecrets(&out);
  return out;
}

}  // namespace grellix::log
