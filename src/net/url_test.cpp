#include "net/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <map>

#include "base/text.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "support/test_http_server.h"
#include "support/url_spellings.h"

namespace grellix::net {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::CurlHostPort;
using testsupport::CurlReads;

std::string HostPort(const Url& url) {
  std::string port(url.port());
  return base::ToLower(url.encoded_host()) + (port.empty() ? "" : ":" + port);
}

// The text with its scheme cut off: "//host/x", a scheme-relative Location.
std::string SchemeRelative(const std::string& text) { return text.substr(text.find("//")); }

// One place that reads a URL: the text it is given and the URL text curl would read for it.
struct Place {
  std::string name;
  std::function<Result<Url>(const std::string&)> read;
  std::function<std::string(const std::string&)> curl_text;
};

std::vector<Place> Places() {
  static const Url base = *ParseUrl("http://127.0.0.1/mcp");
  auto same = [](const std::string& t) { return t; };
  return {
      {"ParseUrl", [](const std::string& t) { return ParseUrl(t); }, same},
      {"ParseHTTPURLWithHost", [](const std::string& t) { return ParseHTTPURLWithHost(t); }, same},
      {"ParseUrlReference", [](const std::string& t) { return ParseUrlReference(t); }, same},
      {"NewRequest",
       [](const std::string& t) -> Result<Url> {
         auto req = NewRequest(Context::Background(), "GET", t);
         if (!req) return base::Fail(req.error());
         return req->url;
       },
       same},
      {"Location", [](const std::string& t) { return ResolveUrl(base, t); }, same},
      {"scheme-relative Location",
       [](const std::string& t) { return ResolveUrl(base, SchemeRelative(t)); },
       [](const std::string& t) { return "http:" + SchemeRelative(t); }},
  };
}

// Every spelling at every place is read with curl's host and port, or refused (issue 45). What
// Boost.URL and curl read alike is still taken.
TEST(UrlReaderTest, EverySpellingAtEveryPlaceReadsAsCurlConnectsOrIsRefused) {
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) {
    if (faults.size() < 40) faults.push_back(what);
  };
  size_t rows = 0;
  for (std::string_view ip : {"127.0.0.1", "10.0.0.5"}) {
    for (const auto& text : testsupport::UrlSpellings(ip)) {
      for (const auto& place : Places()) {
        ++rows;
        const std::string curl_text = place.curl_text(text);
        const auto curl = CurlReads(curl_text);
        auto url = place.read(text);
        const std::string row = place.name + " [" + text + "]";
        if (url) {
          // Without a host nothing connects: the transport refuses it ("no Host").
          if (url->encoded_host().empty()) continue;
          if (!curl.ok) {
            fault(row + ": taken as " + HostPort(*url) + ", curl refuses it");
          } else if (HostPort(*url) != CurlHostPort(curl)) {
            fault(row + ": read " + HostPort(*url) + ", curl reads " + CurlHostPort(curl));
          }
          if (auto handed = CheckUrlReading(*url); !handed)
            fault(row + ": " + handed.error().what());
          continue;
        }
        // Refused: fine, unless both parsers read the text alike and it is a plain URL.
        auto boost_view = boost::urls::parse_uri(curl_text);
        if (boost_view && curl.ok && curl_text.find('@') == std::string::npos &&
            base::EqualFoldASCII(boost_view->encoded_host(), curl.host) &&
            std::string_view(boost_view->port()) == curl.port && !curl.port.starts_with("0") &&
            (curl.scheme == "http" || curl.scheme == "https")) {
          fault(row + ": refused though curl and the grammar agree: " + url.error().what());
        }
      }
    }
  }
  EXPECT_GT(rows, 100000u);
  EXPECT_THAT(faults, IsEmpty());
}

