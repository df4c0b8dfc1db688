// Decides which hosts count as private for Harpoon's host auto-registration: loopback and
// private IP literals (each optional), configured suffixes and expressions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace grellix::harpoon::hostclassifier {

class HostClassifier {
 public:
  HostClassifier(std::vector<std::string> suffixes, std::vector<std::shared_ptr<re2::RE2>> regexes,
                 bool include_loopback, bool include_private);
  // (private, reason): "loopback", "private-ip", "suffix:.x", "regex:(?i:...)".
  std::pair<bool, std::string> IsPrivateHost(std::string_view host) const;

 private:
  bool include_loopback_;
  bool include_private_;
  std::vector<std::string> suffixes_;
  std::vector<std::shared_ptr<re2::RE2>> regexes_;
};

std::shared_ptr<HostClassifier> NewHostClassifier(const std::vector<std::string>& suffixes,
                                                  const std::vector<std::string>& expressions,
                                                  bool include_loopback, bool include_private);

// Whether text is an IP literal (IPv4 dotted quad, IPv6 with an optional zone).
bool IsIPLiteral(std::string_view host);
// Whether the name has a registrable domain by the public-suffix list.
bool HasRegistrableDomain(std::string_view host);

}  // namespace grellix::harpoon::hostclassifier
