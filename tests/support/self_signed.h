// Certificates made on the spot for TLS tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "tools/http/tls.h"

namespace kd::test {

// A self-signed certificate for name (common name and DNS subjectAltName) on a new P-256 key.
inline http::TLSCertificatePtr SelfSigned(const std::string& name) {
  auto certificate = std::make_shared<http::TLSCertificate>();
  certificate->key = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity begins an hour ago, so a slightly slow clock still accepts it, and ends a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed.
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, certificate->key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  // X509_add_ext stores a copy, so ext is still owned here and must be freed.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, certificate->key.get(), EVP_sha256());
  certificate->chain.push_back(cert);
  return certificate;
}

}  // namespace kd::test
