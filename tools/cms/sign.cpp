/*
 * Reads base64 content from standard input and a certificate thumbprint and a mode from the
 * environment, finds the single store entry with that thumbprint, and writes a base64 DER CMS
 * signature of the decoded bytes to standard output. run_sign checks every parameter before the
 * store is opened. sign_content then gathers a chain from the signer's file and the rest of the
 * store, signs, and re-parses and verifies its own output before returning it. sign turns any
 * failure or exception into one prefixed line on standard error and exit status 1.
 */
#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "ossl.hpp"
#include "store.hpp"
#include "util/base64.hpp"
#include "util/utf.hpp"

namespace plomix::cms_helper {
namespace {

constexpr std::string_view kPrefix = "Подпись CryptoPro: ";
constexpr std::string_view kInvalidParameters = "Некорректные параметры подписи";
constexpr std::string_view kNotFound =
    "Выбранный сертификат не найден в хранилище пользователя Windows";
constexpr std::string_view kNoPrivateKey =
    "У выбранного сертификата нет доступного закрытого ключа";
// A chain longer than this is not followed further.
constexpr std::size_t kMaxChainLength = 10;

struct SignError {
  std::string reason;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Only a to z are changed, so multibyte UTF-8 text passes through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

// Accepts exactly 40 upper-case hex digits, the length of a hex SHA-1 digest, so the caller must
// upper-case the text first.
bool is_thumbprint(std::string_view text) {
  if (text.size() != 40)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// Reads until a short read, which happens at end of input or on a read error.
std::string read_standard_input() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    std::size_t count = std::fread(chunk, 1, sizeof chunk, stdin);
    bytes.append(chunk, count);
    if (count < sizeof chunk)
      break;
  }
  return bytes;
}

// The issuers of `certificate` found among `candidates`, nearest first, up to a self-issued one.
std::vector<X509*> chain_of(X509* certificate, const std::vector<X509*>& candidates) {
  std::vector<X509*> chain;
  X509* current = certificate;
  // A certificate that verifies as its own issuer is self-issued and ends the chain.
  // kMaxChainLength caps the walk if the candidates form a loop.
  while (chain.size() < kMaxChainLength && X509_check_issued(current, current) != X509_V_OK) {
    X509* issuer = nullptr;
    for (X509* candidate : candidates) {
      // Skipping the signer and certificates already taken stops the same certificate from being
      // added twice when the store holds duplicates.
      bool used = candidate == certificate ||
                  std::find(chain.begin(), chain.end(), candidate) != chain.end();
      if (!used && X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
        break;
      }
    }
    if (issuer == nullptr)
      break;
    chain.push_back(issuer);
    current = issuer;
  }
  // The X509_check_issued calls that fail here leave errors on OpenSSL's queue; they are expected
  // and are cleared.
  ERR_clear_error();
  return chain;
}

// Returns the raw DER bytes of a CMS SignedData, with the content inside unless detached is set.
Result<std::string> sign_content(const StoreEntry& signer, const std::vector<StoreEntry>& store,
                                 const std::string& content, bool detached) {
  // The chain comes from the signer's own file first, then from the rest of the store.
  std::vector<X509*> candidates;
  // Candidates are searched in this order, so an issuer in the signer's own file wins over an
  // equal one elsewhere in the store.
  for (const auto& certificate : signer.chain)
    candidates.push_back(certificate.get());
  for (const auto& entry : store) {
    candidates.push_back(entry.certificate.get());
    for (const auto& certificate : entry.chain)
      candidates.push_back(certificate.get());
  }
  X509ShallowStackPtr chain(sk_X509_new_null());
  if (!chain)
    return fail("недостаточно памяти");
  // The stack only borrows the certificates, which stay owned by the store entries that outlive
  // the signing.
  for (X509* certificate : chain_of(signer.certificate.get(), candidates)) {
    if (sk_X509_push(chain.get(), certificate) <= 0)
      return fail("недостаточно памяти");
  }

  // The exact bytes are signed: no MIME canonicalisation of line ends.
  unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP;
  if (detached)
    flags |= CMS_DETACHED;
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!data)
    return fail("недостаточно памяти");
  CmsPtr cms(CMS_sign(signer.certificate.get(), signer.key.get(), chain.get(), data.get(), flags));
  if (!cms)
    return fail("не удалось вычислить подпись (" + last_openssl_error("ошибка OpenSSL") + ")");

