// TLS trust: the extra CA bundle (added to the system roots), MCP client certificates, and the
// trust report that logs and the admin UI show.
//
//   auto bundle = tlsconfig::LoadBundle("/etc/grellix/ca.pem");   // null for a blank path
//   if (!bundle) return Fail(Error::Wrap(bundle.error(), "invalid ca-bundle ..."));
//   tlsconfig::LogTrustReport(logger, bundle->get());
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "structlog/logger.h"
#include "structlog/value.h"

namespace grellix::tlsconfig {

// A set of trusted certificates, immutable once built and shared freely.
class CertPool {
 public:
  CertPool() = default;
  // Certificates in DER form, in the order they were added; duplicates are dropped.
  const std::vector<std::string>& DER() const { return der_; }
  // The same certificates as one PEM text (what curl takes as its CA blob).
  const std::string& PEM() const { return pem_; }
  size_t Size() const { return der_.size(); }
  bool Empty() const { return der_.empty(); }

  // Adds a DER certificate; false when it was already there.
  bool AddDER(std::string der);

 private:
  std::vector<std::string> der_;
  std::string pem_;
};

struct SystemTrustSummary {
  bool enabled = false;
  std::string source = "system cert pool";
  std::vector<std::string> source_paths;  // never filled in
  std::string fallback_note;
};

struct CertMetadata {
  std::string cert_id;
  std::string name;
  std::string description;
  std::string subject_cn;
  std::string issuer_cn;
  std::string not_before;
  std::string not_after;
  std::string source;
  std::string parse_status;
};

struct ExtraBundleSummary {
  std::string path;
  int cert_count = 0;
  int parse_errors = 0;
  std::vector<CertMetadata> certificates;
};

struct TrustReport {
  SystemTrustSummary system_trust;
  std::optional<ExtraBundleSummary> extra_bundle;
};

// The ca_bundle setting made concrete.
struct Bundle {
  std::string path;
  // The system roots plus the bundle's certificates (the bundle's alone when the system roots
  // cannot be loaded).
  std::shared_ptr<const CertPool> root_cas;
  // The bundle file's certificates alone: what a transport adds to the system roots it reads
  // itself, which gives the same trust as root_cas.
  std::shared_ptr<const CertPool> extra_cas;
  SystemTrustSummary system_trust;
  std::optional<ExtraBundleSummary> extra_bundle;
};

// A certificate chain and its private key, both as PEM. The key is a secret: it never goes to
// a log, an error text or a report.
struct KeyPair {
  std::string cert_chain_pem;
  std::string key_pem;
};

struct ClientCertificate {
  std::string cert_path;
  std::string key_path;
  std::shared_ptr<const KeyPair> certificate;
};

// No bundle (null) for a blank path.
base::Result<std::shared_ptr<const Bundle>> LoadBundle(std::string_view path);

// None (null) when both paths are blank.
base::Result<std::shared_ptr<const ClientCertificate>> LoadClientCertificate(
    std::string_view cert_path, std::string_view key_path);

TrustReport BuildTrustReport(const Bundle* bundle);

// The "tls trust summary" record at Info, once per process; nothing (and the guard unused)
// for a logger without a handler.
void LogTrustReport(const structlog::Logger& logger, const Bundle* bundle);
// The "custom CA bundle configured" record, once per process, only with a logger and a bundle.
void LogBundleUsage(const structlog::Logger& logger, const Bundle* bundle);

// The attributes of the trust record: system_trust and extra_bundle (null when absent), each a
// group in the JSON member order.
std::vector<structlog::Attr> TrustReportAttrs(const TrustReport& report);

void to_json(nlohmann::ordered_json& j, const SystemTrustSummary& s);
void to_json(nlohmann::ordered_json& j, const CertMetadata& m);
void to_json(nlohmann::ordered_json& j, const ExtraBundleSummary& s);
void to_json(nlohmann::ordered_json& j, const TrustReport& r);

namespace internal {
// The system roots, or the loader's error; read once per process.
const base::Result<std::shared_ptr<const CertPool>>& SystemRoots();
// Loads a bundle against the given system roots (tests use it for the fallback case).
base::Result<std::shared_ptr<const Bundle>> LoadBundleWithSystem(
    std::string_view path, const base::Result<std::shared_ptr<const CertPool>>& system);
}  // namespace internal

}  // namespace grellix::tlsconfig
