// ServeMux: the request router of the local HTTP surface.
//
// A pattern is either an exact path ("/healthz") or a subtree ending in "/" ("/assets/",
// and "/" for everything). The longest matching pattern wins; nothing matching gives
// 404 "404 page not found". Paths with "." or ".." elements or doubled slashes are
// redirected (301) to their clean form, and "/assets" to "/assets/" when only the subtree
// is registered.
//
//   net::ServeMux mux;
//   mux.HandleFunc("/healthz", Live);
//   mux.Handle("/assets/", assets);
//
// Registering the same pattern twice, an empty or relative pattern, or a null handler is a
// programming error and aborts.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server.h"

namespace grellix::net {

class ServeMux : public Handler {
 public:
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFunc::Fn fn);

  void Serve(ResponseWriter& w, const ServerRequest& r) override;

  // The handler and pattern that would serve a clean path; null and "" when none.
  std::pair<std::shared_ptr<Handler>, std::string> Match(std::string_view path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> patterns_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> subtrees_;
};

// Go's path.Clean, keeping a trailing slash: "/a/./b/../c/" -> "/a/c/", "" -> "/".
std::string CleanPath(std::string_view path);

}  // namespace grellix::net
