#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "ossl.hpp"
#include "store.hpp"
#include "util/json.hpp"

namespace plomix::cms_helper {
namespace {

struct Listed {
  std::string thumbprint;
  std::string name;
  std::string subject_name;
  std::string valid_to;
};

void write_json(json::Writer& writer, const Listed& entry) {
  writer.begin_object();
  writer.member("thumbprint", entry.thumbprint);
  writer.member("name", entry.name);
  writer.member("subjectName", entry.subject_name);
  writer.member("validTo", entry.valid_to);
  writer.end_object();
}

// Attribute keys as the Windows certificate store writes them; the INN of the Russian
// qualified certificates is written INN.
std::string attribute_key(const ASN1_OBJECT* object) {
  switch (OBJ_obj2nid(object)) {
    case NID_commonName:
      return "CN";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "S";
    case NID_countryName:
      return "C";
    case NID_pkcs9_emailAddress:
      return "E";
    case NID_streetAddress:
      return "STREET";
    case NID_title:
      return "T";
    case NID_givenName:
      return "G";
    case NID_surname:
      return "SN";
    case NID_serialNumber:
      return "SERIALNUMBER";
    case NID_domainComponent:
      return "DC";
    case NID_INN:
      return "INN";
    case NID_OGRN:
      return "OGRN";
    case NID_SNILS:
      return "SNILS";
    case NID_OGRNIP:
      return "OGRNIP";
    default:
      break;
  }
  char dotted[128];
  int length = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof dotted)
    return "OID";
  return std::string("OID.") + dotted;
}

std::optional<std::string> utf8_value(const ASN1_STRING* value) {
  unsigned char* bytes = nullptr;
  int length = ASN1_STRING_to_UTF8(&bytes, value);
  if (length < 0)
    return std::nullopt;
  OpensslBytes owned(bytes);
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

// A value is quoted, as the Windows store does, when it would not read back as one plain value.
std::string quoted_if_needed(const std::string& value) {
  bool needs_quotes = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                      value.find_first_of(",+=\"\n<>#;") != std::string::npos;
  if (!needs_quotes)
    return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The subject, most specific part first: "CN=..., O=..., C=RU"; the values of one
// multi-valued part are joined by " + ".
std::optional<std::string> subject_text(X509_NAME* name) {
  std::string out;
  int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int index = count - 1; index >= 0; --index) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    auto value = utf8_value(X509_NAME_ENTRY_get_data(entry));
    if (!value)
      return std::nullopt;
    int set = X509_NAME_ENTRY_set(entry);
    if (index != count - 1)
      out += set == previous_set ? " + " : ", ";
    previous_set = set;
    out += attribute_key(X509_NAME_ENTRY_get_object(entry)) + "=" + quoted_if_needed(*value);
  }
  return out;
}

std::optional<std::string> first_value(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0)
    return std::nullopt;
  return utf8_value(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// The simple name: the subject's common name, else its unit, organisation or e-mail, else the
// first e-mail of the alternative names.
std::string simple_name(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (auto value = first_value(subject, nid))
      return *value;
  }
  std::string out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* general = sk_GENERAL_NAME_value(names, i);
    if (general->type == GEN_EMAIL) {
      out = utf8_value(general->d.rfc822Name).value_or("");
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The not-after date in local time, "yyyy-MM-dd".
std::optional<std::string> local_date(const ASN1_TIME* time) {
  std::tm utc{};
  if (ASN1_TIME_to_tm(time, &utc) != 1)
    return std::nullopt;
  std::time_t seconds = timegm(&utc);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr)
    return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d", &local) == 0)
    return std::nullopt;
  return std::string(text);
}

// The entry as the listing shows it; nothing when it cannot sign today or cannot be read.
std::optional<Listed> usable(const StoreEntry& entry) {
  X509* certificate = entry.certificate.get();
  if (!entry.key)
    return std::nullopt;
  int started = X509_cmp_current_time(X509_get0_notBefore(certificate));
  int ends = X509_cmp_current_time(X509_get0_notAfter(certificate));
  if (started >= 0 || ends <= 0)
    return std::nullopt;
  auto subject = subject_text(X509_get_subject_name(certificate));
  auto valid_to = local_date(X509_get0_notAfter(certificate));
  if (!subject || !valid_to)
    return std::nullopt;
  return Listed{entry.thumbprint, simple_name(certificate), std::move(*subject),
                std::move(*valid_to)};
}

}  // namespace

int list() {
  try {
    auto store = open_store();
    if (!store) {
      std::string line = store.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return 1;
    }
    std::vector<Listed> listed;
    for (const auto& entry : *store) {
      if (auto shown = usable(entry))
        listed.push_back(std::move(*shown));
    }
    ERR_clear_error();
    std::string text = json::to_string(listed);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return 1;
    return 0;
  } catch (const std::exception& fault) {
    std::string line = std::string(fault.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
}

}  // namespace plomix::cms_helper
