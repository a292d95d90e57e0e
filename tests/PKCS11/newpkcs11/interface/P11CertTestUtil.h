// Certificates made by OpenSSL for the object suites: a DER certificate for
// a public key, issued by a throwaway key, and a certificate's subject.
#ifndef P11_CERT_TEST_UTIL_H
#define P11_CERT_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace p11test {

// A certificate for a public key, with a key-usage extension when one is
// given ("digitalSignature", ...).
inline std::vector<unsigned char> Certificate(EVP_PKEY* subject, const std::string& name,
                                              const char* usage, long serial) {
  EVP_PKEY* issuer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L);
  X509_NAME* dn = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(dn, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, dn);
  X509_set_pubkey(cert, subject);
  if (usage) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  std::vector<unsigned char> out;
  if (issuer != nullptr && X509_sign(cert, issuer, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  X509_free(cert);
  EVP_PKEY_free(issuer);
  return out;
}

// The subject name of a certificate (DER) as the certificate holds it
// (DER); empty when it does not parse.
inline std::vector<unsigned char> CertificateSubject(const std::vector<unsigned char>& der) {
  const unsigned char* at = der.data();
  X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  std::vector<unsigned char> subject;
  unsigned char* out = nullptr;
  const int n = cert != nullptr ? i2d_X509_NAME(X509_get_subject_name(cert), &out) : -1;
  if (n > 0) subject.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  return subject;
}

}  // namespace p11test

#endif
