#include "support/recording_printer.hpp"

#include <boost/interprocess/sync/file_lock.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/printers.hpp"
#include "util/random.hpp"

namespace plomix::testing {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingPrinter::Kind;

// Tests end after 300 s; a queue held longer than this by another test is not coming back.
constexpr auto kTakeLimit = std::chrono::seconds(240);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kSettleLimit = std::chrono::seconds(30);

std::string require_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests inside scripts/test-env");
  return value;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::vector<std::string> pool(Kind kind) {
  switch (kind) {
    case Kind::Raw:
      return words(require_env("PLOMIX_TEST_PRINTERS"));
    case Kind::Quota:
      return words(require_env("PLOMIX_TEST_QUOTA_PRINTERS"));
    case Kind::Render:
      return {require_env("PLOMIX_TEST_RENDER_PRINTER")};
    case Kind::Instance:
      return {require_env("PLOMIX_TEST_INSTANCE_PRINTER")};
  }
  return {};
}

// "queue/instance" prints on "queue".
std::string queue_of(const std::string& name) {
  return name.substr(0, name.find('/'));
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(fs::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

struct StoredJob {
  fs::path file;
  std::string bytes;
};

// The job files of a queue's folder in arrival order; files still being received are hidden
// under another name.
std::vector<StoredJob> stored_jobs(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".job")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<StoredJob> jobs;
  jobs.reserve(files.size());
  for (auto& file : files) {
    std::string bytes = read_bytes(file);
    jobs.push_back({std::move(file), std::move(bytes)});
  }
  return jobs;
}

std::vector<std::string> bytes_of(std::vector<StoredJob> jobs) {
  std::vector<std::string> out;
  out.reserve(jobs.size());
  for (auto& job : jobs)
    out.push_back(std::move(job.bytes));
  return out;
}

// The queues this process holds: a file lock does not keep out a second holder in the same
// process.
std::mutex held_mutex;
std::set<std::string> held_queues;

// When the quota of a queue no longer counts the jobs of its last holder: CUPS counts a job
// while its completion time, in whole seconds, lies within the period.
fs::file_time_type quota_free_at(const fs::path& released_stamp, const fs::path& folder) {
  std::error_code error;
  auto latest = fs::file_time_type::min();
  if (fs::exists(released_stamp, error))
    latest = std::max(latest, fs::last_write_time(released_stamp, error));
  for (const auto& entry : fs::directory_iterator(folder))
    latest = std::max(latest, entry.last_write_time(error));
  if (latest == fs::file_time_type::min())
    return latest;
  const auto period = std::chrono::seconds(std::stoi(require_env("PLOMIX_TEST_QUOTA_SECONDS")));
  return latest + period + std::chrono::seconds(1);
}

}  // namespace

struct RecordingPrinter::Held {
  Kind kind;
  std::string name;
  std::string queue;
  fs::path folder;
  fs::path released_stamp;
  boost::interprocess::file_lock lock;

  ~Held() {
    // The stamp tells the next holder of a quota queue when this one last printed.
    try {
      std::error_code ignored;
      std::ofstream(released_stamp, std::ios::trunc).put('\n');
      fs::last_write_time(released_stamp, fs::file_time_type::clock::now(), ignored);
      lock.unlock();
      const std::scoped_lock guard(held_mutex);
      held_queues.erase(queue);
    } catch (...) {
      // The process ends its locks at exit anyway.
    }
  }
};

RecordingPrinter::RecordingPrinter(std::unique_ptr<Held> held) : held_(std::move(held)) {}
RecordingPrinter::RecordingPrinter(RecordingPrinter&&) noexcept = default;
RecordingPrinter& RecordingPrinter::operator=(RecordingPrinter&&) noexcept = default;
RecordingPrinter::~RecordingPrinter() = default;

RecordingPrinter RecordingPrinter::take(Kind kind) {
  const fs::path spool = require_env("PLOMIX_TEST_PRINTER_SPOOL");
  const std::vector<std::string> names = pool(kind);
  if (names.empty())
    throw std::runtime_error("the test environment names no recording printer of this kind");

  const auto deadline = std::chrono::steady_clock::now() + kTakeLimit;
  // A quota queue whose quota has run out is preferred to one that must be waited for.
  for (bool patient = kind != Kind::Quota;; patient = true) {
    for (const std::string& name : names) {
      const std::string queue = queue_of(name);
      const fs::path folder = spool / queue;
      const fs::path released_stamp = spool / (queue + ".released");
      const auto free_at =
          kind == Kind::Quota ? quota_free_at(released_stamp, folder) : fs::file_time_type::min();
      if (!patient && free_at > fs::file_time_type::clock::now())
        continue;
      const fs::path lock_path = spool / (queue + ".lock");
      boost::interprocess::file_lock lock;
      {
        // Closing any descriptor of a file drops this process's lock on it, so the lock file of
        // a queue held here is not even opened.
        const std::scoped_lock guard(held_mutex);
        if (held_queues.contains(queue))
          continue;
        std::ofstream(lock_path, std::ios::app).flush();
        lock = boost::interprocess::file_lock(lock_path.c_str());
        if (!lock.try_lock())
          continue;
        held_queues.insert(queue);
      }
      RecordingPrinter printer(std::unique_ptr<Held>(
          new Held{kind, name, queue, folder, released_stamp, std::move(lock)}));
      if (kind == Kind::Quota) {
        // Read again: the last holder may have printed since the first look.
        const auto reset_at = quota_free_at(released_stamp, folder);
        while (fs::file_time_type::clock::now() < reset_at)
          std::this_thread::sleep_for(kPollInterval);
      } else {
        // A job that an earlier holder left on its way must not count for this one.
        static_cast<void>(printer.settle());
      }
      printer.clear();
      return printer;
    }
    if (patient) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("no recording printer came free in time");
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

std::string RecordingPrinter::rejecting_name() {
  return require_env("PLOMIX_TEST_FAILING_PRINTER");
}

const std::string& RecordingPrinter::name() const {
  return held_->name;
}

std::vector<std::string> RecordingPrinter::jobs() const {
  return bytes_of(stored_jobs(held_->folder));
}

std::vector<std::string> RecordingPrinter::wait_for_jobs(std::size_t count,
                                                         std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto stored = jobs();
    if (stored.size() >= count || std::chrono::steady_clock::now() > deadline)
      return stored;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::vector<std::string> RecordingPrinter::settle() const {
  if (held_->kind == Kind::Quota)
    throw std::logic_error("a quota queue would refuse the marker job");
  const std::string marker = "plomix recording printer marker " + util::random_alnum(16) + "\n";
  const auto* first = reinterpret_cast<const std::uint8_t*>(marker.data());
  auto sent = platform::print_data_blocking(held_->name, std::span(first, marker.size()),
                                            platform::DocumentFormat::Raw, "marker");
  if (!sent)
    throw std::runtime_error("cannot send the marker job: " + sent.error());

  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  for (;;) {
    auto stored = stored_jobs(held_->folder);
    const auto found = std::find_if(stored.begin(), stored.end(),
                                    [&](const StoredJob& job) { return job.bytes == marker; });
    if (found != stored.end()) {
      std::error_code ignored;
      fs::remove(found->file, ignored);
      stored.erase(found, stored.end());
      return bytes_of(std::move(stored));
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the marker job did not arrive at " + held_->name);
    std::this_thread::sleep_for(kPollInterval);
  }
}

void RecordingPrinter::clear() const {
  for (const auto& job : stored_jobs(held_->folder)) {
    std::error_code ignored;
    fs::remove(job.file, ignored);
  }
}

}  // namespace plomix::testing
