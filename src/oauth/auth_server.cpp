#include "oauth/auth_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "oauth/discovery.h"
#include "oauth/internal/http.h"
#include "structlog/logger.h"
#include "structlog/value.h"

namespace grellix::oauth {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using hostbus::Tag;
using hostbus::URLRecord;
using internal::FailureClass;

namespace {

struct documentRow {
  std::string_view segment;
  std::string_view document;
};
constexpr documentRow kDocuments[] = {
    {"/.well-known/oauth-authorization-server", kDocumentOAuthAuthorizationServer},
    {"/.well-known/openid-configuration", kDocumentOpenIDConfiguration},
};

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
std::string_view trimBoth(std::string_view s) { return trimRight(trimLeft(s)); }

std::string prependToPath(std::string_view issuer_path, std::string_view segment) {
  std::string out = "/" + std::string(trimBoth(segment));
  if (!issuer_path.empty()) out += "/";
  out += trimLeft(issuer_path);
  return out;
}

std::string appendToPath(std::string_view issuer_path, std::string_view segment) {
  std::string_view base_path = trimRight(issuer_path);
  return std::string(base_path) + "/" + std::string(trimBoth(segment));
}

const net::Client& defaultClient() {
  static const net::Client* client =
      new net::Client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow());
  return *client;
}

bool isJSON(std::string_view body) { return !body.empty() && base::ParseJSON(body).has_value(); }

struct fetchedDocument {
  int status = 0;
  std::optional<base::HeaderMap> headers;
  std::string body;
  std::string body_text;
  std::optional<AuthServerMetadata> metadata;
  std::optional<Error> error;
};

Result<AuthServerMetadata> decodeAuthServerMetadata(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail("json: cannot unmarshal non-object into the authorization server metadata");
  }
  AuthServerMetadata md;
  std::pair<std::string_view, std::string*> members[] = {
      {"issuer", &md.issuer},
      {"authorization_endpoint", &md.authorization_endpoint},
      {"token_endpoint", &md.token_endpoint},
      {"jwks_uri", &md.jwks_uri},
      {"introspection_endpoint", &md.introspection_endpoint},
      {"registration_endpoint", &md.registration_endpoint},
      {"revocation_endpoint", &md.revocation_endpoint},
  };
  for (auto& [name, field] : members) {
    auto it = parsed->find(std::string(name));
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Error::Errorf("json: cannot unmarshal {} into member {} of type string",
                                it->type_name(), base::Quote(name)));
    }
    *field = it->get<std::string>();
  }
  return md;
}

fetchedDocument fetchAuthServerMetadataDocument(const Context& ctx, const net::Client& client,
                                                const std::string& url, bool with_retry,
                                                const DiscoveryTimings& timings) {
  fetchedDocument out;
  auto req = net::NewRequest(ctx, "GET", url);
  if (!req) {
    out.error = req.error();
    return out;
  }
  if (!internal::isHTTPScheme(req->url)) {
    out.error = internal::unsupportedSchemeError(req->url);
    return out;
  }
  auto resp = internal::sendForPass(client, *req, timings.retry_timeouts, with_retry, nullptr, url);
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  out.status = resp->status;
  out.headers = resp->headers;
  auto body = internal::readLimited(*resp, ctx, kMaxAuthServerMetadataBody, true);
  std::string status_line = resp->StatusLine();
  std::string content_type = resp->headers.Get("Content-Type");
  resp->body.reset();
  if (!body) {
    out.error = body.error();
    return out;
  }
  if (isJSON(*body)) {
    out.body = *body;
  } else if (!body->empty()) {
    out.body_text = *body;
  }
  if (out.status != 200) {
    out.error = Error::Errorf("bad status {}", status_line);
    return out;
  }
  auto media = parseMediaType(content_type);
  if (!media || *media != "application/json") {
    out.error = Error::Errorf("bad content type {}", base::Quote(content_type));
    return out;
  }
  auto md = decodeAuthServerMetadata(*body);
  if (!md) {
    out.error = md.error();
    return out;
  }
  out.metadata = std::move(*md);
  return out;
}

