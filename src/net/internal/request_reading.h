// How the listener reads a request off the wire: the parser with its limits, the checks of a
// parsed head, and the same reading over bytes in memory (for the fuzz target and tests).
// Only server.cpp and the fuzz target include this; it brings Beast in.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/server.h"

namespace grellix::net::internal {

// The longest field name or value the parser's field store can hold (it keeps lengths in 16
// bits and throws past them); longer ones are refused as a head over its limit.
inline constexpr size_t kMaxFieldBytes = 65533;

// The read buffer of a connection holds at most this much beyond the head limit, so trailers
// (which the parser does not count against the head limit) cannot grow it without bound.
inline constexpr size_t kReadAhead = 64 * 1024;

// The most fields a request head may hold, and its trailers in all: each field costs the parser
// and the request's HeaderMap a node of their own, so a head of tiny fields would otherwise cost
// many times its size.
inline constexpr size_t kMaxFields = 4096;

// Body bytes a connection reads ahead of its handler; past this it waits for the handler to read.
inline constexpr size_t kBodyAhead = 64 * 1024;

// True when one of the comma-separated tokens of the values equals token (any case).
bool HasToken(std::span<const std::string> values, std::string_view token);

// A request parser whose fields (head and trailers) never make it throw: a name or value over
// kMaxFieldBytes, more than kMaxFields fields, or trailers over the head limit in all, end the
// parse with http::error::header_limit.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  // Set up as every connection reads: the head limit of opts, no body limit, not eager.
  explicit RequestParser(const ServerOptions& opts);
  // Fields of the head read so far.
  size_t Fields() const { return fields_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;

  friend boost::beast::error_code FeedParser(RequestParser&, boost::beast::flat_buffer&, size_t&);
  // Looks at the head bytes in buf not yet looked at: need_more until buf holds the head's end,
  // a refusal for a byte no head may hold, none once the head may be parsed.
  boost::beast::error_code ScanHead(const boost::beast::flat_buffer& buf);

  size_t field_limit_;
  size_t trailer_limit_;
  size_t head_limit_;
  bool lead_looked_at_ = false;  // for the one empty line ignored before the request line
  size_t head_scanned_ = 0;
  size_t head_bytes_ = 0;  // once ScanHead found the head's end
  size_t trailer_bytes_ = 0;
  size_t fields_ = 0;
  size_t trailers_ = 0;
};

// A connection's read buffer: bounded by the head limit and kReadAhead.
boost::beast::flat_buffer NewReadBuffer(const ServerOptions& opts);

// One step of reading a request, as a connection runs it after each read: puts what buf holds
// into the parser and drops the bytes used (added to used). http::error::need_more asks for
// more bytes in buf (at most ReadRoom(buf) of them) before the next step; need_buffer means the
// body buffer is full; anything else ends the step (no error: the head is read, or body bytes
// or the body's end arrived). A head goes to the parser only once buf holds all of it (a line
// ending or a control byte no head may hold is refused as it arrives), so what a head is
// answered never depends on how its bytes were split.
boost::beast::error_code FeedParser(RequestParser& p, boost::beast::flat_buffer& buf, size_t& used);
// How many bytes the next read may add to buf; 0 when it is full.
size_t ReadRoom(const boost::beast::flat_buffer& buf);
// The step's end when the client closed its side instead of sending more.
boost::beast::error_code FeedEof(RequestParser& p);

// One step of reading a body whose head is read, as a connection runs it after each read (and
// ReadRequests, so the fuzz target runs it too): puts what buf holds into the parser in a loop,
// so that the depth never depends on how many chunks the bytes hold, handing each piece of the
// body to sink. It ends when the body is complete (no error, p.is_done()), when sink returns false
// (no error: the read-ahead is full), when buf needs more bytes (http::error::need_more; at most
// ReadRoom(buf) of them), or with the body's error. Bytes parsed are added to used.
boost::beast::error_code PumpBody(RequestParser& p, boost::beast::flat_buffer& buf, size_t& used,
                                  const std::function<bool(std::string_view)>& sink);

// A refusal of a request: the status line's code and text, and an optional detail.
struct Refusal {
  std::string status;  // "400 Bad Request"
  std::string detail;  // "missing required Host header"
};

// Fills path, query and (for absolute targets) host from r.target; false when the target is not
// an origin-form, absolute-form or "*".
bool ParseRequestTarget(ServerRequest& r);

// What a read head decides for its connection.
struct HeadReading {
  std::optional<Refusal> refusal;  // the connection closes after it
  // Another request may follow: HTTP/1.1 unless a "close", HTTP/1.0 with a "keep-alive" and no
  // "close", read from every Connection field line.
  bool keep_alive = false;
  bool http11 = true;
};

// Fills r from a parsed head (method, target, path and query, Host, headers, length) and checks
// it: one Host (required in HTTP/1.1), a valid target, and a Transfer-Encoding of chunked alone
// (400 when it ends in another known coding, 501 for an unknown one or one before chunked). The
// fields move to r.headers: the parser keeps no copy of them (it adds the body's trailers later).
// The one reading of a head, for the connection and ReadRequests alike.
HeadReading RequestFromHead(RequestParser& p, ServerRequest& r);

// The answer to a head that could not be read; empty when the connection just ends (a timeout,
// the end of the stream, a reset, shutdown). no_buffer_space: the listener holds too much of
// other requests' heads now (503).
std::string BadHeadAnswer(boost::beast::error_code ec);

// A refusal as the bytes sent before closing.
std::string RefusalAnswer(const Refusal& refusal);

// What reading bytes as one connection would found, request by request.
struct ReadOutcome {
  std::string method;  // empty when the head could not be read
  std::string path;
  std::string answer;  // the refusal or bad-head answer sent before closing; empty when served
  std::string body;    // the body as a handler would read it
  std::string body_error;
  bool waiting = false;  // the bytes ended, the stream open, before the body's end
  bool operator==(const ReadOutcome&) const = default;
};

// Reads the bytes as a connection does (head, checks, body and trailers, then the next request
// while the connection may be kept), fed in pieces of at most piece bytes (0: all at once).
// half_close: the client shuts its side after the bytes, which ends reading but not serving
// (every request read whole is served); else the stream stays open and reading waits there.
std::vector<ReadOutcome> ReadRequests(std::string_view bytes, size_t piece = 0,
                                      const ServerOptions& opts = {}, bool half_close = true);

}  // namespace grellix::net::internal
