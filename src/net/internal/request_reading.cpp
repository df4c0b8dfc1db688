#include "net/internal/request_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <span>

#include "base/text.h"

namespace grellix::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using beast::error_code;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last coding named by the Transfer-Encoding values, lower case; "" when they name none.
std::string LastCoding(std::span<const std::string> values) {
  std::string last;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      // A coding may carry parameters ("gzip;q=1"); the name is what counts.
      item = TrimBlanks(item.substr(0, item.find(';')));
      if (!item.empty()) last = Lower(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return last;
}

// The first coding the Transfer-Encoding values name other than chunked, lower case; "" when
// they name none.
std::string OtherCoding(std::span<const std::string> values) {
  for (const auto& v : values) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      item = TrimBlanks(item.substr(0, item.find(';')));
      if (!item.empty() && Lower(item) != "chunked") return Lower(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return "";
}

// How many times the Transfer-Encoding values name chunked.
size_t ChunkedCount(std::span<const std::string> values) {
  size_t n = 0;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      item = TrimBlanks(item.substr(0, item.find(';')));
      if (Lower(item) == "chunked") ++n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return n;
}

bool KnownCoding(std::string_view coding) {
  static constexpr std::string_view kKnown[] = {"chunked",  "compress", "deflate",   "gzip",
                                                "identity", "x-gzip",   "x-compress"};
  return std::find(std::begin(kKnown), std::end(kKnown), coding) != std::end(kKnown);
}

std::string SimpleError(std::string_view status, std::string_view detail = {}) {
  std::string body(status);
  if (!detail.empty()) body += fmt::format(": {}", detail);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, body);
}

}  // namespace

bool HasToken(std::span<const std::string> values, std::string_view token) {
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (Lower(TrimBlanks(rest.substr(0, comma))) == Lower(token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

RequestParser::RequestParser(const ServerOptions& opts)
    : field_limit_(std::min(kMaxFieldBytes, opts.max_header_bytes)),
      trailer_limit_(opts.max_header_bytes),
      head_limit_(opts.max_header_bytes) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  body_limit(boost::none);
  eager(false);
}

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, error_code& ec) {
  if (name_string.size() > field_limit_ || value.size() > field_limit_ ||
      ++(is_header_done() ? trailers_ : fields_) > kMaxFields) {
    ec = http::error::header_limit;
    return;
  }
  if (is_header_done()) {
    // Trailers: the head limit bounds them in all, as it bounds the head.
    trailer_bytes_ += name_string.size() + value.size() + 4;
    if (trailer_bytes_ > trailer_limit_) {
      ec = http::error::header_limit;
      return;
    }
  }
  get().insert(name, name_string, value);
}

beast::flat_buffer NewReadBuffer(const ServerOptions& opts) {
  return beast::flat_buffer(opts.max_header_bytes + kReadAhead);
}

error_code RequestParser::ScanHead(const beast::flat_buffer& buf) {
  auto data = buf.cdata();
  const char* s = static_cast<const char*>(data.data());
  const size_t n = data.size();
  for (size_t& i = head_scanned_; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool after_cr = i > 0 && s[i - 1] == '\r';
    if (after_cr != (c == '\n')) return http::error::bad_line_ending;
    if (c == '\n' && i >= 3 && s[i - 2] == '\n') {
      head_bytes_ = i + 1;  // the head is all here: the parser reads it from its start
      i = 0;
      return {};
    }
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) {
      return http::error::bad_value;
    }
  }
  if (n >= head_limit_) return http::error::header_limit;
  return http::error::need_more;
}

error_code FeedParser(RequestParser& p, beast::flat_buffer& buf, size_t& used) {
  if (buf.size() == 0) return http::error::need_more;
  if (!p.is_header_done()) {
    if (!p.lead_looked_at_) {
      // One empty line before the request line is ignored (RFC 9112 section 2.2): some clients
      // send one after a body.
      const char* s = static_cast<const char*>(buf.cdata().data());
      if (s[0] == '\r') {
        if (buf.size() < 2) return http::error::need_more;
        if (s[1] == '\n') {
          buf.consume(2);
          used += 2;
        }
      }
      p.lead_looked_at_ = true;
      if (buf.size() == 0) return http::error::need_more;
    }
    if (error_code ec = p.ScanHead(buf)) return ec;
    // The head alone, so what the parser makes of it never depends on the bytes behind it: a
    // whole head it cannot read is refused.
    error_code ec;
    size_t n = p.put(asio::buffer(buf.cdata().data(), p.head_bytes_), ec);
    buf.consume(n);
    used += n;
    if (ec == http::error::need_more || (!ec && !p.is_header_done())) {
      ec = http::error::bad_version;
    }
    return ec;
  }
  // The parser asserts when the last chunk's line is all it has been given and one byte
  // follows it; that line alone always needs more, so it waits for more first.
  if (p.is_header_done() && p.chunked() && !p.is_done()) {
    auto data = buf.cdata();
    if (std::string_view(static_cast<const char*>(data.data()), data.size()) == "0\r\n") {
      return http::error::need_more;
    }
  }
  error_code ec;
  size_t n = p.put(buf.cdata(), ec);
  buf.consume(n);
  used += n;
  return ec;
}