struct passOutcome {
  std::optional<AuthServerMetadata> metadata;
  std::vector<std::string> failures;
  bool all_timeouts = true;
};

passOutcome runFetchAuthServerMetadataPass(const Context& ctx, const net::Client& client,
                                           std::string_view issuer,
                                           const std::vector<authServerMetadataCandidate>& cands,
                                           AuthServerMetadataFetchResult& result, bool with_retry,
                                           const DiscoveryTimings& timings) {
  passOutcome pass;
  std::optional<size_t> mismatch_index;
  std::optional<AuthServerMetadata> mismatch_doc;
  for (const auto& cand : cands) {
    fetchedDocument doc =
        fetchAuthServerMetadataDocument(ctx, client, cand.url, with_retry, timings);
    AuthServerMetadataAttempt att;
    att.url = cand.url;
    att.document = cand.document;
    att.path_style = cand.path_style;
    att.tried = true;
    att.status_code = doc.status;
    att.headers = doc.headers;
    att.body = doc.body;
    att.body_text = doc.body_text;
    if (doc.error) {
      att.error = doc.error->what();
      pass.failures.push_back(fmt::format("{}: {}", cand.url, doc.error->what()));
      if (internal::classifyFailure(&*doc.error) != FailureClass::kTimeout) {
        pass.all_timeouts = false;
      }
      result.attempts.push_back(std::move(att));
      continue;
    }
    pass.all_timeouts = false;
    if (doc.metadata->issuer == issuer) {
      att.selected = true;
      result.selected_url = cand.url;
      result.attempts.push_back(std::move(att));
      pass.metadata = std::move(doc.metadata);
      return pass;
    }
    att.issuer_mismatch = true;
    att.expected_issuer_url = std::string(issuer);
    att.metadata_issuer = doc.metadata->issuer;
    att.warning = fmt::format("issuer mismatch: got {} want {}", base::Quote(doc.metadata->issuer),
                              base::Quote(issuer));
    if (!mismatch_index) {
      mismatch_index = result.attempts.size();
      mismatch_doc = std::move(doc.metadata);
    }
    result.attempts.push_back(std::move(att));
  }
  if (mismatch_index) {
    result.attempts[*mismatch_index].selected = true;
    result.selected_url = result.attempts[*mismatch_index].url;
    pass.metadata = std::move(mismatch_doc);
  }
  return pass;
}

// The bundle URL test: absolute http or https; the URL is used as written.
std::optional<boost::urls::url> parseURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = net::ParseUrlReference(text);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) return std::nullopt;
  boost::urls::url u(*parsed);
  if (!internal::isHTTPScheme(u)) return std::nullopt;
  return u;
}

std::vector<Tag> defaultPRMDTags(std::string_view role) {
  return {{hostbus::TagKeySource, "oauth"},
          {hostbus::TagKeyRole, std::string(role)},
          {hostbus::TagKeyIndex, "0"}};
}

std::vector<Tag> defaultAuthServerMetadataTags(std::string_view role, std::string_view group_id) {
  auto tags = defaultPRMDTags(role);
  tags.push_back({hostbus::TagKeyGroup, fmt::format("auth-server:{}:{}", group_id, 0)});
  return tags;
}

URLRecord makeRecord(std::optional<boost::urls::url> url, std::string_view desc,
                     std::vector<Tag> tags) {
  URLRecord r;
  r.url = std::move(url);
  r.description = std::string(desc);
  r.tags = std::move(tags);
  return r;
}

const AuthServerMetadataAttempt* selectedIssuerMismatchAttempt(
    const AuthServerMetadataFetchResult& result) {
  for (const auto& a : result.attempts) {
    if (a.selected && a.issuer_mismatch) return &a;
  }
  return nullptr;
}

