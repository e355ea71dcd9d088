/*
 * Does the cryptography of an ACME client on top of OpenSSL: P-256 keys as PEM and JWK, ES256
 * signatures, JWS bodies, certificate requests and certificates as PEM. A signed request starts in
 * SignJWS, which embeds PublicJWK's result when it has no key ID, and goes through SignES256,
 * which turns OpenSSL's DER signature into fixed-width bytes. LoadCertificate turns PEM text into
 * a checked Certificate, and the self-signed TLS-ALPN certificate ends there too. The functions
 * share no state but OpenSSL's per-thread error queue, which SSLError and the explicit clears
 * empty so that one failure's reason does not turn up in another's message.
 */
#include "tools/acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <ctime>

#include "tools/security/base64.h"
#include "tools/security/openssl_owners.h"
#include "tools/security/random.h"

namespace kd::acme {
namespace {

using security::Base64Decode;
using security::Base64Encode;
using security::Base64Encoding;

// The coordinates x and y, the private scalar d and the signature halves r and s all have this
// width, so an ES256 signature is 2 * 32 = 64 bytes.
constexpr size_t kCoordinateBytes = 32;  // P-256 field elements and scalars

using security::BioPtr;
using security::BnPtr;
using security::MdCtxPtr;
using security::OpenSSLPtr;
using security::ParamBldPtr;
using security::ParamPtr;
using security::PKeyCtxPtr;
using EcdsaSigPtr = OpenSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;
using ReqPtr = OpenSSLPtr<X509_REQ, X509_REQ_free>;
using ExtPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;

// Takes over the caller's reference: the raw pointer must not be freed by hand afterwards.
PKey OwnKey(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }
X509Ptr OwnCert(X509* cert) { return X509Ptr(cert, X509_free); }

// The reason OpenSSL queued for the last failure, appended to what failed; clears the queue so
// an old reason never shows up in a later error.
Error SSLError(std::string_view what) {
  // Takes the oldest entry of the queue, usually the one nearest the cause, since outer OpenSSL
  // functions add theirs later. It has to be read before the clear drops the rest.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Nothing is queued when OpenSSL was not called at all, as when PrivateKeyToPEM stops at a null
  // key; the message then stands without a reason.
  if (code == 0) return Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof(reason));
  return Error(fmt::format("{}: {}", what, reason));
}

// Returns the 32 raw digest bytes, not hex: JWKThumbprint encodes them as base64url and the
// TLS-ALPN certificate embeds them as they are.
std::string SHA256Raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// Copies the text out, because the memory belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

// Big-endian bytes, filled with zeros on the left to exactly 32. A plain conversion drops leading
// zero bytes, so about one value in 256 would come out short and shift whatever is joined after
// it. A number that needs more than 32 bytes fails.
Result<std::string> PaddedBytes(const BIGNUM* bn) {
  std::string out(kCoordinateBytes, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes) < 0) {
    return Fail("acme: number too large for P-256");
  }
  return out;
}

Result<std::string> JWKMember(const boost::json::object& jwk, std::string_view name) {
  const boost::json::value* value = jwk.if_contains(name);
  if (value == nullptr || !value->is_string()) {
    return Failf("acme: JWK member {:?} missing or not a string", name);
  }
  return std::string(value->get_string());
}

// The decoded length must be exactly 32 bytes, which is 43 characters of unpadded base64url; a
// value whose leading zero byte was dropped is refused. The error names the member but not its
// value, which matters for the private "d".
Result<std::string> DecodeCoordinate(const boost::json::object& jwk, std::string_view name) {
  auto text = JWKMember(jwk, name);
  if (!text) return Fail(text.error());
  auto bytes = Base64Decode(*text, Base64Encoding::kRawURL);
  if (!bytes || bytes->size() != kCoordinateBytes) {
    return Failf("acme: JWK member {:?} is not a 32-byte base64url value", name);
  }
  return bytes;
}

