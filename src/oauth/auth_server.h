// Authorization-server metadata (RFC 8414 and OpenID Connect Discovery) and the tagged URL
// bundle built from a protected-resource document.
//
//   auto built = oauth::BuildURLBundleFromPRMDWithAuthServerMetadata(
//       ctx, client.get(), document, fetched_at, &source_url, &logger);
//   if (built) hostbus::Publish(bus, ctx, *built);
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "hostbus/hostbus.h"

namespace grellix::net {
class Client;
}
namespace grellix::structlog {
class Logger;
}

namespace grellix::oauth {

struct DiscoveryTimings;

using AuthServerMetadataDocument = std::string;
inline constexpr std::string_view kDocumentOAuthAuthorizationServer = "oauth-authorization-server";
inline constexpr std::string_view kDocumentOpenIDConfiguration = "openid-configuration";

using AuthServerMetadataPathStyle = std::string;
inline constexpr std::string_view kPathStylePrepend = "prepend";
inline constexpr std::string_view kPathStyleAppend = "append";

// Largest authorization-server metadata body read.
inline constexpr size_t kMaxAuthServerMetadataBody = 1 << 20;

struct authServerMetadataCandidate {
  std::string url;
  AuthServerMetadataPathStyle path_style;
  AuthServerMetadataDocument document;
};

struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string introspection_endpoint;
  std::string registration_endpoint;
  std::string revocation_endpoint;
};

struct AuthServerMetadataAttempt {
  std::string url;
  AuthServerMetadataDocument document;
  AuthServerMetadataPathStyle path_style;
  bool tried = false;
  bool selected = false;
  int status_code = 0;
  std::string error;
  std::string warning;
  bool issuer_mismatch = false;
  std::string expected_issuer_url;
  std::string metadata_issuer;
  std::optional<base::HeaderMap> headers;
  std::string body;  // raw JSON when valid
  std::string body_text;
};

struct AuthServerMetadataFetchResult {
  std::string issuer_url;
  std::string selected_url;
  std::vector<AuthServerMetadataAttempt> attempts;
};

nlohmann::ordered_json ToJSON(const AuthServerMetadataAttempt& attempt);
nlohmann::ordered_json ToJSON(const AuthServerMetadataFetchResult& result);

// The candidates of an issuer in fetch order; an unparsable issuer is an error.
base::Result<std::vector<authServerMetadataCandidate>> buildAuthServerMetadataCandidateURLs(
    std::string_view issuer);

struct AuthServerFetch {
  std::optional<AuthServerMetadata> metadata;
  std::optional<AuthServerMetadataFetchResult> result;
  std::optional<base::Error> error;
};

// Looks up an issuer's metadata over its candidates; a null client uses a default one.
AuthServerFetch FetchAuthServerMetadataWithResult(const base::Context& ctx,
                                                  const net::Client* client,
                                                  std::string_view issuer);
AuthServerFetch FetchAuthServerMetadataWithResult(const base::Context& ctx,
                                                  const net::Client* client,
                                                  std::string_view issuer,
                                                  const DiscoveryTimings& timings);

struct BundleBuild {
  std::optional<hostbus::URLBundle> bundle;
  std::optional<AuthServerMetadataFetchResult> auth_server;
  std::optional<base::Error> error;
};

// The bundle of a protected-resource document fetched from source_url (may be null) at
// fetched_at; the logger may be null.
BundleBuild buildURLBundleFromPRMDWithAuthServerMetadata(
    const base::Context& ctx, const net::Client* client, std::string_view document,
    std::chrono::system_clock::time_point fetched_at, const boost::urls::url* source_url,
    const structlog::Logger* logger);
BundleBuild buildURLBundleFromPRMDWithAuthServerMetadata(
    const base::Context& ctx, const net::Client* client, std::string_view document,
    std::chrono::system_clock::time_point fetched_at, const boost::urls::url* source_url,
    const structlog::Logger* logger, const DiscoveryTimings& timings);

base::Result<hostbus::URLBundle> BuildURLBundleFromPRMDWithAuthServerMetadata(
    const base::Context& ctx, const net::Client* client, std::string_view document,
    std::chrono::system_clock::time_point fetched_at, const boost::urls::url* source_url,
    const structlog::Logger* logger);

// 12 lower-case hex digits: the first 6 bytes of SHA-256 of the text.
std::string oauthBundleGroupID(std::string_view source);

// The media type of a Content-Type value, lower-cased without parameters; an error when it
// does not parse.
base::Result<std::string> parseMediaType(std::string_view value);

}  // namespace grellix::oauth
