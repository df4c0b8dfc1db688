// Tables of redirect rows: every redirect status x every kind of destination, each served by a
// real origin on 127.0.0.1 (http, or https for the https-to-http row) and a recording server
// on another port.
//
//   for (const auto& row : testsupport::RedirectRows()) {
//     auto stage = testsupport::RedirectStage::Start(row);
//     ... send a request to stage->OriginUrl("/v1/x") ...
//     EXPECT_TRUE(stage->Landed().empty()) << row.name;
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_http_server.h"
#include "support/test_pki.h"

namespace grellix::testsupport {

enum class RedirectDestination {
  kSameOrigin,   // a relative Location on the origin itself
  kOtherHost,    // "localhost" on the origin's port (the origin is 127.0.0.1)
  kOtherPort,    // 127.0.0.1 on the recorder's port
  kHttpsToHttp,  // an https origin pointing to the plain-http recorder
};

struct RedirectRow {
  int status = 0;
  RedirectDestination destination = RedirectDestination::kSameOrigin;
  std::string name;  // "302 to another host"
};

// 301, 302, 303, 307 and 308, each to every destination.
std::vector<RedirectRow> RedirectRows();

class RedirectStage {
 public:
  // The path every redirect points to; a request to it is answered 200 with "{}" as JSON.
  static constexpr const char* kLandedPath = "/landed";

  static std::unique_ptr<RedirectStage> Start(const RedirectRow& row);

  const RedirectRow& Row() const { return row_; }
  // "http(s)://127.0.0.1:<origin port><path>".
  std::string OriginUrl(const std::string& path = "/") const;
  // The CA that issued the https origin's certificate: one for every stage of the process, so
  // a table can build its clients once.
  static const std::string& CaPem();
  // "host:port" the Location points to.
  std::string TargetHostPort() const;
  // Every request that reached the redirect's target, on either server.
  std::vector<TestRequest> Landed() const;
  // Every request the origin got that was answered with the redirect.
  std::vector<TestRequest> Redirected() const;

 private:
  explicit RedirectStage(RedirectRow row) : row_(std::move(row)) {}
  std::string Location() const;

  RedirectRow row_;
  // Read by the origin's own threads.
  uint16_t recorder_port_ = 0;
  std::atomic<uint16_t> origin_port_{0};
  std::unique_ptr<TestHttpServer> recorder_;
  std::unique_ptr<TestHttpServer> origin_;
};

}  // namespace grellix::testsupport
