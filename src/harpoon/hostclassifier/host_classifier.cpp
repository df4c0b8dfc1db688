/*
 * NewHostClassifier turns raw suffixes and expressions into the dotted and compiled forms that
 * IsPrivateHost depends on. IsPrivateHost then cleans the host and tests it as an address, against
 * the suffixes and against the expressions; the first match decides the reason. The two free
 * functions clean a host in the same way, so they read it alike.
 */
#include "harpoon/hostclassifier/host_classifier.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <re2/re2.h>

#include <cstring>

#include "base/text.h"

namespace grellix::harpoon::hostclassifier {

namespace {

// Only one trailing dot goes: "Wiki.Corp." becomes "wiki.corp", while "a.." keeps a dot that
// HasRegistrableDomain rejects.
std::string Normalize(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

struct ParsedIP {
  bool v4 = false, v6 = false;
  uint8_t bytes[16] = {};
};

// An IPv4-mapped IPv6 address is reported as v4 with its last four bytes, so it meets the IPv4
// range tests. Text that is no address leaves both flags false.
ParsedIP ParseIP(const std::string& h) {
  ParsedIP p;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    p.v4 = true;
    std::memcpy(p.bytes, &a4, 4);
    return p;
  }
  std::string v6 = h.substr(0, h.find('%'));
  in6_addr a6{};
  if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a6.s6_addr, a6.s6_addr + 12, kMapped)) {
      p.v4 = true;
      std::memcpy(p.bytes, a6.s6_addr + 12, 4);
    } else {
      p.v6 = true;
      std::memcpy(p.bytes, a6.s6_addr, 16);
    }
  }
  return p;
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  auto p = ParseIP(Normalize(host));
  return p.v4 || p.v6;
}

bool HasRegistrableDomain(std::string_view host) {
  std::string h = Normalize(host);
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.find("..") != std::string::npos) {
    return false;
  }
  return psl_registrable_domain(psl_builtin(), h.c_str()) != nullptr;
}

HostClassifier::HostClassifier(std::vector<std::string> suffixes,
                               std::vector<std::shared_ptr<re2::RE2>> regexes,
                               bool include_loopback, bool include_private)
    : include_loopback_(include_loopback),
      include_private_(include_private),
      suffixes_(std::move(suffixes)),
      regexes_(std::move(regexes)) {}

std::shared_ptr<HostClassifier> NewHostClassifier(const std::vector<std::string>& suffixes,
                                                  const std::vector<std::string>& expressions,
                                                  bool include_loopback, bool include_private) {
  std::vector<std::string> sfx;
  for (const auto& s : suffixes) {
    std::string n = base::ToLower(base::TrimSpace(s));
    if (n.empty()) continue;
    // The leading dot keeps matches on label borders: ".corp" fits wiki.corp but not mycorp.
    if (n.front() != '.') n = "." + n;
    sfx.push_back(std::move(n));
  }
  std::vector<std::shared_ptr<re2::RE2>> res;
  for (const auto& e : expressions) {
    auto t = base::TrimSpace(e);
    if (t.empty()) continue;
    RE2::Options o;
    o.set_log_errors(false);
    // The group keeps alternation inside the case-insensitive flag. An expression that does not
    // compile is dropped without an error.
    auto re = std::make_shared<re2::RE2>("(?i:" + std::string(t) + ")", o);
    if (re->ok()) res.push_back(std::move(re));
  }
  return std::make_shared<HostClassifier>(std::move(sfx), std::move(res), include_loopback,
                                          include_private);
}

std::pair<bool, std::string> HostClassifier::IsPrivateHost(std::string_view host) const {
  std::string h = Normalize(host);
  if (h.empty()) return {false, ""};
  ParsedIP ip = ParseIP(h);
  if (ip.v4) {
    const uint8_t* b = ip.bytes;
    if (include_loopback_ && b[0] == 127) return {true, "loopback"};
    // The mask takes second octets 16 to 31: 31 & 0xf0 is 16, 32 & 0xf0 is 32.
    if (include_private_ &&
        (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168))) {
      return {true, "private-ip"};
    }
  } else if (ip.v6) {
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (include_loopback_ && std::equal(ip.bytes, ip.bytes + 16, kLoop)) return {true, "loopback"};
    // Masking the lowest bit accepts both fc and fd, the unique local range.
    if (include_private_ && (ip.bytes[0] & 0xfe) == 0xfc) return {true, "private-ip"};
  }
  for (const auto& s : suffixes_) {
    // substr(1) drops the dot so that the bare suffix matches too: ".corp" covers corp itself.
    if (h == s.substr(1) || h.ends_with(s)) return {true, "suffix:" + s};
  }
  for (const auto& re : regexes_) {
    if (RE2::PartialMatch(h, *re)) return {true, "regex:" + re->pattern()};
  }
  return {false, ""};
}

}  // namespace grellix::harpoon::hostclassifier
