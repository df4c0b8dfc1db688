/*
 * Builds a large table of odd URL texts and reads each text with libcurl's URL parser, so that
 * another parser can be compared with it. The table is a plain cross product over host spellings,
 * with no filtering, so many entries are malformed on purpose. Reading first rewrites the user
 * info, then parses, then copies the parts out as strings. Nothing is shared between calls, and no
 * request is sent.
 */
#include "support/url_spellings.h"

#include <curl/curl.h>

#include <memory>

namespace grellix::testsupport {
namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale and UTF-8 bytes pass
// through.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Every "@" of the authority but the last, percent-encoded.
std::string LastAtEndsUserinfo(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t last = text.substr(0, end).rfind('@');
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && last != std::string_view::npos && i >= start && i < last) {
      out += "%40";
    } else {
      out += text[i];
    }
  }
  return out;
}

// A part that is absent and one that can't be read both give "". The string belongs to libcurl
// until curl_free, so it is copied first.
std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::vector<std::string> HostSpellings(std::string_view ip_view) {
  const std::string ip(ip_view);
  return {
      ip,
      ip + ".evil.test",
      ip + "x",
      ip + ".",
      ip + "..",
      ip + ".1",
      ip + "%2eevil.test",
      ip + "-x.test",
      ip + "_x",
      "x" + ip,
      "1" + ip,
      "a." + ip,
      "2130706433",
      "0x7f000001",
      "0x7f.1",
      "0177.0.0.1",
      "127.1",
      "127.0.0.01",
      "4294967296",
      "%31%32%37.0.0.1",
      "127.0.0.%31",
      "h%2eexample",
      "localhost",
      "LOCALHOST",
      "localhost.",
      "h.example",
      "H.Example",
      "[::1]",
      "[::ffff:" + ip + "]",
      "[0:0:0:0:0:0:0:1]",
      "[fe80::1%25eth0]",
      "[fe80::1%eth0]",
      "[::1",
      "::1",
      " h.example",
      "h.example ",
      "h ex",
      "h\tx",
      "h\\x",
      "h\\@evil.test",
      "\xc3\xa9.example",
      "",
  };
}

std::vector<std::string> UrlSpellings(std::string_view ip) {
  const std::vector<std::string> schemes = {"http", "HTTPS"};
  const std::vector<std::string> userinfos = {
      "", "u:p@", "me@corp.example:pw@", "u:p@ss@", std::string(ip) + ":80@", "@", "u%40x:p%3a@"};
  const std::vector<std::string> ports = {"", ":", ":8080", ":080", ":65536", ":4444x"};
  // The last two don't start with "/", so they run into the port or host: ":8080" and "x/y" give
  // ":8080x/y".
  const std::vector<std::string> rests = {"/x", "", "x/y", "\\y"};
  std::vector<std::string> out;
  for (const auto& host : HostSpellings(ip)) {
    for (const auto& scheme : schemes) {
      for (const auto& userinfo : userinfos) {
        for (const auto& port : ports) {
          for (const auto& rest : rests) {
            // Each host yields 2 × 7 × 6 × 4 = 336 URLs.
            out.push_back(scheme + "://" + userinfo + host + port + rest);
          }
        }
      }
    }
  }
  return out;
}

CurlReading CurlReads(std::string_view text) {
  CurlReading r;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  const std::string spelled = LastAtEndsUserinfo(text);
  if (curl_url_set(u.get(), CURLUPART_URL, spelled.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    // The fields stay empty here, so check ok before comparing them.
    return r;
  }
  r.ok = true;
  r.scheme = Part(u.get(), CURLUPART_SCHEME);
  r.host = Part(u.get(), CURLUPART_HOST);
  r.port = Part(u.get(), CURLUPART_PORT);
  // A zone makes the host more than its literal.
  if (!Part(u.get(), CURLUPART_ZONEID).empty()) r.host += "%zone";
  return r;
}

std::string CurlHostPort(const CurlReading& reading) {
  return Lower(reading.host) + (reading.port.empty() ? "" : ":" + reading.port);
}

}  // namespace grellix::testsupport
