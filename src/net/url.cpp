#include "net/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"

namespace grellix::net {
namespace {

using base::Error;
using base::ErrorKind;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "scheme://[::1" and the like: an IP-literal host whose bracket is never closed.
bool HostBracketOpen(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && authority.front() == '[' &&
         authority.find(']') == std::string_view::npos;
}

// The text with every "@" of the authority but the last percent-encoded: user info ends at
// the last "@" before the host, so an e-mail as the user name or an "@" in a password stays
// in the user info instead of naming the host.
std::string EncodeInnerAts(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  size_t last = text.substr(0, end).rfind('@');
  if (last == std::string_view::npos || last < start) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i >= start && i < last) {
      out += "%40";
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// User info as the URL type takes it: what RFC 3986 does not allow there is percent-encoded
// (a "%" that starts an escape stays as it is).
std::string EncodeUserinfoPart(std::string_view s, bool colon_allowed) {
  static constexpr std::string_view kSubDelims = "!$&'()*+,;=";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    const bool escape = c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]);
    if (unreserved || escape || kSubDelims.find(c) != std::string_view::npos ||
        (c == ':' && colon_allowed)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// What curl reads in a URL text: the parts as curl_url_get gives them.
struct CurlReading {
  std::string error;  // curl's words; empty when it read the text
  std::string scheme, host, port, path;
  std::optional<std::string> user, password, query, fragment;
};

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

constexpr unsigned kCurlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

std::optional<std::string> CurlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

CurlReading ReadWithCurl(const std::string& text) {
  CurlReading r;
  CurlUrlPtr u(curl_url());
  if (!u) {
    r.error = "out of memory";
    return r;
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kCurlFlags);
      rc != CURLUE_OK) {
    r.error = curl_url_strerror(rc);
    return r;
  }
  r.scheme = CurlPart(u.get(), CURLUPART_SCHEME).value_or("");
  r.host = CurlPart(u.get(), CURLUPART_HOST).value_or("");
  r.port = CurlPart(u.get(), CURLUPART_PORT).value_or("");
  r.path = CurlPart(u.get(), CURLUPART_PATH).value_or("/");
  r.user = CurlPart(u.get(), CURLUPART_USER);
  r.password = CurlPart(u.get(), CURLUPART_PASSWORD);
  r.query = CurlPart(u.get(), CURLUPART_QUERY);
  r.fragment = CurlPart(u.get(), CURLUPART_FRAGMENT);
  // A zone in an IPv6 literal is a part the URL type cannot hold: it reads the text apart.
  if (CurlPart(u.get(), CURLUPART_ZONEID)) r.error = "an IPv6 zone is not supported";
  return r;
}

// Whether url's own parts are the ones curl read in its text.
bool SameReading(const Url& url, const CurlReading& curl) {
  if (!curl.error.empty()) return false;
  if (AsciiLower(url.scheme()) != curl.scheme) return false;
  if (!base::EqualFoldASCII(url.encoded_host(), curl.host)) return false;
  if (std::string_view(url.port()) != curl.port) return false;
  if (std::string_view(url.encoded_user()) != curl.user.value_or("")) return false;
  if (std::string_view(url.encoded_password()) != curl.password.value_or("")) return false;
  return true;
}

// The URL rebuilt from curl's parts; nullopt when the URL type cannot hold them. The path,
// query and fragment are read on a placeholder host, since Boost.URL 1.81 writes a path set
// as "//x" on a URL as "/.//x"; the host is set as curl read it, never parsed again.
std::optional<Url> FromCurlReading(const CurlReading& curl) {
  std::string skeleton = curl.scheme + "://h" + (curl.path.empty() ? "/" : curl.path);
  if (curl.query) skeleton += "?" + *curl.query;
  if (curl.fragment) skeleton += "#" + *curl.fragment;
  auto parsed = boost::urls::parse_uri(skeleton);
  if (!parsed || parsed->encoded_host() != "h") return std::nullopt;
  try {
    Url url(*parsed);
    if (curl.user || curl.password) {
      url.set_encoded_user(EncodeUserinfoPart(curl.user.value_or(""), false));
      if (curl.password) url.set_encoded_password(EncodeUserinfoPart(*curl.password, true));
    }
    url.set_encoded_host(curl.host);
    if (!curl.port.empty()) url.set_port(curl.port);
    return url;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What is wrong with a text the grammar refused, in words a person can mend: the parser's
// own ("leftover", "mismatch", "invalid") say nothing.
std::string WhatIsWrong(std::string_view text) {
  size_t open = text.find('[');
  size_t close = open == std::string_view::npos ? open : text.find(']', open);
  if (close != std::string_view::npos) {
    std::string_view literal = text.substr(open + 1, close - open - 1);
    if (literal.find('%') != std::string_view::npos) return "an IPv6 zone is not supported";
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ') return "a blank is not allowed in a URL (write it as %20)";
    if (c == '\t') return "a tab is not allowed in a URL";
    if (c == '\r' || c == '\n') return "a line break is not allowed in a URL";
    if (c == '\\') return "a backslash is not allowed in a URL (write it as %5C)";
    if (c < 0x20 || c == 0x7f) return "a control character is not allowed in a URL";
    if (c >= 0x80) {
      return "a non-ASCII character is not allowed in a URL (percent-encode it, or write a "
             "host in its xn-- form)";
    }
    if (c == '%' && !(i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]))) {
      return "a \"%\" that is not followed by two hex digits";
    }
    if (c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}') {
      return fmt::format("the character \"{}\" is not allowed in a URL (percent-encode it)",
                         static_cast<char>(c));
    }
  }
  // "127.0.0.1:3001/mcp", "[::1]:3128": a host and port with nothing before them.
  if (!StartsWithScheme(text) && !text.starts_with("/") &&
      text.find("://") == std::string_view::npos && text.find(':') < text.find('/')) {
    return "the scheme is missing (such as https://)";
  }
  if (close != std::string_view::npos) return "the host in brackets is not an IPv6 address";
  return "this is not a URL the agent can read";
}

Error ReadTwoWays(std::string_view why) {
  return Error::New(fmt::format("parse URL: curl reads its host otherwise ({})", why),
                    ErrorKind::kInvalidArgument);
}

// url as curl reads its text: url itself when the readings agree, else curl's reading when
// the URL type can hold it exactly, else an error.
base::Result<Url> AsCurlReadsIt(Url url) {
  // No host in the text's grammar ("http:///x", "http:/h"): nothing a transport connects to,
  // which callers refuse in their own words.
  if (url.encoded_host().empty()) return url;
  // Only what curl connects to is read its way: http(s) and the proxy schemes. Others
  // ("file:", "mailto:") never reach a connection and keep their grammar's reading.
  static constexpr std::array<std::string_view, 6> kConnecting = {"http",    "https",  "socks4",
                                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(kConnecting.begin(), kConnecting.end(), AsciiLower(url.scheme())) ==
      kConnecting.end()) {
    return url;
  }
  CurlReading curl = ReadWithCurl(std::string(url.buffer()));
  if (SameReading(url, curl)) return url;
  if (!curl.error.empty()) return base::Fail(ReadTwoWays(AsciiLower(curl.error)));
  std::optional<Url> rebuilt = FromCurlReading(curl);
  if (!rebuilt) return base::Fail(ReadTwoWays("its parts do not fit a URL"));
  // The path too: curl sends the rebuilt text's path.
  CurlReading again = ReadWithCurl(std::string(rebuilt->buffer()));
  if (!SameReading(*rebuilt, again) || again.path != curl.path) {
    return base::Fail(ReadTwoWays("its parts do not fit a URL"));
  }
  return std::move(*rebuilt);
}

}  // namespace

