// Replaces registered target URLs in a call_target answer by "harpoon://<label>": whole JSON
// texts equal to a target URL, and URLs inside the Location, Link and Content-Location headers.
// Anything that is not exactly a target URL stays as it is.
//
//   urlRewriter rw(registry->Targets());
//   auto [body, changed] = transformJSONBody(raw_body, &rw);
//   auto headers = transformHeaders(&resp.headers, &rw).first;
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header_map.h"
#include "harpoon/registry.h"

namespace grellix::harpoon {

class urlRewriter {
 public:
  explicit urlRewriter(const std::vector<Target>& targets);
  // The text itself, or "harpoon://<label>" when the whole text is a target URL. The hint is
  // the JSON member name the text sits under; it picks among targets sharing the URL.
  std::pair<std::string, bool> rewriteURLStringWithHint(std::string_view text,
                                                        std::string_view hint) const;
  bool empty() const { return targets_by_url_.empty(); }

 private:
  std::map<std::string, std::vector<Target>, std::less<>> targets_by_url_;
};

// The body unchanged (same bytes) unless a text was rewritten; then compact JSON with sorted
// members. Numbers keep their literal spelling.
std::pair<std::string, bool> transformJSONBody(std::string_view body, const urlRewriter* rw);
std::pair<base::HeaderMap, bool> transformHeaders(const base::HeaderMap* headers,
                                                  const urlRewriter* rw);
std::pair<std::string, bool> rewriteHeaderValue(std::string_view value, const urlRewriter* rw);

}  // namespace grellix::harpoon
