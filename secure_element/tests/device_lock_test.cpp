/*
 * Checks how a process claims a chip's device node through two advisory locks, one for the queue
 * and one for the device. A claim takes the queue lock, then the device lock, and then lets the
 * queue go, sleeping one poll interval after a refusal until the wait is used up. The first tests
 * run on a scripted system that refuses locks on demand and records lock calls and sleeps, so no
 * real time passes. The last one uses real locks on a temporary file.
 */
#include "secure_element/device_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "chip_rig.hpp"

namespace secure_element {
namespace {

using testing::Rig;
using testing::SimulatedSystem;
using Calls = std::vector<std::string>;

TEST(DeviceLock, ClaimWaitsInLineAndGivesUpAfterTheBoundedWait) {
  struct Case {
    const char* name;
    // How many attempts on each lock are refused before one succeeds; -1 refuses without end.
    int queue_refusals, device_refusals;
    bool claimed;
    Calls calls;  // lock traffic up to the claim's result
    std::chrono::microseconds slept;
  };
  // The script adds up sleeps in microseconds, so the two constants are converted to compare with
  // it.
  const auto poll = std::chrono::duration_cast<std::chrono::microseconds>(device_poll);
  const auto whole_wait = std::chrono::duration_cast<std::chrono::microseconds>(device_wait);
  const Case cases[] = {
      {"free", 0, 0, true, {"took queue", "took device", "unlock queue"}, {}},
      {"holder finishes after two polls",
       0,
       2,
       true,
       {"took queue", "refused device", "refused device", "took device", "unlock queue"},
       2 * poll},
      {"another waiter is first in line",
       1,
       0,
       true,
       {"refused queue", "took queue", "took device", "unlock queue"},
       poll},
      {"holder never finishes", 0, -1, false, {}, whole_wait},
      {"line never moves", -1, 0, false, {}, whole_wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(SimulatedSystem::i2c());
    auto& script = *rig.script;
    script.queue_refusals = c.queue_refusals;
    script.device_refusals = c.device_refusals;
    const OsFile file(rig.sys, *rig.sys->open(rig.sim.path(), O_RDWR));
    {
      // The claim lives in this inner block so that its destructor runs before the release check
      // that follows the block.
      auto claim = claim_device(file, "/dev/i2c-1");
      EXPECT_EQ(claim.has_value(), c.claimed);
      if (claim) {
        // The order matters: the queue lock is dropped only after the device lock is held, so a
        // later process cannot slip in ahead of the one at the front.
        EXPECT_EQ(script.lock_calls, c.calls);
        EXPECT_TRUE(script.holds_device);
      } else {
        EXPECT_EQ(claim.error(), Error::busy("/dev/i2c-1"));
        EXPECT_FALSE(script.holds_device);
      }
      // Whatever happened, nobody is kept out of the line.
      EXPECT_FALSE(script.holds_queue);
      // In the two cases that give up, the sleeps add up to exactly the whole wait, neither less
      // nor one poll more.
      EXPECT_EQ(script.total_sleep(), c.slept);
    }
    EXPECT_FALSE(script.holds_device);  // dropping the claim releases the chip
  }
}

TEST(DeviceLock, NodeThatCannotBeLockedIsAnIoError) {
  Rig rig(SimulatedSystem::swi("/dev/ttyS1"));
  rig.script->lock_failure = std::make_error_code(std::errc::no_lock_available);
  const OsFile file(rig.sys, *rig.sys->open(rig.sim.path(), O_RDWR));
  const auto claim = claim_device(file, "/dev/ttyS1");
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error(), Error::io(std::make_error_code(std::errc::no_lock_available)));
  // A failure to lock is not the same as a refusal: it is returned at once and never polled.
  EXPECT_TRUE(rig.script->sleeps.empty());
}

TEST(DeviceLock, BusyErrorNamesTheDevice) {
  const auto busy = Error::busy("/dev/ttyS1");
  EXPECT_EQ(busy.message(), "device busy");
  EXPECT_EQ(busy.causes(),
            std::vector<std::string>{
                "/dev/ttyS1 is in use by another process; gave up after waiting 20 s"});
}

// The real locks belong to the node, not to a descriptor: a second open of the same file (as
// another process would make) is kept out, and the queue and device locks do not block each other.
TEST(DeviceLock, RealLocksKeepOtherOpenFilesOfTheNodeOut) {
  // Has to be a writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/tarnwick-lock-XXXXXX";
  const int made = ::mkstemp(name);
  ASSERT_GE(made, 0);
  ::close(made);
  const auto sys = linux_system();
  // Both opens come before the unlink; the open descriptors then keep the nameless file usable
  // until the test ends.
  const OsFile first(sys, *sys->open(name, O_RDWR));
  const OsFile second(sys, *sys->open(name, O_RDWR));
  ::unlink(name);

  EXPECT_EQ(sys->try_lock(first.fd(), AdvisoryLock::Device).value(), true);
  EXPECT_EQ(sys->try_lock(second.fd(), AdvisoryLock::Device).value(), false);
  // The second file gets the queue while the first still holds the device, which a single shared
  // lock would refuse.
  EXPECT_EQ(sys->try_lock(second.fd(), AdvisoryLock::Queue).value(), true);
  EXPECT_EQ(sys->try_lock(first.fd(), AdvisoryLock::Queue).value(), false);
  // Each lock is released through the descriptor that took it, so the claims below start from a
  // free node.
  sys->unlock(second.fd(), AdvisoryLock::Queue);
  sys->unlock(first.fd(), AdvisoryLock::Device);
  {
    // A wait of zero still makes one attempt, so a free device can be claimed without waiting.
    const auto claim = claim_device(second, name, std::chrono::milliseconds(0));
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim_device(first, name, std::chrono::milliseconds(10)).error(), Error::busy(name));
  }
  // Succeeds only because the second file's claim ended with the block above.
  EXPECT_TRUE(claim_device(first, name, std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace secure_element
