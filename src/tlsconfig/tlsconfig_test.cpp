/*
 * Runs the bundle loader, the trust report and the client certificate loader against temp files
 * built from test CA certificates and hand-written PEM blocks. Results are checked in three forms:
 * the loaded structs, their JSON, and log records captured in memory. Error texts are compared in
 * full, so a reworded message in the loaders fails here. The mixed-file and log-record tests need
 * a host with system roots. The log guards last for the whole process, so the log-record test
 * depends on no earlier test having written those records with a working logger.
 */
#include "tlsconfig/tlsconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "structlog/handler.h"
#include "structlog/writer.h"
#include "support/test_pki.h"

namespace grellix::tlsconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::TestCa;
using testsupport::WriteTempFile;

// A certificate block whose base64 is fine but whose content is no certificate.
const char kCorruptBlock[] =
    "-----BEGIN CERTIFICATE-----\n"
    "bm90IGEgY2VydGlmaWNhdGUgYXQgYWxs\n"
    "-----END CERTIFICATE-----\n";

// A block that is not even valid base64: not PEM at all, so it is skipped.
const char kUndecodableBlock[] =
    "-----BEGIN CERTIFICATE-----\n"
    "!!!! not base64 !!!!\n"
    "-----END CERTIFICATE-----\n";

// A blank path is a success that holds null, so callers must check the result first and the
// pointer second.
TEST(LoadBundleTest, BlankPathGivesNoBundle) {
  auto bundle = LoadBundle("   ");
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(*bundle, nullptr);
}

// The expected text quotes the path without its surrounding spaces, so trimming has to happen
// before the file is opened.
TEST(LoadBundleTest, UnreadableFileNamesThePath) {
  auto bundle = LoadBundle(" /nonexistent/ca.pem ");
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().what(),
            "read CA bundle \"/nonexistent/ca.pem\": open /nonexistent/ca.pem: no such file or "
            "directory");
}

// A block that fails to parse does not count as a certificate, so a file holding nothing but the
// corrupt block is refused just like an empty one.
TEST(LoadBundleTest, FilesWithoutCertificatesAreRefused) {
  TestCa ca("Key Only");
  for (const std::string& text :
       {std::string(), std::string("just some text\n"), ca.KeyPem(), std::string(kCorruptBlock)}) {
    auto bundle = LoadBundle(WriteTempFile("ca.pem", text));
    ASSERT_FALSE(bundle.has_value()) << text;
    EXPECT_EQ(bundle.error().what(), "PEM bundle contained no certificates");
  }
}