Result<std::chrono::system_clock::time_point> TimeOf(const ASN1_TIME* time) {
  std::tm tm{};
  // The null check comes first because ASN1_TIME_to_tm takes null to mean the current time, which
  // would pass for a real date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return Fail("acme: bad certificate time");
  // The fields are in UTC, so timegm is needed; mktime would shift the result by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A subjectAltName extension with the names as DNS names.
Result<ExtPtr> SubjectAltNames(const std::vector<std::string>& names) {
  GENERAL_NAMES* general_names = sk_GENERAL_NAME_new_null();
  for (const std::string& name : names) {
    GENERAL_NAME* general_name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
    // Ownership moves upwards: the text now belongs to the name, and the push below gives the name
    // to the list. One GENERAL_NAMES_free therefore releases everything.
    GENERAL_NAME_set0_value(general_name, GEN_DNS, text);
    sk_GENERAL_NAME_push(general_names, general_name);
  }
  // The names are encoded into a new extension (0: not critical), so the list can be freed before
  // the result is checked, on success and failure alike.
  ExtPtr extension(X509V3_EXT_i2d(NID_subject_alt_name, 0, general_names));
  GENERAL_NAMES_free(general_names);
  if (!extension) return Fail(SSLError("acme: subjectAltName"));
  return extension;
}

}  // namespace

Result<PKey> GenerateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Fail(SSLError("acme: generating a P-256 key"));
  return OwnKey(key);
}

// The null cipher and passphrase arguments mean the PEM text is not encrypted, so callers must
// treat the result as the secret itself.
Result<std::string> PrivateKeyToPEM(const PKey& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(SSLError("acme: encoding a private key"));
  }
  return BioText(bio.get());
}

// Accepts whatever private key type OpenSSL can read; the curve is not checked here. That lets
// LoadCertificate take keys that are not P-256, while PublicJWK refuses them.
Result<PKey> PrivateKeyFromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Fail(SSLError("acme: reading a private key"));
  return OwnKey(key);
}

Result<boost::json::object> PublicJWK(const PKey& key) {
  char group[64] = {};
  // OpenSSL reports P-256 under the name "prime256v1", also for a key made by GenerateP256Key.
  // Keys without a group name, such as RSA, fail the lookup, and the error it queues is cleared
  // below.
  if (!key ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return Fail("acme: the key is not a P-256 key");
  }
  BIGNUM* x_raw = nullptr;
  BIGNUM* y_raw = nullptr;
  // Given a null pointer, the call allocates the number and leaves it to the caller to free, hence
  // the owners below. A failed read leaves null, which the check after them catches.
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x_raw);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw);
  BnPtr x(x_raw);
  BnPtr y(y_raw);
  if (!x || !y) return Fail(SSLError("acme: reading the public key"));
  auto x_bytes = PaddedBytes(x.get());
  auto y_bytes = PaddedBytes(y.get());
  if (!x_bytes) return Fail(x_bytes.error());
  if (!y_bytes) return Fail(y_bytes.error());
  // Holds public members only, even when the key has a private part, so SignJWS can put it in a
  // header as it is.
  return boost::json::object{{"crv", "P-256"},
                             {"kty", "EC"},
                             {"x", Base64Encode(*x_bytes, Base64Encoding::kRawURL)},
                             {"y", Base64Encode(*y_bytes, Base64Encoding::kRawURL)}};
}

