/*
 * Tests the CUPS printing calls against the printers of the test environment: finding a printer by
 * its queue or queue/instance name, failures whose text names the step that failed, and
 * cups_failure_text, which chooses between a recorded server message, a connection errno and a
 * fallback. Printer names come from environment variables, and RecordingPrinter gives a queue
 * whose received jobs can be checked after the call.
 */
#include "platform/printers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/cups_failure.hpp"
#include "support/recording_printer.hpp"
#include "util/random.hpp"

namespace plomix::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing::RecordingPrinter;
using ::testing::StartsWith;

// Views the characters of text as bytes without copying, so the span is valid only while the
// viewed string lives.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CupsPrinters, FindsPrintersByTheirFullName) {
  const std::string printer = std::getenv("PLOMIX_TEST_PRINTER");
  const std::string instance = std::getenv("PLOMIX_TEST_INSTANCE_PRINTER");
  // The queue is the part of the instance name before the first slash: "q/label" gives "q", and a
  // name without a slash is kept whole.
  const std::string queue = instance.substr(0, instance.find('/'));
  struct Case {
    std::string name;
    bool found;
  };
  // The test environment has a default printer: an empty name must still not find it.
  for (const Case& c :
       {Case{printer, true}, Case{instance, true}, Case{queue, true}, Case{"", false},
        Case{"/", false}, Case{printer + "/", false}, Case{"plomix-no-such-printer", false},
        Case{"plomix-no-such-printer/label", false}}) {
    // Besides the three real names, a lone "/", a trailing slash with no instance, an unknown
    // queue with or without an instance, and the empty name must all be reported as not found.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printer_exists_blocking(c.name), c.found);
  }
}

TEST(CupsPrinters, AFileThatCannotBeReadMakesNoJob) {
  const RecordingPrinter printer = RecordingPrinter::take();
  // A random name in the temp directory that is never created, so reading it must fail.
  const fs::path missing = fs::temp_directory_path() / ("plomix-missing-" + util::random_alnum(10));
  const Status result = print_file_blocking(printer.name(), missing, DocumentFormat::Pdf, "t");
  ASSERT_FALSE(result.ok());
  // The error joins the step with the system's text for the failed read, and settle() must report
  // that the printer received no job at all.
  EXPECT_EQ(result.error(), "cannot read the print file: No such file or directory");
  EXPECT_THAT(printer.settle(), IsEmpty());
}

// Each failure text starts with its step: an unknown queue fails at lookup, and a queue that
// rejects jobs fails when the job is created.
TEST(CupsPrinters, FailuresNameTheStep) {
  const std::string data = "data";
  const Status missing =
      print_data_blocking("plomix-no-such-printer", bytes(data), DocumentFormat::Raw, "t");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("cannot find the printer: "));

  const Status refused = print_data_blocking(RecordingPrinter::rejecting_name(), bytes(data),
                                             DocumentFormat::Raw, "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("cannot create the print job: "));
}

// A recorded message that is empty or "Success" is never returned as the reason; the system
// message for a non-zero connection errno comes next, and the fallback is used when both are
// missing, as in "Success" with errno 0.
TEST(CupsFailureText, NeverGivesTheTextOfNoFailure) {
  struct Case {
    const char* name;
    std::string recorded;
    int connection_error;
    std::string expected;
  };
  const std::string fallback = "the print server broke off the transfer";
  const Case cases[] = {
      {"a real reason", "Printer not found", 0, "Printer not found"},
      {"the scheduler stopped mid-job", "Success", 0, fallback},
      {"the connection says why", "Success", EPIPE, std::generic_category().message(EPIPE)},
      {"nothing recorded", "", ECONNRESET, std::generic_category().message(ECONNRESET)},
      {"nothing at all", "", 0, fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cups_failure_text(c.recorded, c.connection_error, fallback), c.expected) << c.name;
}

}  // namespace
}  // namespace plomix::platform
