// Proxy values: an environment proxy variable, its normal form, and a NO_PROXY list matched
// against a destination. The input is "<proxy value>\n<bypass list>\n<destination URL>".
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/proxy.h"

using namespace grellix::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = [&text]() {
    size_t nl = text.find('\n');
    std::string_view part = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return part;
  };
  const std::string_view value = cut();
  const std::string_view bypass = cut();
  const std::string_view dest = text;

  auto parsed = ParseEnvProxyValue(value);
  if (parsed) {
    (void)NormalizeProxyURL(boost::urls::url_view(*parsed));
    (void)HostPortForURL(boost::urls::url_view(*parsed));
  }
  (void)NormalizeProxyURL(std::nullopt);
  auto url = boost::urls::parse_uri(dest);
  if (url) {
    (void)ProxyBypassHost(bypass, *url);
    (void)NormalizeProxyURL(*url);
    (void)HostPortForURL(*url);
  }
  (void)HashProxyID(value);
  return 0;
}
