/*
 * These tests check how the certificate helper's output becomes a list of AvailableCertificate.
 * detail::parse_listing takes the helper's JSON text, keeps records with a well-formed thumbprint,
 * orders them by name and collapses adjacent repeats, and fails the whole text on any malformed
 * record. detail::list_with runs the program a ListRunner names under a time limit and maps exit
 * codes, signals, timeouts and start failures to fixed texts. list() is checked against a store
 * folder under XDG_DATA_HOME filled from a test PKI, and matches_inn and label are checked on
 * single entries.
 */
#include "certificates/certificates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "support/stand_in.hpp"
#include "support/test_pki.hpp"

namespace plomix::certificates {
namespace {

using namespace std::chrono_literals;
using testing::KeyKind;
using testing::TempDir;

// Forty copies of one character, the length a thumbprint needs. summary() shows the first
// character, so it tags each record.
std::string thumb(char digit) {
  return std::string(40, digit);
}

// Every record gets the same validTo and a subject of "CN=" plus the name.
std::string record(const std::string& thumbprint, const std::string& name) {
  return R"({"thumbprint":")" + thumbprint + R"(","name":")" + name + R"(","subjectName":"CN=)" +
         name + R"(","validTo":"2026-03-31"})";
}

// The listing as "name/first thumbprint digit" pairs, or the error.
std::string summary(const Result<std::vector<AvailableCertificate>>& listing) {
  // Errors are prefixed with "error: " so a case table can tell them apart from listings.
  if (!listing)
    return "error: " + listing.error();
  std::string out;
  for (const auto& entry : *listing)
    out += (out.empty() ? "" : " ") + entry.name + "/" + entry.thumbprint.substr(0, 1);
  return out;
}

TEST(ParseListing, FiltersSortsAndDeduplicates) {
  struct Case {
    const char* what;
    std::string output;
    std::string expected;
  };
  // White space around the array is allowed. A trailing word, a byte-order mark, empty text or a
  // non-array fails the whole listing with one text, as does a record that lacks validTo, holds a
  // null, or is an array of other than four values. Thumbprints must be exactly 40 hex digits, and
  // lower case is allowed. The expected order is a byte-wise comparison of the UTF-8 names, e.g.
  // "Bet" < "Beta" < "beta" < "Алия". Equal names keep their input order, and equal thumbprints
  // collapse only when adjacent.
  const Case cases[] = {
      {"no certificates", "[]", ""},
      {"white space and a line end around the array", " \r\n[" + record(thumb('1'), "a") + "]\r\n",
       "a/1"},
      {"Latin before Cyrillic, upper before lower case, a prefix first",
       "[" + record(thumb('1'), "Яков") + "," + record(thumb('2'), "beta") + "," +
           record(thumb('3'), "Beta") + "," + record(thumb('4'), "Bet") + "," +
           record(thumb('5'), "Алия") + "]",
       "Bet/4 Beta/3 beta/2 Алия/5 Яков/1"},
      {"equal names keep the script's order",
       "[" + record(thumb('3'), "Общий") + "," + record(thumb('1'), "Общий") + "," +
           record(thumb('2'), "Общий") + "]",
       "Общий/3 Общий/1 Общий/2"},
      {"bad thumbprints are dropped, lower-case kept",
       "[" + record(std::string(39, 'A'), "short") + "," + record(thumb('A') + "0", "long") + "," +
           record(std::string(39, 'A') + "G", "letter") + "," +
           record(std::string(39, 'A') + " ", "blank") + "," + record(thumb('a'), "lower") + "]",
       "lower/a"},
      {"adjacent equal thumbprints give one entry",
       "[" + record(thumb('7'), "x") + "," + record(thumb('7'), "x") + "]", "x/7"},
      {"equal thumbprints apart both stay",
       "[" + record(thumb('7'), "a") + "," + record(thumb('8'), "b") + "," +
           record(thumb('7'), "c") + "]",
       "a/7 b/8 c/7"},
      {"a record as an array of four values",
       R"([[")" + thumb('9') + R"(","arr","CN=arr","2026-01-01"]])", "arr/9"},
      {"other keys are ignored",
       R"([{"extra":1,"thumbprint":")" + thumb('6') +
           R"(","name":"n","subjectName":"s","validTo":"v","more":[null]}])",
       "n/6"},
      {"a trailing word", "[" + record(thumb('1'), "a") + "] x",
       "error: CryptoPro вернул неверный список сертификатов"},
      {"a record without validTo",
       R"([{"thumbprint":")" + thumb('1') + R"(","name":"n","subjectName":"s"}])",
       "error: CryptoPro вернул неверный список сертификатов"},
      {"a null value",
       R"([{"thumbprint":")" + thumb('1') + R"(","name":null,"subjectName":"s","validTo":"v"}])",
       "error: CryptoPro вернул неверный список сертификатов"},
      {"an array of three values", R"([[")" + thumb('9') + R"(","arr","CN=arr"]])",
       "error: CryptoPro вернул неверный список сертификатов"},
      {"an array of five values", R"([[")" + thumb('9') + R"(","arr","CN=arr","d","e"]])",
       "error: CryptoPro вернул неверный список сертификатов"},
      {"one object, not an array", record(thumb('1'), "a"),
       "error: CryptoPro вернул неверный список сертификатов"},
      {"empty output", "", "error: CryptoPro вернул неверный список сертификатов"},
      {"a byte-order mark", "\xEF\xBB\xBF[]",
       "error: CryptoPro вернул неверный список сертификатов"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary(detail::parse_listing(c.output)), c.expected) << c.what;
}

