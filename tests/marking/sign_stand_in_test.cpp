// The signing call's rules, shown with stand-in helpers (shell scripts) started through the same
// runner as the real helper.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "marking/cryptopro.hpp"
#include "marking/stand_in_signer.hpp"
#include "support/stand_in.hpp"
#include "support/test_pki.hpp"

namespace plomix::marking {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Fixed thumbprint handed to every call here; no script in this file checks its value except the
// one in HandsTheHelperItsInputs, which compares it with the same literal.
constexpr std::string_view kThumbprint = "0123456789abcdef0123456789ABCDEF01234567";

class SignStandInTest : public ::testing::Test {
 protected:
  // Writes the script as "helper" in the test's temp folder, so each call replaces the previous
  // one. It is prefixed with `cat >/dev/null` so that `body` starts only after the script has
  // drained its input. The default limit of 10s is far longer than any body here needs, so only
  // the timeout test can hit it.
  Result<std::string> sign_by(const std::string& body, std::string_view content = "content",
                              bool detached = false,
                              std::chrono::steady_clock::duration limit = 10s) {
    // Like the real helper, a stand-in reads all of its input first.
    std::string program =
        testing::write_script(folder_.path(), "helper", "cat >/dev/null\n" + body);
    // Goes through the fixture's own lock_, so a broken lock in one test never reaches another
    // test's calls.
    return testing::sign_by_stand_in(lock_, program, limit, kThumbprint, content, detached);
  }

  TempDir folder_;
  // A lock that guards no data. It is used only for mutual exclusion and for its broken flag,
  // which the tests read through is_broken().
  runtime::BrokenMutex<std::monostate> lock_;
};

std::string outcome_text(const Result<std::string>& result) {
  // Turns the result into one string so that a single EXPECT_EQ checks both which branch was taken
  // and its text, e.g. "ok: QUJD" or "error: …".
  return result ? "ok: " + *result : "error: " + result.error();
}

TEST_F(SignStandInTest, OutcomeOfEachKindOfHelper) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // The cases below establish several rules. Standard output is trimmed of blanks and line ends,
  // and it must be non-empty standard Base64 with no inner blank; '-' and '_' are refused. Output
  // that is not UTF-8 fails with the decoder's own message. On exit 0, error output is ignored. On
  // failure, the trimmed error output becomes the message, and blank or missing output falls back
  // to a fixed text. Undecodable error bytes become U+FFFD (\xEF\xBF\xBD), and death by a signal
  // follows the same message rules as a non-zero exit.
  const Case cases[] = {
      {"a signature with a line end", "printf 'MIIB+/9=\\n'", "ok: MIIB+/9="},
      {"a signature with surrounding blanks", "printf '  \\tQUJD \\r\\n'", "ok: QUJD"},
      {"empty output", "exit 0", "error: CryptoPro returned an invalid signature"},
      {"blank output", "printf ' \\n\\n'", "error: CryptoPro returned an invalid signature"},
      {"a character outside Base64", "printf 'QUJD!'",
       "error: CryptoPro returned an invalid signature"},
      {"a blank inside", "printf 'QU JD'", "error: CryptoPro returned an invalid signature"},
      {"invalid Base64 symbols only", "printf 'QUJD-_'",
       "error: CryptoPro returned an invalid signature"},
      {"output that is not UTF-8", "printf 'QUJD\\377'",
       "error: invalid utf-8 sequence of 1 bytes from index 4"},
      {"error output ignored on success", "printf QUJD; printf 'warning' >&2", "ok: QUJD"},
      {"failure with the helper's line",
       "printf QUJD; printf 'Подпись CryptoPro: сбой\\n' >&2; exit 1",
       "error: Подпись CryptoPro: сбой"},
      {"failure with blank error output", "printf '  \\n\\t' >&2; exit 1",
       "error: Подпись CryptoPro завершилась с ошибкой"},
      {"failure with no error output", "exit 5", "error: Подпись CryptoPro завершилась с ошибкой"},
      {"failure whose error output is not UTF-8", "printf '\\377 ошибка\\n' >&2; exit 1",
       "error: \xEF\xBF\xBD ошибка"},
      {"death by a signal", "kill -KILL $$", "error: Подпись CryptoPro завершилась с ошибкой"},
      {"death by a signal after a message", "printf 'прервано' >&2; kill -TERM $$",
       "error: прервано"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(sign_by(c.body)), c.expected) << c.what;
    // No outcome of the helper, including crashes and signals, may break the lock; only a fault
    // inside the call itself does.
    EXPECT_FALSE(lock_.is_broken()) << c.what;
  }
}

