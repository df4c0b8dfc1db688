/*
 * Sets up two loopback servers to show how a client follows a redirect within an origin or across
 * origins. The origin answers the row's status and Location for every path except the landing one;
 * the recorder gives the landing answer to whatever it receives. After the client has run, the
 * recorded requests are sorted by path into those that landed and those that were redirected.
 */
#include "support/redirect_stage.h"

#include <string_view>

namespace grellix::testsupport {
namespace {

bool IsLanded(const TestRequest& r) {
  return std::string_view(r.target).starts_with(RedirectStage::kLandedPath);
}

TestResponse LandedAnswer() {
  TestResponse resp;
  resp.headers = {{"Content-Type", "application/json"}};
  resp.body = "{}";
  return resp;
}

// Built on first use and never deleted, so it stays valid during static destruction. CaPem() and
// the origin's certificate both come from it, so one CA covers every stage.
const TestPki& SharedPki() {
  static const TestPki* pki = new TestPki(NewTestPki());
  return *pki;
}

}  // namespace

const std::string& RedirectStage::CaPem() { return SharedPki().ca.CertPem(); }

// Five statuses times four destinations give 20 rows, starting with "301 to the same origin".
std::vector<RedirectRow> RedirectRows() {
  const std::pair<RedirectDestination, std::string_view> destinations[] = {
      {RedirectDestination::kSameOrigin, "the same origin"},
      {RedirectDestination::kOtherHost, "another host"},
      {RedirectDestination::kOtherPort, "another port"},
      {RedirectDestination::kHttpsToHttp, "plain http from https"},
  };
  std::vector<RedirectRow> rows;
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& [destination, words] : destinations) {
      rows.push_back({status, destination, std::to_string(status) + " to " + std::string(words)});
    }
  }
  return rows;
}

std::unique_ptr<RedirectStage> RedirectStage::Start(const RedirectRow& row) {
  std::unique_ptr<RedirectStage> stage(new RedirectStage(row));
  // Started first so that recorder_port_ is set before the origin can build a Location from it.
  stage->recorder_ = TestHttpServer::Start([](const TestRequest&) { return LandedAnswer(); });
  stage->recorder_port_ = stage->recorder_->Port();
  TestServerOptions options;
  if (row.destination == RedirectDestination::kHttpsToHttp) {
    options.cert_pem = SharedPki().server.cert;
    options.key_pem = SharedPki().server.key;
  }
  // The handler keeps the raw pointer because returning the unique_ptr moves the owner but not the
  // object.
  RedirectStage* self = stage.get();
  stage->origin_ = TestHttpServer::Start(
      [self](const TestRequest& r) {
        if (IsLanded(r)) return LandedAnswer();
        TestResponse resp;
        resp.status = self->row_.status;
        resp.headers = {{"Location", self->Location()}};
        return resp;
      },
      options);
  stage->origin_port_ = stage->origin_->Port();
  return stage;
}

std::string RedirectStage::OriginUrl(const std::string& path) const { return origin_->Url(path); }

std::string RedirectStage::TargetHostPort() const {
  switch (row_.destination) {
    case RedirectDestination::kSameOrigin:
      return "127.0.0.1:" + std::to_string(origin_port_.load());
    case RedirectDestination::kOtherHost:
      // Same server and port as the origin, but a client comparing host names sees a different
      // host.
      return "localhost:" + std::to_string(origin_port_.load());
    case RedirectDestination::kOtherPort:
    // Both lead to the plain HTTP recorder; what differs is the origin, which Start() gives a
    // certificate only for kHttpsToHttp.
    case RedirectDestination::kHttpsToHttp:
      return "127.0.0.1:" + std::to_string(recorder_port_);
  }
  return "";
}

std::string RedirectStage::Location() const {
  // A path alone, which the client resolves against the URL it requested.
  if (row_.destination == RedirectDestination::kSameOrigin) return kLandedPath;
  return "http://" + TargetHostPort() + kLandedPath;
}

std::vector<TestRequest> RedirectStage::Landed() const {
  std::vector<TestRequest> out;
  // Requests are grouped by server, the origin's first, so the result is not in overall order of
  // arrival.
  for (const auto* server : {origin_.get(), recorder_.get()}) {
    for (auto& r : server->Requests()) {
      if (IsLanded(r)) out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<TestRequest> RedirectStage::Redirected() const {
  std::vector<TestRequest> out;
  for (auto& r : origin_->Requests()) {
    if (!IsLanded(r)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace grellix::testsupport
