// The one reading of a URL. Every URL that goes to a connection or to an origin check is read
// here, and read as curl reads it: scheme, user info, host and port are curl's (user info ends
// at the last "@" before the host), so what is checked is what curl connects to. A text that
// curl and the URL type would read apart is stored as curl's reading, or refused.
//
//   auto url = net::ParseUrl("http://10.0.0.5.example:4444/x");  // host 10.0.0.5.example
//   auto next = net::ResolveUrl(*url, "/other");                 // a Location, resolved
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::net {

using Url = boost::urls::url;

// Parses an absolute URL ("https://host/path?q"); other forms are an error, which says so in
// words where it can ("parse URL: the scheme is missing (such as https://)"). A host curl
// reads otherwise than the text's grammar (a name that starts with an IPv4 literal, a decimal,
// octal, hex or percent-encoded address) comes back as curl reads it; an authority curl cannot
// read, or a host only one of the two finds, is refused.
base::Result<Url> ParseUrl(std::string_view text);

// A URL or a reference: with a scheme it is read as ParseUrl reads it; one that starts with
// "//" has its authority read the same way (it comes back without a scheme); a path, query or
// fragment is only checked for its grammar.
base::Result<Url> ParseUrlReference(std::string_view text);

// Whether text begins with a scheme and its colon (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." ) ":").
bool StartsWithScheme(std::string_view text);

// A reference (a Location) resolved against base: one with a scheme or an authority ("//h")
// is read as ParseUrl reads it; a path, query or fragment keeps base's authority. A target
// without a host is an error.
base::Result<Url> ResolveUrl(const Url& base, std::string_view reference);

// Fails unless curl reads url's text with url's own scheme, user info, host and port: the
// check a transport makes before it hands the text to curl, whatever built the URL.
base::Status CheckUrlReading(const Url& url);

// Fails when url's user info holds an encoded byte curl will not send: a NUL (%00) for any URL
// (curl refuses the URL at every request), and for a proxy (to_proxy) any control character
// %00-%1F (curl drops such a proxy without a word and connects directly). The words name the
// byte, never the text.
base::Status CheckUserinfoBytes(const Url& url, bool to_proxy);

// The one form a base URL for our own HTTP client takes to work: http or https, in any case
// (RFC 3986), with a host.
bool IsHTTPURLWithHost(const Url& url);
// ParseUrl, then IsHTTPURLWithHost ("must be an http or https URL with a host") and
// CheckUserinfoBytes; the scheme comes back lower-case. Errors leave the text out: it may carry
// credentials.
base::Result<Url> ParseHTTPURLWithHost(std::string_view text);

// scheme://host[:port]/path of a URL: no user-info, query or fragment, so it can go into
// error texts and logs without carrying credentials.
std::string RedactUrl(const Url& url);

// The port a connection to url uses: its own, or its scheme's default (0 when unknown).
uint16_t PortOf(const Url& url);
// The same scheme, host (in any case) and port (the scheme's default filled in).
bool SameOrigin(const Url& a, const Url& b);

}  // namespace grellix::net
