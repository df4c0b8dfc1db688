#include "adminui/ui.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "adminui/assets.h"
#include "adminui/views.h"
#include "base/json.h"
#include "base/text.h"
#include "di/lifecycle.h"
#include "httpguard/guard.h"
#include "log/secrets.h"
#include "net/router.h"
#include "net/sse_writer.h"

namespace grellix::adminui {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

struct route {
  std::string_view path;
  AdminHandler handler;
  // Streams end when the application stops: their request context is merged with the
  // module's stop context.
  bool stream = false;
};

// The body limit of the launcher page's form (the token and its name).
constexpr size_t kHandoverBodyBytes = 4096;

// The one exit of the admin API: every byte a /api/* route writes passes the run's literal
// secrets, whatever view built it. A JSON answer, an event-stream frame or a plain text is
// masked as a document (log::ApplyRunSecretsInDocument: a JSON text stays JSON); the bundle
// is gzip, whose files pass the same filter as they are written (log_export.cpp).
class secretFilter final : public net::ResponseWriter {
 public:
  explicit secretFilter(net::ResponseWriter& w) : w_(w) {}
  base::HeaderMap& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Status Write(std::string_view bytes) override {
    const std::string type = w_.Headers().Get("Content-Type");
    if (type.starts_with("application/gzip")) return w_.Write(bytes);
    std::string text(bytes);
    log::ApplyRunSecretsInDocument(&text);
    return w_.Write(text);
  }
  base::Status Flush() override { return w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  bool Closed() const override { return w_.Closed(); }
  // The views reserve what their text and this filter's copies of it hold (issue 77).
  bool Reserve(size_t bytes) override { return w_.Reserve(bytes); }

 private:
  net::ResponseWriter& w_;
};

// Every admin route, in registration order.
constexpr route kRoutes[] = {
    {"/", handleIndex},
    {"/assets/", handleAssets},
    {"/api/status", handleStatus},
    {"/api/system", handleSystem},
    {"/api/oauth", handleOAuth},
    {"/api/logs", handleLogs},
    {"/api/log-level", handleLogLevel},
    {"/api/logs/export", handleLogsExport},
    {"/api/logs/stream", handleLogsStream, true},
    {"/api/harpoon/status", handleHarpoonStatus},
    {"/api/harpoon/targets", handleHarpoonTargets},
    {"/api/harpoon/calls", handleHarpoonCalls},
    {"/api/quarn/status", handleQuarnStatus},
    {"/api/quarn/events", handleQuarnEvents},
    {"/api/quarn/events/stream", handleQuarnEventsStream, true},
    {"/api/quarn/login/device", handleQuarnLoginDevice},
    {"/api/quarn/login/cancel", handleQuarnLoginCancel},
    {"/api/quarn/thread/start", handleQuarnThreadStart},
    {"/api/quarn/turn/start", handleQuarnTurnStart},
    {"/favicon.ico", handleFavicon},
};

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view value) {
  return base::ToLower(base::TrimSpace(value.substr(0, value.find(';'))));
}

void setPageHeaders(net::ResponseWriter& w) {
  setNoCacheHeaders(w);
  w.Headers().Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  w.Headers().Set("Referrer-Policy", "no-referrer");
}

std::string contentTypeFor(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// The end of the JSON value that starts at text[pos] (after white space), or npos when the
// text ends inside it. Only the structure is followed; the parser judges the rest.
size_t valueEnd(std::string_view text, size_t pos) {
  size_t i = pos;
  if (i >= text.size()) return std::string_view::npos;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char d = text[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < text.size() &&
         std::string_view(" \t\r\n,]}{[\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         std::string_view(" \t\r\n").find(text[pos]) != std::string_view::npos) {
    ++pos;
  }
  return pos;
}

// Parses the one value in text[begin, end): the value, or a decoder-style error.
base::Result<nlohmann::json> parseValue(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    size_t first = skipSpace(text, 0);
    if (first < text.size()) {
      char c = text[first];
      if (std::string_view("{[\"-0123456789tfn").find(c) == std::string_view::npos) {
        std::string shown = c >= 0x20 && c < 0x7f
                                ? std::string(1, c)
                                : "\\x" + fmt::format("{:02x}", static_cast<unsigned char>(c));
        return base::Fail(
            base::Error::New("invalid character '" + shown + "' looking for beginning of value"));
      }
    }
    return base::Fail(base::Error::New("invalid JSON in request body"));
  }
  return parsed;
}

}  // namespace

void setNoCacheHeaders(net::ResponseWriter& w) {
  auto& h = w.Headers();
  h.Set("Cache-Control", "no-store, max-age=0");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
}

int parseLimit(const net::ServerRequest& r, int def, int max) {
  auto q = r.Query();
  auto it = q.find("limit");
  if (it == q.end() || it->second.empty()) return def;
  const std::string& text = it->second.front();
  if (text.empty()) return def;
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-') {
    // A huge positive number is still a number above the maximum.
    return max > 0 ? max : def;
  }
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return def;
  if (max > 0 && v > max) return max;
  if (v > std::numeric_limits<int>::max()) return max > 0 ? max : def;
  return static_cast<int>(v);
}

