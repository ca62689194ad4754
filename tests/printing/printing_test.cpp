/*
 * Tests printing::print (printer name, raw flag, bytes, copies) and list_printers against CUPS
 * queues from the RecordingPrinter support code. ScopedVariable sets an environment variable for a
 * scope, and PrivateTempDir uses it to point TMPDIR at a private folder so leftover print files
 * can be seen. with_absent_print_server runs a call on a new thread whose CUPS client cannot reach
 * any server, which separates refusals made before CUPS from CUPS's own errors. The tests cover
 * name checks, exact-name lookup, one job per copy, raw versus rendered PDF, zero copies, failure
 * part-way through, and concurrent calls.
 */
#include "printing/printing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/recording_printer.hpp"
#include "support/sample_pdf.hpp"
#include "util/random.hpp"

namespace plomix::printing {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingPrinter;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The span borrows the string's storage, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Label printer data with the bytes a careless copy would damage: NUL, 0xFF, CR LF, high bytes.
std::string label_data(std::string_view tag) {
  std::string data = "^XA^FO20,20^A0N,30,30^FD";
  data += tag;
  data += "^FS^XZ\r\n";
  // The explicit length of 6 keeps the leading NUL, which a C string would end on.
  data += std::string("\0\xFF\x7F\x80\x1B@", 6);
  return data;
}

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedVariable {
 public:
  // The old value is copied into old_ because a later setenv may change the string getenv pointed
  // at.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // If the variable was unset at construction, old_ is empty and it is unset again.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable twice.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The system's temporary folder made private to the test (through TMPDIR), so that the print
// files of this test can be counted.
class PrivateTempDir {
 public:
  // path_ is declared before tmpdir_, so the folder exists before TMPDIR names it. On destruction,
  // the folder is removed first, and then TMPDIR is restored as tmpdir_ is destroyed.
  PrivateTempDir() : path_(make_folder()), tmpdir_("TMPDIR", path_.string()) {}
  ~PrivateTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

  // Everything in the folder, to see that no print file outlived its call.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // The iterator never yields "." or "..", so an untouched folder gives an empty list.
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  static fs::path make_folder() {
    // The random ten-character suffix keeps folders of concurrent runs apart.
    fs::path path = fs::temp_directory_path() / ("plomix-printing-test-" + util::random_alnum(10));
    fs::create_directory(path);
    return path;
  }

  fs::path path_;
  ScopedVariable tmpdir_;
};

// Runs `job` on a fresh thread whose CUPS client looks for a print server that does not exist
// (libcups reads CUPS_SERVER once per thread). A result other than the server's absence shows
// that CUPS was never asked.
template <class Job>
auto with_absent_print_server(Job job) {
  // The random socket path is never created, so every connection attempt on the thread fails.
  const ScopedVariable server(
      "CUPS_SERVER",
      (fs::temp_directory_path() / ("plomix-no-cups-" + util::random_alnum(10) + ".sock"))
          .string());
  // The optional holds the job's result without needing a default-constructible type. It is filled
  // on the thread and read only after join.
  std::optional<decltype(job())> outcome;
  std::thread([&] { outcome.emplace(job()); }).join();
  return std::move(*outcome);
}

// A leading dash or any C0, DEL or C1 control character gives "invalid printer name". Every other
// name reaches the printer list, which fails here because no server answers. Each name is tried in
// both modes.
TEST(PrintingNames, RefusedOrMissedBeforeAnyJob) {
  struct Case {
    std::string name;
    bool refused;  // "invalid printer name"; otherwise the name passes to the printer list
  };
  // "-" and "-plomix-rec-1" are refused while "a-b" passes, so only a leading dash counts. The
  // empty name is not refused at this stage.
  const std::vector<Case> cases = {
      {"-plomix-rec-1", true},
      {"-", true},
      {"plomix\trec", true},
      {"plomix\nrec", true},
      {std::string("plomix\0rec", 10), true},
      {"plomix\x1Frec", true},
      {"plomix\x7Frec", true},
      {"plomix\xC2\x80rec", true},  // U+0080
      {"plomix\xC2\x85rec", true},  // U+0085, next line
      {"plomix\xC2\x9F", true},     // U+009F
      {"", false},
      {"plomix rec", false},
      {"plomix-\xC2\xA0rec", false},  // U+00A0 is no control character
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80", false},  // "Принтер"
      {"plomix\xE2\x80\x85rec", false},  // U+2005: 0x85 as a continuation byte
      {"a-b", false},
  };
  const std::string pdf = testing::sample_pdf("names");
  for (const Case& c : cases) {
    for (const bool raw : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "name \"" << c.name << "\" raw " << raw);
      // Raw mode gets arbitrary bytes and PDF mode a real document, so the outcome depends on the
      // name alone.
      const auto data = raw ? bytes("data") : bytes(pdf);
      const Status result =
          with_absent_print_server([&] { return printing::print(c.name, raw, data, 1); });
      // Names that pass the check still fail, since the printer list cannot be read.
      ASSERT_FALSE(result.ok());
      if (c.refused) {
        EXPECT_EQ(result.error(), "invalid printer name");
      } else {
        EXPECT_THAT(result.error(), StartsWith("printer enumeration failed: "));
      }
    }
  }
}

TEST(PrintingNames, OnlyTheExactNameIsInstalled) {
  const RecordingPrinter printer = RecordingPrinter::take();
  // An upper-case copy of the queue name; it must not match the real queue.
  std::string upper = printer.name();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const PrivateTempDir temp;
  const std::string pdf = testing::sample_pdf("exact name");
  // CUPS itself would print on this queue for the name in other letter case and for any
  // instance of it.
  for (const std::string& name : {std::string(), upper, printer.name() + " ", " " + printer.name(),
                                  printer.name() + "/nosuch", std::string("plomix-inst/LABEL")}) {
    for (const bool raw : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "name \"" << name << "\" raw " << raw);
      // Each variant must be rejected as not installed in both modes, with no job created.
      const Status result = printing::print(name, raw, raw ? bytes("data") : bytes(pdf), 1);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "printer is not installed");
    }
  }
  // No job reached the recording queue.
  EXPECT_THAT(printer.settle(), IsEmpty());
  // No print file was left behind, even in PDF mode.
  EXPECT_THAT(temp.entries(), IsEmpty());
}

