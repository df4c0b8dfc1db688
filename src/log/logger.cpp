#include "log/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "base/text.h"
#include "log/redact.h"
#include "log/secrets.h"
#include "tunnelctx/tunnelctx.h"

namespace grellix::log {

namespace {

// How long the close of the log file writes what is still queued (it runs in the stop).
constexpr std::chrono::milliseconds kCloseFlushBudget{1000};

// Go's syscall error texts are lower case ("permission denied").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// A text of a record as every sink shows it: through the rule and the run's literal secrets, a
// command attribute by the command-line rule (the list first, as RedactText does).
std::string redactRecordText(std::string_view key, std::string text) {
  if (key != "command") return RedactText(text);
  ApplyRunSecrets(&text);
  return RedactCommandLine(text);
}

// Every text of a JSON value through redactRecordText; true when one changed.
bool redactJSONTexts(nlohmann::json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    std::string masked = redactRecordText("", text);
    if (masked == text) return false;
    text = std::move(masked);
    return true;
  }
  if (value.is_number_integer()) {
    std::string text = value.dump();
    if (!ApplyRunSecretsInNumber(&text)) return false;
    value = std::move(text);
    return true;
  }
  bool changed = false;
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) changed = redactJSONTexts(item) || changed;
  }
  return changed;
}

class LevelFilterHandler : public structlog::Handler {
 public:
  LevelFilterHandler(std::shared_ptr<structlog::Handler> base,
                     std::shared_ptr<const structlog::LevelVar> var, bool preserve_base_enabled)
      : base_(std::move(base)), level_(std::move(var)), preserve_(preserve_base_enabled) {}

  bool Enabled(const base::Context& ctx, structlog::Level level) const override {
    if (preserve_ && !base_->Enabled(ctx, level)) return false;
    if (!level_) return true;
    return static_cast<int>(level) >= static_cast<int>(level_->Get());
  }
  base::Status Handle(const base::Context& ctx, const structlog::Record& r) const override {
    return base_->Handle(ctx, r);
  }
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    return std::make_shared<LevelFilterHandler>(base_->WithAttrs(std::move(attrs)), level_,
                                                preserve_);
  }
  std::shared_ptr<structlog::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<LevelFilterHandler>(base_->WithGroup(name), level_, preserve_);
  }

 private:
  std::shared_ptr<structlog::Handler> base_;
  std::shared_ptr<const structlog::LevelVar> level_;
  bool preserve_;
};

// Every text of the attributes (a string, the texts inside an "any" value, in groups too)
// through redactRecordText; true when something changed.
bool redactAttrs(std::vector<structlog::Attr>& attrs) {
  bool changed = false;
  for (auto& a : attrs) {
    structlog::Value v =
        a.value.kind() == structlog::Kind::kLogValuer ? a.value.Resolve() : a.value;
    switch (v.kind()) {
      case structlog::Kind::kGroup: {
        std::vector<structlog::Attr> members = v.AsGroup();
        if (redactAttrs(members) || a.value.kind() != structlog::Kind::kGroup) {
          a.value = structlog::Value::Group(std::move(members));
          changed = true;
        }
        break;
      }
      case structlog::Kind::kString: {
        std::string text = redactRecordText(a.key, v.AsString());
        if (text != v.AsString() || a.value.kind() != structlog::Kind::kString) {
          a.value = structlog::Value::String(std::move(text));
          changed = true;
        }
        break;
      }
      case structlog::Kind::kAny: {
        const nlohmann::json* any = v.AsAny();
        if (any == nullptr) break;
        nlohmann::json copy = *any;
        if (redactJSONTexts(copy)) {
          a.value = structlog::Value::Any(std::move(copy));
          changed = true;
        }
        break;
      }
      case structlog::Kind::kInt64:
      case structlog::Kind::kUint64: {
        // A digits-only credential a server wrote as a number (an error's code, issue 75).
        std::string text = v.ToText();
        if (ApplyRunSecretsInNumber(&text)) {
          a.value = structlog::Value::String(std::move(text));
          changed = true;
        }
        break;
      }
      default:
        break;
    }
  }
  return changed;
}

// Every sink (the terminal, the log file, the admin UI's copy) shows the message and every
// text of a record through the rule and the run's literal secrets, whoever logged it.
class RedactingHandler : public structlog::Handler {
 public:
  explicit RedactingHandler(std::shared_ptr<structlog::Handler> base) : base_(std::move(base)) {}

