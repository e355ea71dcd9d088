// Keys, signatures and certificates of the certificate flow, on OpenSSL: P-256 account and
// certificate keys, JSON web keys and their thumbprints (RFC 7638), ES256 signatures in the raw
// r||s form, flattened JWS messages (RFC 7515), certificate requests, the self-signed TLS-ALPN-01
// challenge certificate (RFC 8737) and the PEM chains a certificate authority hands back.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"

namespace kd::acme {

// Shared owners of OpenSSL objects: copyable, freed with the matching OpenSSL call.
using PKey = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

Result<PKey> GenerateP256Key();
// PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
Result<std::string> PrivateKeyToPEM(const PKey& key);
Result<PKey> PrivateKeyFromPEM(std::string_view pem);

// The public JSON web key of a P-256 key: {"crv":"P-256","kty":"EC","x":...,"y":...}.
Result<boost::json::object> PublicJWK(const PKey& key);
// A P-256 key from its JSON web key: public, or private when "d" is present.
Result<PKey> P256KeyFromJWK(const boost::json::object& jwk);
// The RFC 7638 thumbprint: base64url (no padding) of the SHA-256 of the key's required members
// in lexical order without white space. EC, RSA and OKP keys.
Result<std::string> JWKThumbprint(const boost::json::object& jwk);
// What a challenge answers with: token "." thumbprint.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

// ES256: ECDSA P-256 over SHA-256, the signature as r||s, 32 bytes each.
Result<std::string> SignES256(const PKey& key, std::string_view data);
// Whether the r||s signature of data holds for the key; false for a malformed signature.
bool VerifyES256(const PKey& key, std::string_view data, std::string_view signature);

// A flattened JWS JSON message {"protected","payload","signature"} signed with ES256. The
// protected header carries "alg", "nonce", "url" and either "kid" (when kid is not empty) or the
// key's public "jwk". An empty payload is a POST-as-GET.
Result<std::string> SignJWS(const PKey& key, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload);

// A PKCS#10 certificate request (DER) signed by key for the names: the first is the subject's
// common name, all of them are subjectAltName DNS names.
Result<std::string> CreateCSR(const PKey& key, const std::vector<std::string>& names);

// A certificate with its private key, as PEM texts and as OpenSSL objects.
struct Certificate {
  std::string chain_pem;       // leaf first, then the intermediates
  std::string key_pem;         // PKCS#8
  std::vector<X509Ptr> chain;  // leaf first
  PKey key;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;

  X509* Leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// Parses every certificate of a PEM text in order; text between the blocks is ignored. Fails
// when there is none.
Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem);
std::string CertificateToPEM(X509* cert);
// The DNS names of the certificate's subjectAltName.
std::vector<std::string> CertificateDNSNames(X509* cert);
// A certificate from its PEM chain and key, checked: the key must match the leaf.
Result<Certificate> LoadCertificate(std::string_view chain_pem, std::string_view key_pem);

// The OID of the id-pe-acmeIdentifier extension of TLS-ALPN-01 certificates.
inline constexpr std::string_view kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";

// The self-signed certificate that answers a TLS-ALPN-01 challenge for name: a fresh P-256 key,
// name as the only subjectAltName, and the critical acmeIdentifier extension holding the DER
// OCTET STRING of the SHA-256 of the key authorization. Valid from an hour ago for a week.
Result<Certificate> TLSALPNChallengeCertificate(std::string_view name,
                                                std::string_view key_authorization);

}  // namespace kd::acme
