/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text. The TestCa
 * constructor builds a self-signed CA and keeps just its PEM, which Issue parses again for each
 * leaf. Both start from NewCert, then set the issuer name and extensions and sign last, because
 * the signature covers everything before it. A failure that is checked ends in Die, which aborts
 * the process.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace grellix::testsupport {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test_pki: %s failed\n", what);
  std::abort();
}

// The free function is a template argument, so the deleter has no state. It must return void,
// which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("EVP_EC_gen");
  return key;
}

// The pointer leads into the BIO's own memory, which has no terminating zero, so the text is
// copied by length while the BIO is still alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) Die("PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password leave the key unencrypted.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    Die("PEM_write_bio_PrivateKey");
  }
  return BioText(bio.get());
}

CertPtr ParseCert(const std::string& pem) {
  // The BIO reads pem in place, so pem must outlive it. Just the first certificate in the text is
  // parsed.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Die("PEM_read_bio_X509");
  return cert;
}

KeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Die("PEM_read_bio_PrivateKey");
  return key;
}

// value uses OpenSSL's config syntax, with "critical," as an optional prefix. The context supplies
// the keys: "hash" is computed from cert's public key and "keyid" is taken from issuer, so the
// public key must be set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Die("X509V3_EXT_conf_nid");
  // Position -1 appends. The certificate takes a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const std::string& cn, int valid_days) {
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0xff becomes 0x7f and the DER integer needs no extra
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (valid_days >= 0) {
    // Starting an hour back tolerates a peer whose clock is a little slow.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
  } else {
    // For -1 the certificate runs from two days ago to one day ago: already expired, but with its
    // start still before its end.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(valid_days - 1) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
  }
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("grellix tests"), -1, -1, 0);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  return cert;
}

}  // namespace

TestCa::TestCa(std::string_view common_name) {
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), std::string(common_name), 365);
  // The issuer is its own subject, which makes this a root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Leaves copy this identifier into their authority key identifier.
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) Die("X509_sign");
  ca_.cert = CertToPem(cert.get());
  ca_.key = KeyToPem(key.get());
}

PemPair TestCa::Issue(const CertOptions& options) const {
  CertPtr ca_cert = ParseCert(ca_.cert);
  KeyPtr ca_key = ParseKey(ca_.key);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), options.common_name, options.valid_days);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  std::string eku;
  // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out.
  if (options.server_auth) eku = "serverAuth";
  if (options.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, eku);
  std::string san;
  for (const auto& d : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) Die("X509_sign");
  return PemPair{CertToPem(cert.get()), KeyToPem(key.get())};
}

TestPki NewTestPki() {
  // The CA has to exist first, as both leaves are issued from it.
  TestPki pki{TestCa(), {}, {}};
  pki.server = pki.ca.Issue(CertOptions{.common_name = "127.0.0.1",
                                        .dns_names = {"localhost"},
                                        .ip_addresses = {"127.0.0.1", "::1"},
                                        .server_auth = true});
  pki.client = pki.ca.Issue(CertOptions{.common_name = "grellix-test-client", .client_auth = true});
  return pki;
}

std::string WriteTempFile(std::string_view name, std::string_view contents) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/grellix-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, so from here on tmpl names the real directory.
  if (!mkdtemp(tmpl.data())) Die("mkdtemp");
  std::string path = tmpl + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary);
  out << contents;
  if (!out) Die("write temp file");
  return path;
}

}  // namespace grellix::testsupport
