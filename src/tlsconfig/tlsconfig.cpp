/*
 * Turns PEM files into certificate pools and client key pairs, and describes the resulting trust
 * for JSON output and logs. LoadBundle takes the system roots, which are loaded once per process,
 * and adds the certificates of a configured file to a copy of them; LoadClientCertificate reads
 * and matches a certificate chain and its key. Both return a null pointer as a success when
 * nothing is configured, so callers must tell that from an error. BuildTrustReport condenses a
 * bundle, or the system roots alone, into a report that TrustReportAttrs and the to_json functions
 * write out.
 */
#include "tlsconfig/tlsconfig.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/file.h"
#include "base/text.h"

namespace grellix::tlsconfig {
namespace {

using base::Error;
using base::Fail;
using base::Result;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// For buffers that OpenSSL allocated itself, such as those from PEM_read_bio; they must go back
// through its own allocator.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

using base::TrimSpace;

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Error::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short count means end of file or a read error; ferror below tells the two apart.
    if (n < sizeof buf) break;
  }
  // Saved before fclose, which may change errno.
  int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno != 0) return Fail(Error::Errorf("read {}: {}", path, std::strerror(read_errno)));
  return data;
}

// The reason of the last OpenSSL error, and the queue cleared.
std::string takeOpenSSLError(std::string_view fallback) {
  // Takes the newest entry of the thread's error queue. Clearing the queue afterwards keeps an old
  // error from being reported as the reason for a later failure.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// Two lowercase digits per byte, high half first, so 0xAF gives "af" and a digest 64 characters.
// Empty if hashing fails.
std::string hexSHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// data holds the decoded bytes, which for a certificate are its DER form, not the base64 text.
struct PemBlock {
  std::string type;
  std::string data;
};

// Every PEM block of text in order; text outside blocks and undecodable blocks are skipped.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  if (text.empty()) return blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    // The number of unread bytes is noted before each read so that a failed read can be checked
    // for progress.
    size_t before = BIO_ctrl_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    std::unique_ptr<char, OpenSSLFree> name_owner(name);
    std::unique_ptr<char, OpenSSLFree> header_owner(header);
    std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
    if (ok == 1) {
      blocks.push_back({name, std::string(reinterpret_cast<char*>(data), len)});
      continue;
    }
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // No further BEGIN line is the normal end of the text. After another error, such as bad
    // base64, the loop goes on with the next block, but just if the failed read consumed something
    // and bytes remain; otherwise it could repeat forever.
    if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
    size_t after = BIO_ctrl_pending(bio.get());
    if (after == 0 || after >= before) break;
  }
  return blocks;
}

// Parses one DER certificate; the whole input must be the certificate.
Result<X509Ptr> parseDER(std::string_view der) {
  // d2i_X509 moves p past what it consumed. For an 800-byte certificate followed by 2 more bytes p
  // stops at 800, not 802, and the input is refused.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail("malformed certificate: " + takeOpenSSLError("cannot parse"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("malformed certificate: trailing data");
  }
  return cert;
}

std::string entryText(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), len);
  OPENSSL_free(utf8);
  return out;
}

// The last common name of a name, as most TLS stacks report it.
std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  // A search starts after the index it is given, so -1 begins at the first entry and each hit
  // leads on to the next until a negative result.
  int index = -1;
  int last = -1;
  while ((index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) >= 0) last = index;
  if (last < 0) return {};
  return entryText(X509_NAME_get_entry(name, last));
}

std::string rfc2253(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return {};
  // Without the ESC_MSB flag, non-ASCII characters stay readable as UTF-8 instead of becoming
  // backslash escapes.
  unsigned long flags = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, len);
}

std::string rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test has to come first, because ASN1_TIME_to_tm fills in the current time when given
  // null.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
  return buf;
}

// cert and der must be the same certificate: the id is the hash of der, the other fields are read
// from cert. The display name is the common name, or the whole subject if that is blank: a subject
// with just C=DE and O=Grellix Test gets "O=Grellix Test,C=DE", since RFC 2253 prints the last
// entry first.
CertMetadata describe(X509* cert, std::string_view der, const std::string& source) {
  CertMetadata m;
  m.cert_id = hexSHA256(der);
  m.subject_cn = commonName(X509_get_subject_name(cert));
  m.issuer_cn = commonName(X509_get_issuer_name(cert));
  std::string dn = rfc2253(X509_get_subject_name(cert));
  if (!TrimSpace(m.subject_cn).empty()) {
    m.name = m.subject_cn;
  } else if (!TrimSpace(dn).empty()) {
    m.name = dn;
  }
  m.description = "extra CA bundle certificate";
  m.not_before = rfc3339(X509_get0_notBefore(cert));
  m.not_after = rfc3339(X509_get0_notAfter(cert));
  m.source = source;
  m.parse_status = "ok";
  return m;
}

