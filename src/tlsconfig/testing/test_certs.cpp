/*
 * Builds short-lived certificates with OpenSSL and writes text to temporary files for tests.
 * MakeCA and MakeLeaf both start from newCert, which fills in an unsigned certificate, then set
 * the issuer, add extensions and sign last, because the signature covers everything before it.
 * Certificates and keys pass between calls as PEM text, so MakeLeaf parses the CA's PEM again
 * before signing with its key. Steps guarded by check throw std::runtime_error on failure.
 */
#include "tlsconfig/testing/test_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace grellix::tlsconfig::testing {
namespace {

// One deleter with an overload per OpenSSL type, so the same name serves for the smart pointers
// used here.
struct Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller frees
// the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len);
}

std::string toPEM(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  return bioText(bio.get());
}

std::string toPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(bio.get());
}

std::unique_ptr<X509, Free> readCert(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read cert");
  return cert;
}

std::unique_ptr<EVP_PKEY, Free> readKey(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, Free> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

// value uses OpenSSL's configuration syntax. The context supplies the certificates that some
// values are computed from: "hash" needs the subject's public key, "keyid" the issuer's key
// identifier, so both must be set beforehand. X509_add_ext stores a copy, which is why ext is
// freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, Free> newCert(EVP_PKEY* key, const std::string& cn, const std::string& org) {
  std::unique_ptr<X509, Free> cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^63, so it fits in eight bytes without a leading
  // zero byte for the sign.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates clocks that differ a little; the certificate ends 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_set_pubkey(cert.get(), key);
  return cert;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

CertKey MakeCA(const std::string& common_name, const std::string& organization) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "ec key");
  auto cert = newCert(key.get(), common_name, organization);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // MakeLeaf depends on this identifier for its authority key identifier.
  addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, hence the test for more than zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign ca");
  return {toPEM(cert.get()), toPEM(key.get())};
}

CertKey MakeLeaf(const CertKey& ca, const std::string& common_name,
                 const std::vector<std::string>& names, bool client) {
  auto ca_cert = readCert(ca.cert_pem);
  auto ca_key = readKey(ca.key_pem);
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "ec key");
  auto cert = newCert(key.get(), common_name, "Grellix Test");
  // The issuer must equal the CA's subject name, or a verifier can't link the leaf to its CA.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  addExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert.get(), ca_cert.get(), NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  // "always" makes this fail if the CA certificate has no subject key identifier.
  addExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) {
    std::string san;
    for (const std::string& n : names) {
      if (!san.empty()) san += ",";
      san += (isIP(n) ? "IP:" : "DNS:") + n;
    }
    addExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  }
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");
  return {toPEM(cert.get()), toPEM(key.get())};
}

// The process id and a counter make the directory name differ between processes and between calls.
// mkdir fails on an existing directory, so an old one is not reused. The stream closes on return,
// before the caller sees the path.
std::string WriteTempFile(const std::string& name, const std::string& text) {
  static std::atomic<int> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grellix-tls-" +
                    std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  check(mkdir(dir.c_str(), 0700) == 0, "mkdir");
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(static_cast<bool>(out), "write file");
  return path;
}

}  // namespace grellix::tlsconfig::testing