nlohmann::ordered_json headersJSON(const base::HeaderMap& headers) {
  auto obj = nlohmann::ordered_json::object();
  for (const auto& [name, values] : headers) obj[name] = values;
  return obj;
}

}  // namespace

Result<std::string> parseMediaType(std::string_view value) {
  auto isTokenChar = [](char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  };
  auto fail = [] { return Fail("mime: invalid media type"); };
  size_t semi = value.find(';');
  std::string_view type = base::TrimSpace(value.substr(0, semi));
  size_t slash = type.find('/');
  if (type.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return Fail("mime: no media type");
  }
  for (size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !isTokenChar(type[i])) return Fail("mime: expected token after slash");
  }
  // Parameters: token=token or token="quoted".
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!base::TrimSpace(rest).empty()) {
    rest = base::TrimSpace(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return fail();
    std::string_view key = base::TrimSpace(rest.substr(0, eq));
    if (key.empty()) return fail();
    for (char c : key) {
      if (!isTokenChar(c)) return fail();
    }
    rest = base::TrimSpace(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return fail();
      rest.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && isTokenChar(rest[i])) ++i;
      if (i == 0) return fail();
      rest.remove_prefix(i);
    }
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail();
    rest.remove_prefix(1);
  }
  return base::ToLower(type);
}