TEST(UrlReaderTest, TheReviewedSpellingsReadAsCurlReadsThem) {
  struct Row {
    std::string text;
    std::string host_port;  // "" when refused
    std::string path;
  } rows[] = {
      {"http://10.0.0.5.attacker.example:4444/x", "10.0.0.5.attacker.example:4444", "/x"},
      {"http://10.0.0.5x/x", "10.0.0.5x", "/x"},
      {"http://127.0.0.9.evil.test:40693", "127.0.0.9.evil.test:40693", "/"},
      {"http://127.0.0.1./p", "127.0.0.1.", "/p"},
      {"http://2130706433/p", "127.0.0.1", "/p"},
      {"http://0x7f.1/p", "127.0.0.1", "/p"},
      {"http://%31%32%37.0.0.1/p", "127.0.0.1", "/p"},
      {"http://me@corp.example:pw@127.0.0.1:9/p", "127.0.0.1:9", "/p"},
      {"http://corp.example:pw-SECRET@127.0.0.1:9", "127.0.0.1:9", ""},
      {"http://u:p@ss@127.0.0.1:9/x", "127.0.0.1:9", "/x"},
      {"http://10.0.0.5/mcp", "10.0.0.5", "/mcp"},
      {"https://[::1]:8443/mcp", "[::1]:8443", "/mcp"},
      {"http://[fe80::1%25eth0]:8/", "", ""},
      {"http:/x", "", ""},
      {"http://h x/", "", ""},
  };
  for (const auto& row : rows) {
    auto url = ParseUrl(row.text);
    if (row.host_port.empty()) {
      EXPECT_TRUE(!url || url->encoded_host().empty()) << row.text;
      continue;
    }
    ASSERT_TRUE(url.has_value()) << row.text << ": " << url.error().what();
    EXPECT_EQ(HostPort(*url), row.host_port) << row.text;
    EXPECT_EQ(std::string(url->encoded_path()), row.path) << row.text;
  }
  // User info ends at the last "@": the password and the e-mail stay user info.
  auto mail = *ParseUrl("http://me@corp.example:pw@127.0.0.1:9/p");
  EXPECT_EQ(mail.user(), "me@corp.example");
  EXPECT_EQ(mail.password(), "pw");
  EXPECT_EQ(RedactUrl(mail), "http://127.0.0.1:9/p");
  auto at_in_password = *ParseUrl("http://u:p@ss@127.0.0.1:9/x");
  EXPECT_EQ(at_in_password.password(), "p@ss");
  // The tunnel endpoints are built on the host as configured.
  auto base_url = *ParseHTTPURLWithHost("http://127.0.0.9.evil.test:40693");
  base_url.set_path("/v1/tunnel/t/poll");
  EXPECT_EQ(std::string(base_url.buffer()), "http://127.0.0.9.evil.test:40693/v1/tunnel/t/poll");
  EXPECT_TRUE(CheckUrlReading(base_url).has_value());
}

// A URL that reached the transport without the reader (here: the grammar's own reading of an
// IPv4-prefixed name) is refused before any connection, whatever built it (issue 45).
TEST(UrlReaderTest, TheTransportRefusesAURLCurlReadsOtherwise) {
  auto server = testsupport::TestHttpServer::Start(
      [](const testsupport::TestRequest&) { return testsupport::TestResponse{}; });
  auto transport = NewCurlTransport({});
  const std::string port = std::to_string(server->Port());
  for (const std::string& text :
       {"http://127.0.0.1.evil.test:" + port + "/x", "http://127.0.0.1x:" + port + "/x",
        "http://127.0.0.1.:" + port + "/x"}) {
    auto misread = boost::urls::parse_uri(text);
    ASSERT_TRUE(misread.has_value()) << text;
    Request req;
    req.url = Url(*misread);
    ASSERT_EQ(std::string(req.url.encoded_host()), "127.0.0.1") << text;
    auto resp = transport->RoundTrip(std::move(req));
    ASSERT_FALSE(resp.has_value()) << text;
    EXPECT_THAT(resp.error().what(), HasSubstr("is read otherwise by curl")) << text;
  }
  EXPECT_THAT(server->Requests(), IsEmpty());
  // The reader's own URL for the same text goes through (the name does not resolve here).
  auto read = ParseUrl("http://127.0.0.1:" + port + "/ok");
  ASSERT_TRUE(read.has_value());
  Request ok;
  ok.url = *read;
  auto resp = transport->RoundTrip(std::move(ok));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  EXPECT_EQ(resp->status, 200);
}