size_t ReadRoom(const beast::flat_buffer& buf) {
  return std::min<size_t>(buf.max_size() - buf.size(), 65536);
}

error_code FeedEof(RequestParser& p) {
  if (!p.got_some()) return http::error::end_of_stream;
  error_code ec;
  p.put_eof(ec);
  return ec;
}

error_code PumpBody(RequestParser& p, beast::flat_buffer& buf, size_t& used,
                    const std::function<bool(std::string_view)>& sink) {
  char chunk[16384];
  while (!p.is_done()) {
    auto& body = p.get().body();
    body.data = chunk;
    body.size = sizeof(chunk);
    body.more = true;
    error_code ec = FeedParser(p, buf, used);
    const size_t got = sizeof(chunk) - body.size;
    body.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    const bool more = got == 0 || sink(std::string_view(chunk, got));
    if (ec) return ec;
    if (!more) return {};
  }
  return {};
}

namespace {

std::optional<Refusal> CheckHead(RequestParser& p, ServerRequest& r) {
  auto& msg = p.get();
  const bool http11 = msg.version() >= 11;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& field : msg) {
    r.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  // One copy of the fields: the request's. The parser's would stay as long as the body.
  msg.clear();
  auto hosts = r.headers.Values("Host");
  if (hosts.size() > 1) return Refusal{"400 Bad Request", "too many Host headers"};
  if (hosts.empty() && http11) return Refusal{"400 Bad Request", "missing required Host header"};
  if (!hosts.empty()) r.host = hosts[0];
  r.headers.Del("Host");
  // A body framed by codings the parser does not end with "chunked" would otherwise read as no
  // body, and its bytes as the next request.
  if (r.headers.Has("Transfer-Encoding") && !p.chunked()) {
    const auto codings = r.headers.Values("Transfer-Encoding");
    // The words say what is wrong (issue 77): chunked twice, or chunked under a coding whose
    // parameters the parser does not take ("gzip;q=1, chunked" is "gzip, chunked": 501).
    if (ChunkedCount(codings) > 1) {
      return Refusal{"400 Bad Request", "chunked is applied more than once"};
    }
    std::string last = LastCoding(codings);
    if (last == "chunked") {
      if (auto other = OtherCoding(codings); !other.empty()) {
        return Refusal{"501 Not Implemented",
                       fmt::format("unsupported transfer encoding: {}", base::Quote(other))};
      }
    }
    if (!last.empty() && !KnownCoding(last)) {
      return Refusal{"501 Not Implemented",
                     fmt::format("unsupported transfer encoding: {}", base::Quote(last))};
    }
    return Refusal{"400 Bad Request", "the last transfer coding must be chunked"};
  }
  // Chunked under another coding ("gzip, chunked"): the body is not decoded here, so it is not
  // taken as if it were plain (RFC 9112 section 6.1).
  if (auto other = OtherCoding(r.headers.Values("Transfer-Encoding")); !other.empty()) {
    return Refusal{"501 Not Implemented",
                   fmt::format("unsupported transfer encoding: {}", base::Quote(other))};
  }
  if (!ParseRequestTarget(r)) return Refusal{"400 Bad Request", ""};
  if (auto cl = p.content_length()) {
    r.content_length = static_cast<int64_t>(*cl);
  } else if (p.chunked()) {
    r.content_length = -1;
  }
  return std::nullopt;
}

}  // namespace

HeadReading RequestFromHead(RequestParser& p, ServerRequest& r) {
  HeadReading head;
  // Only a whole head is read: a connection that reaches here without one is refused, never
  // asked what its parser has not read (the parser asserts).
  if (!p.is_header_done()) {
    head.refusal = Refusal{"400 Bad Request", ""};
    return head;
  }
  head.refusal = CheckHead(p, r);
  head.http11 = p.get().version() >= 11;
  head.keep_alive = p.keep_alive() && !HasToken(r.headers.Values("Connection"), "close");
  return head;
}