// SSL_CERT_FILE, if not empty, replaces the list. Otherwise the order matters, because
// loadSystemRoots stops at the first file that yields a certificate.
std::vector<std::string> systemRootFiles() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    return {file};
  }
  std::vector<std::string> files;
  if (const char* def = X509_get_default_cert_file(); def != nullptr) files.emplace_back(def);
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    files.emplace_back(f);
  }
  return files;
}

std::vector<std::string> systemRootDirs() {
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    std::vector<std::string> out;
    std::string_view rest = dirs;
    while (!rest.empty()) {
      // Without a further colon, substr takes the whole rest and the loop ends. Empty parts are
      // dropped, so "/a::/b" gives /a and /b.
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) out.emplace_back(dir);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return out;
  }
  return {"/etc/ssl/certs", "/etc/pki/tls/certs"};
}

// Adds every parseable certificate of a PEM text; gives how many parsed.
int addPEM(CertPool& pool, std::string_view text) {
  int parsed = 0;
  for (PemBlock& block : pemBlocks(text)) {
    if (block.type != "CERTIFICATE") continue;
    // Checked here because AddDER also stores bytes that don't parse.
    if (!parseDER(block.data)) continue;
    ++parsed;
    pool.AddDER(std::move(block.data));
  }
  return parsed;
}

// Files are alternatives, directories are merged: the first file with a parseable certificate
// settles the matter, and just when none has one are the directories read, in full. Unreadable
// files are skipped, and the load fails if the pool is still empty at the end.
Result<std::shared_ptr<const CertPool>> loadSystemRoots() {
  auto pool = std::make_shared<CertPool>();
  for (const std::string& file : systemRootFiles()) {
    Result<std::string> data = readFile(file);
    if (data && addPEM(*pool, *data) > 0) return std::shared_ptr<const CertPool>(pool);
  }
  for (const std::string& dir : systemRootDirs()) {
    // With an error code, a directory that can't be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string ext = entry.path().extension().string();
      if (ext != ".pem" && ext != ".crt") continue;
      if (Result<std::string> data = readFile(entry.path().string())) addPEM(*pool, *data);
    }
  }
  if (pool->Empty()) return Fail("no system root certificates found");
  return std::shared_ptr<const CertPool>(pool);
}

SystemTrustSummary systemSummary(const Result<std::shared_ptr<const CertPool>>& system) {
  SystemTrustSummary s;
  s.enabled = system.has_value();
  if (!system) s.fallback_note = "system cert pool unavailable: " + system.error().what();
  return s;
}

}  // namespace

// Keeps the pool free of duplicates by comparing whole DER encodings, and returns false for one it
// already has. der_ takes the bytes even if they don't parse, while pem_ grows just for those that
// do, so the callers here parse first.
bool CertPool::AddDER(std::string der) {
  for (const std::string& have : der_) {
    if (have == der) return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(bio.get(), &data);
      pem_.append(data, len);
    }
  }
  ERR_clear_error();
  der_.push_back(std::move(der));
  return true;
}

namespace internal {

const Result<std::shared_ptr<const CertPool>>& SystemRoots() {
  // Initialised once, on first use, and in a thread-safe way. A failure is kept as well, so later
  // changes to the files or environment variables have no effect in this process.
  static const Result<std::shared_ptr<const CertPool>> roots = loadSystemRoots();
  return roots;
}

// Takes the system roots as an argument, including a failed result. In that case the load still
// succeeds with the bundle's certificates alone, and the reason goes into the summary's
// fallback_note.
Result<std::shared_ptr<const Bundle>> LoadBundleWithSystem(
    std::string_view raw_path, const Result<std::shared_ptr<const CertPool>>& system) {
  std::string path(TrimSpace(raw_path));
  if (path.empty()) return std::shared_ptr<const Bundle>();
  Result<std::string> data =
      base::ReadUserFile(path, base::kUserConfigFileLimit, base::kUserFileReadTimeout);
  if (!data) return Fail(Error::Wrap(data.error(), "read CA bundle " + base::Quote(path)));

  // Starts from a copy, so the shared system pool stays unchanged.
  auto pool = system ? std::make_shared<CertPool>(**system) : std::make_shared<CertPool>();
  auto extra = std::make_shared<CertPool>();
  ExtraBundleSummary summary;
  summary.path = path;
  for (PemBlock& block : pemBlocks(*data)) {
    if (block.type != "CERTIFICATE") continue;
    Result<X509Ptr> cert = parseDER(block.data);
    // A malformed certificate is recorded but doesn't stop the load: three blocks with one bad
    // give cert_count 2, parse_errors 1 and three entries. If none parses, the load fails below.
    if (!cert) {
      CertMetadata failed;
      failed.source = path;
      failed.parse_status = cert.error().what();
      summary.certificates.push_back(std::move(failed));
      ++summary.parse_errors;
      continue;
    }
    summary.certificates.push_back(describe(cert->get(), block.data, path));
    ++summary.cert_count;
    // extra gets a copy and must come before the next line, which moves the bytes away.
    extra->AddDER(block.data);
    pool->AddDER(std::move(block.data));
  }
  if (summary.cert_count == 0) return Fail("PEM bundle contained no certificates");

  auto bundle = std::make_shared<Bundle>();
  bundle->path = path;
  bundle->root_cas = std::move(pool);
  bundle->extra_cas = std::move(extra);
  bundle->system_trust = systemSummary(system);
  bundle->extra_bundle = std::move(summary);
  return std::shared_ptr<const Bundle>(std::move(bundle));
}

}  // namespace internal

