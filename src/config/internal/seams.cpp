// The calls this package makes into its neighbours, kept in one place.
#include <utility>

#include "config/internal/settings.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::config::internal {

base::Result<std::shared_ptr<const tlsconfig::Bundle>> loadBundle(const std::string& path) {
  return tlsconfig::LoadBundle(path);
}

base::Result<std::shared_ptr<const tlsconfig::ClientCertificate>> loadClientCertificate(
    const std::string& cert_path, const std::string& key_path) {
  return tlsconfig::LoadClientCertificate(cert_path, key_path);
}

// The version texts of the usage line. The version package is not built yet; until it is,
// the usage names the development version without a SHA.
std::pair<std::string, std::string> versionAndGitSHA() { return {"0.0.1", ""}; }

}  // namespace grellix::config::internal