TEST_F(SignStandInTest, ALongCyrillicErrorIsCutAt400Characters) {
  std::string message = "Подпись CryptoPro: ";
  // Each added phrase is 28 bytes of two-byte Cyrillic letters and blanks. The loop stops at 3000
  // bytes or more, which is well over 400 characters.
  while (message.size() < 3000)
    message += "Ошибка подписи ";
  testing::write_file(folder_.path() / "message", "  " + message + "\n");
  auto result = sign_by("cat " + (folder_.path() / "message").string() + " >&2; exit 1");
  ASSERT_FALSE(result);
  // Characters, not bytes: count the bytes that begin one.
  std::size_t characters = 0;
  for (unsigned char byte : result.error())
    characters += (byte & 0xC0) != 0x80;
  EXPECT_EQ(characters, 400u);
  // The error must be an exact prefix of the message. This means the cut falls on a character
  // boundary and nothing but the surrounding blanks was dropped.
  EXPECT_EQ(message.substr(0, result.error().size()), result.error());
}

TEST_F(SignStandInTest, HandsTheHelperItsInputs) {
  // The stand-in checks what it was given and signs only when everything is as it should be.
  const std::string body = R"(
input=$(cat)
[ "$PLOMIX_TRAY_CERT_THUMBPRINT" = "0123456789abcdef0123456789ABCDEF01234567" ] || exit 11
[ "$PLOMIX_TRAY_SIGN_MODE" = "$EXPECTED_MODE" ] || exit 12
[ "$input" = "0JTQsNC90L3Ri9C1DQoA/w==" ] || exit 13
printf T0s=)";
  // Runs the same checks for both modes, and each mode writes its own expected mode into the
  // script.
  for (bool detached : {false, true}) {
    std::string program = testing::write_script(
        folder_.path(), "inputs",
        std::string("EXPECTED_MODE=") + (detached ? "detached" : "attached") + "\n" + body);
    // Calls sign_with directly rather than through sign_by, so the script itself reads the input
    // instead of discarding it.
    auto result = detail::sign_with(
        lock_,
        [&]() -> Result<detail::SignRunner> {
          detail::SignRunner runner;
          runner.program = program;
          // time_limit is left at the runner's default; only polling is made faster.
          runner.poll_interval = 20ms;
          return runner;
        },
        kThumbprint, std::string_view("Данные\r\n\0\xff", 16), detached);
    // Exit codes 11, 12 and 13 tell which input check failed. Only when all of them pass does the
    // script print the expected output.
    EXPECT_EQ(outcome_text(result), "ok: T0s=") << detached;
  }
}

TEST_F(SignStandInTest, HugeOutputOnBothStreams) {
  // 4,000,000 bytes go to error output first and then the same amount to standard output. The
  // script can finish only if the runner keeps reading error output while waiting for standard
  // output, and the whole result must come back intact.
  auto result =
      sign_by("head -c 4000000 /dev/zero | tr '\\0' x >&2; head -c 4000000 /dev/zero | tr '\\0' A");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::string(4'000'000, 'A'));
}

