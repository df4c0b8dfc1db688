// Test helpers of the oauth tests: a captured JSON log and a scripted metadata server.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "structlog/handler.h"
#include "structlog/logger.h"
#include "support/test_http_server.h"

namespace grellix::oauth::testing {

// Keeps each Write as one entry, which Records later parses as one JSON document. Discovery logs
// from the background while the test reads, so the mutex guards both sides.
class LogCapture : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
    return data.size();
  }
  // Returns parsed copies, so the caller can keep them while logging goes on. A line that is not
  // valid JSON makes parse throw.
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Takes no lock itself: Records locks mu_, and std::mutex is not recursive, so locking here as
  // well would deadlock. A record without "msg" compares as the empty string.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The level is set to debug so that tests can also look for debug records.
inline structlog::Logger CaptureLogger(const std::shared_ptr<LogCapture>& cap) {
  return structlog::Logger(
      structlog::NewJSONHandler(cap, structlog::HandlerOptions{.level = structlog::Level::kDebug}));
}

// Per-path answers; unknown paths get 404 with a body.
struct Route {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string www_authenticate;
  bool hang = false;
  // The head, then nothing (stall_drip zero) or a blank every stall_drip, until the client
  // leaves.
  bool stall_after_head = false;
  std::chrono::milliseconds stall_drip{0};
};

class MetadataServer {
 public:
  MetadataServer() {
    server_ = testsupport::TestHttpServer::Start([this](const testsupport::TestRequest& r) {
      // Cuts the query off, so "/a?x=1" is looked up as "/a". Without a '?' find gives npos and
      // substr keeps the whole target.
      std::string path = r.target.substr(0, r.target.find('?'));
      Route route;
      {
        // The route is copied out under the lock, so the response is built without holding it and
        // a later Set cannot change an answer half-way.
        std::lock_guard lock(mu_);
        hits_.push_back(r.method + " " + path);
        // A key with the method wins over the bare path, so "POST /mcp" can answer differently
        // from the other methods on "/mcp".
        auto it = routes_.find(r.method + " " + path);
        if (it == routes_.end()) it = routes_.find(path);
        if (it == routes_.end()) {
          route = Route{.status = 404, .content_type = "text/plain", .body = "404 page not found"};
        } else {
          route = it->second;
        }
      }
      testsupport::TestResponse resp;
      resp.status = route.status;
      resp.hang = route.hang;
      resp.stall_after_head = route.stall_after_head;
      resp.stall_drip = route.stall_drip;
      if (!route.content_type.empty()) resp.headers.push_back({"Content-Type", route.content_type});
      if (!route.www_authenticate.empty()) {
        resp.headers.push_back({"WWW-Authenticate", route.www_authenticate});
      }
      resp.body = route.body;
      return resp;
    });
  }
  // key: "/path" for every method, or "POST /path".
  void Set(const std::string& key, Route route) {
    std::lock_guard lock(mu_);
    routes_[key] = std::move(route);
  }
  std::string Url(std::string_view path = "") const { return server_->Url(path); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  // Entries look like "GET /path", in the order they were recorded, and include the requests
  // answered with 404.
  std::vector<std::string> Hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  void Stop() { server_->Stop(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> hits_;
  // Declared last and so destroyed first, while the mutex, routes and hits that its handler uses
  // still exist.
  std::unique_ptr<testsupport::TestHttpServer> server_;
};

}  // namespace grellix::oauth::testing
