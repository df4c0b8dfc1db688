// Certificates made at test time: a CA and the server and client certificates it signs.
//
//   auto ca = tlsconfig::testing::MakeCA("Test Root");
//   auto server = tlsconfig::testing::MakeLeaf(ca, "localhost", {"127.0.0.1"}, false);
#pragma once

#include <string>
#include <vector>

namespace grellix::tlsconfig::testing {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA. A blank common name leaves CN out of the subject (O and C only).
CertKey MakeCA(const std::string& common_name, const std::string& organization = "Grellix Test");

// A certificate signed by ca; names become DNS or IP subject alternative names. A client
// certificate gets the clientAuth usage, a server one serverAuth.
CertKey MakeLeaf(const CertKey& ca, const std::string& common_name,
                 const std::vector<std::string>& names, bool client);

// Writes text to a new file in a fresh temporary directory; gives its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace grellix::tlsconfig::testing