void writeJSONWith(net::ResponseWriter& w, int status,
                   const std::function<void(nlohmann::ordered_json&)>& build,
                   const structlog::Logger& logger) {
  std::string body;
  try {
    nlohmann::ordered_json j;
    build(j);
    body = base::MarshalJSON(j);
  } catch (const std::exception& e) {
    (logger ? logger : structlog::Default())
        .Warn(base::Context(), "admin api: encode response failed",
              {structlog::String("error", e.what())});
    net::HttpError(w, "encode response", 500);
    return;
  }
  body.push_back('\n');
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void writeLargeJSON(net::ResponseWriter& w, size_t estimate,
                    const std::function<std::string()>& build, const structlog::Logger& logger) {
  if (!w.Reserve(kLargeViewCost * estimate)) return;
  std::string body;
  try {
    body = build();
  } catch (const std::exception& e) {
    (logger ? logger : structlog::Default())
        .Warn(base::Context(), "admin api: encode response failed",
              {structlog::String("error", e.what())});
    net::HttpError(w, "encode response", 500);
    return;
  }
  body.push_back('\n');
  if (!w.Reserve(kLargeViewCost * body.size())) return;
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

namespace {

// members null: every member accepted.
base::Result<nlohmann::json> decodeBody(const net::ServerRequest& r,
                                        const std::vector<std::string_view>* members) {
  auto body = r.ReadBody(kMaxJSONBodyBytes);
  if (!body) return base::Fail(body.error());
  std::string_view text = *body;
  size_t begin = skipSpace(text, 0);
  if (begin >= text.size()) return base::Fail(base::Error::New("EOF"));
  size_t end = valueEnd(text, begin);
  if (end == std::string_view::npos) return base::Fail(base::Error::New("unexpected EOF"));
  auto value = parseValue(text.substr(begin, end - begin));
  if (!value) return value;
  if (members && value->is_object()) {
    for (const auto& [k, v] : value->items()) {
      bool known = false;
      for (auto m : *members) known = known || k == m;
      if (!known) return base::Fail(base::Error::New("json: unknown field " + base::Quote(k)));
    }
  }
  size_t next = skipSpace(text, end);
  if (next < text.size()) {
    size_t next_end = valueEnd(text, next);
    if (next_end == std::string_view::npos) return base::Fail(base::Error::New("unexpected EOF"));
    auto second = parseValue(text.substr(next, next_end - next));
    if (!second) return base::Fail(second.error());
    return base::Fail(base::Error::New("request body must contain exactly one JSON object"));
  }
  return value;
}

}  // namespace

base::Result<nlohmann::json> decodeJSONBody(const net::ServerRequest& r,
                                            const std::vector<std::string_view>& members) {
  return decodeBody(r, &members);
}

base::Result<nlohmann::json> decodeJSONBody(const net::ServerRequest& r) {
  return decodeBody(r, nullptr);
}

void serveEventStream(net::ResponseWriter& w, std::string_view name,
                      std::chrono::nanoseconds ping_interval,
                      const std::function<streamSource()>& subscribe) {
  if (!w.CanFlush()) {
    net::HttpError(w, "streaming unsupported", 500);
    return;
  }
  net::SseWriter::SetHeaders(w);
  streamSource next = subscribe();
  // The headers go out at once, so a page sees the stream open on a quiet agent too.
  w.WriteHeader(200);
  if (!w.Flush()) return;
  net::SseWriter sse(w);
  auto next_ping = std::chrono::steady_clock::now() + ping_interval;
  streamEvent ev;
  for (;;) {
    auto wait = std::max<std::chrono::nanoseconds>(next_ping - std::chrono::steady_clock::now(),
                                                   std::chrono::nanoseconds(0));
    switch (next(wait, &ev)) {
      case streamStep::kClosed:
        return;
      case streamStep::kTimeout:
        if (!sse.WriteComment("ping")) return;
        next_ping = std::chrono::steady_clock::now() + ping_interval;
        break;
      case streamStep::kSkip:
        break;
      case streamStep::kEvent:
        if (!sse.WriteEvent(name, ev.data, ev.id)) return;
        break;
    }
  }
}

bool checkHostAndOrigin(net::ResponseWriter& w, const net::ServerRequest& r, bool allow_remote,
                        std::string_view listen_addr, bool allow_null_origin) {
  if (!allow_remote && !httpguard::IsLoopbackHost(r.host)) {
    net::HttpError(w, kLoopbackMessage, 403);
    return false;
  }
  // Remote clients may come in, but a page that reached us by DNS rebinding carries its own
  // name in Host.
  if (allow_remote && !httpguard::IsOwnHost(r.host, listen_addr)) {
    net::HttpError(w, kForeignHostMessage, 403);
    return false;
  }
  if (r.headers.Has("Origin")) {
    std::string origin = base::ToLower(r.headers.Get("Origin"));
    if (allow_null_origin && origin == "null") return true;
    if (r.host.empty() || origin != "http://" + base::ToLower(r.host)) {
      net::HttpError(w, kCrossOriginMessage, 403);
      return false;
    }
  }
  return true;
}

bool requireToken(net::ResponseWriter& w, const net::ServerRequest& r, const UIToken* token,
                  bool from_query) {
  bool ok = false;
  if (token != nullptr) {
    if (r.headers.Has(kTokenHeader)) {
      ok = token->Matches(r.headers.Get(kTokenHeader));
    } else if (from_query) {
      ok = token->Matches(r.QueryValue("token"));
    }
  }
  if (!ok) net::HttpError(w, kTokenMessage, 403);
  return ok;
}

bool requireJSONContentType(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (mediaType(r.headers.Get("Content-Type")) == "application/json") return true;
  net::HttpError(w, kContentTypeMessage, 415);
  return false;
}

bool requireStateChange(net::ResponseWriter& w, const net::ServerRequest& r, const UIToken* token) {
  return requireToken(w, r, token) && requireJSONContentType(w, r);
}

base::Status registerRoutes(routeParams params) {
  if (!params.admin_mux) return base::Fail("adminui: admin mux is required");
  if (!params.buffer) return base::Fail("adminui: log buffer is required");
  if (!params.lifecycle) return base::Fail("adminui: lifecycle is required");

  auto [stop_ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  bool allow_remote = params.admin_ui_config && params.admin_ui_config->allow_remote;
  std::string listen_addr = params.health_config ? params.health_config->listen_addr : "";
  auto mux = std::move(params.admin_mux);
  auto lifecycle = std::move(params.lifecycle);
  auto server = std::make_shared<adminServer>(adminServer{std::move(params), stop_ctx});
  // The lifecycle owns the handlers' inputs; the router holds the handlers only weakly. The
  // inputs lead back to the router (the health service serves it), so a strong reference
  // there would keep the bridge and its threads alive past the application.
  lifecycle->Append(di::Hook{
      .name = "admin UI streams",
      .on_start = nullptr,
      .on_stop =
          [cancel = cancel, server](const base::Context&) {
            cancel();
            return base::Ok();
          },
  });
  std::weak_ptr<const adminServer> weak = server;
  httpguard::GuardedMux guarded{
      .mux = mux, .allow_remote = allow_remote, .message = std::string(kLoopbackMessage)};
  for (const auto& rt : kRoutes) {
    std::shared_ptr<net::Handler> h = net::MakeHandler(
        [weak, handler = rt.handler, api = rt.path.starts_with("/api/"), allow_remote, listen_addr](
            net::ResponseWriter& w, const net::ServerRequest& r) {
          // The launcher page is a file: its form's POST comes from the opaque origin "null".
          const bool handover = handler == &handleIndex && r.method == "POST";
          if (!checkHostAndOrigin(w, r, allow_remote, listen_addr, handover)) return;
          auto s = weak.lock();
          if (!s) {
            net::HttpError(w, "admin UI stopped", 503);
            return;
          }
          if (!api) {
            handler(*s, w, r);
            return;
          }
          secretFilter filtered(w);
          handler(*s, filtered, r);
        });
    if (rt.stream) {
      // The listener caps each stream route on its own (503 past the cap).
      guarded.HandleStream(rt.path, httpguard::WithShutdownContext(std::move(h), stop_ctx));
      continue;
    }
    guarded.Handle(rt.path, std::move(h));
  }
  if (server->params.logger) {
    server->params.logger.Info(base::Context(), "admin ui enabled",
                               {structlog::String("path", "/")});
  }
  return base::Ok();
}

namespace {

// issue 74: the launcher page's form POSTs the token in its body, so no address holds it.
// Only the run's token is taken: anything else gets the plain 403 of every route that needs
// it. The answer is the page with the token in a meta element, which the page's script moves
// to this tab's session storage before it loads /ui again without it; nothing else is kept
// (no cookie, no state on the agent), so a foreign page's POST gains nothing.
void handleHandover(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r,
                    std::string_view page) {
  setPageHeaders(w);
  if (mediaType(r.headers.Get("Content-Type")) != "application/x-www-form-urlencoded") {
    net::HttpError(w, kTokenMessage, 403);
    return;
  }
  auto body = r.ReadBody(kHandoverBodyBytes);
  std::string given;
  if (body) {
    net::ServerRequest form;
    form.query = *body;
    given = form.QueryValue("token");
  }
  const UIToken* token = s.params.token.get();
  if (!body || token == nullptr || !token->Matches(given)) {
    net::HttpError(w, kTokenMessage, 403);
    return;
  }
  std::string html(page);
  size_t head_end = html.find("</head>");
  if (head_end == std::string::npos) {
    net::HttpError(w, "missing ui asset index.html", 500);
    return;
  }
  // The token is 64 hexadecimal digits: nothing in it ends the attribute.
  html.insert(head_end, "<meta name=\"grellix-token\" content=\"" + token->Value() + "\" />\n");
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(html);
}

}  // namespace

void handleIndex(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r) {
  if (r.path != "/" && r.path != "/ui" && r.path != "/ui/") {
    net::NotFound(w, r);
    return;
  }
  auto page = AssetsFS().ReadFile("index.html");
  if (!page) {
    net::HttpError(w, "missing ui asset index.html", 500);
    return;
  }
  if (r.method == "POST") {
    handleHandover(s, w, r, *page);
    return;
  }
  setPageHeaders(w);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*page);
}

void handleAssets(const adminServer&, net::ResponseWriter& w, const net::ServerRequest& r) {
  setPageHeaders(w);
  constexpr std::string_view kPrefix = "/assets/";
  if (!r.path.starts_with(kPrefix)) {
    net::NotFound(w, r);
    return;
  }
  std::string name = r.path.substr(kPrefix.size());
  auto data = name.empty() || name.find('/') != std::string::npos
                  ? base::Result<std::string_view>(base::Fail("not found"))
                  : AssetsFS().ReadFile(name);
  if (!data) {
    net::NotFound(w, r);
    return;
  }
  w.Headers().Set("Content-Type", contentTypeFor(name));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(*data);
}

void handleFavicon(const adminServer&, net::ResponseWriter& w, const net::ServerRequest&) {
  w.WriteHeader(204);
}

}  // namespace grellix::adminui
