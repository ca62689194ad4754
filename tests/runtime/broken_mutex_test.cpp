/*
 * Checks, each against a fresh mutex holding 0, that a BrokenMutex becomes broken only in two
 * cases: an exception escaping the holder releases the guard, or the holder marks it. It must stay
 * unbroken when an exception is thrown and caught while the lock is held, and when it is locked
 * and released inside another exception's unwinding. After each holder the test compares
 * is_broken() and locks again, expecting an empty lock result exactly when the mutex broke.
 */
#include "runtime/broken_mutex.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace plomix::runtime {
namespace {

using Guarded = BrokenMutex<int>;

// Takes the lock while another exception unwinds the stack, and releases it normally.
struct LocksWhileUnwinding {
  Guarded& mutex;
  // Runs while the exception thrown in its case unwinds, and writes 2 so that the later check sees
  // a value other than the initial 0.
  ~LocksWhileUnwinding() {
    if (auto guard = mutex.lock())
      **guard = 2;
  }
};

TEST(BrokenMutex, BreaksForGoodOnlyWhenAHolderFailsWhileHoldingIt) {
  struct Case {
    const char* name;
    void (*hold)(Guarded&);
    bool broken;
  };
  const Case cases[] = {
      {"released normally", [](Guarded& m) { **m.lock() = 1; }, false},
      {"holder threw",
       [](Guarded& m) {
         try {
           auto guard = m.lock();
           **guard = 1;
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"holder marked it", [](Guarded& m) { m.lock()->mark_broken(); }, true},
      {"exception caught while holding",
       [](Guarded& m) {
         auto guard = m.lock();
         try {
           throw std::runtime_error("handled inside");
         } catch (const std::runtime_error&) {
         }
         **guard = 1;
       },
       false},
      {"locked and released during another unwinding",
       [](Guarded& m) {
         try {
           LocksWhileUnwinding locker{m};
           throw std::runtime_error("unrelated");
         } catch (const std::runtime_error&) {
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mutex for each case, so that one broken by an earlier case cannot affect the next.
    Guarded mutex(0);
    c.hold(mutex);
    EXPECT_EQ(mutex.is_broken(), c.broken);
    auto again = mutex.lock();
    EXPECT_EQ(again.has_value(), !c.broken);
    if (again) {
      EXPECT_NE(**again, 0);  // what the holder wrote is kept
    }
    // Drops the second guard before locking a third time, so the last check sees only whether the
    // broken state persisted.
    again.reset();
    EXPECT_EQ(mutex.lock().has_value(), !c.broken);  // broken stays broken
  }
}

}  // namespace
}  // namespace plomix::runtime