Result<std::shared_ptr<const Bundle>> LoadBundle(std::string_view path) {
  // Tested here as well, since evaluating SystemRoots() for the call below would load the system
  // roots for nothing.
  if (TrimSpace(path).empty()) return std::shared_ptr<const Bundle>();
  return internal::LoadBundleWithSystem(path, internal::SystemRoots());
}

// Both paths blank means no client certificate; one without the other is an error. Failures past
// that point share the prefix that pairError adds.
Result<std::shared_ptr<const ClientCertificate>> LoadClientCertificate(
    std::string_view raw_cert_path, std::string_view raw_key_path) {
  std::string cert_path(TrimSpace(raw_cert_path));
  std::string key_path(TrimSpace(raw_key_path));
  if (cert_path.empty() && key_path.empty()) return std::shared_ptr<const ClientCertificate>();
  if (cert_path.empty()) return Fail("client certificate path is required when key path is set");
  if (key_path.empty()) return Fail("client key path is required when certificate path is set");

  auto pairError = [](const Error& cause) {
    return Fail(Error::Wrap(cause, "load client certificate/key pair"));
  };
  Result<std::string> cert_text =
      base::ReadUserFile(cert_path, base::kUserConfigFileLimit, base::kUserFileReadTimeout);
  if (!cert_text) return pairError(cert_text.error());
  Result<std::string> key_text =
      base::ReadUserFile(key_path, base::kUserSecretFileLimit, base::kUserFileReadTimeout);
  if (!key_text) return pairError(key_text.error());

  auto pair = std::make_shared<KeyPair>();
  X509Ptr leaf;
  // The chain is written out again in file order, and its first certificate is taken as the leaf,
  // so the file must begin with the one that belongs to the key. Unlike in a CA bundle, one
  // malformed certificate fails the whole load.
  for (PemBlock& block : pemBlocks(*cert_text)) {
    if (block.type != "CERTIFICATE") continue;
    Result<X509Ptr> cert = parseDER(block.data);
    if (!cert)
      return pairError(Error::New("certificate in " + cert_path + ": " + cert.error().what()));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert->get()) != 1) {
      return pairError(Error::New("encode certificate: " + takeOpenSSLError("failed")));
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    pair->cert_chain_pem.append(data, len);
    if (!leaf) leaf = std::move(*cert);
  }
  if (!leaf) return pairError(Error::New("no certificate found in " + cert_path));

  // No pass phrase prompt: an encrypted key is refused rather than waiting on a terminal.
  auto no_pass = [](char*, int, int, void*) -> int { return -1; };
  BioPtr key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  PKeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass, nullptr)
                      : nullptr);
  if (!key) {
    ERR_clear_error();
    return pairError(Error::New("no usable private key found in " + key_path));
  }
  // Compares the key with the leaf's public key, so a mismatch shows up at load time and not in a
  // handshake.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return pairError(Error::New("private key does not match public key"));
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return pairError(Error::New("encode private key failed"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  pair->key_pem.assign(data, len);
  // Overwrites the BIO's copy of the private key once pair holds its own, so the two lines can't
  // be swapped.
  OPENSSL_cleanse(data, len);

  auto cc = std::make_shared<ClientCertificate>();
  cc->cert_path = cert_path;
  cc->key_path = key_path;
  cc->certificate = std::move(pair);
  return std::shared_ptr<const ClientCertificate>(std::move(cc));
}

// Without a bundle the report covers the system roots, loading them if this is their first use.
TrustReport BuildTrustReport(const Bundle* bundle) {
  if (bundle != nullptr) return TrustReport{bundle->system_trust, bundle->extra_bundle};
  return TrustReport{systemSummary(internal::SystemRoots()), std::nullopt};
}

std::vector<structlog::Attr> TrustReportAttrs(const TrustReport& report) {
  const SystemTrustSummary& sys = report.system_trust;
  std::vector<structlog::Attr> system = {structlog::Bool("enabled", sys.enabled),
                                         structlog::String("source", sys.source)};
  if (!sys.source_paths.empty())
    system.push_back(structlog::Strings("source_paths", sys.source_paths));
  if (!sys.fallback_note.empty())
    system.push_back(structlog::String("fallback_note", sys.fallback_note));

  std::vector<structlog::Attr> attrs;
  attrs.push_back(structlog::Group("system_trust", std::move(system)));
  if (!report.extra_bundle) {
    // An absent bundle is logged as an explicit null, whereas to_json for TrustReport leaves the
    // key out.
    attrs.push_back(structlog::Any("extra_bundle", nullptr));
    return attrs;
  }
  const ExtraBundleSummary& extra = *report.extra_bundle;
  std::vector<structlog::Attr> bundle;
  if (!extra.path.empty()) bundle.push_back(structlog::String("path", extra.path));
  bundle.push_back(structlog::Int("cert_count", extra.cert_count));
  bundle.push_back(structlog::Int("parse_errors", extra.parse_errors));
  if (!extra.certificates.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CertMetadata& m : extra.certificates) list.push_back(m);
    // The text round trip turns the ordered list into a plain json value. Its objects sort their
    // keys, so the field order chosen in to_json is not kept in the log.
    bundle.push_back(structlog::Any("certificates", nlohmann::json::parse(list.dump())));
  }
  attrs.push_back(structlog::Group("extra_bundle", std::move(bundle)));
  return attrs;
}

