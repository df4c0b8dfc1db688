// Test certificates made at test time: a CA, and leaf certificates it issues.
//
//   auto pki = testsupport::NewTestPki();   // CA, server cert for 127.0.0.1/localhost, client cert
//   server_opts.cert_pem = pki.server.cert;
//   transport_cfg.extra_root_cas_pem = pki.ca.CertPem();
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grellix::testsupport {

struct PemPair {
  std::string cert;
  std::string key;
};

struct CertOptions {
  // Empty: the subject has no common name (only O=grellix tests).
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool server_auth = false;
  bool client_auth = false;
  // Validity from now; negative values give an expired certificate.
  int valid_days = 30;
};

class TestCa {
 public:
  explicit TestCa(std::string_view common_name = "grellix test CA");
  const std::string& CertPem() const { return ca_.cert; }
  const std::string& KeyPem() const { return ca_.key; }
  // A leaf certificate signed by this CA, with a fresh P-256 key. Aborts on an OpenSSL failure.
  PemPair Issue(const CertOptions& options) const;

 private:
  PemPair ca_;
};

struct TestPki {
  TestCa ca;
  // CN 127.0.0.1, SANs IP 127.0.0.1, IP ::1 and DNS localhost; serverAuth.
  PemPair server;
  // CN grellix-test-client; clientAuth.
  PemPair client;
};

TestPki NewTestPki();

// Writes contents to a new file in a fresh temporary directory and gives its path. The
// directory is left for the OS to clean (tests run in throwaway environments).
std::string WriteTempFile(std::string_view name, std::string_view contents);

}  // namespace grellix::testsupport