bool StartsWithScheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return false;
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

base::Result<Url> ParseUrl(std::string_view raw) {
  const std::string text = EncodeInnerAts(raw);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // The parser's own words ("mismatch", "need more") do not say what to mend.
    // A blank before the scheme is the blank's mistake, as one after it is.
    const bool blank_first = !text.empty() && (text[0] == ' ' || text[0] == '\t');
    std::string why = blank_first               ? WhatIsWrong(text)
                      : !StartsWithScheme(text) ? "the scheme is missing (such as https://)"
                      : HostBracketOpen(text)   ? "the host's \"[\" is not closed"
                                                : WhatIsWrong(text);
    return base::Fail(Error::New("parse URL: " + why, ErrorKind::kInvalidArgument));
  }
  if (auto port = base::CheckURLPort(text); !port) {
    return base::Fail(Error::Wrap(port.error(), "parse URL"));
  }
  return AsCurlReadsIt(Url(*parsed));
}

base::Result<Url> ParseUrlReference(std::string_view text) {
  if (StartsWithScheme(text)) return ParseUrl(text);
  if (text.starts_with("//")) {
    auto url = ParseUrl(fmt::format("http:{}", text));
    if (url) url->remove_scheme();
    return url;
  }
  auto ref = boost::urls::parse_relative_ref(text);
  if (!ref) {
    return base::Fail(Error::New("parse URL: " + WhatIsWrong(text), ErrorKind::kInvalidArgument));
  }
  return Url(*ref);
}

