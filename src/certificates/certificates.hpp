#pragma once

// The certificates of the current user's store that can sign: those with a private key, a
// readable 40-digit thumbprint, valid today. They come from the fixed listing script run as a
// child process, and are then filtered, sorted by name and de-duplicated.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace plomix::json {
class Reader;
}  // namespace plomix::json

namespace plomix::certificates {

// The Windows PowerShell listing script (UTF-8, LF line ends). It takes no input.
extern const std::string_view LIST_SCRIPT;

inline constexpr std::chrono::seconds LIST_TIME_LIMIT{20};
inline constexpr std::chrono::milliseconds LIST_POLL_INTERVAL{100};

inline constexpr std::string_view START_FAILED = "Не удалось запустить CryptoPro через PowerShell";
inline constexpr std::string_view OUTPUT_PIPE_MISSING =
    "Не удалось прочитать список сертификатов CryptoPro";
inline constexpr std::string_view POLL_FAILED = "Не удалось проверить CryptoPro";
inline constexpr std::string_view LISTING_TIMED_OUT =
    "CryptoPro слишком долго перечисляет сертификаты";
inline constexpr std::string_view STORE_NOT_OPENED =
    "CryptoPro не открыл хранилище сертификатов пользователя";
inline constexpr std::string_view READ_FAILED = "Не удалось прочитать ответ CryptoPro";
inline constexpr std::string_view INVALID_LIST = "CryptoPro вернул неверный список сертификатов";

// One certificate offered for signing, as the listing script writes it: a JSON object with the
// keys "thumbprint", "name", "subjectName" and "validTo" (all text, all required; other keys are
// ignored), or a JSON array of the four values in that order.
struct AvailableCertificate {
  std::string thumbprint;    // 40 hexadecimal digits
  std::string name;          // the subject's simple name
  std::string subject_name;  // "KEY=value" parts, most specific first, joined by ", "
  std::string valid_to;      // the last day of validity, "yyyy-MM-dd", local time

  // True when a part of the subject, keyed ИНН or INN (any ASCII case), holds exactly `inn`.
  [[nodiscard]] bool matches_inn(std::string_view inn) const;
  // "{name} · до {validTo} · …{last 8 characters of the thumbprint}".
  [[nodiscard]] std::string label() const;

  bool operator==(const AvailableCertificate&) const = default;
};

void read_json(json::Reader& reader, AvailableCertificate& certificate);

// The usable certificates, sorted by name (UTF-8 bytes; equal names keep the store's order), or
// one Russian line. Blocking for up to 20 s: run it on the blocking pool.
[[nodiscard]] Result<std::vector<AvailableCertificate>> list();

namespace detail {

struct ListRunner {
  std::string program;
  std::vector<std::string> arguments;
  // Tests point the helper at a store folder this way; the listing itself sets none.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  std::chrono::steady_clock::duration time_limit = LIST_TIME_LIMIT;
  std::chrono::milliseconds poll_interval = LIST_POLL_INTERVAL;
};

[[nodiscard]] Result<std::vector<AvailableCertificate>> list_with(const Result<ListRunner>& runner);

// The listing a child's run gives.
[[nodiscard]] Result<std::vector<AvailableCertificate>> listing_from(
    const platform::ChildOutcome& outcome);

// The script's output parsed, filtered, sorted and de-duplicated.
[[nodiscard]] Result<std::vector<AvailableCertificate>> parse_listing(std::string_view output);

}  // namespace detail

}  // namespace plomix::certificates
