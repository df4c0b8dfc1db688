// Generated URL spellings and curl's own reading of each, for tables that check that every
// place reading a URL reads it as curl connects to it, or refuses it.
//
//   for (const auto& text : testsupport::UrlSpellings()) {
//     auto curl = testsupport::CurlReads(text);
//     auto url = net::ParseUrl(text);
//     if (url) EXPECT_EQ(url->encoded_host(), curl.host) << text;
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grellix::testsupport {

// Host spellings: IPv4 literals with prefixes and suffixes, trailing dots, decimal, octal and
// hex numbers, percent-encoding, IPv6 with and without zones, blanks, backslashes, non-ASCII.
// Every one is written after the IPv4 address ip (such as "127.0.0.1").
std::vector<std::string> HostSpellings(std::string_view ip);

// scheme × user info (with "@" and ":") × host spelling × port × rest, as absolute URLs.
std::vector<std::string> UrlSpellings(std::string_view ip = "127.0.0.1");

// What curl reads in a URL text: host and port as curl_url_get gives them. User info ends at
// the last "@" before the host (curl 7.88 itself refuses a second "@").
struct CurlReading {
  bool ok = false;
  std::string scheme, host, port;
};
CurlReading CurlReads(std::string_view text);

// The "host[:port]" curl reads, lower-case.
std::string CurlHostPort(const CurlReading& reading);

}  // namespace grellix::testsupport
