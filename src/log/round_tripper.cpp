#include "log/round_tripper.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "log/internal/redact.h"
#include "log/logger.h"
#include "log/redact.h"

namespace grellix::log {
namespace {

// Hands on the bytes read for a dump, then whatever the original reader still has.
class PrefixBodyReader : public net::BodyReader {
 public:
  PrefixBodyReader(std::string prefix, std::shared_ptr<net::BodyReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, n, buf.data());
      pos_ += n;
      if (pos_ == prefix_.size()) {
        std::string().swap(prefix_);
        pos_ = 0;
      }
      return n;
    }
    if (!rest_) return base::Fail(net::EndOfStream());
    return rest_->Read(ctx, buf);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<net::BodyReader> rest_;
};

struct Drained {
  std::string bytes;
  bool ended = false;                // the reader reached its end
  std::optional<base::Error> error;  // a read failed
};

// Reads until the end, a failure, or more than limit bytes.
Drained Drain(net::BodyReader& reader, const base::Context& ctx, size_t limit) {
  Drained d;
  char buf[16384];
  while (d.bytes.size() <= limit) {
    auto n = reader.Read(ctx, std::span<char>(buf, sizeof(buf)));
    if (!n) {
      if (base::Is(n.error(), base::ErrorKind::kEndOfStream)) {
        d.ended = true;
      } else {
        d.error = n.error();
      }
      return d;
    }
    d.bytes.append(buf, *n);
  }
  return d;
}

void AppendHeaders(std::string& out, const base::HeaderMap& headers, bool skip_transport) {
  for (const auto& [name, values] : headers) {
    std::string canonical = base::CanonicalHeaderKey(name);
    if (skip_transport && (canonical == "Host" || canonical == "Content-Length" ||
                           canonical == "Transfer-Encoding" || canonical == "Accept-Encoding")) {
      continue;
    }
    bool hide = IsSensitiveName(name);
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += hide ? std::string(kRedacted) : v;
      out += "\r\n";
    }
  }
}

void AppendBody(std::string& out, std::string_view body, bool truncated) {
  out += internal::RedactBody(body);
  if (truncated) out += fmt::format("\n[body truncated in dump after {} bytes]", body.size());
}

bool IsEventStream(const base::HeaderMap& headers) {
  std::string type = base::ToLower(base::TrimSpace(headers.Get("Content-Type")));
  return type.rfind("text/event-stream", 0) == 0;
}

bool ExpectsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string RequestTarget(const net::Url& url) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target.push_back('?');
    target += url.encoded_query();
  }
  return internal::RedactTarget(target);
}

}  // namespace

base::Result<net::Response> LoggingRoundTripper::RoundTrip(net::Request req) {
  base::Context ctx = req.ctx ? req.ctx : base::Context::Background();

  // Request: line, headers as the transport sends them, body.
  std::string dump = fmt::format("{} {} HTTP/1.1\r\n", req.method, RequestTarget(req.url));
  dump += fmt::format("Host: {}\r\n", std::string(req.url.encoded_host_and_port()));
  std::optional<base::Error> dump_error;
  std::string body;
  bool truncated = false;
  if (req.body.IsReader()) {
    Drained d = Drain(*req.body.Reader(), ctx, std::numeric_limits<size_t>::max() - 1);
    if (d.error) {
      dump_error = *d.error;
      req.body =
          net::Body(std::make_shared<PrefixBodyReader>(std::move(d.bytes), req.body.Reader()));
    } else {
      req.body = net::Body(std::move(d.bytes));
    }
  }
  if (!dump_error) {
    const std::string& bytes = req.body.Bytes();
    if (!bytes.empty() || ExpectsBody(req.method)) {
      dump += fmt::format("Content-Length: {}\r\n", bytes.size());
    }
    AppendHeaders(dump, req.headers, true);
    dump += "\r\n";
    truncated = bytes.size() > kMaxDumpBody;
    body = std::string_view(bytes).substr(0, kMaxDumpBody);
    AppendBody(dump, body, truncated);
    logger_.Debug(ctx, "raw http request", {structlog::String("dump", std::move(dump))});
  } else {
    logger_.Warn(ctx, "failed to dump raw http request",
                 {structlog::String("error", dump_error->what())});
  }

  auto resp = base_->RoundTrip(std::move(req));
  if (!resp) return resp;

  std::string rdump =
      fmt::format("{} {}\r\n", resp->proto.empty() ? "HTTP/1.1" : resp->proto, resp->StatusLine());
  AppendHeaders(rdump, resp->headers, false);
  rdump += "\r\n";
  if (IsEventStream(resp->headers)) {
    // Buffering an event stream would hold its events back from the reader.
    rdump += "[event stream: body not dumped]";
  } else if (resp->body) {
    std::shared_ptr<net::BodyReader> original(std::move(resp->body));
    Drained d = Drain(*original, ctx, kMaxDumpBody);
    if (d.error) {
      logger_.Warn(ctx, "failed to dump raw http response",
                   {structlog::String("error", d.error->what())});
      resp->body = std::make_unique<PrefixBodyReader>(std::move(d.bytes), original);
      return resp;
    }
    bool cut = d.bytes.size() > kMaxDumpBody;
    AppendBody(rdump, std::string_view(d.bytes).substr(0, kMaxDumpBody), cut);
    resp->body =
        std::make_unique<PrefixBodyReader>(std::move(d.bytes), d.ended ? nullptr : original);
  }
  logger_.Debug(ctx, "raw http response", {structlog::String("dump", std::move(rdump))});
  return resp;
}

base::Result<std::shared_ptr<net::RoundTripper>> NewRoundTripper(
    std::shared_ptr<net::RoundTripper> base, const structlog::Logger& logger,
    const LoggingOptions* config, std::string_view component) {
  if (!base) return base::Fail("log.NewRoundTripper: base transport is required");
  if (!logger) return base::Fail("log.NewRoundTripper: logger is required");
  if (config == nullptr) return base::Fail("log.NewRoundTripper: logging config is required");
  if (!config->http_raw_unsafe) return base;
  return std::shared_ptr<net::RoundTripper>(
      std::make_shared<LoggingRoundTripper>(std::move(base), WithComponent(logger, component)));
}

}  // namespace grellix::log