TEST(PrintingList, ListsTheInstalledPrintersWithQualifiedNames) {
  const auto names = printing::list_printers();
  ASSERT_TRUE(names.ok()) << names.error();
  const std::string instance = std::getenv("PLOMIX_TEST_INSTANCE_PRINTER");
  // The instance name has the form queue/instance, so cutting at '/' gives its queue; for example,
  // "plomix-inst/LABEL" gives "plomix-inst".
  const std::string queue = instance.substr(0, instance.find('/'));
  // Each test printer named in the environment appears exactly once among the qualified names.
  for (const char* variable : {"PLOMIX_TEST_PRINTER", "PLOMIX_TEST_RENDER_PRINTER",
                               "PLOMIX_TEST_FAILING_PRINTER", "PLOMIX_TEST_INSTANCE_PRINTER"})
    EXPECT_EQ(std::count(names->begin(), names->end(), std::getenv(variable)), 1) << variable;
  // CUPS lists an instance right after its queue.
  const auto at = std::find(names->begin(), names->end(), queue);
  ASSERT_NE(at, names->end());
  // The queue must not be last, so that the entry after it can be compared with the instance.
  ASSERT_NE(at + 1, names->end());
  EXPECT_EQ(*(at + 1), instance);
}

TEST(PrintingList, FailureCarriesTheClientsText) {
  const auto names = with_absent_print_server([] { return printing::list_printers(); });
  ASSERT_FALSE(names.ok());
  // The prefix is followed by the CUPS client's own text.
  EXPECT_THAT(names.error(), StartsWith("printer enumeration failed: cannot connect to the print "
                                        "server "));
}

