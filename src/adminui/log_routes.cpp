// The log routes: recent events, the live stream and the run-time level.
#include <nlohmann/json.hpp>

#include "adminui/ui.h"
#include "base/json.h"
#include "log/level_controller.h"

namespace grellix::adminui {

namespace {

// Bounds handed to parseLimit for the recent view. They count events, not bytes, and a buffer that
// holds fewer events gives a shorter answer.
constexpr int kDefaultLogsLimit = 200;
constexpr int kMaxLogsLimit = 5000;

nlohmann::ordered_json logLevelResponse(const log::LevelController& ctl) {
  return {{"level", ctl.LevelString()}, {"supported_levels", {"debug", "info", "warn"}}};
}

}  // namespace

void handleLogs(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r) {
  int limit = parseLimit(r, kDefaultLogsLimit, kMaxLogsLimit);
  // Each event is encoded on its own into the text, so no tree of the whole view is held, and
  // the copied events go before the answer waits for its client.
  writeLargeJSON(
      w, s.params.buffer->RecentBytes(limit),
      [&] {
        // RecentBytes above and this copy are two separate calls on the buffer, so events logged
        // in between can make the text differ from the size given beforehand.
        auto events = s.params.buffer->Recent(limit);
        // An empty buffer answers null and not [], so a client has to accept both forms of the
        // member.
        if (events.empty()) return std::string(R"({"events":null})");
        std::string body = R"({"events":[)";
        for (size_t i = 0; i < events.size(); ++i) {
          if (i > 0) body.push_back(',');
          body += base::MarshalJSON(nlohmann::ordered_json(events[i]));
        }
        body += "]}";
        return body;
      },
      s.params.logger);
}

void handleLogsStream(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r) {
  // The subscription is made inside the callback, so it exists only once serveEventStream asks for
  // its source. The inner function captures sub by value because it outlives the callback's frame.
  serveEventStream(w, "log", s.params.ping_interval, [&]() -> streamSource {
    // The request's context is already merged with the stop context (see the route table).
    auto sub = s.params.buffer->Subscribe(r.Context());
    return [sub](std::chrono::nanoseconds wait, streamEvent* out) {
      LogEvent ev;
      switch (sub->Next(wait, &ev)) {
        case LogSubscription::kClosed:
          return streamStep::kClosed;
        case LogSubscription::kTimeout:
          return streamStep::kTimeout;
        case LogSubscription::kEvent:
          break;
      }
      try {
        out->data = base::MarshalJSON(nlohmann::ordered_json(ev));
      } catch (const std::exception&) {
        // An event that cannot be encoded is passed over and the stream goes on. The id is set
        // after the data, so a skipped event leaves out->id untouched.
        return streamStep::kSkip;
      }
      out->id = std::to_string(ev.seq);
      return streamStep::kEvent;
    };
  });
}

// The checks run from the controller to the method, the token and content type, the body and last
// the level's name. Each failure writes its own answer and returns before SetString.
void handleLogLevel(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r) {
  const auto& ctl = s.params.level_control;
  if (!ctl) {
    net::HttpError(w, "runtime log level control unavailable", 500);
    return;
  }
  if (r.method == "GET") {
    writeJSON(w, 200, logLevelResponse(*ctl), s.params.logger);
    return;
  }
  if (r.method != "PUT") {
    w.Headers().Set("Allow", "GET, PUT");
    net::HttpError(w, "method not allowed", 405);
    return;
  }
  if (!requireStateChange(w, r, s.params.token.get())) return;
  auto body = decodeJSONBody(r, {"level"});
  if (!body) {
    net::HttpError(w, std::string("decode request: ") + body.error().what(), 400);
    return;
  }
  // A null body, a body without the member and a null member all leave this empty, and SetString
  // then decides on the empty text.
  std::string level;
  if (body->is_object() && body->contains("level")) {
    const auto& v = (*body)["level"];
    if (!v.is_string() && !v.is_null()) {
      net::HttpError(w,
                     std::string("decode request: json: cannot unmarshal ") + v.type_name() +
                         " into updateLogLevelRequest.level of type string",
                     400);
      return;
    }
    if (v.is_string()) level = v.get<std::string>();
  } else if (!body->is_object() && !body->is_null()) {
    net::HttpError(w,
                   std::string("decode request: json: cannot unmarshal ") + body->type_name() +
                       " into updateLogLevelRequest",
                   400);
    return;
  }
  // Read before SetString, or the record below would show the new level as the previous one too.
  std::string previous = ctl->LevelString();
  auto set = ctl->SetString(level);
  if (!set) {
    net::HttpError(w, set.error().what(), 400);
    return;
  }
  // Logged at the level SetString returned, so a change from info to warn is itself logged at warn
  // and passes the raised threshold.
  if (s.params.logger) {
    s.params.logger.Log(
        r.Context(), *set, "runtime log level updated",
        {structlog::String("component", "adminui"), structlog::String("previous_level", previous),
         structlog::String("new_level", ctl->LevelString())});
  }
  writeJSON(w, 200, logLevelResponse(*ctl), s.params.logger);
}

}  // namespace grellix::adminui