// Logs once per process, whichever bundle comes first. An unset logger returns before call_once,
// so that call doesn't use up the one chance.
void LogTrustReport(const structlog::Logger& logger, const Bundle* bundle) {
  if (!logger) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    logger.Info(base::Context(), "tls trust summary", TrustReportAttrs(BuildTrustReport(bundle)));
  });
}

void LogBundleUsage(const structlog::Logger& logger, const Bundle* bundle) {
  if (!logger || bundle == nullptr) return;
  // A flag of its own, so this message and the trust summary don't suppress each other. A null
  // bundle leaves it unused.
  static std::once_flag once;
  std::call_once(once, [&] {
    logger.Info(base::Context(), "custom CA bundle configured",
                {structlog::String("path", bundle->path)});
  });
}

// ordered_json keeps insertion order, so the order of the statements is the order in the output.
// Empty lists and notes are left out.
void to_json(nlohmann::ordered_json& j, const SystemTrustSummary& s) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = s.enabled;
  j["source"] = s.source;
  if (!s.source_paths.empty()) j["source_paths"] = s.source_paths;
  if (!s.fallback_note.empty()) j["fallback_note"] = s.fallback_note;
}

// cert_id and parse_status are written even when empty, the other fields just when they have text.
// An entry that failed to parse still shows its source and, in parse_status, the reason.
void to_json(nlohmann::ordered_json& j, const CertMetadata& m) {
  j = nlohmann::ordered_json::object();
  j["cert_id"] = m.cert_id;
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("name", m.name);
  put("description", m.description);
  put("subject_cn", m.subject_cn);
  put("issuer_cn", m.issuer_cn);
  put("not_before", m.not_before);
  put("not_after", m.not_after);
  put("source", m.source);
  j["parse_status"] = m.parse_status;
}

void to_json(nlohmann::ordered_json& j, const ExtraBundleSummary& s) {
  j = nlohmann::ordered_json::object();
  if (!s.path.empty()) j["path"] = s.path;
  j["cert_count"] = s.cert_count;
  j["parse_errors"] = s.parse_errors;
  if (!s.certificates.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CertMetadata& m : s.certificates) list.push_back(m);
    j["certificates"] = std::move(list);
  }
}

void to_json(nlohmann::ordered_json& j, const TrustReport& r) {
  j = nlohmann::ordered_json::object();
  j["system_trust"] = r.system_trust;
  // No key at all when there is no extra bundle, so readers must test for its presence.
  if (r.extra_bundle) j["extra_bundle"] = *r.extra_bundle;
}

}  // namespace grellix::tlsconfig