// Of the five pieces in the file, two are reported: the good certificate (cert_count 1) and the
// corrupt block (parse_errors 1). The leading text, the undecodable block and the private key
// leave no entry and no error.
TEST(LoadBundleTest, MixedFileDescribesEveryCertificateBlock) {
  TestCa ca("Grellix Test Root");
  std::string text = "leading text\n" + std::string(kUndecodableBlock) + ca.CertPem() +
                     ca.KeyPem() + kCorruptBlock;
  std::string path = WriteTempFile("mixed.pem", text);
  auto loaded = LoadBundle(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  const Bundle& bundle = **loaded;
  EXPECT_EQ(bundle.path, path);
  ASSERT_TRUE(bundle.extra_bundle.has_value());
  const ExtraBundleSummary& extra = *bundle.extra_bundle;
  EXPECT_EQ(extra.cert_count, 1);
  EXPECT_EQ(extra.parse_errors, 1);
  ASSERT_EQ(extra.certificates.size(), 2u);

  const CertMetadata& good = extra.certificates[0];
  EXPECT_THAT(good.cert_id, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(good.name, "Grellix Test Root");
  EXPECT_EQ(good.subject_cn, "Grellix Test Root");
  // Issuer equals subject because the test CA's certificate is self-signed.
  EXPECT_EQ(good.issuer_cn, "Grellix Test Root");
  EXPECT_EQ(good.description, "extra CA bundle certificate");
  EXPECT_THAT(good.not_before, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_THAT(good.not_after, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_EQ(good.source, path);
  EXPECT_EQ(good.parse_status, "ok");

  // Entries keep file order, and the corrupt block comes last in the text, so it is index 1.
  const CertMetadata& bad = extra.certificates[1];
  EXPECT_EQ(bad.cert_id, "");
  EXPECT_EQ(bad.source, path);
  EXPECT_NE(bad.parse_status, "ok");
  EXPECT_FALSE(bad.parse_status.empty());
  // Empty fields are dropped from the JSON except cert_id, which stays as an empty string.
  // Comparing dumps of ordered_json also pins the member order.
  nlohmann::ordered_json bad_json = bad;
  EXPECT_EQ(bad_json.dump(),
            nlohmann::ordered_json(
                {{"cert_id", ""}, {"source", path}, {"parse_status", bad.parse_status}})
                .dump());

  // The pool is the system roots plus the bundle's certificate.
  const auto& system = internal::SystemRoots();
  ASSERT_TRUE(system.has_value()) << "this host has no system roots";
  EXPECT_TRUE(bundle.system_trust.enabled);
  // The pool drops duplicates, so the sum is exact because a test CA is not among the host's
  // roots: 140 system roots would give 141.
  EXPECT_EQ(bundle.root_cas->Size(), (*system)->Size() + 1);
  EXPECT_THAT(bundle.root_cas->PEM(), HasSubstr(ca.CertPem()));
}

TEST(LoadBundleTest, CertificateWithoutCommonNameIsNamedByItsDN) {
  TestCa ca("Issuing CA");
  // Default options leave the common name empty, so the display name falls back to the subject's
  // distinguished name while subject_cn stays empty.
  testsupport::PemPair no_cn = ca.Issue({});
  auto loaded = LoadBundle(WriteTempFile("nocn.pem", no_cn.cert));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  const CertMetadata& m = (*loaded)->extra_bundle->certificates.at(0);
  EXPECT_EQ(m.subject_cn, "");
  EXPECT_EQ(m.name, "O=grellix tests");
  EXPECT_EQ(m.issuer_cn, "Issuing CA");
  nlohmann::ordered_json j = m;
  EXPECT_FALSE(j.contains("subject_cn"));
  EXPECT_EQ(j["name"], "O=grellix tests");
}

TEST(LoadBundleTest, SystemRootsUnavailableFallsBackToTheBundleAlone) {
  TestCa ca("Only Root");
  // The failure is passed in by hand because SystemRoots() is read once per process and would hand
  // back the host's real roots.
  base::Result<std::shared_ptr<const CertPool>> none = base::Fail("no roots here");
  auto loaded = internal::LoadBundleWithSystem(WriteTempFile("ca.pem", ca.CertPem()), none);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  EXPECT_EQ((*loaded)->root_cas->Size(), 1u);
  nlohmann::ordered_json j = BuildTrustReport(loaded->get());
  // The loader's error text ends up after the fixed prefix in fallback_note, and the empty
  // source_paths is left out.
  EXPECT_EQ(j["system_trust"].dump(),
            R"({"enabled":false,"source":"system cert pool",)"
            R"("fallback_note":"system cert pool unavailable: no roots here"})");
  EXPECT_EQ(j["extra_bundle"]["cert_count"], 1);
  EXPECT_EQ(j["extra_bundle"]["parse_errors"], 0);
}

TEST(TrustReportTest, WithoutBundleHasNoExtraBundleKey) {
  nlohmann::ordered_json j = BuildTrustReport(nullptr);
  EXPECT_FALSE(j.contains("extra_bundle"));
  EXPECT_EQ(j["system_trust"]["source"], "system cert pool");
  EXPECT_FALSE(j["system_trust"].contains("source_paths"));
}

// Keeps the bytes of each Write call as one entry, so counting entries counts records. The view is
// copied because it need not outlive the call.
class CaptureWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    lines.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> lines;
};

TEST(TrustReportTest, LogRecordsAreWrittenOncePerProcess) {
  // If this call used up the guard, the next one would write nothing and the size check below
  // would fail.
  LogTrustReport(structlog::Logger(), nullptr);  // no logger: the guard stays unused
  auto out = std::make_shared<CaptureWriter>();
  structlog::Logger logger(structlog::NewJSONHandler(out));
  auto loaded = LoadBundle(WriteTempFile("ca.pem", TestCa("Logged Root").CertPem()));
  ASSERT_TRUE(loaded.has_value());
  LogTrustReport(logger, loaded->get());
  // The guard ignores which bundle is passed: a null one after a real one is still suppressed.
  LogTrustReport(logger, nullptr);
  ASSERT_EQ(out->lines.size(), 1u);
  auto record = nlohmann::ordered_json::parse(out->lines[0]);
  EXPECT_EQ(record["msg"], "tls trust summary");
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["system_trust"].dump(), R"({"enabled":true,"source":"system cert pool"})");
  EXPECT_EQ(record["extra_bundle"]["path"], (*loaded)->path);
  EXPECT_EQ(record["extra_bundle"]["cert_count"], 1);
  EXPECT_EQ(record["extra_bundle"]["parse_errors"], 0);
  EXPECT_EQ(record["extra_bundle"]["certificates"][0]["name"], "Logged Root");

  out->lines.clear();
  // This record has its own guard, still unused after the trust summary. The null bundle must
  // leave it so, which is why three calls give one line.
  LogBundleUsage(logger, nullptr);
  LogBundleUsage(logger, loaded->get());
  LogBundleUsage(logger, loaded->get());
  ASSERT_EQ(out->lines.size(), 1u);
  record = nlohmann::ordered_json::parse(out->lines[0]);
  EXPECT_EQ(record["msg"], "custom CA bundle configured");
  EXPECT_EQ(record["path"], (*loaded)->path);
}

// The log attributes keep the extra_bundle key with a null value, whereas the JSON report omits
// the key.
TEST(TrustReportTest, AbsentExtraBundleIsNull) {
  std::vector<structlog::Attr> attrs = TrustReportAttrs(BuildTrustReport(nullptr));
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "system_trust");
  EXPECT_EQ(attrs[1].key, "extra_bundle");
  EXPECT_EQ(attrs[1].value.AsAny(), nullptr);
}

TEST(ClientCertificateTest, PathsAndPairs) {
  TestCa ca("Client CA");
  testsupport::CertOptions options;
  options.common_name = "grellix-client";
  options.client_auth = true;
  testsupport::PemPair client = ca.Issue(options);
  options.common_name = "other";
  // Reusing the options changes just the common name; the second pair serves as a valid key that
  // does not belong to the first certificate.
  testsupport::PemPair other = ca.Issue(options);
  std::string cert = WriteTempFile("client.crt", client.cert + ca.CertPem());
  std::string key = WriteTempFile("client.key", client.key);
  std::string other_key = WriteTempFile("other.key", other.key);
  std::string garbage = WriteTempFile("garbage.crt", "no pem here");

  // An empty error means the call must succeed with null, as when both paths are blank.
  struct Case {
    std::string cert, key, error;
  };
  for (const Case& c : std::vector<Case>{
           {" ", "", ""},
           {"", key, "client certificate path is required when key path is set"},
           {cert, " ", "client key path is required when certificate path is set"},
           {cert, other_key,
            "load client certificate/key pair: private key does not match "
            "public key"},
           {"/nonexistent.crt", key,
            "load client certificate/key pair: open /nonexistent.crt: "
            "no such file or directory"},
           {garbage, key, "load client certificate/key pair: no certificate found in " + garbage},
           {cert, garbage,
            "load client certificate/key pair: no usable private key found in " + garbage},
       }) {
    auto loaded = LoadClientCertificate(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
      EXPECT_EQ(*loaded, nullptr);
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.error;
    EXPECT_EQ(loaded.error().what(), c.error);
    // Failing rows that read a real key file must not carry its PEM text into the message.
    EXPECT_THAT(loaded.error().what(), Not(HasSubstr("PRIVATE KEY")));
  }

  // The padded path must come back trimmed in cert_path, as with bundle paths.
  auto loaded = LoadClientCertificate(" " + cert + " ", key);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  const ClientCertificate& cc = **loaded;
  EXPECT_EQ(cc.cert_path, cert);
  EXPECT_EQ(cc.key_path, key);
  // The whole chain is kept, leaf first.
  EXPECT_EQ(cc.certificate->cert_chain_pem, client.cert + ca.CertPem());
  EXPECT_THAT(cc.certificate->key_pem, HasSubstr("PRIVATE KEY"));
}

}  // namespace
}  // namespace grellix::tlsconfig