std::string oauthBundleGroupID(std::string_view source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(source.data(), source.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<std::vector<authServerMetadataCandidate>> buildAuthServerMetadataCandidateURLs(
    std::string_view issuer) {
  auto parsed = net::ParseUrlReference(issuer);
  if (!parsed) return Fail(parsed.error());
  boost::urls::url base_url(*parsed);
  std::string issuer_path(base_url.encoded_path());
  bool has_path = !trimBoth(issuer_path).empty();
  std::vector<authServerMetadataCandidate> out;
  auto add = [&](std::string path, std::string_view style, std::string_view document) {
    boost::urls::url u = base_url;
    u.set_encoded_path(path);
    std::string text(u.buffer());
    for (const auto& c : out) {
      if (c.url == text) return;
    }
    out.push_back({std::move(text), std::string(style), std::string(document)});
  };
  for (const auto& row : kDocuments) {
    std::string pre = prependToPath(issuer_path, row.segment);
    std::string app = appendToPath(issuer_path, row.segment);
    if (has_path) {
      add(app, kPathStyleAppend, row.document);
      add(pre, kPathStylePrepend, row.document);
    } else {
      add(pre, kPathStylePrepend, row.document);
      add(app, kPathStyleAppend, row.document);
    }
  }
  return out;
}

AuthServerFetch FetchAuthServerMetadataWithResult(const Context& ctx, const net::Client* client,
                                                  std::string_view issuer,
                                                  const DiscoveryTimings& timings) {
  AuthServerFetch out;
  auto cands = buildAuthServerMetadataCandidateURLs(issuer);
  if (!cands) {
    out.error = Error::Wrap(cands.error(), fmt::format("oauth auth-server metadata: invalid issuer "
                                                       "URL {}",
                                                       base::Quote(issuer)));
    return out;
  }
  const net::Client& c = client != nullptr ? *client : defaultClient();
  Context cx = ctx ? ctx : Context::Background();
  AuthServerMetadataFetchResult result;
  result.issuer_url = std::string(issuer);
  passOutcome pass = runFetchAuthServerMetadataPass(cx, c, issuer, *cands, result, false, timings);
  if (!pass.metadata && pass.all_timeouts) {
    result.attempts.clear();
    pass = runFetchAuthServerMetadataPass(cx, c, issuer, *cands, result, true, timings);
  }
  if (!pass.metadata) {
    out.error =
        Error::WrapText(Error::New(base::Join(pass.failures, "\n")),
                        fmt::format("oauth auth-server metadata fetch failed for issuer {}: {}",
                                    base::Quote(issuer), base::Join(pass.failures, "\n")));
    out.result = std::move(result);
    return out;
  }
  out.metadata = std::move(pass.metadata);
  out.result = std::move(result);
  return out;
}

AuthServerFetch FetchAuthServerMetadataWithResult(const Context& ctx, const net::Client* client,
                                                  std::string_view issuer) {
  return FetchAuthServerMetadataWithResult(ctx, client, issuer, DiscoveryTimings{});
}

BundleBuild buildURLBundleFromPRMDWithAuthServerMetadata(
    const Context& ctx, const net::Client* client, std::string_view document,
    std::chrono::system_clock::time_point fetched_at, const boost::urls::url* source_url,
    const structlog::Logger* logger, const DiscoveryTimings& timings) {
  BundleBuild out;
  auto decoded = internal::decodeProtectedResourceMetadata(document);
  if (!decoded) {
    out.error = decoded.error();
    return out;
  }
  const std::string& resource = decoded->resource;
  const std::vector<std::string>& servers = decoded->authorization_servers;

  std::string source_text = source_url != nullptr ? safeURL(*source_url) : "";
  std::string gid_source = !source_text.empty() ? source_text
                           : !resource.empty()  ? resource
                           : !servers.empty()   ? servers.front()
                                                : "default";
  std::string gid = oauthBundleGroupID(gid_source);

  std::vector<URLRecord> records;
  records.push_back(
      makeRecord(parseURL(resource), "PRMD resource", defaultPRMDTags("prmd-resource")));
  if (!servers.empty()) {
    records.push_back(makeRecord(parseURL(servers.front()), "PRMD authorization server",
                                 defaultAuthServerMetadataTags("prmd-auth-server", gid)));
    if (servers.size() > 1 && logger != nullptr) {
      logger->Info(
          ctx,
          "oauth PRMD contains multiple authorization servers; only "
          "authorization_servers[0] is used",
          {structlog::Int("authorization_server_count", static_cast<int64_t>(servers.size()))});
    }
  }
  if (source_url != nullptr) {
    records.push_back(makeRecord(*source_url, "PRMD source URL", defaultPRMDTags("prmd-source")));
  }
  if (!servers.empty()) {
    const std::string& entry = servers.front();
    auto as_url = parseURL(entry);
    if (!as_url) {
      out.auth_server = AuthServerMetadataFetchResult{.issuer_url = entry};
    } else if (client == nullptr) {
      out.auth_server = AuthServerMetadataFetchResult{.issuer_url = std::string(as_url->buffer())};
    } else {
      std::string issuer(as_url->buffer());
      AuthServerFetch fetched = FetchAuthServerMetadataWithResult(ctx, client, issuer, timings);
      out.auth_server = fetched.result ? std::move(*fetched.result)
                                       : AuthServerMetadataFetchResult{.issuer_url = issuer};
      if (fetched.error) {
        if (logger != nullptr) {
          logger->Warn(ctx, "oauth auth-server metadata fetch failed",
                       {structlog::String("issuer", issuer), structlog::Int("auth_server_index", 0),
                        structlog::String("error", fetched.error->what())});
        }
      } else {
        if (logger != nullptr) {
          if (const auto* mm = selectedIssuerMismatchAttempt(*out.auth_server)) {
            logger->Warn(ctx,
                         "oauth auth-server metadata issuer differs from authorization_servers[0]",
                         {structlog::String("expected_issuer_url", mm->expected_issuer_url),
                          structlog::String("metadata_issuer", mm->metadata_issuer),
                          structlog::String("selected_metadata_url", out.auth_server->selected_url),
                          structlog::Int("auth_server_index", 0)});
          }
        }
        const AuthServerMetadata& md = *fetched.metadata;
        std::pair<std::string_view, std::pair<std::string_view, const std::string*>> rows[] = {
            {"auth-server-metadata", {"Auth server metadata URL", &out.auth_server->selected_url}},
            {"issuer", {"Auth server issuer", &md.issuer}},
            {"token-endpoint", {"Auth server token endpoint", &md.token_endpoint}},
            {"jwks-uri", {"Auth server JWKS URI", &md.jwks_uri}},
            {"introspection-endpoint",
             {"Auth server introspection endpoint", &md.introspection_endpoint}},
            {"registration-endpoint",
             {"Auth server registration endpoint", &md.registration_endpoint}},
            {"revocation-endpoint", {"Auth server revocation endpoint", &md.revocation_endpoint}},
        };
        for (const auto& [role, desc_value] : rows) {
          auto u = parseURL(*desc_value.second);
          if (!u) continue;
          records.push_back(
              makeRecord(std::move(u), desc_value.first, defaultAuthServerMetadataTags(role, gid)));
        }
      }
    }
  }
  std::vector<URLRecord> kept;
  for (auto& r : records) {
    if (r.url) kept.push_back(std::move(r));
  }
  if (kept.empty()) {
    out.error = Error::New("no urls found in protected resource metadata");
    return out;
  }
  out.bundle = hostbus::URLBundle{.fetched_at = fetched_at, .urls = std::move(kept)};
  return out;
}

BundleBuild buildURLBundleFromPRMDWithAuthServerMetadata(
    const Context& ctx, const net::Client* client, std::string_view document,
    std::chrono::system_clock::time_point fetched_at, const boost::urls::url* source_url,
    const structlog::Logger* logger) {
  return buildURLBundleFromPRMDWithAuthServerMetadata(ctx, client, document, fetched_at, source_url,
                                                      logger, DiscoveryTimings{});
}

Result<hostbus::URLBundle> BuildURLBundleFromPRMDWithAuthServerMetadata(
    const Context& ctx, const net::Client* client, std::string_view document,
    std::chrono::system_clock::time_point fetched_at, const boost::urls::url* source_url,
    const structlog::Logger* logger) {
  auto built = buildURLBundleFromPRMDWithAuthServerMetadata(ctx, client, document, fetched_at,
                                                            source_url, logger);
  if (built.error) return Fail(*built.error);
  return std::move(*built.bundle);
}

nlohmann::ordered_json ToJSON(const AuthServerMetadataAttempt& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!a.url.empty()) j["url"] = a.url;
  if (!a.document.empty()) j["document"] = a.document;
  if (!a.path_style.empty()) j["path_style"] = a.path_style;
  if (a.tried) j["tried"] = true;
  if (a.selected) j["selected"] = true;
  if (a.status_code != 0) j["status_code"] = a.status_code;
  if (!a.error.empty()) j["error"] = a.error;
  if (!a.warning.empty()) j["warning"] = a.warning;
  if (a.issuer_mismatch) j["issuer_mismatch"] = true;
  if (!a.expected_issuer_url.empty()) j["expected_issuer_url"] = a.expected_issuer_url;
  if (!a.metadata_issuer.empty()) j["metadata_issuer"] = a.metadata_issuer;
  if (a.headers && !a.headers->empty()) j["headers"] = headersJSON(*a.headers);
  if (!a.body.empty()) {
    if (auto parsed = base::ParseOrderedJSON(a.body)) j["body"] = std::move(*parsed);
  }
  if (!a.body_text.empty()) j["body_text"] = a.body_text;
  return j;
}

nlohmann::ordered_json ToJSON(const AuthServerMetadataFetchResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.issuer_url.empty()) j["issuer_url"] = r.issuer_url;
  if (!r.selected_url.empty()) j["selected_url"] = r.selected_url;
  if (!r.attempts.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : r.attempts) list.push_back(ToJSON(a));
    j["attempts"] = std::move(list);
  }
  return j;
}

}  // namespace grellix::oauth