// Builds a key pair when the JWK has a "d" member and a public key otherwise. A "d" that is
// present but malformed is an error, not a reason to fall back to the public key.
Result<PKey> P256KeyFromJWK(const boost::json::object& jwk) {
  auto kty = JWKMember(jwk, "kty");
  auto crv = JWKMember(jwk, "crv");
  if (!kty || *kty != "EC" || !crv || *crv != "P-256") return Fail("acme: not a P-256 JWK");
  auto x = DecodeCoordinate(jwk, "x");
  auto y = DecodeCoordinate(jwk, "y");
  if (!x) return Fail(x.error());
  if (!y) return Fail(y.error());
  // The 0x04 prefix marks both coordinates as present: 1 + 32 + 32 = 65 bytes. The fixed width
  // from DecodeCoordinate is what lets OpenSSL split them again.
  std::string point = "\x04" + *x + *y;  // uncompressed point
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                   point.size());
  // Declared outside the block below because the builder keeps only a pointer to the number until
  // OSSL_PARAM_BLD_to_param copies it. Freed earlier, it would dangle. The same holds for point.
  BnPtr d;
  int selection = EVP_PKEY_PUBLIC_KEY;
  if (jwk.contains("d")) {
    auto d_bytes = DecodeCoordinate(jwk, "d");
    if (!d_bytes) return Fail(d_bytes.error());
    d.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(d_bytes->data()),
                      static_cast<int>(d_bytes->size()), nullptr));
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    selection = EVP_PKEY_KEYPAIR;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return Fail(SSLError("acme: building a key from a JWK"));
  }
  // Owned before the pair check, so that a mismatch frees the key on return.
  PKey owned = OwnKey(key);
  if (d) {
    // The private scalar must belong to the public point, or signatures would not verify.
    PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
      ERR_clear_error();
      return Fail("acme: the JWK's private key does not match its public key");
    }
  }
  return owned;
}

Result<std::string> JWKThumbprint(const boost::json::object& jwk) {
  auto kty = JWKMember(jwk, "kty");
  if (!kty) return Fail(kty.error());
  // Only these members enter the digest, in alphabetical order. Extras such as "d" or "alg" change
  // nothing, so the private and public forms of a key give the same thumbprint. Reordering a list
  // would change every thumbprint of that type.
  std::vector<std::string_view> members;
  if (*kty == "EC") {
    members = {"crv", "kty", "x", "y"};
  } else if (*kty == "RSA") {
    members = {"e", "kty", "n"};
  } else if (*kty == "OKP") {
    members = {"crv", "kty", "x"};
  } else {
    return Failf("acme: unsupported JWK key type {:?}", *kty);
  }
  // Built by hand because order and spacing must be exact: an EC key gives
  // {"crv":"P-256","kty":"EC","x":"...","y":"..."} without any blanks.
  std::string canonical = "{";
  for (std::string_view name : members) {
    auto value = JWKMember(jwk, name);
    if (!value) return Fail(value.error());
    // A size above 1 means a member already follows the opening brace, so the first gets no comma.
    if (canonical.size() > 1) canonical += ',';
    // Serializing the value adds its quotes and escapes, which is why the format string quotes the
    // name alone.
    canonical +=
        fmt::format("\"{}\":{}", name, boost::json::serialize(boost::json::string(*value)));
  }
  canonical += '}';
  return Base64Encode(SHA256Raw(canonical), Base64Encoding::kRawURL);
}

// Token "abc" and thumbprint "xyz" give "abc.xyz", the text whose digest
// TLSALPNChallengeCertificate embeds.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  return fmt::format("{}.{}", token, thumbprint);
}

Result<std::string> SignES256(const PKey& key, std::string_view data) {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t size = 0;
  // With a null output, EVP_DigestSign does not sign; it reports the largest size the DER
  // signature can have.
  if (!key || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Fail(SSLError("acme: signing"));
  }
  std::string der(size, '\0');
  // This call signs and lowers size to the bytes really written, often fewer than the buffer
  // holds. The decoder below must therefore be given size, not der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(SSLError("acme: signing"));
  }
  // OpenSSL gives a DER ECDSA-Sig-Value; JWS wants the two integers side by side.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)));
  if (!sig) return Fail(SSLError("acme: decoding the signature"));
  // DER integers vary in length: a leading zero byte is dropped, and one is added when the top bit
  // is set. Padding each to 32 bytes gives the constant 64 that VerifyES256 expects. The numbers
  // stay owned by sig.
  auto r = PaddedBytes(ECDSA_SIG_get0_r(sig.get()));
  auto s = PaddedBytes(ECDSA_SIG_get0_s(sig.get()));
  if (!r) return Fail(r.error());
  if (!s) return Fail(s.error());
  return *r + *s;
}

