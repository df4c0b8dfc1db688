// The calls this package makes into its neighbours, kept in one place.
#include <utility>

#include "config/internal/settings.h"
#include "tlsconfig/tlsconfig.h"
#include "version/version.h"

namespace grellix::config::internal {

base::Result<std::shared_ptr<const tlsconfig::Bundle>> loadBundle(const std::string& path) {
  return tlsconfig::LoadBundle(path);
}

base::Result<std::shared_ptr<const tlsconfig::ClientCertificate>> loadClientCertificate(
    const std::string& cert_path, const std::string& key_path) {
  return tlsconfig::LoadClientCertificate(cert_path, key_path);
}

std::pair<std::string, std::string> versionAndGitSHA() {
  return {version::Version(), version::GitSHA()};
}

}  // namespace grellix::config::internal