  unsigned char* der_bytes = nullptr;
  // The DER buffer is handed to OpensslBytes before the length is checked, so it is released on
  // every path.
  int der_length = i2d_CMS_ContentInfo(cms.get(), &der_bytes);
  OpensslBytes der(der_bytes);
  if (der_length <= 0)
    return fail("не удалось закодировать подпись (" + last_openssl_error("ошибка OpenSSL") + ")");
  std::string signature(reinterpret_cast<const char*>(der.get()),
                        static_cast<std::size_t>(der_length));

  // The signature must check out before it leaves; the certificate's validity is not checked.
  const unsigned char* cursor = der.get();
  // d2i advances cursor, so a separate cursor is used and der keeps the start of the buffer.
  CmsPtr check(d2i_CMS_ContentInfo(nullptr, &cursor, der_length));
  BioPtr original(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // With no trust store and CMS_NO_SIGNER_CERT_VERIFY, only the signature over the content is
  // checked. Attached signatures carry their content, so original is passed only in detached mode.
  if (!check || !original ||
      CMS_verify(check.get(), nullptr, nullptr, detached ? original.get() : nullptr, nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return fail("подпись не прошла проверку (" + last_openssl_error("ошибка OpenSSL") + ")");
  return signature;
}

Result<std::string> run_sign() {
  // A lower-case thumbprint is accepted because it is upper-cased here, before is_thumbprint sees
  // it.
  std::string thumbprint =
      upper_ascii(util::trim_whitespace(environment("PLOMIX_TRAY_CERT_THUMBPRINT")));
  std::string mode = environment("PLOMIX_TRAY_SIGN_MODE");
  // All of the input is read first, so that the caller's write never meets a closed pipe.
  std::string input = read_standard_input();
  std::string_view encoded = util::trim_whitespace(input);

  // The thumbprint is checked before it is used for anything, so no text of the caller's ever
  // reaches the store.
  bool attached = equals_ignoring_ascii_case(mode, "attached");
  bool detached = equals_ignoring_ascii_case(mode, "detached");
  // Empty or whitespace-only input is treated as bad parameters rather than signed as empty
  // content.
  if (!is_thumbprint(thumbprint) || (!attached && !detached) || encoded.empty())
    return fail(std::string(kInvalidParameters));
  auto content = util::base64_decode(encoded);
  if (!content)
    return content.failure();

  auto store = open_store();
  if (!store)
    return store.failure();
  const StoreEntry* signer = nullptr;
  // Counting matches rather than stopping at the first makes two files holding the same
  // certificate fail as not found instead of choosing one arbitrarily.
  std::size_t found = 0;
  for (const auto& entry : *store) {
    if (entry.thumbprint == thumbprint) {
      signer = &entry;
      ++found;
    }
  }
  if (found != 1)
    return fail(std::string(kNotFound));
  if (!signer->key)
    return fail(std::string(kNoPrivateKey));
  return sign_content(*signer, *store, *content, detached);
}

}  // namespace

// Returns the process exit status: 0 after the signature is written, 1 after one error line on
// standard error.
int sign() {
  Result<std::string> signature = [] {
    try {
      return run_sign();
    } catch (const std::exception& fault) {
      return Result<std::string>(fail(fault.what()));
    }
  }();
  if (!signature) {
    // One line, whatever the reason's text holds.
    std::string reason = signature.error();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::replace(reason.begin(), reason.end(), '\r', ' ');
    std::string line = std::string(kPrefix) + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  // The base64 text is written with no trailing newline.
  std::string text = util::base64_encode(*signature);
  // The flush is checked as well, so a write that only fails when buffered data reaches the pipe
  // still gives status 1.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::string line = std::string(kPrefix) + "не удалось записать подпись\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace plomix::cms_helper