namespace {

// A redirect target: a URL with a host, or nothing to follow.
base::Result<Url> WithHost(base::Result<Url> url) {
  if (url && url->encoded_host().empty()) {
    return base::Fail(Error::New("parse URL: no host", ErrorKind::kInvalidArgument));
  }
  return url;
}

}  // namespace

base::Result<Url> ResolveUrl(const Url& base, std::string_view reference) {
  if (StartsWithScheme(reference)) return WithHost(ParseUrl(reference));
  if (reference.starts_with("//")) {
    return WithHost(ParseUrl(fmt::format("{}:{}", std::string_view(base.scheme()), reference)));
  }
  // A path, query or fragment only: the authority stays base's, which this reader made.
  auto ref = boost::urls::parse_relative_ref(reference);
  if (!ref) {
    return base::Fail(
        Error::New("parse URL: " + WhatIsWrong(reference), ErrorKind::kInvalidArgument));
  }
  Url target;
  if (auto resolved = boost::urls::resolve(base, *ref, target); !resolved) {
    return base::Fail(
        Error::New("parse URL: " + resolved.error().message(), ErrorKind::kInvalidArgument));
  }
  return WithHost(AsCurlReadsIt(std::move(target)));
}

base::Status CheckUrlReading(const Url& url) {
  if (SameReading(url, ReadWithCurl(std::string(url.buffer())))) return base::Ok();
  return base::Fail(
      Error::New(fmt::format("net: URL \"{}\" is read otherwise by curl", RedactUrl(url)),
                 ErrorKind::kInvalidArgument));
}

base::Status CheckUserinfoBytes(const Url& url, bool to_proxy) {
  if (!url.has_userinfo()) return base::Ok();
  for (const std::string& part : {std::string(url.user()), std::string(url.password())}) {
    for (unsigned char c : part) {
      if (c == 0 && !to_proxy) {
        return base::Fail(
            Error::New("parse URL: the user info holds an encoded NUL (%00), which cannot be sent",
                       ErrorKind::kInvalidArgument));
      }
      if (c < 0x20 && to_proxy) {
        return base::Fail(Error::New(
            fmt::format("proxy URL user info holds an encoded control character (%{:02X}), which "
                        "the transport cannot send to a proxy",
                        c),
            ErrorKind::kInvalidArgument));
      }
    }
  }
  return base::Ok();
}

bool IsHTTPURLWithHost(const Url& url) {
  std::string scheme = AsciiLower(url.scheme());
  return (scheme == "http" || scheme == "https") && !url.encoded_host().empty();
}

base::Result<Url> ParseHTTPURLWithHost(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return base::Fail(url.error());
  if (!IsHTTPURLWithHost(*url)) {
    return base::Fail(
        Error::New("must be an http or https URL with a host", ErrorKind::kInvalidArgument));
  }
  if (auto st = CheckUserinfoBytes(*url, false); !st) return base::Fail(st.error());
  url->set_scheme(AsciiLower(url->scheme()));
  return url;
}

std::string RedactUrl(const Url& url) {
  Url copy = url;
  copy.remove_userinfo();
  copy.remove_query();
  copy.remove_fragment();
  return std::string(copy.buffer());
}

uint16_t PortOf(const Url& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  std::string scheme = AsciiLower(url.scheme());
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

bool SameOrigin(const Url& a, const Url& b) {
  return AsciiLower(a.scheme()) == AsciiLower(b.scheme()) &&
         AsciiLower(a.encoded_host()) == AsciiLower(b.encoded_host()) && PortOf(a) == PortOf(b);
}

}  // namespace grellix::net
