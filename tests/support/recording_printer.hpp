#pragma once

// A queue of the test run's private CUPS scheduler (scripts/services/cups.sh, started by
// scripts/test-env) together with the jobs that its network printer received. A test takes a
// queue for itself alone while it holds the object, so tests that run at the same time (also in
// other processes) never see each other's jobs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plomix::testing {

class RecordingPrinter {
 public:
  enum class Kind {
    Raw,       // a raw queue: every document arrives untouched
    Quota,     // a raw queue whose quota lets CUPS take one job and refuse the next ones for a
               // few seconds ("Quota limit reached.")
    Render,    // a queue with a PDF printer driver: CUPS's filters render a PDF document
    Instance,  // the instance "queue/instance" of a raw queue
  };

  // Waits until a queue of this kind is free, takes it and forgets the jobs stored before. Throws
  // when the test does not run inside scripts/test-env or no queue comes free in time.
  [[nodiscard]] static RecordingPrinter take(Kind kind = Kind::Raw);
  // The queue that refuses every job when it is submitted; nothing ever arrives there.
  [[nodiscard]] static std::string rejecting_name();

  RecordingPrinter(RecordingPrinter&&) noexcept;
  RecordingPrinter& operator=(RecordingPrinter&&) noexcept;
  ~RecordingPrinter();  // gives the queue back

  // The full name to print on ("queue" or "queue/instance").
  [[nodiscard]] const std::string& name() const;

  // The jobs stored so far, oldest first, each as the bytes the printer received.
  [[nodiscard]] std::vector<std::string> jobs() const;
  // Waits until at least `count` jobs have arrived or `limit` has passed; returns the jobs then
  // stored (fewer than `count` after a time-out).
  [[nodiscard]] std::vector<std::string> wait_for_jobs(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Every job that CUPS had accepted for this queue before the call, once all have arrived:
  // a marker job is sent behind them and awaited (CUPS sends a queue's jobs in order) and then
  // dropped. Not for Kind::Quota, which would refuse the marker.
  [[nodiscard]] std::vector<std::string> settle() const;
  // Forgets the jobs stored so far.
  void clear() const;

 private:
  struct Held;
  explicit RecordingPrinter(std::unique_ptr<Held> held);

  std::unique_ptr<Held> held_;
};

}  // namespace plomix::testing
