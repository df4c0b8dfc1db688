// The admin routes on a router of their own, for handler tests: requests come from a loopback
// peer with a loopback Host unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "adminui/ui.h"
#include "di/app.h"
#include "di/container.h"
#include "log/level_controller.h"
#include "net/router.h"
#include "net/server.h"

namespace grellix::adminui::testing {

inline const std::string kTestToken(64, 'a');

struct AdminFixture {
  std::shared_ptr<net::ServeMux> mux = std::make_shared<net::ServeMux>();
  std::shared_ptr<LogBuffer> buffer = LogBuffer::New(100);
  std::shared_ptr<log::LevelController> level =
      std::make_shared<log::LevelController>(structlog::Level::kInfo);
  std::shared_ptr<const UIToken> token = std::make_shared<UIToken>(kTestToken);
  std::unique_ptr<di::App> app;

  // Registers the routes inside a small app, whose Stop runs the module's stop hook.
  void Register(routeParams p = {}) {
    if (!p.admin_mux) p.admin_mux = mux;
    if (!p.buffer) p.buffer = buffer;
    if (!p.level_control) p.level_control = level;
    if (!p.token) p.token = token;
    app = di::App::New({di::Invoke([p](di::Resolver& r) mutable {
      p.lifecycle = r.Lifecycle();
      return registerRoutes(std::move(p));
    })});
    ASSERT_FALSE(app->Err()) << app->Err()->what();
  }

  struct Req {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    std::map<std::string, std::string> headers;
    std::string remote = "127.0.0.1:50000";
    std::string host = "127.0.0.1:8080";
  };

  std::unique_ptr<net::ResponseRecorder> Do(const Req& q) const {
    auto r = net::NewServerRequest(q.method, q.target, q.body);
    r.remote_addr = q.remote;
    r.host = q.host;
    for (const auto& [k, v] : q.headers) r.headers.Set(k, v);
    auto w = std::make_unique<net::ResponseRecorder>();
    mux->Serve(*w, r);
    return w;
  }
  std::unique_ptr<net::ResponseRecorder> Get(const std::string& target) const {
    return Do({.target = target});
  }
};

}  // namespace grellix::adminui::testing
