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
//   mux.HandleStream("/api/logs/stream", stream);   // GET: 503 past kMaxStreamsPerRoute open
//
// Registering the same pattern twice, an empty or relative pattern, or a null handler is a
// programming error and aborts.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server.h"

namespace grellix::net {

// Event streams open at once on one stream route: each holds one of the listener's connections
// for as long as it runs.
inline constexpr int kMaxStreamsPerRoute = 32;
// The 503 answer past that cap.
inline constexpr std::string_view kTooManyStreamsMessage = "too many open event streams";
// Requests whose body is still arriving, served at once on one route: each holds one of the
// listener's connections while its client sends the body, as a stream does.
inline constexpr int kMaxArrivingBodiesPerRoute = 32;
// The 503 answer past that cap; the connection closes after it, its body unread.
inline constexpr std::string_view kTooManyBodiesMessage = "too many request bodies arriving";

class ServeMux : public Handler {
 public:
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFunc::Fn fn);
  // Registers a route whose GET requests open event streams that stay open until the client
  // leaves: at most kMaxStreamsPerRoute of them run at once, and one more is answered 503
  // kTooManyStreamsMessage. Each stream route has a cap of its own, so the streams of a route
  // that needs no token cannot take the places of another's. Other methods are not counted.
  void HandleStream(std::string_view pattern, std::shared_ptr<Handler> handler);

  // Every route serves at most kMaxArrivingBodiesPerRoute requests whose body was still arriving
  // when they came (ServerRequest::body_arriving) at once, and answers one more 503
  // kTooManyBodiesMessage: slow bodies on one route leave the other routes their connections.
  // Streams are counted apart (HandleStream), and apart from these.
  void Serve(ResponseWriter& w, const ServerRequest& r) override;

  // The handler and pattern that would serve a clean path; null and "" when none.
  std::pair<std::shared_ptr<Handler>, std::string> Match(std::string_view path) const;

 private:
  mutable std::shared_mutex mu_;
  struct Route {
    std::shared_ptr<Handler> handler;
    std::shared_ptr<std::atomic<int>> arriving;  // requests served whose body was arriving
  };
  std::map<std::string, Route, std::less<>> patterns_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> subtrees_;
};

// Go's path.Clean, keeping a trailing slash: "/a/./b/../c/" -> "/a/c/", "" -> "/".
std::string CleanPath(std::string_view path);

}  // namespace grellix::net
