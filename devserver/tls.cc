/*
 * Builds a short chain of trust in memory and returns it as PEM text. MakeTlsMaterial generates
 * two P-256 keys, then has MakeCert build the authority first, because the server certificate
 * takes its issuer name and key identifier from it. ToPem turns the finished objects into strings.
 * The authority's private key is not part of the result and is freed on return, so nothing more
 * can be signed with it.
 */
#include "devserver/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace trelvix::devserver {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Parses `value` in OpenSSL's configuration syntax; the context lets "hash" and "keyid" find the
// subject's key and the issuer's identifier. X509_add_ext stores a copy, so `ext` is still freed
// here.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A null `issuer` makes the certificate self-signed, and `issuer_key` must then be `key`.
// `alt_names` is read only when `ca` is false.
Result<Cert> MakeCert(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuer_key, bool ca, const std::string& alt_names) {
  Cert cert(X509_new());
  if (!cert) return Fail("tls: X509_new failed");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("tls: no random serial number");
  // Keeps the serial positive within 16 bytes: a first byte of 0xff becomes 0x7f, where DER would
  // otherwise need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Starting an
  // hour back tolerates clients with slow clocks.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                        -1, -1, 0) == 1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage,
                      "critical,keyCertSign,cRLSign,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // "keyid:always" fails unless the issuer already carries a subject key identifier, which the
    // branch above adds.
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names) &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field above. Success returns the
  // signature's length, not 1.
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok) return Failf("tls: cannot make the certificate {:?}", common_name);
  return cert;
}

template <typename WriteFn>
std::string ToPem(WriteFn write) {
  // The BIO owns the bytes, so they are copied out before it is freed. An empty string means
  // failure.
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TlsMaterial> MakeTlsMaterial(const std::vector<std::string>& hosts) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return Fail("tls: cannot generate a key");
  std::string alt = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& h : hosts) {
    if (h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1") continue;
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
    alt += fmt::format(",{}:{}", ip ? "IP" : "DNS", h);
  }
  auto ca = MakeCert("trelvix-devserver-ca", ca_key.get(), nullptr, ca_key.get(), true, "");
  if (!ca) return std::unexpected(ca.error());
  auto cert = MakeCert("trelvix-devserver", key.get(), ca->get(), ca_key.get(), false, alt);
  if (!cert) return std::unexpected(cert.error());
  TlsMaterial m;
  m.ca_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  m.cert_pem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  m.key_pem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (m.ca_pem.empty() || m.cert_pem.empty() || m.key_pem.empty()) {
    return Fail("tls: cannot write the certificates");
  }
  return m;
}

}  // namespace trelvix::devserver
