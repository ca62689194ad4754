#pragma once

// OpenSSL handles owned the moment they are obtained, and OpenSSL's error queue as text.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace plomix::cms_helper {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
// A stack that only borrows its certificates.
struct X509StackShallowFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct OpensslFree {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509ShallowStackPtr = std::unique_ptr<STACK_OF(X509), X509StackShallowFree>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

// The reason of the last error in OpenSSL's queue (empties the queue); `fallback` when none.
std::string last_openssl_error(const std::string& fallback);

// Password callback for PEM readers that never asks anyone: an encrypted key stays unreadable.
int refuse_password(char* buffer, int size, int rwflag, void* data);

}  // namespace plomix::cms_helper