// A host curl spells otherwise is rebuilt from curl's reading; its path is curl's too, so the
// server gets the path as configured ("//mcp", not "/.//mcp"), however often the URL is read.
TEST(UrlReaderTest, ARebuiltURLKeepsCurlsPath) {
  auto server = testsupport::TestHttpServer::Start(
      [](const testsupport::TestRequest&) { return testsupport::TestResponse{}; });
  auto transport = NewCurlTransport({});
  const std::string port = std::to_string(server->Port());
  size_t sent = 0;
  for (const std::string host : {"2130706433", "0x7f.1", "127.1", "0x7f000001", "127.0.0.1"}) {
    for (const std::string path : {"//mcp", "///x", "//", "/a//b", "/.//x", "//mcp?q=1"}) {
      const std::string text = "http://" + host + ":" + port + path;
      auto url = ParseUrl(text);
      ASSERT_TRUE(url.has_value()) << text << ": " << url.error().what();
      auto again = ParseUrl(url->buffer());
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(again->buffer(), url->buffer()) << text;
      Request req;
      req.url = *again;
      auto resp = transport->RoundTrip(std::move(req));
      ASSERT_TRUE(resp.has_value()) << text << ": " << resp.error().what();
      ++sent;
      auto requests = server->Requests();
      ASSERT_EQ(requests.size(), sent) << text;
      EXPECT_EQ(requests.back().target, path) << text;
    }
  }
}

// A refused text is named by what is wrong with it, not by the parser's words.
TEST(UrlReaderTest, ARefusalSaysWhatIsWrong) {
  const std::pair<std::string, std::string> rows[] = {
      {"http://h/a b", "a blank is not allowed in a URL (write it as %20)"},
      {"http://h/a\tb", "a tab is not allowed in a URL"},
      {"http://h/a\\b", "a backslash is not allowed in a URL (write it as %5C)"},
      {"http:\\\\h\\x", "a backslash is not allowed in a URL (write it as %5C)"},
      {"http://b\xc3\xbc"
       "cher.test/",
       "a non-ASCII character is not allowed in a URL"},
      {"http://[::1%25lo]:8/", "an IPv6 zone is not supported"},
      {"http://[fe80::1%lo]/", "an IPv6 zone is not supported"},
      {"http://[127.0.0.1]/", "the host in brackets is not an IPv6 address"},
      {"http://u:%%40x@h/", "a \"%\" that is not followed by two hex digits"},
      {"http://h/a\x01b", "a control character is not allowed in a URL"},
      {"http://h/a|b", "the character \"|\" is not allowed in a URL (percent-encode it)"},
  };
  for (const auto& [text, want] : rows) {
    for (const auto& read : {ParseUrl(text), ParseUrlReference(text)}) {
      ASSERT_FALSE(read.has_value()) << text;
      EXPECT_THAT(read.error().what(), HasSubstr(want)) << text;
      for (const char* word : {"leftover", "mismatch", ": invalid"}) {
        EXPECT_THAT(read.error().what(), ::testing::Not(HasSubstr(word))) << text;
      }
    }
  }
  // issue 65: one mistake in one word wherever it is made: a host and port without a scheme,
  // a blank before the scheme.
  const std::pair<std::string, std::string> mistakes[] = {
      {"127.0.0.1:3001/mcp", "the scheme is missing (such as https://)"},
      {"[::1]:3128", "the scheme is missing (such as https://)"},
      {"127.0.0.2:03128", "the scheme is missing (such as https://)"},
      {" http://127.0.0.1:9", "a blank is not allowed in a URL (write it as %20)"},
      {"http://127.0.0.1:9 ", "a blank is not allowed in a URL (write it as %20)"},
  };
  for (const auto& [text, want] : mistakes) {
    auto read = ParseUrlReference(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(std::string(read.error().what()), "parse URL: " + want) << text;
    if (text.find("://") != std::string::npos) {
      EXPECT_EQ(std::string(ParseUrl(text).error().what()), "parse URL: " + want) << text;
    }
  }
  const Url base = *ParseUrl("http://127.0.0.1/mcp");
  auto location = ResolveUrl(base, "/a b");
  ASSERT_FALSE(location.has_value());
  EXPECT_THAT(location.error().what(), HasSubstr("a blank is not allowed"));
}

}  // namespace
}  // namespace grellix::net