// Undoes the conversion of SignES256: splits the 64 bytes into r and s and encodes them as the DER
// that OpenSSL verifies. A null key, a wrong length and a signature that does not match all give
// plain false.
bool VerifyES256(const PKey& key, std::string_view data, std::string_view signature) {
  if (!key || signature.size() != 2 * kCoordinateBytes) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, kCoordinateBytes, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kCoordinateBytes, kCoordinateBytes, nullptr);
  // sig takes ownership of r and s, so they are not freed separately.
  ECDSA_SIG_set0(sig.get(), r, s);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
  int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), der, der_size,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

// Returns the JSON body of a signed request. An empty payload is valid: its encoding is empty too,
// and the signed text then ends with the dot.
Result<std::string> SignJWS(const PKey& key, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  boost::json::object header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // Exactly one of "jwk" and "kid" is set: the whole public key while there is no key ID, the ID
  // from then on.
  if (kid.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk) return Fail(jwk.error());
    header["jwk"] = std::move(*jwk);
  } else {
    header["kid"] = kid;
  }
  std::string protected_b64 = Base64Encode(boost::json::serialize(header), Base64Encoding::kRawURL);
  std::string payload_b64 = Base64Encode(payload, Base64Encoding::kRawURL);
  // The signature covers the encoded texts, so the very same strings must go into the result;
  // serializing the header a second time could yield different bytes.
  auto signature = SignES256(key, protected_b64 + "." + payload_b64);
  if (!signature) return Fail(signature.error());
  return boost::json::serialize(
      boost::json::object{{"protected", protected_b64},
                          {"payload", payload_b64},
                          {"signature", Base64Encode(*signature, Base64Encoding::kRawURL)}});
}

// Returns the request as DER, not PEM. The first name also becomes the common name if it fits;
// otherwise the subject stays empty.
Result<std::string> CreateCSR(const PKey& key, const std::vector<std::string>& names) {
  if (names.empty()) return Fail("acme: a certificate request needs at least one name");
  ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  // A common name is limited to 64 characters; the subjectAltName alone is what counts.
  if (names.front().size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()), -1,
                               -1, 0);
  }
  auto san = SubjectAltNames(names);
  if (!san) return Fail(san.error());
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  // The push stores the pointer without copying, and X509_REQ_add_extensions encodes the list into
  // the request. Afterwards only the list itself is freed; freeing its elements too would release
  // the extension twice.
  sk_X509_EXTENSION_push(extensions, san->get());
  int added = X509_REQ_add_extensions(req.get(), extensions);
  sk_X509_EXTENSION_free(extensions);  // the extension itself stays owned by san
  // Signing comes last because the signature covers the names and the public key. X509_REQ_sign
  // returns the signature's length, hence the test for <= 0 instead of != 1.
  if (added != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail(SSLError("acme: creating the certificate request"));
  }
  unsigned char* der = nullptr;
  int size = i2d_X509_REQ(req.get(), &der);
  if (size <= 0) return Fail(SSLError("acme: encoding the certificate request"));
  std::string out(reinterpret_cast<char*>(der), size);
  OPENSSL_free(der);
  return out;
}

// Keeps the order of the text, which LoadCertificate relies on to find the leaf in front. PEM
// blocks of other kinds are skipped, and a text without certificates is an error, so a successful
// result has a front().
Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.push_back(OwnCert(cert));
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (certs.empty()) return Fail("acme: no certificate in the PEM text");
  return certs;
}

std::string CertificateToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

