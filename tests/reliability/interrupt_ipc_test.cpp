// A global lock's wait broken by signals: it fails as documented and leaves
// the lock with its holder, who can still release it to the next taker.
// Runs in a private IPC namespace.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "nvrkit/global_lock.h"
#include "reliability/signal_storm.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using nvrtest::await;
using nvrtest::SetOnExit;
using nvrtest::SignalStorm;

TEST(InterruptedGlobalLock, SignalFailsTheWaitAndLeavesTheLockWithItsHolder) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(
      CLONE_NEWIPC,
      [] {
        ASSERT_TRUE(global_lock_create(5));
        ASSERT_TRUE(global_lock(5));
        std::atomic<bool> first_done{false}, go{false};
        bool first = true, second = false;
        nvrtest::LogCapture log;
        std::thread waiter([&] {
          {
            SetOnExit mark{first_done};
            first = global_lock(5);  // blocked until a signal breaks the wait
          }
          await(go);
          second = global_lock(5);  // the holder has let go by now
          if (second) global_unlock(5);
        });
        {
          SignalStorm storm(waiter.native_handle(), 1000);
          await(first_done);
        }
        EXPECT_FALSE(first);
        EXPECT_TRUE(log.contains("[global_lock] semop fail (id=5)")) << log.dump();
        EXPECT_TRUE(global_is_lock(5));  // still ours
        EXPECT_TRUE(global_unlock(5));
        go = true;
        waiter.join();
        EXPECT_TRUE(second);
        EXPECT_FALSE(global_is_lock(5));
      },
      30);
}

}  // namespace