  bool Enabled(const base::Context& ctx, structlog::Level level) const override {
    return base_->Enabled(ctx, level);
  }
  base::Status Handle(const base::Context& ctx, const structlog::Record& r) const override {
    std::string message = redactRecordText("", r.message);
    const bool message_changed = message != r.message;
    std::vector<structlog::Attr> attrs = r.attrs;
    if (!redactAttrs(attrs) && !message_changed) return base_->Handle(ctx, r);
    structlog::Record masked = r;
    masked.message = std::move(message);
    masked.attrs = std::move(attrs);
    return base_->Handle(ctx, masked);
  }
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    redactAttrs(attrs);
    return std::make_shared<RedactingHandler>(base_->WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<structlog::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<RedactingHandler>(base_->WithGroup(name));
  }

 private:
  std::shared_ptr<structlog::Handler> base_;
};

// Masks a fixed set of values (one command's credentials) in every text of a record.
class MaskingHandler : public structlog::Handler {
 public:
  MaskingHandler(std::shared_ptr<structlog::Handler> base,
                 std::shared_ptr<const std::vector<std::string>> spellings)
      : base_(std::move(base)), spellings_(std::move(spellings)) {}

  bool Enabled(const base::Context& ctx, structlog::Level level) const override {
    return base_->Enabled(ctx, level);
  }
  base::Status Handle(const base::Context& ctx, const structlog::Record& r) const override {
    structlog::Record masked = r;
    bool changed = ApplySecretSpellings(*spellings_, &masked.message);
    changed = maskAttrs(masked.attrs) || changed;
    return base_->Handle(ctx, changed ? masked : r);
  }
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    maskAttrs(attrs);
    return std::make_shared<MaskingHandler>(base_->WithAttrs(std::move(attrs)), spellings_);
  }
  std::shared_ptr<structlog::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<MaskingHandler>(base_->WithGroup(name), spellings_);
  }

 private:
  bool maskJSON(nlohmann::json& value) const {
    if (value.is_string()) return ApplySecretSpellings(*spellings_, &value.get_ref<std::string&>());
    bool changed = false;
    if (value.is_object() || value.is_array()) {
      for (auto& item : value) changed = maskJSON(item) || changed;
    }
    return changed;
  }
  bool maskAttrs(std::vector<structlog::Attr>& attrs) const {
    bool changed = false;
    for (auto& a : attrs) {
      structlog::Value v =
          a.value.kind() == structlog::Kind::kLogValuer ? a.value.Resolve() : a.value;
      switch (v.kind()) {
        case structlog::Kind::kGroup: {
          std::vector<structlog::Attr> members = v.AsGroup();
          if (maskAttrs(members)) {
            a.value = structlog::Value::Group(std::move(members));
            changed = true;
          }
          break;
        }
        case structlog::Kind::kString: {
          std::string text = v.AsString();
          if (ApplySecretSpellings(*spellings_, &text)) {
            a.value = structlog::Value::String(std::move(text));
            changed = true;
          }
          break;
        }
        case structlog::Kind::kAny: {
          const nlohmann::json* any = v.AsAny();
          if (any == nullptr) break;
          nlohmann::json copy = *any;
          if (maskJSON(copy)) {
            a.value = structlog::Value::Any(std::move(copy));
            changed = true;
          }
          break;
        }
        default:
          break;
      }
    }
    return changed;
  }

  std::shared_ptr<structlog::Handler> base_;
  std::shared_ptr<const std::vector<std::string>> spellings_;
};

}  // namespace

base::Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path) {
  // Non-blocking, so that no open waits: a FIFO with a reader is taken, one without a reader
  // is refused at once instead of holding the start (and its stop signals) without end. The
  // sink is the user's: a link is followed, and a pipe or a terminal is as good as a file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    std::string reason = ErrnoText(err);
    // ENXIO: a FIFO that no one reads, or a socket, which no open can write to.
    if (struct stat st{}; err == ENXIO && ::stat(path.c_str(), &st) == 0) {
      if (S_ISFIFO(st.st_mode)) reason = "is a FIFO with no reader";
      if (S_ISSOCK(st.st_mode)) reason = "is a socket, not a file";
    }
    return base::Fail(
        base::Error::New(fmt::format("open log file: open {}: {}", path, reason),
                         err == EACCES ? base::ErrorKind::kPermission : base::ErrorKind::kNone));
  }
  // The descriptor stays non-blocking: only the file's own writer thread writes to it, and a
  // sink that takes no writes costs records, not a wait.
  return std::shared_ptr<LogFile>(new LogFile(
      path, structlog::SinkWriter::New(fd, {.name = "log file " + path, .owns_fd = true})));
}

