/*
 * Routes each request to the handler registered for its path, with an exact pattern winning over
 * the longest subtree pattern, which is one that ends in a slash. Registration fills an exact map
 * and a list of subtrees under one lock, and serving takes that lock shared for its lookups and
 * drops it before a handler runs. A request is first redirected to its clean path or slash form,
 * then matched, then counted against its route's cap if its body is still arriving. Stream routes
 * carry a second count in a wrapper around their handler.
 */
#include "net/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace grellix::net {

namespace {

[[noreturn]] void Misuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// Lexical clean of a rooted path, as Go's path.Clean.
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." at the root has nothing to drop and is ignored, so the result never climbs above
      // "/": "/../a/./b/../c" gives "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Escapes a path for a Location header the way Go's URL.EscapedPath does.
std::string EscapePath(std::string_view p) {
  std::string out;
  // Unsigned, so a byte above 0x7F formats as two hex digits: C3 A9 becomes "%C3%A9". A "?", "#"
  // or "%" is escaped too, which keeps it part of the path.
  for (unsigned char c : p) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = CleanRooted(p);
  // CleanRooted drops the trailing slash, but here it tells a subtree from a single path, so it is
  // put back: "/a//b/" gives "/a/b/".
  if (p.back() == '/' && np != "/") {
    if (p.size() == np.size() + 1 && p.compare(0, np.size(), np) == 0) return p;
    np += '/';
  }
  return np;
}

void ServeMux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/')
    Misuse(fmt::format("http: invalid pattern \"{}\"", pattern));
  if (!handler) Misuse("http: nil handler");
  std::unique_lock lock(mu_);
  std::string key(pattern);
  if (patterns_.count(key) != 0) Misuse("http: multiple registrations for " + key);
  patterns_.emplace(key, Route{handler, std::make_shared<std::atomic<int>>(0)});
  if (key.back() == '/') {
    // Keeps subtrees_ longest first, so "/a/b/" stands before "/a/" whichever was registered
    // first. Match relies on this order.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const auto& e) { return e.first.size() < key.size(); });
    subtrees_.insert(pos, {key, handler});
  }
}

namespace {

// Serves r on h with n counting it, unless n counts cap already: then 503 message, and
// the connection closes after it when close is set.
void ServeCounted(std::atomic<int>& n, int cap, std::string_view message, bool close, Handler& h,
                  ResponseWriter& w, const ServerRequest& r) {
  // Adding before comparing lets at most cap requests through even when several arrive at once.
  // With cap 2 and two running, the third reads 2, takes its own count back and is refused.
  if (n.fetch_add(1) >= cap) {
    n.fetch_sub(1);
    if (close) w.Headers().Set("Connection", "close");
    HttpError(w, message, 503);
    return;
  }
  // The destructor gives the count back even when the handler throws.
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  } release{n};
  h.Serve(w, r);
}

// Counts the route's open streams; one past the cap is refused.
class StreamCap : public Handler {
 public:
  explicit StreamCap(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}
  void Serve(ResponseWriter& w, const ServerRequest& r) override {
    // Other methods go straight to the handler and take no place among the streams.
    if (r.method != "GET" && r.method != "HEAD") return inner_->Serve(w, r);
    ServeCounted(open_, kMaxStreamsPerRoute, kTooManyStreamsMessage, false, *inner_, w, r);
  }

 private:
  std::shared_ptr<Handler> inner_;
  std::atomic<int> open_{0};
};

}  // namespace

void ServeMux::HandleStream(std::string_view pattern, std::shared_ptr<Handler> handler) {
  // Checked before wrapping, since Handle would see only the wrapper, which is never null.
  if (!handler) Misuse("http: nil handler");
  Handle(pattern, std::make_shared<StreamCap>(std::move(handler)));
}

void ServeMux::HandleFunc(std::string_view pattern, HandlerFunc::Fn fn) {
  if (!fn) Misuse("http: nil handler");
  Handle(pattern, MakeHandler(std::move(fn)));
}

std::pair<std::shared_ptr<Handler>, std::string> ServeMux::Match(std::string_view path) const {
  std::shared_lock lock(mu_);
  if (auto it = patterns_.find(path); it != patterns_.end()) return {it->second.handler, it->first};
  // The first prefix found is the longest, thanks to the order Handle keeps.
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.substr(0, pattern.size()) == pattern) return {handler, pattern};
  }
  return {nullptr, ""};
}

void ServeMux::Serve(ResponseWriter& w, const ServerRequest& r) {
  if (r.target == "*") {
    if (r.proto == "HTTP/1.1") w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string suffix = r.query.empty() ? std::string() : "?" + r.query;
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      Redirect(w, r, EscapePath(clean) + suffix, 301);
      return;
    }
  }
  if (!r.path.empty() && r.path.back() != '/') {
    std::string with_slash = r.path + "/";
    bool redirect;
    {
      std::shared_lock lock(mu_);
      // With only "/a/" registered, "/a" is sent to "/a/"; if "/a" has a pattern of its own, it is
      // served as it is.
      redirect = patterns_.count(r.path) == 0 && patterns_.count(with_slash) != 0;
    }
    if (redirect) {
      Redirect(w, r, EscapePath(with_slash) + suffix, 301);
      return;
    }
  }
  auto [handler, pattern] = Match(r.path);
  if (!handler) {
    NotFound(w, r);
    return;
  }
  if (!r.body_arriving) return handler->Serve(w, r);
  std::shared_ptr<std::atomic<int>> arriving;
  {
    std::shared_lock lock(mu_);
    // The shared pointer is copied so the count can be used after the lock is dropped.
    arriving = patterns_.find(pattern)->second.arriving;
  }
  // Refused, the body is not waited for: the connection closes after the answer.
  ServeCounted(*arriving, kMaxArrivingBodiesPerRoute, kTooManyBodiesMessage, true, *handler, w, r);
}

}  // namespace grellix::net