TEST(PrintingRaw, EachCopyIsOneJobOfExactlyTheBytes) {
  struct Case {
    std::string data;
    std::uint16_t copies;
  };
  // The size is 3145745 bytes. Each byte is (i * 7919) >> 3 cut to a char, so the data holds NULs
  // and high bytes in a shifting pattern.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 7919) >> 3);
  const std::vector<Case> cases = {
      {label_data("three copies"), 3}, {"x", 1}, {large, 2},  // many write pieces
  };
  // One queue serves every case; clear() after each case lets the next case count only its own
  // jobs.
  const RecordingPrinter printer = RecordingPrinter::take();
  const PrivateTempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data.size() << " bytes, copies " << c.copies);
    const Status result = printing::print(printer.name(), true, bytes(c.data), c.copies);
    ASSERT_TRUE(result.ok()) << result.error();
    const auto jobs = printer.settle();
    EXPECT_THAT(jobs, SizeIs(c.copies));
    // Every recorded job must equal the data byte for byte, and SizeIs checks there is one job per
    // copy.
    EXPECT_THAT(jobs, Each(c.data));
    printer.clear();
  }
  // Raw printing leaves no file in the temporary folder.
  EXPECT_THAT(temp.entries(), IsEmpty());
}

TEST(PrintingRaw, PrintsOnAnInstance) {
  const RecordingPrinter printer = RecordingPrinter::take(RecordingPrinter::Kind::Instance);
  // An instance name contains '/', which print must accept as one exact name.
  ASSERT_NE(printer.name().find('/'), std::string::npos);
  const std::string data = label_data("instance");
  const Status result = printing::print(printer.name(), true, bytes(data), 2);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(printer.settle(), ElementsAre(data, data));
}

TEST(PrintingPdf, EachCopyIsOneJobOfTheDocumentAndTheFileIsRemoved) {
  const RecordingPrinter printer = RecordingPrinter::take();
  const PrivateTempDir temp;
  // The random tag makes this document differ from those of other tests.
  const std::string pdf = testing::sample_pdf("three copies " + util::random_alnum(8));
  const Status result = printing::print(printer.name(), false, bytes(pdf), 3);
  ASSERT_TRUE(result.ok()) << result.error();
  // A raw queue hands the document to the device as it came.
  EXPECT_THAT(printer.settle(), ElementsAre(pdf, pdf, pdf));
  EXPECT_THAT(temp.entries(), IsEmpty());
}

TEST(PrintingPdf, CupsRendersTheDocumentWhileRawDataPassesUntouched) {
  const RecordingPrinter printer = RecordingPrinter::take(RecordingPrinter::Kind::Render);
  const PrivateTempDir temp;
  const std::string pdf = testing::sample_pdf("render " + util::random_alnum(8));

  // PDF mode on a rendering queue passes the document through the driver's filters.
  const Status as_pdf = printing::print(printer.name(), false, bytes(pdf), 2);
  ASSERT_TRUE(as_pdf.ok()) << as_pdf.error();
  const auto rendered = printer.settle();
  ASSERT_THAT(rendered, SizeIs(2));
  for (const std::string& job : rendered) {
    // The driver's filters rewrote the document for the printer.
    EXPECT_NE(job, pdf);
    // The filters' output is still a PDF.
    EXPECT_THAT(job, HasSubstr("%PDF-"));
  }
  // Clearing keeps the raw job below from being counted with the rendered ones.
  printer.clear();

  // The same PDF bytes sent in raw mode skip the filters and arrive unchanged.
  const Status as_raw = printing::print(printer.name(), true, bytes(pdf), 1);
  ASSERT_TRUE(as_raw.ok()) << as_raw.error();
  EXPECT_THAT(printer.settle(), ElementsAre(pdf));
  EXPECT_THAT(temp.entries(), IsEmpty());
}

// Zero copies succeeds for an installed printer and still fails for a missing one, so the name is
// looked up before copies are counted.
TEST(PrintingCopies, ZeroMakesNoJobButRunsEveryStepBefore) {
  const RecordingPrinter printer = RecordingPrinter::take();
  const std::string pdf = testing::sample_pdf("zero copies");
  {
    // The inner scope removes the private folder and restores TMPDIR before the part below.
    const PrivateTempDir temp;
    for (const bool raw : {true, false}) {
      SCOPED_TRACE(raw ? "raw" : "pdf");
      const Status result = printing::print(printer.name(), raw, bytes(pdf), 0);
      ASSERT_TRUE(result.ok()) << result.error();
      // An unknown name fails even with zero copies.
      const Status missing = printing::print("plomix-no-such-printer", raw, bytes(pdf), 0);
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error(), "printer is not installed");
    }
    EXPECT_THAT(temp.entries(), IsEmpty());
  }
  // The print file is still made for a PDF: without a temporary folder it cannot be.
  const ScopedVariable no_folder(
      "TMPDIR",
      (fs::temp_directory_path() / ("plomix-missing-" + util::random_alnum(10))).string());
  // TMPDIR now names a folder that does not exist. PDF mode still tries to make its print file and
  // fails, while raw mode makes no file and succeeds.
  const Status pdf_result = printing::print(printer.name(), false, bytes(pdf), 0);
  ASSERT_FALSE(pdf_result.ok());
  EXPECT_THAT(pdf_result.error(), StartsWith("cannot create print file: "));
  EXPECT_TRUE(printing::print(printer.name(), true, bytes(pdf), 0).ok());
  // None of the zero-copy calls created a job.
  EXPECT_THAT(printer.settle(), IsEmpty());
}