TEST(AvailableCertificate, MatchesInn) {
  struct Case {
    std::string subject;
    std::string inn;
    bool matches;
  };
  // The key must be INN in any Latin case, or exactly ИНН, with no space before "=". The trimmed
  // value must equal the whole inn. Only the first "=" splits key from value, so
  // "ИНН=7701234567=1" matches "7701234567=1", while in "CN=ИНН=…" the key is CN. An INN with an
  // empty or blank value matches the empty inn, and a subject without INN matches nothing.
  const Case cases[] = {
      {"CN=ООО Ромашка, ИНН=7701234567, O=ООО Ромашка, C=RU", "7701234567", true},
      {"CN=x, INN=7701234567 , C=RU", "7701234567", true},
      {"CN=x,inn= 7701234567 ", "7701234567", true},
      {"CN=x, Inn=7701234567", "7701234567", true},
      {"CN=x, ИНН =7701234567", "7701234567", false},
      {"CN=x, ИНН=77012345678", "7701234567", false},
      {"CN=x, Инн=7701234567", "7701234567", false},
      {"CN=x, INNLE=7701234567", "7701234567", false},
      {"CN=x, OGRN=7701234567", "7701234567", false},
      {"CN=ИНН=7701234567", "7701234567", false},
      {"ИНН=7701234567=1", "7701234567=1", true},
      {"ИНН7701234567", "7701234567", false},
      {"CN=x, INN=", "", true},
      {"CN=x, INN=   ", "", true},
      {"CN=x", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The fields in order are thumbprint, name, subject and validity date.
    AvailableCertificate certificate{thumb('A'), "x", c.subject, "2026-03-31"};
    EXPECT_EQ(certificate.matches_inn(c.inn), c.matches) << c.subject << " / " << c.inn;
  }
}

TEST(AvailableCertificate, Label) {
  AvailableCertificate certificate{"0123456789ABCDEF0123456789ABCDEF89ABCDEF", "ООО Ромашка",
                                   "CN=ООО Ромашка", "2026-03-31"};
  // The label ends with "…" and the thumbprint's last eight characters, here 89ABCDEF.
  EXPECT_EQ(certificate.label(), "ООО Ромашка · до 2026-03-31 · …89ABCDEF");
  certificate.thumbprint = "ABC";
  // A thumbprint shorter than eight characters is shown whole.
  EXPECT_EQ(certificate.label(), "ООО Ромашка · до 2026-03-31 · …ABC");
}

class ListingStandInTest : public ::testing::Test {
 protected:
  // Writes body as an executable script named "lister" in the test's folder and runs it through
  // list_with with the given limit.
  Result<std::vector<AvailableCertificate>> list_by(const std::string& body,
                                                    std::chrono::milliseconds limit = 10s) {
    detail::ListRunner runner;
    runner.program = testing::write_script(folder_.path(), "lister", body);
    runner.time_limit = limit;
    runner.poll_interval = 20ms;
    return detail::list_with(runner);
  }
  TempDir folder_;
};

TEST_F(ListingStandInTest, OutcomeOfEachKindOfHelper) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // A non-zero exit or death by a signal gives the store-not-opened text, even after a valid
  // listing was printed. Three megabytes on standard error change nothing, and unparseable
  // standard output gives the invalid-list text.
  const Case cases[] = {
      {"a listing with a line end", "printf '[%s]\\n' '" + record(thumb('1'), "a") + "'", "a/1"},
      {"an empty store", "printf '[]'", ""},
      {"error output is not read", "head -c 3000000 /dev/zero >&2; printf '[]'", ""},
      {"a store that cannot be opened", "printf '[]'; exit 1",
       "error: CryptoPro не открыл хранилище сертификатов пользователя"},
      {"death by a signal", "kill -KILL $$",
       "error: CryptoPro не открыл хранилище сертификатов пользователя"},
      {"garbage", "printf 'Exception'", "error: CryptoPro вернул неверный список сертификатов"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary(list_by(c.body)), c.expected) << c.what;
}

TEST_F(ListingStandInTest, TimesOutJustOverTheLimit) {
  std::string pid_file = (folder_.path() / "pid").string();
  // The script prints a valid listing before sleeping 30 s, yet the 300 ms limit yields the
  // timeout text. Its pid is written to a file so the process can be checked afterwards.
  EXPECT_EQ(summary(list_by("echo $$ > " + pid_file + "; printf '[]'; sleep 30", 300ms)),
            "error: CryptoPro слишком долго перечисляет сертификаты");
  // Once list_with has returned, the timed-out script must already have been reaped.
  EXPECT_TRUE(testing::reaped_child(testing::read_pid(pid_file)));
}

TEST_F(ListingStandInTest, AHelperThatCannotStart) {
  detail::ListRunner runner;
  runner.program = (folder_.path() / "missing").string();
  // A program path that does not exist gives the start-failure text.
  EXPECT_EQ(summary(detail::list_with(runner)),
            "error: Не удалось запустить CryptoPro через PowerShell");
  // A runner that is itself a failed result gives the same text.
  EXPECT_EQ(summary(detail::list_with(fail("no helper"))),
            "error: Не удалось запустить CryptoPro через PowerShell");
}

// The real helper over a store folder made at test time.
class ListingTest : public ::testing::Test {
 protected:
  // Points XDG_DATA_HOME into the test folder. Any earlier value is kept so the destructor can
  // restore it, or unset the variable when there was none.
  ListingTest() {
    if (const char* old = std::getenv("XDG_DATA_HOME"))
      previous_ = old;
    ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
  }
  ~ListingTest() override {
    if (previous_) {
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // The store folder is derived from the data folder, so it lies inside the test folder.
  std::filesystem::path store() const { return testing::store_folder_in(folder_.path() / "data"); }

  // Each store file holds the leaf, the PKI's intermediate and, unless with_key is false, the
  // leaf's private key, all as PEM.
  void add(const std::string& file, const testing::Leaf& leaf, bool with_key = true) {
    testing::write_file(store() / file, leaf.certificate_pem + pki_.intermediate_pem() +
                                            (with_key ? leaf.key_pem : std::string()));
  }

  TempDir folder_;
  std::optional<std::string> previous_;
  testing::TestPki pki_;
};

// Formats valid_to in the local time zone as YYYY-MM-DD; the ten characters and the terminator fit
// in 16 bytes.
std::string local_date(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// With no store folder at all, list() succeeds with an empty list.
TEST_F(ListingTest, AMissingStoreFolderIsAnEmptyStore) {
  auto listing = list();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->empty());
}

TEST_F(ListingTest, ListsUsableCertificatesInOrder) {
  using std::chrono::hours;
  using std::chrono::seconds;
  constexpr seconds day = hours(24);
  // Unless told otherwise, leaves have an EC key, are valid from a day ago to 300 days ahead, and
  // carry C, O, INN and CN.
  auto leaf = [&](const std::string& cn, KeyKind key = KeyKind::Ec, seconds not_before = -hours(24),
                  seconds not_after = 300 * hours(24)) {
    return pki_.issue({{{"C", "RU"}, {"O", "ООО Ромашка"}, {"INN", "7701234567"}, {"CN", cn}},
                       key,
                       not_before,
                       not_after});
  };
  testing::Leaf cyrillic = leaf("Ромашка");
  testing::Leaf latin = leaf("Romashka", KeyKind::Rsa);
  testing::Leaf same_first = leaf("Общий");
  testing::Leaf same_second = leaf("Общий");
  // The expired, not-yet-valid, keyless and wrongly keyed leaves are all left out of the listing
  // below.
  testing::Leaf expired = leaf("Просрочен", KeyKind::Ec, -10 * day, -day);
  testing::Leaf not_yet = leaf("Ещё не действует", KeyKind::Ec, day, 10 * day);
  testing::Leaf keyless = leaf("Без ключа");
  testing::Leaf mismatched = leaf("Чужой ключ");
  testing::Leaf in_pkcs12 = leaf("Alpha");

  // File names give the store's order: the second "Общий" comes first in the store.
  add("01-cyrillic.pem", cyrillic);
  add("02-same.pem", same_second);
  add("03-latin.pem", latin);
  add("04-expired.pem", expired);
  add("05-not-yet.pem", not_yet);
  add("06-keyless.pem", keyless, false);
  // This file pairs the leaf with another leaf's key.
  testing::write_file(store() / "07-mismatched.pem", mismatched.certificate_pem + cyrillic.key_pem);
  add("08-same.pem", same_first);
  // The store also holds a file that is not a certificate, a PKCS#12 file and a sub-folder. Only
  // the PKCS#12 leaf is listed, and nothing fails.
  testing::write_file(store() / "09-garbage.pem", "not a certificate\n");
  testing::write_file(store() / "10-alpha.p12", in_pkcs12.pkcs12_der);
  std::filesystem::create_directories(store() / "11-folder");

  auto listing = list();
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> thumbprints;
  for (const auto& entry : *listing)
    thumbprints.push_back(entry.thumbprint);
  // Five entries remain, ordered by name: Alpha, Romashka, the two "Общий" in store order (02
  // before 08), then Ромашка.
  EXPECT_EQ(thumbprints, (std::vector<std::string>{in_pkcs12.thumbprint, latin.thumbprint,
                                                   same_second.thumbprint, same_first.thumbprint,
                                                   cyrillic.thumbprint}));
  ASSERT_EQ(listing->size(), 5u);
  const AvailableCertificate& shown = listing->back();
  EXPECT_EQ(shown.name, "Ромашка");
  // The subject comes out in the reverse of the order it was issued in, CN first and C last.
  EXPECT_EQ(shown.subject_name, "CN=Ромашка, INN=7701234567, O=ООО Ромашка, C=RU");
  // valid_to is the local date of the leaf's not-after time.
  EXPECT_EQ(shown.valid_to, local_date(cyrillic.not_after));
  EXPECT_TRUE(shown.matches_inn("7701234567"));
  // A shorter inn is not a match.
  EXPECT_FALSE(shown.matches_inn("770123456"));
}

TEST_F(ListingTest, SubjectsAndNamesAsTheStoreWritesThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string name;
    std::string subject_name;
  };
  // The first case shows the keys and quoting the store writes. Attributes come in reverse order,
  // the three 1.2.643 attributes appear as INN, SNILS and OGRN, short keys such as E, G, T and S
  // are used, and a value with a comma or quote is wrapped in quotes with inner quotes doubled. A
  // subject of only O gives that value as the name. One with only an unknown attribute gives an
  // empty name and writes the key as "OID." plus the number.
  const Case cases[] = {
      {{{"C", "RU"},
        {"ST", "77 Москва"},
        {"L", "Москва"},
        {"street", "ул. Ленина, 1"},
        {"O", "ООО \"Ромашка\""},
        {"OU", "Бухгалтерия"},
        {"title", "Директор"},
        {"SN", "Иванов"},
        {"GN", "Иван Иванович"},
        {"emailAddress", "a@example.org"},
        {"1.2.643.100.1", "1027700132195"},
        {"1.2.643.100.3", "12345678901"},
        {"1.2.643.3.131.1.1", "7701234567"},
        {"CN", "Иванов Иван"}},
       "Иванов Иван",
       "CN=Иванов Иван, INN=7701234567, SNILS=12345678901, OGRN=1027700132195, "
       "E=a@example.org, G=Иван Иванович, SN=Иванов, T=Директор, OU=Бухгалтерия, "
       "O=\"ООО \"\"Ромашка\"\"\", STREET=\"ул. Ленина, 1\", L=Москва, S=77 Москва, C=RU"},
      {{{"O", "Только организация"}}, "Только организация", "O=Только организация"},
      {{{"1.2.3.4", "x"}}, "", "OID.1.2.3.4=x"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The store is emptied for each case so every listing holds exactly one leaf, and the file
    // names still differ by index.
    std::filesystem::remove_all(store());
    testing::Leaf leaf = pki_.issue({c.subject, KeyKind::Ec});
    add("entry" + std::to_string(index++) + ".pem", leaf);
    auto listing = list();
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->size(), 1u) << c.subject_name;
    EXPECT_EQ(listing->front().name, c.name);
    EXPECT_EQ(listing->front().subject_name, c.subject_name);
  }
}

TEST_F(ListingTest, AStoreThatCannotBeOpenedFailsTheListing) {
  // A file where the folder should be: it cannot be read as a folder, whoever runs the test.
  testing::write_file(store(), "not a folder");
  // Unlike a missing folder, a store path that is a file fails list() with the store-not-opened
  // text.
  EXPECT_EQ(summary(list()), "error: CryptoPro не открыл хранилище сертификатов пользователя");
}

}  // namespace
}  // namespace plomix::certificates
