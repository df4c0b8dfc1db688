// The four built-in profile samples: embedded templates (profile_samples/<name>.yaml.tmpl)
// and the generators that render them for init and profiles add.
//
//   auto yaml = generateProfileSample("sample_mcp_stdio_local", {.tunnel_id = "tunnel_...",
//                                                               .mcp_command = "node srv.js"});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::cli {

// The inputs of a sample; blank values take the defaults (normalizeSampleRequest).
struct sampleProfileRequest {
  std::string tunnel_id;
  std::string base_url;
  std::string api_key_ref;
  std::string health_listen_addr;
  bool open_browser = false;
  std::string mcp_server_url;
  std::string mcp_command;
};

struct profileSampleDefinition {
  std::string name;
  std::string summary;
  std::string use_when;
  std::vector<std::string> required_flags;
  std::vector<std::string> optional_flags;
  std::vector<std::string> caveats;
  sampleProfileRequest example;
  std::function<base::Result<std::string>(const sampleProfileRequest&)> generate;
};

// In table order: with_dcr, stdio_local, remote_no_auth, enterprise_proxy.
const std::vector<profileSampleDefinition>& profileSamples();
// Sorted by byte order.
std::vector<std::string> sortedSampleNames();
// The trimmed name, compared exactly; nullptr when there is none.
const profileSampleDefinition* findProfileSample(std::string_view name);

// "unknown sample %q; run `grellix profiles samples list`" for a name that is none.
base::Result<std::string> generateProfileSample(std::string_view name,
                                                const sampleProfileRequest& request);
// Trims and checks the request; a key reference's prefix comes out in lower case.
base::Result<sampleProfileRequest> normalizeSampleRequest(sampleProfileRequest request);
base::Result<std::string> renderEmbeddedSampleTemplate(std::string_view path,
                                                       const sampleProfileRequest& request);
// An env:NAME or file:/path reference, prefix in any letter case.
base::Status validateSecretRef(std::string_view ref);
// sample_mcp_with_dcr with the default request values (the seed of profiles edit).
base::Result<std::string> sampleMCPWithDCRProfile(std::string_view tunnel_id,
                                                  std::string_view mcp_server_url,
                                                  std::string_view mcp_command);

}  // namespace grellix::cli