// Reads the subjectAltName extension only: a certificate without it gives an empty list, even if
// it has a common name. Entries of other kinds, such as IP addresses, are left out.
std::vector<std::string> CertificateDNSNames(X509* cert) {
  std::vector<std::string> names;
  auto* general_names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general_names == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general_names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general_names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       ASN1_STRING_length(text));
  }
  GENERAL_NAMES_free(general_names);
  return names;
}

// Expects the leaf first: only the front certificate is matched against the key and supplies the
// validity dates. The order and signatures of the rest of the chain are not checked.
Result<Certificate> LoadCertificate(std::string_view chain_pem, std::string_view key_pem) {
  auto chain = ParseCertificatesPEM(chain_pem);
  if (!chain) return Fail(chain.error());
  auto key = PrivateKeyFromPEM(key_pem);
  if (!key) return Fail(key.error());
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Fail("acme: the private key does not match the certificate");
  }
  Certificate cert;
  // Written anew from the parsed certificates, so comments or other blocks in the input do not
  // reach chain_pem.
  for (const X509Ptr& one : *chain) cert.chain_pem += CertificateToPEM(one.get());
  auto key_text = PrivateKeyToPEM(*key);
  if (!key_text) return Fail(key_text.error());
  cert.key_pem = std::move(*key_text);
  auto not_before = TimeOf(X509_get0_notBefore(chain->front().get()));
  auto not_after = TimeOf(X509_get0_notAfter(chain->front().get()));
  if (!not_before) return Fail(not_before.error());
  if (!not_after) return Fail(not_after.error());
  cert.not_before = *not_before;
  cert.not_after = *not_after;
  // The moves come last, since the PEM text and the dates above are read from chain and key.
  cert.chain = std::move(*chain);
  cert.key = std::move(*key);
  return cert;
}

// Makes a self-signed certificate with a fresh key on every call; what proves control of the name
// is the digest in the extension, not the key.
Result<Certificate> TLSALPNChallengeCertificate(std::string_view name,
                                                std::string_view key_authorization) {
  auto key = GenerateP256Key();
  if (!key) return Fail(key.error());
  X509Ptr cert = OwnCert(X509_new());
  X509_set_version(cert.get(), 2);  // v3, for the extensions
  unsigned char serial_bytes[16];
  security::RandomBytes(serial_bytes, sizeof(serial_bytes));
  serial_bytes[0] &= 0x7F;  // a positive serial number
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  // Starts an hour in the past, so that a peer whose clock runs somewhat behind does not see it as
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  std::string name_text(name);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (name_text.size() <= 64) {
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name_text.c_str()), -1, -1,
                               0);
  }
  // Issuer and subject are equal because the certificate signs itself. The name is copied, so the
  // common name must be added before this.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key->get());

  auto san = SubjectAltNames({name_text});
  if (!san) return Fail(san.error());
  // extnValue holds the DER of an OCTET STRING that holds the digest.
  std::string digest = SHA256Raw(key_authorization);
  // Tag 0x04 (OCTET STRING) and length 0x20 = 32, then the digest: 34 bytes. The extension adds
  // the outer OCTET STRING itself.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kACMEIdentifierOID).c_str(), 1);
  // The 1 marks the extension critical. The object identifier and the value are copied, so both
  // are freed right after.
  ExtPtr identifier(X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value));
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  // X509_add_ext stores copies, so san and identifier still free their own. Both must be in place
  // before the signature is made.
  if (!identifier || X509_add_ext(cert.get(), san->get(), -1) != 1 ||
      X509_add_ext(cert.get(), identifier.get(), -1) != 1 ||
      X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) {
    return Fail(SSLError("acme: creating the TLS-ALPN challenge certificate"));
  }
  auto key_pem = PrivateKeyToPEM(*key);
  if (!key_pem) return Fail(key_pem.error());
  // Going through PEM fills every field the same way as for any loaded certificate and confirms
  // that the key matches.
  return LoadCertificate(CertificateToPEM(cert.get()), *key_pem);
}

}  // namespace kd::acme
