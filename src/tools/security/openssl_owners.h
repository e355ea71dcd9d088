// Owners of OpenSSL objects: unique pointers that free each object with its own OpenSSL call.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace kd::security {

template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter<T, Free>>;

using BioPtr = OpenSSLPtr<BIO, BIO_free_all>;
using BnPtr = OpenSSLPtr<BIGNUM, BN_free>;
using PKeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamBldPtr = OpenSSLPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OpenSSLPtr<OSSL_PARAM, OSSL_PARAM_free>;

}  // namespace kd::security