TEST_F(SignStandInTest, TimesOutJustOverTheLimitAndReleasesTheLock) {
  std::string pid_file = (folder_.path() / "pid").string();
  // The script prints a valid signature and then sleeps 30s. With a 400ms limit the timeout must
  // win even though usable output already arrived, and the pid file records which process to look
  // for afterwards.
  auto result =
      sign_by("echo $$ > " + pid_file + "; printf QUJD; sleep 30", "content", true, 400ms);
  EXPECT_EQ(outcome_text(result), "error: CryptoPro signing timed out");
  // reaped_child is given the pid the script wrote, to check the process that overran its limit.
  EXPECT_TRUE(testing::reaped_child(testing::read_pid(pid_file)));
  EXPECT_FALSE(lock_.is_broken());
  // The lock is not only unbroken but can still be taken at once after a timeout.
  EXPECT_TRUE(lock_.lock().has_value());
  // A helper that ends well inside the same short limit signs normally.
  EXPECT_EQ(outcome_text(sign_by("sleep 0.1; printf QUJD", "content", true, 3s)), "ok: QUJD");
}

TEST_F(SignStandInTest, AHelperThatCannotStartGivesTheSystemMessage) {
  auto result = detail::sign_with(
      lock_,
      [&]() -> Result<detail::SignRunner> {
        detail::SignRunner runner;
        runner.program = (folder_.path() / "missing").string();
        // The path does not exist, so starting fails. The error is the system's text for a missing
        // file, and the lock stays usable.
        return runner;
      },
      kThumbprint, "content", false);
  EXPECT_EQ(outcome_text(result), "error: No such file or directory");
  EXPECT_FALSE(lock_.is_broken());
}

TEST_F(SignStandInTest, ABrokenLockFailsAtOnceWithoutStartingTheHelper) {
  // Marks the lock broken through a guard from lock(). From then on, sign_with must refuse without
  // calling the runner factory.
  lock_.lock()->mark_broken();
  bool asked = false;
  auto result = detail::sign_with(
      lock_,
      [&]() -> Result<detail::SignRunner> {
        asked = true;
        return fail("not to be asked");
      },
      kThumbprint, "content", false);
  EXPECT_EQ(outcome_text(result), "error: CryptoPro signing lock is unavailable");
  EXPECT_FALSE(asked);
}

TEST_F(SignStandInTest, AFaultInsideTheCallBreaksTheLockForGood) {
  auto result = detail::sign_with(
      lock_, []() -> Result<detail::SignRunner> { throw std::runtime_error("fault"); }, kThumbprint,
      "content", false);
  EXPECT_EQ(outcome_text(result), "error: CryptoPro signing task failed");
  EXPECT_TRUE(lock_.is_broken());
  EXPECT_EQ(outcome_text(sign_by("printf QUJD")), "error: CryptoPro signing lock is unavailable");
}

TEST_F(SignStandInTest, TwoSigningsStartedTogetherNeverOverlap) {
  // Each stand-in claims a marker folder for the time it runs; a second one running at the same
  // time finds it taken.
  std::string marker = (folder_.path() / "running").string();
  // Creating the marker folder with mkdir fails if it already exists. An overlap therefore makes
  // the second script exit 1 with "overlap", and each run holds the marker for 0.4s.
  std::string program = testing::write_script(
      folder_.path(), "exclusive",
      "mkdir " + marker + " || { printf overlap >&2; exit 1; }\nsleep 0.4\nrmdir " + marker +
          "\nprintf QUJD");
  auto runner = [&]() -> Result<detail::SignRunner> {
    detail::SignRunner stand_in;
    stand_in.program = program;
    stand_in.poll_interval = 20ms;
    return stand_in;
  };
  std::atomic<bool> go{false};
  // Pre-filled with failures so that a thread that never stored its result shows up as "not run".
  Result<std::string> results[2] = {fail("not run"), fail("not run")};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      // Spin until released so that both threads enter sign_with as nearly together as possible.
      while (!go.load()) {
      }
      // Uses the shared SIGNING_LOCK, not the fixture's lock_, so both threads contend for the
      // same lock that real signings use. Thread 1 signs detached and thread 0 attached.
      results[i] = detail::sign_with(SIGNING_LOCK, runner, kThumbprint, "content", i == 1);
    });
  }
  auto started = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(outcome_text(results[0]), "ok: QUJD");
  EXPECT_EQ(outcome_text(results[1]), "ok: QUJD");
  // Two 0.4s runs that never overlap take at least 800ms in total. Both still succeed because the
  // second one waits rather than failing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
}

}  // namespace
}  // namespace plomix::marking