LogFile::~LogFile() {
  if (sink_) (void)sink_->Close(kCloseFlushBudget);
}

base::Result<size_t> LogFile::Write(std::string_view data) {
  std::shared_lock lock(mu_);
  if (!sink_) {
    // Records after the stop hook closed the file: standard error rather than lost.
    lock.unlock();
    return structlog::StderrWriter()->Write(data);
  }
  return sink_->Write(data);
}

void LogFile::SetLossNotice(structlog::LossNotice notice) {
  std::shared_lock lock(mu_);
  if (sink_) sink_->SetLossNotice(std::move(notice));
}

uint64_t LogFile::Lost() const {
  std::shared_lock lock(mu_);
  return sink_ ? sink_->Lost() : lost_at_close_;
}

base::Status LogFile::Close() {
  std::shared_ptr<structlog::SinkWriter> sink;
  {
    std::unique_lock lock(mu_);
    if (!sink_) {
      return base::Fail(base::Error::New(fmt::format("close {}: file already closed", path_),
                                         base::ErrorKind::kClosed));
    }
    sink = std::move(sink_);
  }
  auto st = sink->Close(kCloseFlushBudget);
  {
    std::unique_lock lock(mu_);
    lost_at_close_ = sink->Lost();
  }
  if (!st) return base::Fail(fmt::format("close {}: {}", path_, st.error().what()));
  return base::Ok();
}

void CloseIfNeeded(const std::shared_ptr<LogFile>& file) {
  if (!file) return;
  auto st = file->Close();
  if (!st && !base::Is(st.error(), base::ErrorKind::kClosed)) {
    structlog::Default().Error(base::Context(), "close log file",
                               {structlog::String("error", st.error().what())});
  }
}

std::shared_ptr<structlog::Handler> newDefaultHandler(
    std::shared_ptr<structlog::Handler> base, std::shared_ptr<const structlog::LevelVar> var,
    structlog::Level start) {
  if (!base) base = structlog::NewDefaultHandler();
  if (!var) return base;
  bool preserve = true;
  if (structlog::IsBuiltinHandler(*base)) {
    preserve = !base->Enabled(base::Context(), start);
  }
  return std::make_shared<LevelFilterHandler>(std::move(base), std::move(var), preserve);
}

base::Result<BuiltLogger> NewLoggerWithLevelController(const LoggingOptions* config,
                                                       std::shared_ptr<structlog::Writer> out,
                                                       std::shared_ptr<LevelController> ctl) {
  if (config == nullptr) return base::Fail("logging config is nil");
  if (!ctl) return base::Fail("log level controller is nil");
  BuiltLogger built;
  if (!config->format.empty()) {
    std::shared_ptr<structlog::Writer> dest;
    if (!config->file.empty()) {
      auto file = LogFile::Open(config->file);
      if (!file) return base::Fail(file.error());
      built.file = *file;
      dest = *file;
    } else {
      dest = out ? std::move(out) : structlog::StdoutWriter();
    }
    structlog::HandlerOptions opts{.level_var = ctl->LevelVar()};
    if (config->format == kFormatStructText) {
      built.logger = structlog::Logger(structlog::NewTextHandler(dest, opts));
    } else if (config->format == kFormatJSON) {
      built.logger = structlog::Logger(structlog::NewJSONHandler(dest, opts));
    } else {
      CloseIfNeeded(built.file);
      return base::Fail(fmt::format("unsupported log format {}", base::Quote(config->format)));
    }
  } else {
    if (!config->file.empty()) {
      return base::Fail(
          "invalid logging configuration: file is only supported for json or struct-text");
    }
    auto base_handler = structlog::NewDefaultHandler(config->default_output);
    built.logger = structlog::Logger(
        newDefaultHandler(std::move(base_handler), ctl->LevelVar(), config->level));
  }
  built.logger = structlog::Logger(std::make_shared<RedactingHandler>(built.logger.handler()));
  if (config->http_raw_unsafe) {
    built.logger.Warn(base::Context(),
                      "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: Raw HTTP logging enabled \xE2\x80\x94 "
                      "sensitive data may be exposed");
  }
  return built;
}

