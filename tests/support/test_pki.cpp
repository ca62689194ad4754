/*
 * Builds a throwaway two-level certificate authority with OpenSSL: the constructor makes a
 * self-signed EC root and an EC intermediate it signs, and issue signs a fresh leaf with the
 * intermediate. Each certificate comes from make_certificate, and the results leave as PEM text,
 * an encrypted PEM key, a SHA-1 thumbprint and a PKCS#12 blob, all written through memory BIOs.
 * The deleter structs let unique_ptr free each OpenSSL object on every path, including when check
 * throws.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "util/random.hpp"

namespace plomix::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Every OpenSSL failure becomes an exception naming the step, e.g. "test PKI: signing".
void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test PKI: ") + what);
}

PkeyPtr make_key(KeyKind kind) {
  // RSA keys are 2048 bits; EC keys use the P-256 curve.
  PkeyPtr key(kind == KeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Both certificates are given so that "hash" can hash the subject's public key and
  // "keyid:always" can read the issuer's key identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext keeps a copy, so the local extension is freed here.
  X509_EXTENSION_free(extension);
}

// Shared by every TestPki in the process, so serials run on across instances; in the first TestPki
// the root gets 1, the intermediate 2 and the first leaf 3.
long serial_counter = 1;

X509Ptr make_certificate(const std::vector<std::pair<std::string, std::string>>& subject,
                         EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                         std::chrono::seconds not_before, std::chrono::seconds not_after) {
  X509Ptr certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // Version numbers count from 0, so 2 is X.509 v3, which extensions need.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial_counter++);
  // Offsets are seconds from now; -86400 starts validity one day ago.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before.count());
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after.count());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const auto& [field, value] : subject) {
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "subject");
  }
  // With no issuer the certificate is self-signed: its issuer name copies its own subject, which
  // is why the subject is filled in first, and its own key signs it.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  // The public key must be set before the subject key identifier, which hashes it.
  X509_set_pubkey(certificate.get(), key);
  if (is_ca) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), signer, NID_key_usage,
                  "critical,digitalSignature,nonRepudiation");
  }
  add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr)
    add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signing");
  return certificate;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The length is used rather than a terminator, so DER bytes with zeros survive.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bio_text(bio.get());
}

std::string encrypted_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The API takes a non-const char*, hence the writable array; sizeof - 1 drops the terminator,
  // giving length 6.
  static char password[] = "secret";
  check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password,
                                      sizeof password - 1, nullptr, nullptr) == 1,
        "encrypted key PEM");
  return bio_text(bio.get());
}

std::string thumbprint_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(X509_digest(certificate, EVP_sha1(), digest, &length) == 1, "digest");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // Each SHA-1 byte becomes two upper-case digits, e.g. 0xA3 gives "A3", so the 20 bytes give 40
    // characters.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

struct TestPki::State {
  PkeyPtr root_key;
  X509Ptr root;
  PkeyPtr intermediate_key;
  X509Ptr intermediate;
  std::string root_pem;
  std::string intermediate_pem;
};

TestPki::TestPki() : state_(std::make_unique<State>()) {
  // 3650 days; both authority certificates stay valid from a day ago for ten years.
  const std::chrono::seconds ten_years = std::chrono::hours(24 * 3650);
  state_->root_key = make_key(KeyKind::Ec);
  state_->root = make_certificate({{"C", "RU"}, {"O", "Plomix Test"}, {"CN", "Plomix Test Root"}},
                                  state_->root_key.get(), nullptr, nullptr, true,
                                  std::chrono::seconds(-86400), ten_years);
  state_->intermediate_key = make_key(KeyKind::Ec);
  state_->intermediate =
      make_certificate({{"C", "RU"}, {"O", "Plomix Test"}, {"CN", "Plomix Test Intermediate"}},
                       state_->intermediate_key.get(), state_->root.get(), state_->root_key.get(),
                       true, std::chrono::seconds(-86400), ten_years);
  state_->root_pem = certificate_pem(state_->root.get());
  state_->intermediate_pem = certificate_pem(state_->intermediate.get());
}

TestPki::~TestPki() = default;

const std::string& TestPki::root_pem() const {
  return state_->root_pem;
}
const std::string& TestPki::intermediate_pem() const {
  return state_->intermediate_pem;
}

Leaf TestPki::issue(const LeafOptions& options) {
  PkeyPtr key = make_key(options.key);
  X509Ptr certificate = make_certificate(options.subject, key.get(), state_->intermediate.get(),
                                         state_->intermediate_key.get(), false, options.not_before,
                                         options.not_after);
  Leaf leaf;
  leaf.certificate_pem = certificate_pem(certificate.get());
  leaf.key_pem = key_pem(key.get());
  leaf.encrypted_key_pem = encrypted_key_pem(key.get());
  leaf.thumbprint = thumbprint_of(certificate.get());
  std::tm not_after{};
  // not_after is read back from the certificate and converted as UTC with timegm, so it holds the
  // certificate's whole-second time.
  check(ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &not_after) == 1, "not-after");
  leaf.not_after = std::chrono::system_clock::from_time_t(timegm(&not_after));

  std::unique_ptr<STACK_OF(X509), X509StackFree> chain(sk_X509_new_null());
  // The chain holds only the intermediate; sk_X509_free frees the stack, not the certificate,
  // which state_ still owns.
  sk_X509_push(chain.get(), state_->intermediate.get());
  std::unique_ptr<PKCS12, Pkcs12Free> p12(
      PKCS12_create("", nullptr, key.get(), certificate.get(), chain.get(), 0, 0, 0, 0, 0));
  check(p12 != nullptr, "PKCS#12");
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(i2d_PKCS12_bio(bio.get(), p12.get()) == 1, "PKCS#12 DER");
  leaf.pkcs12_der = bio_text(bio.get());
  return leaf;
}

std::filesystem::path store_folder_in(const std::filesystem::path& data_home) {
  return data_home / "Plomix.tray" / "certificates";
}

}  // namespace plomix::testing
