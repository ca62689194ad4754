/*
 * Forks helper processes for lock-file tests. LockProbe makes two pipes and forks. The child loops
 * in probe_loop, reading one byte per ask and writing back '1' or '0'. The parent keeps only the
 * ask write end and the answer read end, so takes_lock is one round trip over them.
 * DescriptorCopies forks a child that only pauses, so its inherited descriptors stay open. Both
 * destructors kill with SIGKILL and reap through end_child.
 */
#include "support/lock_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace plomix::testing {

namespace {

struct PipeEnds {
  platform::UniqueFd read;
  platform::UniqueFd write;
};

PipeEnds make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of any program the test later runs.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// In the forked probe: answers every byte on `ask` with '1' when the lock was free, else '0'.
[[noreturn]] void probe_loop(const char* file, int ask, int answer) {
  char request = 0;
  while (::read(ask, &request, 1) == 1) {
    bool took = false;
    // A fresh open on every ask gives an open file description of its own, so its flock contends
    // with the test's lock rather than sharing it.
    const int fd = ::open(file, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      took = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (took)
        ::flock(fd, LOCK_UN);
      ::close(fd);
    }
    const char reply = took ? '1' : '0';
    if (::write(answer, &reply, 1) != 1)
      break;
  }
  ::_exit(0);
}

void end_child(pid_t pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  // The reap is retried when a signal interrupts waitpid.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

LockProbe::LockProbe(const std::filesystem::path& file) {
  const std::string path = file.string();
  PipeEnds asks = make_pipe();
  PipeEnds answers = make_pipe();
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(asks.write.get());
    ::close(answers.read.get());
    probe_loop(path.c_str(), asks.read.get(), answers.write.get());
  }
  ask_ = std::move(asks.write);
  answer_ = std::move(answers.read);
}

LockProbe::~LockProbe() {
  end_child(pid_);
}

bool LockProbe::takes_lock() {
  const char request = '?';
  // A write fails once the probe is gone, which gives false.
  if (::write(ask_.get(), &request, 1) != 1)
    return false;
  char reply = 0;
  ssize_t got = 0;
  do {
    got = ::read(answer_.get(), &reply, 1);
  } while (got < 0 && errno == EINTR);
  // End-of-file (got 0) or a '0' reply both mean false.
  return got == 1 && reply == '1';
}

DescriptorCopies::DescriptorCopies() {
  // fork returns once the child's copy of the descriptor table exists.
  pid_ = ::fork();
  if (pid_ == 0) {
    for (;;)
      ::pause();
  }
}

DescriptorCopies::~DescriptorCopies() {
  end_child(pid_);
}

}  // namespace plomix::testing