base::Result<structlog::Logger> NewLogger(const LoggerParams& params) {
  auto built =
      NewLoggerWithLevelController(params.config, params.default_writer, params.level_control);
  if (!built) return base::Fail(built.error());
  structlog::Logger logger = built->logger;
  if (params.sink)
    logger = structlog::Logger(structlog::NewTeeHandler(logger.handler(), params.sink));
  if (!params.tunnel_id.empty()) {
    logger = logger.With({structlog::String("tunnel_id", params.tunnel_id)});
  }
  if (built->file && params.append_stop_hook) {
    params.append_stop_hook([file = built->file](const base::Context&) {
      CloseIfNeeded(file);
      return base::Ok();
    });
  }
  return logger;
}

structlog::Logger LoggerWithContextIdentifiers(const base::Context& ctx,
                                               const structlog::Logger& logger) {
  if (!logger) return logger;
  std::vector<structlog::Attr> attrs;
  if (auto id = tunnelctx::RequestIDFromContext(ctx)) {
    attrs.push_back(structlog::String("request_id", *id));
  }
  if (auto id = tunnelctx::ControlPlaneCommandRequestIDFromContext(ctx)) {
    attrs.push_back(structlog::String("cmd_request_id", id->String()));
  }
  if (auto id = tunnelctx::TunnelServiceRequestIDFromContext(ctx)) {
    attrs.push_back(structlog::String("tunnel_request_id", id->String()));
  }
  if (auto id = tunnelctx::RPCRequestIDFromContext(ctx)) {
    if (const int64_t* n = std::get_if<int64_t>(&*id)) {
      attrs.push_back(structlog::Int64("rpc_request_id", *n));
    } else {
      attrs.push_back(structlog::String("rpc_request_id", std::get<std::string>(*id)));
    }
  }
  if (auto id = tunnelctx::SessionIDFromContext(ctx)) {
    attrs.push_back(structlog::String("session_id", *id));
  }
  return logger.With(std::move(attrs));
}

const structlog::Logger& ContextLogger::Get() const {
  if (!built_) built_ = LoggerWithContextIdentifiers(ctx_, base_);
  return *built_;
}

structlog::Logger WithComponent(const structlog::Logger& logger, std::string_view name) {
  if (name.empty()) return logger;
  return logger.With({structlog::String("component", std::string(name))});
}

structlog::Logger WithMaskedValues(const structlog::Logger& logger,
                                   const std::vector<std::string>& values) {
  auto spellings = std::make_shared<const std::vector<std::string>>(CredentialSpellings(values));
  if (spellings->empty() || !logger.handler()) return logger;
  return structlog::Logger(
      std::make_shared<MaskingHandler>(logger.handler(), std::move(spellings)));
}

namespace {

// The bytes of standard base64 (padding optional), or nothing when the text is none.
std::optional<std::string> base64Decoded(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> HeaderCredentials(const base::HeaderMap& headers) {
  std::vector<std::string> out;
  for (const auto& [name, values] : headers) {
    if (!IsSensitiveName(name)) continue;
    const bool cookie = base::EqualFoldASCII(name, "Cookie");
    for (const std::string& value : values) {
      std::string_view v = base::TrimSpace(value);
      if (v.empty()) continue;
      out.emplace_back(v);
      if (size_t blank = v.find(' '); blank != std::string_view::npos) {
        std::string_view credential = base::TrimSpace(v.substr(blank + 1));
        out.emplace_back(credential);
        // The password a Basic value carries, as a server decodes it (issue 75).
        if (base::EqualFoldASCII(v.substr(0, blank), "Basic")) {
          if (auto pair = base64Decoded(credential)) {
            if (size_t colon = pair->find(':'); colon != std::string::npos) {
              out.push_back(pair->substr(colon + 1));
              out.push_back(std::move(*pair));
            }
          }
        }
      }
      // Each cookie of several, as a server quotes one of them.
      if (cookie) {
        for (const auto& one : base::Split(v, ";")) {
          std::string_view c = base::TrimSpace(one);
          if (size_t eq = c.find('='); eq != std::string_view::npos) {
            out.emplace_back(base::TrimSpace(c.substr(eq + 1)));
          }
        }
      }
    }
  }
  return out;
}

}  // namespace grellix::log
