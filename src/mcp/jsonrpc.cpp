#include "mcp/jsonrpc.h"

#include <charconv>
#include <cmath>

#include "base/json.h"

namespace grellix::mcp {
namespace internal {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr int kMaxDepth = 512;

// A strict RFC 8259 scanner: it validates and skips values, and decodes strings.
class Scanner {
 public:
  // limit_depth false: values nested deeper than kMaxDepth are still validated, without
  // recursion, so that an outer document can hand its parts on to be judged one by one.
  explicit Scanner(std::string_view s, bool limit_depth = true)
      : s_(s), limit_depth_(limit_depth) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  size_t Pos() const { return pos_; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  base::Status SkipValue(int depth) {
    if (depth > kMaxDepth) {
      if (limit_depth_) return Fail(Err("exceeded max depth"));
      return SkipDeep();
    }
    SkipSpace();
    switch (Peek()) {
      case '{':
        return SkipObject(depth);
      case '[':
        return SkipArray(depth);
      case '"': {
        auto s = ReadString();
        if (!s) return Fail(s.error());
        return base::Ok();
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return SkipNumber();
    }
  }

  Result<std::string> ReadString() {
    if (!Consume('"')) return Fail(Err("expected string"));
    std::string out;
    while (true) {
      // Plain bytes are taken a run at a time: a command can carry megabytes of text.
      const char* const from = s_.data() + pos_;
      const char* const end = s_.data() + s_.size();
      const char* run = from;
      while (run != end) {
        const auto b = static_cast<unsigned char>(*run);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(from, static_cast<size_t>(run - from));
      pos_ += static_cast<size_t>(run - from);
      if (AtEnd()) return Fail(Err("unexpected end of string"));
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) return Fail(Err("invalid character in string literal"));
      if (c >= 0x80) {
        // Invalid UTF-8 decodes to U+FFFD, so a decoded text encodes and decodes again
        // to itself.
        AppendUtf8Run(out, c);
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (AtEnd()) return Fail(Err("unexpected end of string"));
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return Fail(cp.error());
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            auto lo = Hex4();
            if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              pos_ = save;
              code = 0xFFFD;
            }
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return Fail(Err("invalid escape in string literal"));
      }
    }
  }

  Error Err(std::string_view what) const {
    return Error::New(fmt::format("invalid JSON: {} at offset {}", what, pos_),
                      base::ErrorKind::kInvalidArgument);
  }

 private:
  base::Status Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail(Err("invalid literal"));
    pos_ += word.size();
    return base::Ok();
  }

  base::Status SkipNumber() {
    size_t start = pos_;
    Consume('-');
    if (Consume('0')) {
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      pos_ = start;
      return Fail(Err("invalid character looking for beginning of value"));
    }
    if (Consume('.')) {
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail(Err("invalid number"));
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail(Err("invalid number"));
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    return base::Ok();
  }

  base::Status SkipObject(int depth) {
    Consume('{');
    SkipSpace();
    if (Consume('}')) return base::Ok();
    while (true) {
      SkipSpace();
      auto key = ReadString();
      if (!key) return Fail(key.error());
      SkipSpace();
      if (!Consume(':')) return Fail(Err("expected ':' after object key"));
      if (auto st = SkipValue(depth + 1); !st) return st;
      SkipSpace();
      if (Consume(',')) continue;
      if (Consume('}')) return base::Ok();
      return Fail(Err("expected ',' or '}' in object"));
    }
  }

  base::Status SkipArray(int depth) {
    Consume('[');
    SkipSpace();
    if (Consume(']')) return base::Ok();
    while (true) {
      if (auto st = SkipValue(depth + 1); !st) return st;
      SkipSpace();
      if (Consume(',')) continue;
      if (Consume(']')) return base::Ok();
      return Fail(Err("expected ',' or ']' in array"));
    }
  }

  Result<uint32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return Fail(Err("invalid unicode escape"));
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail(Err("invalid unicode escape"));
      }
    }
    return v;
  }

