/*
 * Finds, fetches and checks the metadata document that names a protected resource's authorization
 * servers. RunDiscoveryPass drives the whole path: BuildOAuthDiscoveryCandidates asks the server
 * by a probe and adds the well-known URLs, FetchOAuthMetadata hands that list to runPass, and
 * BuildDiscoveryResult turns the outcome into a record for ToJSON. Candidate order matters,
 * because runPass stops at the first document that validates. Failures are carried in the returned
 * structs next to the attempts, so a failed fetch still shows what was tried. DiscoveryState
 * stands apart from the fetching: it holds one finished outcome under a mutex for threads that
 * wait on it.
 */
#include "oauth/discovery.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "net/client.h"
#include "oauth/internal/http.h"
#include "structlog/logger.h"
#include "structlog/value.h"
#include "version/version.h"

namespace grellix::oauth {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using internal::FailureClass;

namespace {

// Strips every slash at both ends, so "//a/b/" gives "a/b". A path of "/" gives an empty string,
// which buildWellKnownCandidates takes as a server without a path.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// scheme://host[:port] with the given encoded path; nothing else of the base is kept.
std::optional<Url> withOnlyPath(const Url& base_url, std::string_view encoded_path) {
  // The path must be empty or begin with "/", since it is joined directly to the host and port.
  // User information, query and fragment are lost here because only these three parts are copied.
  std::string text = fmt::format("{}://{}{}", std::string_view(base_url.scheme()),
                                 std::string_view(base_url.encoded_host_and_port()), encoded_path);
  auto parsed = net::ParseUrl(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::vector<DiscoveryCandidate> buildWellKnownCandidates(const Url* server_url) {
  std::vector<DiscoveryCandidate> out;
  // Metadata is fetched over http(s) only; another scheme's host is no reading curl makes.
  if (server_url == nullptr || !net::IsHTTPURLWithHost(*server_url)) return out;
  std::string trimmed = trimSlashes(std::string_view(server_url->encoded_path()));
  if (!trimmed.empty()) {
    std::string path;
    // The trimmed path has no leading slash, so the constant must lose its own before the two can
    // be compared.
    std::string_view well_known = kWellKnownProtectedResource.substr(1);
    // A server URL that already points below the well-known path is used as it stands; adding the
    // prefix again would double it. When it is exactly the well-known path, both entries are the
    // same URL, and BuildOAuthDiscoveryCandidates drops the second.
    if (std::string_view(trimmed).starts_with(well_known)) {
      path = "/" + trimmed;
    } else {
      path = base::CleanPath(std::string(kWellKnownProtectedResource) + "/" + trimmed);
    }
    if (auto u = withOnlyPath(*server_url, path)) {
      out.push_back({std::move(*u), std::string(kSourceWellKnownPath)});
    }
  }
  if (auto u = withOnlyPath(*server_url, kWellKnownProtectedResource)) {
    out.push_back({std::move(*u), std::string(kSourceWellKnownRoot)});
  }
  return out;
}

void setCommonHeaders(net::Request& req) {
  req.headers.Set("User-Agent", version::UserAgent());
  req.headers.Set("Accept", "application/json");
}

// Group 1 captures a quoted value and group 2 a bare one that ends at a comma or white space, so
// one match sets one of the two. The name matches in any letter case. The compiled pattern is
// built on first use and never destroyed, so it stays valid during program shutdown.
const RE2& resourceMetadataPattern() {
  static const RE2* re = new RE2(R"re((?i)resource_metadata\s*=\s*(?:"([^"]*)"|([^,\s]+)))re");
  return *re;
}

Result<Url> parseResourceMetadataFromWWWAuthenticate(std::string_view header) {
  std::string quoted;
  std::string bare;
  re2::StringPiece input(header.data(), header.size());
  re2::StringPiece q;
  re2::StringPiece b;
  // The captured pieces point into the header's memory, so the chosen one is copied into value
  // before use. The match is not anchored, so the parameter may follow a scheme name and other
  // parameters.
  if (!RE2::PartialMatch(input, resourceMetadataPattern(), &q, &b)) {
    return Fail("oauth discovery: resource_metadata missing in WWW-Authenticate");
  }
  std::string value(q.data() == nullptr ? std::string_view()
                                        : std::string_view(q.data(), q.size()));
  if (value.empty() && b.data() != nullptr) value.assign(b.data(), b.size());
  if (value.empty()) return Fail("oauth discovery: resource_metadata empty in WWW-Authenticate");
  auto parsed = net::ParseUrlReference(value);
  if (!parsed)
    return Fail(Error::Wrap(parsed.error(), "oauth discovery: parse resource_metadata URL"));
  // A relative reference parses without error, but nothing here resolves it against the server
  // URL, so a scheme and a host are both required.
  if (!parsed->has_scheme() || parsed->encoded_host().empty()) {
    return Fail("oauth discovery: resource_metadata must be absolute");
  }
  return Url(*parsed);
}

// Sends one request and looks for a challenge in the answer. Every outcome but a usable URL comes
// back as an error, and the caller goes on to the next method; a failed send is also logged,
// because the caller keeps just the last error.
Result<Url> tryWWWAuthenticateProbe(const Context& ctx, const net::Client& client, const Url& url,
                                    std::string_view method, const structlog::Logger& logger) {
  auto req = net::NewRequest(ctx, method, url.buffer(), net::Body(std::string()));
  if (!req) {
    return Fail(Error::Errorf("oauth discovery: build WWW-Authenticate probe {}: {}", method,
                              req.error().what()));
  }
  setCommonHeaders(*req);
  auto resp = client.Do(std::move(*req));
  if (!resp) {
    logger.Warn(ctx, "oauth discovery WWW-Authenticate probe failed",
                {structlog::String("method", std::string(method)),
                 structlog::String("error", resp.error().what())});
    return Fail(Error::Errorf("oauth discovery: WWW-Authenticate probe {} failed: {}", method,
                              resp.error().what()));
  }
  int status = resp->status;
  // Status and header are copied out first, so the checks below don't depend on the response once
  // its body is closed.
  std::string challenge = resp->headers.Get("Www-Authenticate");
  resp->body.reset();  // closed unread
  // The header counts on a 401 alone; on any other status it is ignored even when present.
  if (status != 401) {
    return Fail(
        Error::Errorf("oauth discovery: WWW-Authenticate probe {} got status {}", method, status));
  }
  if (challenge.empty()) {
    return Fail(
        Error::Errorf("oauth discovery: WWW-Authenticate header missing ({} {})", method, status));
  }
  auto found = parseResourceMetadataFromWWWAuthenticate(challenge);
  if (!found) {
    // Adds the method and status to the parser's message, for example "(POST 401)", so the
    // recorded error tells which request it came from.
    return Fail(Error::Errorf("{} ({} {})", found.error().what(), method, status));
  }
  return found;
}

// Writes to found on success only, so the caller can test it to learn whether the probe gave a
// URL. A failure is described in the returned status.
WWWAuthenticateProbeStatus probeWWWAuthenticateResourceMetadata(const Context& ctx,
                                                                const net::Client* client,
                                                                const Url* url,
                                                                const structlog::Logger& logger,
                                                                std::optional<Url>* found) {
  WWWAuthenticateProbeStatus status;
  if (client == nullptr) {
    status.error = "oauth discovery: http client is nil";
    return status;
  }
  if (url == nullptr) {
    status.error = "oauth discovery: server URL is nil";
    return status;
  }
  // Set after the null checks, so a false value means that no request was tried.
  status.attempted = true;
  std::string last_error;
  // Both methods run under the same context and so share one deadline: time spent on POST is gone
  // for GET. If both fail, GET's error is the one reported.
  for (std::string_view method : {"POST", "GET"}) {
    auto r = tryWWWAuthenticateProbe(ctx, *client, *url, method, logger);
    if (r) {
      // The text must be taken before the URL is moved out on the next line.
      status.url = safeURL(*r);
      *found = std::move(*r);
      return status;
    }
    last_error = r.error().what();
  }
  status.error = last_error;
  return status;
}

struct PassResult {
  bool success = false;
  // Index into the kept list, not the caller's candidates; meaningful only when success is true.
  size_t selected = 0;
  std::optional<types::TunnelResponse> response;
  std::optional<Error> error;  // what ended the pass, or the last send failure
  // Starts true and is cleared by a request that can't be built, a send failure of another kind,
  // or any response at all. FetchOAuthMetadata runs the second pass only while it is still true.
  bool all_timeouts = true;
};

nlohmann::ordered_json headersJSON(const base::HeaderMap& headers) {
  auto obj = nlohmann::ordered_json::object();
  for (const auto& [name, values] : headers) obj[name] = values;
  return obj;
}

// Parsed JSON for embedding, or nullopt when the bytes are not JSON.
std::optional<nlohmann::ordered_json> embeddedJSON(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  auto parsed = base::ParseOrderedJSON(raw);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Names a JSON type for the mismatch messages. Signed, unsigned and floating-point numbers are
// separate types in the library and share the default case.
std::string jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

}  // namespace

std::string safeURL(const Url& url) {
  if (!url.has_userinfo()) return std::string(url.buffer());
  Url copy = url;
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

// Sends nothing and drops no duplicates; it just strips the source labels from the well-known
// candidates.
std::vector<Url> BuildResourceMetadataURLs(const Url* server_url) {
  std::vector<Url> out;
  for (auto& c : buildWellKnownCandidates(server_url)) {
    if (c.url) out.push_back(std::move(*c.url));
  }
  return out;
}

std::vector<Url> BuildResourceMetadataURLs(const std::optional<Url>& server_url) {
  return BuildResourceMetadataURLs(server_url ? &*server_url : nullptr);
}

Result<DiscoveryCandidates> BuildOAuthDiscoveryCandidates(const Context& ctx,
                                                          const net::Client* client,
                                                          const std::optional<Url>& server_url,
                                                          const structlog::Logger* logger,
                                                          const DiscoveryTimings& timings) {
  // The probe takes the logger by reference, so a null one has to be refused before it is reached.
  if (logger == nullptr) return Fail("oauth discovery: logger is required");
  DiscoveryCandidates out;
  if (!server_url) return out;
  std::vector<DiscoveryCandidate> all;
  {
    // The probe has its own short limit on top of the caller's context, so a server that hangs
    // delays discovery by that limit and not by the fetch deadlines.
    auto [probe_ctx, cancel] = Context::WithTimeout(
        ctx ? ctx : Context::Background(),
        std::chrono::duration_cast<base::Clock::duration>(timings.probe_timeout));
    std::optional<Url> found;
    // A failed probe is recorded and doesn't fail the build; the well-known candidates are still
    // listed. That holds for a null client too.
    out.probe =
        probeWWWAuthenticateResourceMetadata(probe_ctx, client, &*server_url, *logger, &found);
    if (found) all.push_back({std::move(*found), std::string(kSourceWWWAuthenticate)});
    cancel();
  }
  for (auto& c : buildWellKnownCandidates(&*server_url)) all.push_back(std::move(c));
  std::set<std::string, std::less<>> seen;
  for (auto& c : all) {
    if (!c.url || c.url->buffer().empty()) continue;
    // Compares the full URL text, and the first entry keeps its source label. If the probe names
    // the same URL as the path form, the result is that URL as www_authenticate followed by the
    // root form.
    if (!seen.insert(std::string(c.url->buffer())).second) continue;
    out.candidates.push_back(std::move(c));
  }
  return out;
}

namespace internal {

// Checks the type of every listed member but returns just resource and authorization_servers. A
// wrong type in any of them rejects the whole document: a numeric jwks_uri fails although its
// value is not used here. Members outside the lists are ignored.
Result<protectedResourceMetadata> decodeProtectedResourceMetadata(std::string_view body) {
  auto wrap = [](const Error& e) {
    return Fail(Error::Wrap(e, "decode protected resource metadata"));
  };
  auto parsed = base::ParseJSON(body);
  if (!parsed) return wrap(parsed.error());
  const nlohmann::json& doc = *parsed;
  protectedResourceMetadata out;
  // A literal null decodes to empty metadata without an error; validateProtectedResourceMetadata
  // then rejects it for the missing resource.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return wrap(
        Error::Errorf("json: cannot unmarshal {} into the metadata object", jsonTypeName(doc)));
  }
  static const std::vector<std::string_view> kStrings = {"resource",
                                                         "jwks_uri",
                                                         "resource_name",
                                                         "resource_documentation",
                                                         "resource_policy_uri",
                                                         "resource_tos_uri"};
  static const std::vector<std::string_view> kStringLists = {
      "authorization_servers",
      "scopes_supported",
      "bearer_methods_supported",
      "resource_signing_alg_values_supported",
      "authorization_details_types_supported",
      "dpop_signing_alg_values_supported"};
  static const std::vector<std::string_view> kBools = {"tls_client_certificate_bound_access_tokens",
                                                       "dpop_bound_access_tokens_required"};
  auto mismatch = [&](std::string_view member, const nlohmann::json& v, std::string_view want) {
    return wrap(Error::Errorf("json: cannot unmarshal {} into member {} of type {}",
                              jsonTypeName(v), base::Quote(member), want));
  };
  for (auto name : kStrings) {
    auto it = doc.find(std::string(name));
    // A null member counts as absent, here and in the two loops below.
    if (it != doc.end() && !it->is_null() && !it->is_string()) return mismatch(name, *it, "string");
  }
  for (auto name : kBools) {
    auto it = doc.find(std::string(name));
    if (it != doc.end() && !it->is_null() && !it->is_boolean()) return mismatch(name, *it, "bool");
  }
  for (auto name : kStringLists) {
    auto it = doc.find(std::string(name));
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_array()) return mismatch(name, *it, "[]string");
    for (const auto& e : *it) {
      // The plain get of each server string further down relies on this check; on another type the
      // library would throw.
      if (!e.is_string()) return mismatch(name, e, "string");
    }
  }
  // The type is tested again because a null value passes the checks above and must leave the field
  // empty.
  if (auto it = doc.find("resource"); it != doc.end() && it->is_string()) {
    out.resource = it->get<std::string>();
  }
  if (auto it = doc.find("authorization_servers"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) out.authorization_servers.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace internal

Status validateProtectedResourceMetadata(std::string_view body) {
  auto doc = internal::decodeProtectedResourceMetadata(body);
  if (!doc) return Fail(doc.error());
  if (doc->resource.empty()) return Fail("protected resource metadata missing resource");
  // An absent or empty server list is accepted. Otherwise the first entry is the one that has to
  // parse.
  if (!doc->authorization_servers.empty()) {
    const std::string& first = doc->authorization_servers.front();
    auto parsed_as = net::ParseUrlReference(first);
    if (!parsed_as) {
      return Fail(Error::Errorf("parse authorization server[0] {}: {}", base::Quote(first),
                                parsed_as.error().what()));
    }
  }
  return base::Ok();
}

namespace {

// Tries the candidates in order until one ends the pass, by success or by a failure that rules out
// falling back. attempts must have one entry per kept candidate at the same index, since both are
// read with i. Entries after the one that ended the pass are left untouched.
PassResult runPass(const Context& ctx, const net::Client& client,
                   const std::vector<const DiscoveryCandidate*>& kept,
                   std::vector<DiscoveryAttempt>& attempts, const structlog::Logger* logger,
                   bool with_retry, const DiscoveryTimings& timings) {
  PassResult pass;
  auto debug = [&](std::string_view msg, const std::string& url, int status) {
    if (logger != nullptr) {
      logger->Debug(ctx, msg, {structlog::String("url", url), structlog::Int("status", status)});
    }
  };
  for (size_t i = 0; i < kept.size(); ++i) {
    const Url& url = *kept[i]->url;
    // The last candidate has nothing to fall back to, so statuses that would move on from an
    // earlier one are handled as final.
    const bool last = i + 1 == kept.size();
    DiscoveryAttempt& att = attempts[i];
    // The retry pass reuses the entries of the first, so each is cleared before its new try. An
    // entry the retry pass doesn't reach keeps its timeout from the first.
    att.tried = true;
    att.selected = false;
    att.status_code = 0;
    att.error.clear();
    const std::string shown = safeURL(url);

    auto req = net::NewRequest(ctx, "GET", url.buffer());
    if (!req) {
      att.error = req.error().what();
      // Repeating with longer deadlines can't mend a request that was never built, so this rules
      // out the second pass.
      pass.all_timeouts = false;
      continue;
    }
    setCommonHeaders(*req);
    // The probe can name a URL of any scheme. One that is not HTTP gets an error here without
    // being sent and then follows the same path as a failed send.
    Result<net::Response> resp =
        !internal::isHTTPScheme(url)
            ? Result<net::Response>(Fail(internal::unsupportedSchemeError(url)))
            : internal::sendForPass(client, *req, timings.retry_timeouts, with_retry, logger,
                                    shown);
    if (!resp) {
      Error err = Error::Wrap(resp.error(), fmt::format("oauth discovery GET {}", shown));
      att.error = err.what();
      if (logger != nullptr) {
        logger->Warn(ctx, "oauth discovery request failed",
                     {structlog::String("url", shown), structlog::String("error", err.what())});
      }
      // Classifies the original error, not the wrapped one built for the message.
      if (internal::classifyFailure(&resp.error()) != FailureClass::kTimeout) {
        pass.all_timeouts = false;
      }
      pass.error = err;
      continue;
    }
    // Any response ends the chance of a second pass, even if reading its body then fails.
    pass.all_timeouts = false;
    att.status_code = resp->status;
    // The limit is 1 << 20, or 1048576 bytes. The body is read before the status is judged, so a
    // read failure or an empty body is handled ahead of the 404 and 5xx rule below.
    auto body = internal::readLimited(*resp, ctx, kMaxMetadataBody, false);
    base::HeaderMap headers = resp->headers;
    resp->body.reset();

    std::optional<Error> soft;
    std::string_view soft_msg;
    if (!body) {
      soft = Error::Wrap(body.error(), fmt::format("oauth discovery read {}", shown));
      soft_msg = "oauth discovery retrying after read failure";
    } else if (body->empty()) {
      soft = Error::Errorf("oauth discovery empty body from {} (status {})", shown, resp->status);
      soft_msg = "oauth discovery retrying after empty body";
    }
    if (soft) {
      att.error = soft->what();
      pass.error = soft;
      // With a read failure or an empty body, only a status of 500 or more moves on, and only if a
      // candidate is left. An empty 503 from the first of two tries the second; an empty 200 ends
      // the pass.
      if (resp->status < 500 || last) return pass;
      debug(soft_msg, shown, resp->status);
      continue;
    }
    // With two candidates, a 404 with a body from the first leads to the second, and a valid 200
    // there gives selected = 1. On the last candidate these statuses reach the validation below,
    // so the recorded error tells what was wrong with the body.
    if ((resp->status == 404 || resp->status >= 500) && !last) {
      debug("oauth discovery received fallback-eligible status, trying next candidate", shown,
            resp->status);
      att.error = fmt::format("oauth discovery status {} from {}", resp->status, shown);
      pass.error = Error::New(att.error);
      continue;
    }
    // A document that fails validation ends the pass; later candidates are not tried in its place.
    if (auto valid = validateProtectedResourceMetadata(*body); !valid) {
      Error err = Error::Wrap(valid.error(),
                              fmt::format("oauth discovery invalid metadata from {}", shown));
      att.error = err.what();
      pass.error = err;
      return pass;
    }
    att.selected = true;
    // pass.error may still hold the failure of an earlier candidate, so callers must test success
    // before error.
    pass.success = true;
    pass.selected = i;
    pass.response = types::NewOAuthDiscoveryResponse(std::move(*body), headers, resp->status,
                                                     types::Channel("main"));
    return pass;
  }
  // Reached when the last candidate could not be built or sent; every other outcome of the last
  // one returns inside the loop.
  return pass;
}

}  // namespace

FetchOutcome FetchOAuthMetadata(const Context& ctx, const net::Client* client,
                                const std::vector<DiscoveryCandidate>& candidates,
                                const structlog::Logger* logger, const DiscoveryTimings& timings) {
  FetchOutcome out;
  if (client == nullptr) {
    out.error = Error::New("oauth discovery: http client is nil");
    return out;
  }
  // Holds pointers into the caller's vector, which outlives this call. Each push here is paired
  // with one to out.attempts, which gives runPass its matching indexes.
  std::vector<const DiscoveryCandidate*> kept;
  for (const auto& c : candidates) {
    if (!c.url || c.url->buffer().empty()) continue;
    kept.push_back(&c);
    out.attempts.push_back(DiscoveryAttempt{.url = safeURL(*c.url), .source = c.source});
  }
  // Also keeps runPass from seeing an empty list, for which all_timeouts would stay true and start
  // a pointless second pass.
  if (kept.empty()) {
    out.error = Error::New("oauth discovery: no metadata URLs configured");
    return out;
  }
  Context c = ctx ? ctx : Context::Background();
  PassResult pass = runPass(c, *client, kept, out.attempts, logger, false, timings);
  // One answer or one other kind of failure is enough to skip the second pass. With the default
  // limits and two candidates, the deadlines add up to 2 x 2 = 4 s in the first pass and 2 x (2 +
  // 4 + 8) = 28 s in the second.
  if (!pass.success && pass.all_timeouts) {
    if (logger != nullptr) {
      logger->Warn(c,
                   "oauth discovery timed out for all candidates; retrying with timeout backoff");
    }
    // Replaces the whole first result, so the final error comes from the second pass.
    pass = runPass(c, *client, kept, out.attempts, logger, true, timings);
  }
  if (pass.success) {
    out.response = std::move(pass.response);
    out.selected_url = *kept[pass.selected]->url;
    return out;
  }
  // pass.error is unset when no request could be built, since that case fills just the attempt's
  // own error.
  out.error = pass.error ? *pass.error : Error::New("oauth discovery: no responses");
  return out;
}

DiscoveryPass RunDiscoveryPass(const Context& ctx, const net::Client* client,
                               const std::optional<Url>& server_url,
                               const structlog::Logger* logger, SystemTime started,
                               const DiscoveryTimings& timings) {
  DiscoveryPass out;
  auto cands = BuildOAuthDiscoveryCandidates(ctx, client, server_url, logger, timings);
  if (!cands) {
    out.failure = cands.error();
    out.disabled = true;
    return out;
  }
  // Each candidate has a URL here, because the builder skips entries without one.
  for (const auto& c : cands->candidates) out.urls.push_back(safeURL(*c.url));
  out.probe = std::move(cands->probe);
  // Happens without a server URL, or when its scheme is not HTTP and the probe found nothing. The
  // probe status is already stored, so the caller can still show it.
  if (cands->candidates.empty()) {
    out.failure = Error::New("oauth discovery metadata URLs are not configured");
    out.disabled = true;
    return out;
  }
  FetchOutcome fetched = FetchOAuthMetadata(ctx, client, cands->candidates, logger, timings);
  // Built on failure too, so that the attempts are reported. It reads the response and URL through
  // pointers and must run before both are moved out below.
  out.result = BuildDiscoveryResult(fetched.response ? &*fetched.response : nullptr,
                                    fetched.selected_url ? &*fetched.selected_url : nullptr,
                                    started, fetched.attempts);
  if (fetched.error) {
    out.failure = std::move(fetched.error);
  } else if (!fetched.response) {
    out.failure = Error::New("oauth discovery returned nil response");
  }
  out.response = std::move(fetched.response);
  out.selected_url = std::move(fetched.selected_url);
  return out;
}

// Decides partly by the text of the error, compared in lower case, so rewording either message
// where it is produced changes the answer here.
bool IsOptionalDiscoveryFailure(const DiscoveryResult* result,
                                const WWWAuthenticateProbeStatus* probe, const Error* failure) {
  if (failure == nullptr) return false;
  std::string text = base::ToLower(base::TrimSpace(failure->what()));
  if (text.find("oauth discovery disabled for transport") != std::string::npos ||
      text.find("oauth discovery server url is not configured") != std::string::npos) {
    return true;
  }
  // A URL from the probe means the server announced metadata, so failing to get it is a real
  // failure even if every attempt gave 404.
  if ((probe != nullptr && !probe->url.empty()) || result == nullptr) return false;
  // all_of is true for an empty list, so without this check a fetch that tried nothing would count
  // as "no metadata offered".
  if (result->attempts.empty()) return false;
  // Two attempts with 404 and 404 make the failure optional; 404 and 500 don't, nor does a list
  // with an untried entry.
  return std::all_of(result->attempts.begin(), result->attempts.end(),
                     [](const auto& a) { return a.tried && !a.selected && a.status_code == 404; });
}

std::optional<DiscoveryResult> BuildDiscoveryResult(const types::TunnelResponse* response,
                                                    const Url* selected_url, SystemTime started,
                                                    const std::vector<DiscoveryAttempt>& attempts) {
  if (response == nullptr && attempts.empty()) return std::nullopt;
  DiscoveryResult r;
  r.attempts = attempts;
  if (response != nullptr) {
    // This is the start time passed in by the caller, not the moment the response arrived. Without
    // a response it stays at the zero time.
    r.fetched_at = started;
    r.status_code = static_cast<int>(response->ResponseCode());
    r.headers = response->Headers();
    if (selected_url != nullptr) r.url = safeURL(*selected_url);
    const std::string& payload = response->Payload();
    // The payload is parsed only to choose the field; the stored text is the unchanged original.
    // An empty payload leaves both fields empty.
    if (base::ParseJSON(payload)) {
      r.body = payload;
    } else if (!payload.empty()) {
      r.body_text = payload;
    }
  }
  return r;
}

// url and source are always written; the other members are left out at their default, so an
// untried candidate shows just those two.
nlohmann::ordered_json ToJSON(const DiscoveryAttempt& a) {
  nlohmann::ordered_json j;
  j["url"] = a.url;
  j["source"] = a.source;
  if (a.tried) j["tried"] = true;
  if (a.status_code != 0) j["status_code"] = a.status_code;
  if (!a.error.empty()) j["error"] = a.error;
  if (a.selected) j["selected"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const WWWAuthenticateProbeStatus& s) {
  nlohmann::ordered_json j;
  j["attempted"] = s.attempted;
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

nlohmann::ordered_json ToJSON(const DiscoveryResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.url.empty()) j["url"] = r.url;
  // The zero time point stands for "no time", written as the zero time of the wire form.
  j["fetched_at"] = r.fetched_at == SystemTime{}
                        ? std::string("0001-01-01T00:00:00Z")
                        : base::FormatRFC3339(r.fetched_at, base::TimePrecision::kNanos);
  if (r.status_code != 0) j["status_code"] = r.status_code;
  if (r.headers && !r.headers->empty()) j["headers"] = headersJSON(*r.headers);
  // The stored text is parsed again so that the document is nested as JSON and not as a quoted
  // string; the ordered type keeps its member order.
  if (auto body = embeddedJSON(r.body)) j["body"] = std::move(*body);
  if (!r.body_text.empty()) j["body_text"] = r.body_text;
  if (!r.attempts.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : r.attempts) list.push_back(ToJSON(a));
    j["attempts"] = std::move(list);
  }
  if (r.auth_server_metadata) {
    auto as = ToJSON(*r.auth_server_metadata);
    // An empty object is left out, like the other empty members.
    if (!as.empty()) j["auth_server_metadata"] = std::move(as);
  }
  return j;
}

// Later calls are dropped without notice, so readers never see the outcome change once it is set.
// Null probe and empty urls leave those fields at their defaults.
void DiscoveryState::Set(std::optional<DiscoveryResult> result, std::optional<Error> failure,
                         const WWWAuthenticateProbeStatus* probe,
                         const std::vector<std::string>& urls) {
  std::lock_guard lock(mu_);
  if (done_) return;
  outcome_.result = std::move(result);
  outcome_.failure = std::move(failure);
  if (probe != nullptr) outcome_.probe = *probe;
  if (!urls.empty()) outcome_.urls = urls;
  // Means that an outcome was recorded, not that discovery succeeded; a stored failure has ok true
  // as well.
  outcome_.ok = true;
  done_ = true;
  // Wakes every waiter, as several threads may be blocked in Wait at once.
  cv_.notify_all();
}

DiscoveryOutcome DiscoveryState::Wait(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  // A zero or negative limit makes this a plain poll that returns at once.
  if (!done_ && limit > std::chrono::nanoseconds(0)) {
    // The predicate is checked again after each wake-up, so a spurious one doesn't end the wait
    // early.
    cv_.wait_for(lock, limit, [&] { return done_; });
  }
  if (!done_) return {};
  // The copy is made while the lock is held, so the caller's outcome is independent of this
  // object.
  return outcome_;
}

bool DiscoveryState::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

// The object can't be copied because of its mutex, so writer and readers share it through this
// pointer.
std::shared_ptr<DiscoveryState> NewDiscoveryState() { return std::make_shared<DiscoveryState>(); }

}  // namespace grellix::oauth