TEST(PrintingFailure, TheFirstRefusedCopyEndsTheCallAfterTheEarlierOnes) {
  struct Case {
    bool raw;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {true, "raw print failed: cannot create the print job: "},
      {false, "PDF print failed (PDFium): cannot create the print job: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw ? "raw" : "pdf");
    // The quota lets CUPS take the first copy and refuse the second; the third is not tried.
    const RecordingPrinter printer = RecordingPrinter::take(RecordingPrinter::Kind::Quota);
    // Each case gets its own quota queue and temporary folder, so the quota starts fresh.
    const PrivateTempDir temp;
    const std::string data =
        c.raw ? label_data("quota") : testing::sample_pdf("quota " + util::random_alnum(8));
    // Three copies are asked for; the call must fail on the second.
    const Status result = printing::print(printer.name(), c.raw, bytes(data), 3);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith(c.prefix));
    // CUPS's own reason (in the client's language) follows the failing step.
    EXPECT_GT(result.error().size(), c.prefix.size());
    // Only the first copy was printed.
    EXPECT_THAT(printer.wait_for_jobs(1), ElementsAre(data));
    // The print file is removed even when the call fails part-way through.
    EXPECT_THAT(temp.entries(), IsEmpty());
  }
}

TEST(PrintingFailure, AQueueThatRefusesJobsGivesCupsReason) {
  // A queue that refuses every job.
  const std::string name = RecordingPrinter::rejecting_name();
  const PrivateTempDir temp;
  const std::string pdf = testing::sample_pdf("rejected");
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "pdf");
    // Two copies are asked for, but the first copy already fails.
    const Status result = printing::print(name, raw, bytes(raw ? label_data("rejected") : pdf), 2);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith(raw ? "raw print failed: cannot create the print job: "
                                               : "PDF print failed (PDFium): cannot create the "
                                                 "print job: "));
    // CUPS names the queue in its reason, in any language.
    EXPECT_THAT(result.error(), HasSubstr(name));
  }
  // No print file survives a refused job in either mode.
  EXPECT_THAT(temp.entries(), IsEmpty());
}

TEST(PrintingConcurrency, PrintsAtTheSameTimeEachWithItsOwnFile) {
  const RecordingPrinter first = RecordingPrinter::take();
  const RecordingPrinter second = RecordingPrinter::take();
  const PrivateTempDir temp;
  const std::string first_pdf = testing::sample_pdf("first " + util::random_alnum(8));
  const std::string second_pdf = testing::sample_pdf("second " + util::random_alnum(8));
  // fail("not run") marks a result that no thread assigned as a failure.
  Status first_result = fail("not run");
  Status second_result = fail("not run");
  {
    // Each jthread joins when the block ends, so both results are read only after both calls
    // finish.
    std::jthread a(
        [&] { first_result = printing::print(first.name(), false, bytes(first_pdf), 4); });
    std::jthread b(
        [&] { second_result = printing::print(second.name(), false, bytes(second_pdf), 4); });
  }
  ASSERT_TRUE(first_result.ok()) << first_result.error();
  ASSERT_TRUE(second_result.ok()) << second_result.error();
  // Each queue got its own four copies, with no document from the other call.
  EXPECT_THAT(first.settle(), ElementsAre(first_pdf, first_pdf, first_pdf, first_pdf));
  EXPECT_THAT(second.settle(), ElementsAre(second_pdf, second_pdf, second_pdf, second_pdf));
  // Both print files were removed, so the two calls used separate files.
  EXPECT_THAT(temp.entries(), IsEmpty());
}

}  // namespace
}  // namespace plomix::printing