std::string BadHeadAnswer(error_code ec) {
  if (ec == http::error::header_limit) return SimpleError("431 Request Header Fields Too Large");
  if (ec == asio::error::no_buffer_space) {
    return SimpleError("503 Service Unavailable", "too many large request heads held");
  }
  if (ec.category() == error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return SimpleError("400 Bad Request");
  }
  return "";
}

std::string RefusalAnswer(const Refusal& refusal) {
  return SimpleError(refusal.status, refusal.detail);
}

namespace {

// The bytes as a socket would deliver them, in pieces.
class MemoryStream {
 public:
  MemoryStream(std::string_view data, size_t piece, bool half_close)
      : data_(data), piece_(piece), half_close_(half_close) {}

  // At the end of the bytes: the end of the stream, or (left open) a read that would wait.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (data_.empty()) {
      ec = half_close_ ? error_code(asio::error::eof) : error_code(asio::error::would_block);
      return 0;
    }
    size_t want = data_.size();
    if (piece_ > 0) want = std::min(want, piece_);
    size_t n = asio::buffer_copy(buffers, asio::buffer(data_.data(), want));
    data_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    return read_some(buffers, ec);
  }

 private:
  std::string_view data_;
  size_t piece_;
  bool half_close_;
};

}  // namespace

namespace {

// Reads what the stream has next into buf, as a connection does when a step needs more; the
// step's end when it cannot (FeedEof's at the end of the stream).
error_code ReadMore(MemoryStream& stream, RequestParser& p, beast::flat_buffer& buf, bool& ended) {
  size_t room = ReadRoom(buf);
  if (room == 0) return http::error::buffer_overflow;
  error_code ec;
  size_t n = stream.read_some(buf.prepare(room), ec);
  buf.commit(n);
  ended = ec == asio::error::eof;
  return ended ? FeedEof(p) : ec;
}

// Steps until the head is read, reading from the stream when asked, as a connection does.
error_code ReadHeadStep(MemoryStream& stream, RequestParser& p, beast::flat_buffer& buf) {
  for (;;) {
    size_t used = 0;
    error_code ec = FeedParser(p, buf, used);
    if (ec != http::error::need_more) return ec;
    bool ended = false;
    ec = ReadMore(stream, p, buf, ended);
    if (ec || ended) return ec;
  }
}

}  // namespace

std::vector<ReadOutcome> ReadRequests(std::string_view bytes, size_t piece,
                                      const ServerOptions& opts, bool half_close) {
  std::vector<ReadOutcome> out;
  MemoryStream stream(bytes, piece, half_close);
  auto buf = NewReadBuffer(opts);
  for (;;) {
    RequestParser p(opts);
    error_code ec = ReadHeadStep(stream, p, buf);
    if (ec) {
      if (auto answer = BadHeadAnswer(ec); !answer.empty()) {
        out.push_back(ReadOutcome{.answer = std::move(answer)});
      }
      return out;
    }
    ServerRequest r;
    const HeadReading head = RequestFromHead(p, r);
    ReadOutcome o{.method = r.method, .path = r.path};
    if (head.refusal) {
      o.answer = RefusalAnswer(*head.refusal);
      out.push_back(std::move(o));
      return out;
    }
    // The body as a connection reads it ahead of its handler: up to kBodyAhead bytes wait, then
    // the handler takes them.
    std::string ahead;
    auto sink = [&ahead](std::string_view part) {
      ahead.append(part);
      return ahead.size() < kBodyAhead;
    };
    while (!p.is_done()) {
      size_t used = 0;
      ec = PumpBody(p, buf, used, sink);
      o.body += ahead;
      ahead.clear();
      bool ended = false;
      if (ec == http::error::need_more) ec = ReadMore(stream, p, buf, ended);
      if (!ec && ended && !p.is_done()) ec = http::error::partial_message;
      if (ec == asio::error::would_block) {
        o.waiting = true;
        out.push_back(std::move(o));
        return out;
      }
      if (ec) {
        o.body_error = ec.message();
        break;
      }
    }
    const bool keep = o.body_error.empty() && head.keep_alive;
    out.push_back(std::move(o));
    if (!keep) return out;
  }
}

}  // namespace grellix::net::internal
