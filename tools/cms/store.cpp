/*
 * Loads the certificate store from a folder under the user's data directory. Each non-hidden file
 * is taken in sorted path order and read whole if it is a regular file of at most 1 MiB. It is
 * parsed as PEM first, then as PKCS#12, and becomes a StoreEntry. A key is kept only when it
 * matches the certificate, and a file that yields no certificate or thumbprint is dropped.
 * OpenSSL's error queue is cleared after each parse, because failures there are expected.
 */
#include "store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/dirs.hpp"

namespace plomix::cms_helper {
namespace {

// A certificate file is small; anything larger is not one.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1024} * 1024;

// A SHA-1 digest is 20 bytes, giving 40 characters, the form that run_sign's thumbprint check
// expects. For example, the byte 0xA7 becomes "A7". An empty result means the digest failed.
std::string hex_thumbprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1)
    return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

// The BIO reads the string's buffer in place, so bytes must outlive the returned BIO.
BioPtr memory_bio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The PEM certificates of `bytes`, in order.
std::vector<X509Ptr> pem_certificates(const std::string& bytes) {
  std::vector<X509Ptr> certificates;
  BioPtr bio = memory_bio(bytes);
  // Reading stops at the first failure, which is normally the end of the data. That failure's
  // error is then cleared.
  while (bio) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, refuse_password, nullptr));
    if (!certificate)
      break;
    certificates.push_back(std::move(certificate));
  }
  ERR_clear_error();
  return certificates;
}

PkeyPtr pem_key(const std::string& bytes) {
  // The key is read through a fresh BIO from the start of the bytes, independent of the
  // certificate reads.
  BioPtr bio = memory_bio(bytes);
  PkeyPtr key;
  if (bio)
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr));
  ERR_clear_error();
  return key;
}

// A PKCS#12 file without a password (an empty one or none).
bool read_pkcs12(const std::string& bytes, StoreEntry& entry) {
  BioPtr bio = memory_bio(bytes);
  if (!bio)
    return false;
  Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12)
    return false;
  // An empty password and a null one are tried in turn, because PKCS12_parse treats them as
  // different passwords.
  for (const char* password : {"", static_cast<const char*>(nullptr)}) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (PKCS12_parse(p12.get(), password, &key, &certificate, &chain) != 1)
      continue;
    // The outputs are moved into owning pointers at once. The chain is shifted out one certificate
    // at a time so the entry owns each one before the emptied stack is freed.
    entry.key.reset(key);
    entry.certificate.reset(certificate);
    X509StackPtr owned_chain(chain);
    while (owned_chain && sk_X509_num(owned_chain.get()) > 0)
      entry.chain.emplace_back(sk_X509_shift(owned_chain.get()));
    return entry.certificate != nullptr;
  }
  return false;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return std::nullopt;
  // 1048576 bytes is accepted; 1048577 is refused.
  std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kMaxFileBytes)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A read shorter than the reported size fails here, for example when the file shrinks between
  // the size check and the read.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return std::nullopt;
  return bytes;
}

std::optional<StoreEntry> read_entry(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes)
    return std::nullopt;
  StoreEntry entry;
  entry.file = file;
  std::vector<X509Ptr> certificates = pem_certificates(*bytes);
  if (!certificates.empty()) {
    // In a PEM file the first certificate is the entry's own and the rest form its chain.
    entry.certificate = std::move(certificates.front());
    std::move(certificates.begin() + 1, certificates.end(), std::back_inserter(entry.chain));
    entry.key = pem_key(*bytes);
  } else if (!read_pkcs12(*bytes, entry)) {
    // A file that is neither PEM nor PKCS#12 leaves parse errors on the queue, and they are
    // dropped with it.
    ERR_clear_error();
    return std::nullopt;
  }
  // A key that does not belong to the certificate cannot sign for it.
  if (entry.key && X509_check_private_key(entry.certificate.get(), entry.key.get()) != 1)
    entry.key.reset();
  ERR_clear_error();
  entry.thumbprint = hex_thumbprint(entry.certificate.get());
  if (entry.thumbprint.empty())
    return std::nullopt;
  return entry;
}

}  // namespace

// Fails only when no local data directory can be found; the folder is not created.
Result<std::filesystem::path> store_folder() {
  auto data = platform::local_data_dir();
  if (!data)
    return fail("не найдена папка данных пользователя");
  return *data / "Plomix.tray" / "certificates";
}

Result<std::vector<StoreEntry>> open_store() {
  auto folder = store_folder();
  if (!folder)
    return folder.failure();
  std::error_code error;
  // Only a clean "does not exist" gives an empty store. If exists reports an error, the iterator
  // below is tried and reports its own.
  if (!std::filesystem::exists(*folder, error) && !error)
    return std::vector<StoreEntry>{};
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(*folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    // Names starting with a dot are skipped as hidden files.
    if (!name.empty() && name.front() != '.')
      files.push_back(it->path());
  }
  if (error)
    return fail("не удалось открыть хранилище сертификатов " + folder->string() + ": " +
                error.message());
  // Sorting fixes the store's order, so entries come out the same from run to run.
  std::sort(files.begin(), files.end());
  std::vector<StoreEntry> entries;
  for (const auto& file : files) {
    if (auto entry = read_entry(file))
      entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace plomix::cms_helper
