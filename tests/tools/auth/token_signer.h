// Identity tokens made in the tests: an RSA key generated here, its key set entry, and JWTs
// signed with it (or with HMAC, or not at all) the way a provider or a forger would.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>

#include "tools/security/base64.h"
#include "tools/security/hash.h"

namespace kd::auth::test {

// Unpadded base64 with the URL alphabet, as JWT segments and the numbers in a key set entry
// require.
inline std::string Base64URL(std::string_view data) {
  return security::Base64Encode(data, security::Base64Encoding::kRawURL);
}

// Each signer constructed generates its own key, so a second one gives tokens that do not verify
// against the first one's key set. Copies share the key.
class RSASigner {
 public:
  RSASigner() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  // The key set entry of the public key.
  boost::json::object JWK(std::string_view kid, std::string_view alg = "RS256") const {
    // The numbers are the base64url of their big-endian bytes: the usual exponent 65537 is 01 00
    // 01 and becomes "AQAB".
    boost::json::object jwk{{"kty", "RSA"},
                            {"kid", kid},
                            {"use", "sig"},
                            {"n", Base64URL(Number(OSSL_PKEY_PARAM_RSA_N))},
                            {"e", Base64URL(Number(OSSL_PKEY_PARAM_RSA_E))}};
    // An empty alg leaves the member out, for an entry that does not name its algorithm.
    if (!alg.empty()) jwk["alg"] = alg;
    return jwk;
  }

  std::string PublicPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied into the string before
    // the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }

  // A token signed with RS256, RS384 or RS512, whatever the header says.
  std::string Sign(const boost::json::object& header, const boost::json::object& claims,
                   std::string_view alg = "RS256") const {
    const std::string signed_part = SignedPart(header, claims);
    // Any other name falls back to SHA-256. The header is not consulted, so it can disagree with
    // the real signature.
    const EVP_MD* md = alg == "RS512" ? EVP_sha512() : alg == "RS384" ? EVP_sha384() : EVP_sha256();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t size = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get());
    // With no output buffer this call only reports the largest signature size, 256 bytes for a
    // 2048-bit key; the second call signs.
    EVP_DigestSign(ctx.get(), nullptr, &size,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    std::string signature(size, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    signature.resize(size);
    return signed_part + "." + Base64URL(signature);
  }

  // Static, as it needs only the secret. The header is taken as given, so the caller must set its
  // alg.
  static std::string SignHS256(const boost::json::object& header, const boost::json::object& claims,
                               std::string_view secret) {
    const std::string signed_part = SignedPart(header, claims);
    return signed_part + "." + Base64URL(security::HMACSHA256(signed_part, secret));
  }

  // The final dot keeps the three-part form, with an empty signature.
  static std::string Unsigned(const boost::json::object& header,
                              const boost::json::object& claims) {
    return SignedPart(header, claims) + ".";
  }

 private:
  // Callers sign this exact string and put the same one in the token; serializing twice could
  // break the match.
  static std::string SignedPart(const boost::json::object& header,
                                const boost::json::object& claims) {
    return Base64URL(boost::json::serialize(header)) + "." +
           Base64URL(boost::json::serialize(claims));
  }

  // A null bn makes OpenSSL allocate the number, which must then be freed here. BN_num_bytes gives
  // the shortest length, so there are no leading zero bytes.
  std::string Number(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
  }

  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace kd::auth::test