  // Copies one UTF-8 sequence starting with lead (already consumed), or U+FFFD for an
  // invalid one.
  void AppendUtf8Run(std::string& out, unsigned char lead) {
    int len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    size_t start = pos_ - 1;
    bool valid = len > 0 && start + static_cast<size_t>(len) <= s_.size();
    uint32_t cp = 0;
    if (valid) {
      cp = lead & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s_[start + static_cast<size_t>(k)]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) valid = false;
    if (!valid) {
      out += "\xEF\xBF\xBD";
      return;
    }
    out.append(s_.substr(start, static_cast<size_t>(len)));
    pos_ = start + static_cast<size_t>(len);
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // SkipValue with an explicit stack of the open containers instead of recursion.
  base::Status SkipDeep() {
    std::vector<char> open;  // '{' or '['
    auto key = [&]() -> base::Status {
      SkipSpace();
      auto k = ReadString();
      if (!k) return Fail(k.error());
      SkipSpace();
      if (!Consume(':')) return Fail(Err("expected ':' after object key"));
      return base::Ok();
    };
    for (;;) {
      SkipSpace();
      const char c = Peek();
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        if (!Consume(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{') {
            if (auto st = key(); !st) return st;
          }
          continue;
        }
      } else if (c == '"') {
        auto str = ReadString();
        if (!str) return Fail(str.error());
      } else {
        auto st = c == 't'   ? Literal("true")
                  : c == 'f' ? Literal("false")
                  : c == 'n' ? Literal("null")
                             : SkipNumber();
        if (!st) return st;
      }
      // A value is complete: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty()) return base::Ok();
        SkipSpace();
        const bool object = open.back() == '{';
        if (Consume(',')) {
          if (object) {
            if (auto st = key(); !st) return st;
          }
          break;
        }
        if (!Consume(object ? '}' : ']')) {
          return Fail(
              Err(object ? "expected ',' or '}' in object" : "expected ',' or ']' in array"));
        }
        open.pop_back();
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool limit_depth_ = true;
};

}  // namespace

Result<std::string_view> TrimValue(std::string_view text, bool limit_depth) {
  Scanner sc(text, limit_depth);
  sc.SkipSpace();
  size_t start = sc.Pos();
  if (sc.AtEnd()) return Fail(sc.Err("unexpected end of JSON input"));
  if (auto st = sc.SkipValue(0); !st) return Fail(st.error());
  size_t end = sc.Pos();
  sc.SkipSpace();
  if (!sc.AtEnd()) return Fail(sc.Err("invalid character after top-level value"));
  return text.substr(start, end - start);
}

Result<std::vector<RawMember>> SplitObject(std::string_view text, bool limit_depth) {
  Scanner sc(text, limit_depth);
  sc.SkipSpace();
  if (!sc.Consume('{')) return Fail(sc.Err("expected object"));
  std::vector<RawMember> members;
  sc.SkipSpace();
  if (!sc.Consume('}')) {
    while (true) {
      sc.SkipSpace();
      auto key = sc.ReadString();
      if (!key) return Fail(key.error());
      sc.SkipSpace();
      if (!sc.Consume(':')) return Fail(sc.Err("expected ':' after object key"));
      sc.SkipSpace();
      size_t start = sc.Pos();
      if (auto st = sc.SkipValue(1); !st) return Fail(st.error());
      members.push_back({std::move(*key), text.substr(start, sc.Pos() - start)});
      sc.SkipSpace();
      if (sc.Consume(',')) continue;
      if (sc.Consume('}')) break;
      return Fail(sc.Err("expected ',' or '}' in object"));
    }
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return Fail(sc.Err("invalid character after top-level value"));
  return members;
}

Result<std::vector<std::string_view>> SplitArray(std::string_view text, bool limit_depth) {
  Scanner sc(text, limit_depth);
  sc.SkipSpace();
  if (!sc.Consume('[')) return Fail(sc.Err("expected array"));
  std::vector<std::string_view> elems;
  sc.SkipSpace();
  if (!sc.Consume(']')) {
    while (true) {
      sc.SkipSpace();
      size_t start = sc.Pos();
      if (auto st = sc.SkipValue(1); !st) return Fail(st.error());
      elems.push_back(text.substr(start, sc.Pos() - start));
      sc.SkipSpace();
      if (sc.Consume(',')) continue;
      if (sc.Consume(']')) break;
      return Fail(sc.Err("expected ',' or ']' in array"));
    }
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return Fail(sc.Err("invalid character after top-level value"));
  return elems;
}

Result<std::string> DecodeString(std::string_view raw) {
  Scanner sc(raw);
  auto s = sc.ReadString();
  if (!s) return Fail(s.error());
  if (!sc.AtEnd()) return Fail(sc.Err("invalid character after string"));
  return s;
}

std::string QuoteJsonString(std::string_view s) { return base::QuoteJSON(s); }

}  // namespace internal

namespace {

using base::Error;
using base::Fail;
using base::Result;

struct responseWithoutID {};

Error DecodeError(std::string_view what) {
  return Error::New(std::string(what), base::ErrorKind::kInvalidArgument);
}

Result<JsonRpcId> ParseId(std::string_view raw) {
  if (raw == "null") return JsonRpcId::None();
  if (!raw.empty() && raw[0] == '"') {
    auto text = internal::DecodeString(raw);
    if (!text) return Fail(text.error());
    return JsonRpcId::String(std::move(*text));
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec == std::errc() && ptr == raw.data() + raw.size()) {
    JsonRpcId id = JsonRpcId::Number(n);
    if (raw != std::to_string(n)) id.spelling = std::string(raw);  // "-0"
    return id;
  }
  // Integral values written with an exponent or fraction (1e3, 2.0) still name an integer.
  double d = 0;
  auto [p2, ec2] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (ec2 == std::errc() && p2 == raw.data() + raw.size() && std::isfinite(d) &&
      std::floor(d) == d && std::fabs(d) < 9.2e18) {
    JsonRpcId id = JsonRpcId::Number(static_cast<int64_t>(d));
    id.spelling = std::string(raw);
    return id;
  }
  return Fail(DecodeError("invalid JSON-RPC id " + std::string(raw)));
}

}  // namespace

namespace internal {
Result<JsonRpcId> ParseID(std::string_view raw) { return ParseId(raw); }
}  // namespace internal

std::string JsonRpcId::ToJson() const {
  switch (kind) {
    case Kind::kString:
      return internal::QuoteJsonString(text);
    case Kind::kNumber:
      return spelling.empty() ? std::to_string(number) : spelling;
    case Kind::kNone:
      break;
  }
  return "null";
}

std::optional<RpcError> Message::Error() const {
  if (error.empty() || error == "null") return std::nullopt;
  auto members = internal::SplitObject(error);
  if (!members) return std::nullopt;
  RpcError e;
  for (const auto& m : *members) {
    if (m.key == "code") {
      // A code outside int64 (or not finite) is kept as 0 rather than converted.
      double d = 0;
      auto [p, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), d);
      if (ec == std::errc() && std::isfinite(d) && std::fabs(d) < 9.2e18) {
        e.code = static_cast<int64_t>(d);
      }
    } else if (m.key == "message") {
      if (auto text = internal::DecodeString(m.value)) e.message = std::move(*text);
    } else if (m.key == "data") {
      e.data = std::string(m.value);
    }
  }
  return e;
}

bool IsResponseWithoutID(const base::Error& err) {
  return base::As<responseWithoutID>(err) != nullptr;
}

Result<Message> Decode(std::string_view text) {
  auto members = internal::SplitObject(text);
  if (!members) return Fail(members.error());
  Message msg;
  bool has_version = false, has_method = false, has_result = false, has_error = false;
  for (const auto& m : *members) {
    if (m.key == "jsonrpc") {
      if (m.value != "\"2.0\"") return Fail(DecodeError("invalid JSON-RPC version"));
      has_version = true;
    } else if (m.key == "id") {
      auto id = ParseId(m.value);
      if (!id) return Fail(id.error());
      msg.id = std::move(*id);
    } else if (m.key == "method") {
      if (m.value.empty() || m.value[0] != '"') return Fail(DecodeError("method is not a string"));
      auto method = internal::DecodeString(m.value);
      if (!method) return Fail(method.error());
      msg.method = std::move(*method);
      has_method = true;
    } else if (m.key == "params") {
      msg.params = std::string(m.value);
    } else if (m.key == "result") {
      msg.result = std::string(m.value);
      has_result = true;
    } else if (m.key == "error") {
      msg.error = std::string(m.value);
      has_error = m.value != "null";
      if (!has_error) msg.error.clear();
    }
  }
  if (!has_version) return Fail(DecodeError("missing JSON-RPC version"));
  if (has_method) {
    if (msg.method.empty()) return Fail(DecodeError("empty JSON-RPC method"));
    msg.result.clear();
    msg.error.clear();
    return msg;
  }
  if (!has_result && !has_error) {
    return Fail(DecodeError("JSON-RPC message is neither a request nor a response"));
  }
  if (!msg.id.IsSet()) {
    return Fail(DecodeError("JSON-RPC response has no id").WithPayload(responseWithoutID{}));
  }
  msg.params.clear();
  return msg;
}

Result<std::vector<Message>> DecodeBatch(std::string_view text) {
  auto trimmed = internal::TrimValue(text);
  if (!trimmed) return Fail(trimmed.error());
  std::vector<Message> out;
  if (trimmed->empty() || (*trimmed)[0] != '[') {
    auto m = Decode(*trimmed);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
    return out;
  }
  auto elems = internal::SplitArray(*trimmed);
  if (!elems) return Fail(elems.error());
  if (elems->empty()) return Fail(DecodeError("empty JSON-RPC batch"));
  for (auto e : *elems) {
    auto m = Decode(e);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<JsonRpcId> CancelledRequestID(const Message& msg) {
  if (msg.method != "notifications/cancelled" || msg.params.empty()) return std::nullopt;
  auto members = internal::SplitObject(msg.params);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    if (m.key != "requestId") continue;
    auto id = ParseId(m.value);
    if (!id || !id->IsSet()) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

std::string Encode(const Message& msg) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (msg.id.IsSet()) {
    out += ",\"id\":";
    out += msg.id.ToJson();
  }
  if (!msg.method.empty()) {
    out += ",\"method\":";
    out += internal::QuoteJsonString(msg.method);
  }
  if (!msg.params.empty()) {
    out += ",\"params\":";
    out += msg.params;
  }
  if (!msg.result.empty()) {
    out += ",\"result\":";
    out += msg.result;
  }
  if (!msg.error.empty()) {
    out += ",\"error\":";
    out += msg.error;
  }
  out += '}';
  return out;
}

Message NewCall(JsonRpcId id, std::string method, RawJson params) {
  Message m;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message NewNotification(std::string method, RawJson params) {
  return NewCall(JsonRpcId::None(), std::move(method), std::move(params));
}

Message NewResult(JsonRpcId id, RawJson result) {
  Message m;
  m.id = std::move(id);
  m.result = result.empty() ? "{}" : std::move(result);
  return m;
}

Message NewErrorResponse(JsonRpcId id, int64_t code, std::string_view message, RawJson data) {
  Message m;
  m.id = std::move(id);
  std::string e =
      "{\"code\":" + std::to_string(code) + ",\"message\":" + internal::QuoteJsonString(message);
  if (!data.empty()) e += ",\"data\":" + data;
  e += "}";
  m.error = std::move(e);
  return m;
}

}  // namespace grellix::mcp
