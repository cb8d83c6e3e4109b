// System-wide locks between real processes, each test in its own IPC
// namespace so that the machine's semaphore keys are never touched.
#include "nvrkit/global_lock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include "support/log_capture.h"
#include "support/sandbox.h"
#include "tests/ipc/ipc_process.h"

namespace {

using nvrtest::Child;
using nvrtest::kBlockedMs;
using nvrtest::Notice;

int set_of(int id) { return semget(kGlobalLockKeyBase + id, 1, 0); }

// The semaphore's value as the kernel has it; -1 when the set is missing.
int value_of(int id) {
  int s = set_of(id);
  return s < 0 ? -1 : semctl(s, 0, GETVAL);
}

void isolated(const std::function<void()>& body, int flags = CLONE_NEWIPC) {
  nvrtest::run_isolated(flags, body, 30);
}

TEST(GlobalLock, IdsOutsideTheRangeAreRefusedByEveryOperation) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    nvrtest::LogCapture log;
    for (int id : {-1, 30, 31, -1000, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(id);
      EXPECT_FALSE(global_lock_create(id));
      EXPECT_FALSE(global_lock_create(id, false));
      EXPECT_FALSE(global_get_lock(id));
      EXPECT_FALSE(global_lock(id));
      EXPECT_FALSE(global_unlock(id));
      EXPECT_FALSE(global_is_lock(id));
      global_lock_destroy(id);
    }
    for (int id : {-1, 30, 31}) EXPECT_LT(set_of(id), 0) << "a set was made for id " << id;
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // The ends of the range work.
    EXPECT_TRUE(global_lock_create(0));
    EXPECT_TRUE(global_lock_create(29));
    EXPECT_TRUE(global_lock(29));
    EXPECT_TRUE(global_unlock(29));
  });
}

TEST(GlobalLock, TakeAndReleaseInOneProcess) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    nvrtest::LogCapture log;
    ASSERT_TRUE(global_lock_create(3));
    EXPECT_TRUE(log.contains("[global_lock] global_lock_create OK (id=3)")) << log.dump();
    EXPECT_EQ(0, value_of(3));
    EXPECT_FALSE(global_is_lock(3));
    EXPECT_TRUE(global_get_lock(3));

    EXPECT_TRUE(global_lock(3));
    EXPECT_EQ(1, value_of(3));
    EXPECT_TRUE(global_is_lock(3));
    EXPECT_TRUE(global_unlock(3));
    EXPECT_EQ(0, value_of(3));
    EXPECT_FALSE(global_is_lock(3));

    // Releasing a free lock fails and leaves it at 0.
    EXPECT_FALSE(global_unlock(3));
    EXPECT_EQ(0, value_of(3));
  });
}

TEST(GlobalLock, CreateKeepsOrReplacesAnExistingSet) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(4));
    int first = set_of(4);
    ASSERT_TRUE(global_lock(4));
    EXPECT_TRUE(global_lock_create(4, false));
    EXPECT_EQ(first, set_of(4));
    EXPECT_TRUE(global_is_lock(4)) << "keeping the set must keep the hold";

    EXPECT_TRUE(global_lock_create(4));
    EXPECT_NE(first, set_of(4));
    EXPECT_FALSE(global_is_lock(4)) << "a recreated set starts free";
    EXPECT_TRUE(global_lock(4));
    EXPECT_TRUE(global_unlock(4));
  });
}

TEST(GlobalLock, MissingSetIsNeverCreatedImplicitly) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    nvrtest::LogCapture log;
    EXPECT_FALSE(global_lock(5));
    EXPECT_EQ(2, log.count("[global_lock] global_get_lock fail (id=5)")) << log.dump();
    EXPECT_FALSE(global_unlock(5));
    EXPECT_FALSE(global_is_lock(5));
    log.clear();
    EXPECT_FALSE(global_get_lock(5));
    EXPECT_EQ(1, log.count("[global_lock] global_get_lock fail (id=5)")) << log.dump();
    EXPECT_LT(set_of(5), 0);
  });
}

TEST(GlobalLock, HolderInAnotherProcessMakesOthersWait) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(6));
    Notice held, release;
    Child holder([&] {
      ASSERT_TRUE(global_lock(6));
      held.send();
      ASSERT_TRUE(release.wait());
      EXPECT_TRUE(global_unlock(6));
    });
    ASSERT_TRUE(held.wait());
    EXPECT_TRUE(global_is_lock(6));

    Notice got;
    Child waiter([&] {
      ASSERT_TRUE(global_lock(6));
      got.send();
      EXPECT_TRUE(global_unlock(6));
    });
    EXPECT_FALSE(got.wait(kBlockedMs)) << "took a lock that another process holds";
    release.send();
    EXPECT_TRUE(got.wait());
    EXPECT_TRUE(holder.succeeded_within());
    EXPECT_TRUE(waiter.succeeded_within());
    EXPECT_FALSE(global_is_lock(6));
  });
}

TEST(GlobalLock, SecondThreadOfTheHolderWaitsToo) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(7));
    ASSERT_TRUE(global_lock(7));
    std::atomic<bool> taken{false};
    std::thread other([&] {
      if (global_lock(7)) taken.store(true);
      global_unlock(7);
    });
    usleep(kBlockedMs * 1000);
    EXPECT_FALSE(taken.load());
    EXPECT_TRUE(global_unlock(7));
    other.join();
    EXPECT_TRUE(taken.load());
    EXPECT_FALSE(global_is_lock(7));
  });
}

TEST(GlobalLock, KernelFreesTheLockOfAKilledHolder) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(8));
    Notice held;
    Child holder([&] {
      ASSERT_TRUE(global_lock(8));
      held.send();
      pause();
    });
    ASSERT_TRUE(held.wait());
    EXPECT_TRUE(global_is_lock(8));
    holder.kill_now();
    EXPECT_FALSE(global_is_lock(8));
    EXPECT_EQ(0, value_of(8));
    EXPECT_TRUE(global_lock(8));
    EXPECT_TRUE(global_unlock(8));
  });
}

// The kernel keeps a per-process undo count for each semaphore, limited to
// 32,767; every take adds to it, so a release that does not give it back
// makes the lock unusable after that many rounds.
TEST(GlobalLock, TakeAndReleaseAnyNumberOfTimes) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(9));
    int failed_at = -1;
    for (int i = 0; i < 40000 && failed_at < 0; ++i) {
      if (!global_lock(9) || !global_unlock(9)) failed_at = i;
    }
    EXPECT_EQ(-1, failed_at);
    EXPECT_EQ(0, value_of(9));
  });
}

TEST(GlobalLock, ProcessEndingWithoutHoldingLeavesAnotherHoldAlone) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(10));
    Notice rounds_done, may_exit;
    Child user([&] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(global_lock(10));
        ASSERT_TRUE(global_unlock(10));
      }
      rounds_done.send();
      ASSERT_TRUE(may_exit.wait());
    });
    ASSERT_TRUE(rounds_done.wait());
    ASSERT_TRUE(global_lock(10));
    may_exit.send();
    ASSERT_TRUE(user.succeeded_within());
    EXPECT_EQ(1, value_of(10)) << "a process that held nothing released this process's hold";
    EXPECT_TRUE(global_unlock(10));
  });
}

TEST(GlobalLock, RemovedSetFailsABlockedWaiter) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(11));
    ASSERT_TRUE(global_lock(11));
    Child waiter([] {
      nvrtest::LogCapture log;
      EXPECT_FALSE(global_lock(11));
      EXPECT_TRUE(log.contains("[global_lock] semop fail (id=11)")) << log.dump();
    });
    EXPECT_FALSE(waiter.finished_within(kBlockedMs));
    ASSERT_TRUE(global_lock_create(11));  // removes the held set, makes a free one
    EXPECT_TRUE(waiter.succeeded_within());
    EXPECT_FALSE(global_is_lock(11));
  });
}

// The identifier table starts zero-filled, and 0 is a real identifier: the
// first set made in a namespace gets it. An id that this process never looked
// up must not reach that set through the blank entry.
TEST(GlobalLock, IdsNeverLookedUpHereLeaveOtherSetsAlone) {
  NVRTEST_REQUIRE_ROOT();
  isolated(
      [] {
        ASSERT_TRUE(nvrtest::mount_tmpfs("/tmp"));
        Notice held, release;
        Child owner([&] {
          ASSERT_TRUE(global_lock_create(14));
          ASSERT_TRUE(global_lock(14));
          held.send();
          ASSERT_TRUE(release.wait());
          EXPECT_TRUE(global_unlock(14));
        });
        ASSERT_TRUE(held.wait());
        // Identifier 0 is what the blank entries would name.
        EXPECT_EQ(0, set_of(14)) << "the first set of a new namespace no longer gets identifier 0";
        ASSERT_EQ(1, value_of(14));

        nvrtest::LogCapture log;
        EXPECT_FALSE(global_unlock(15));
        EXPECT_EQ(1, value_of(14)) << "releasing lock 15 released lock 14";
        global_lock_destroy(15);
        EXPECT_GE(set_of(14), 0) << "destroying lock 15 removed lock 14";
        EXPECT_TRUE(log.contains("glblock:: remove semaphore failed, errno=22")) << log.dump();

        release.send();
        EXPECT_TRUE(owner.succeeded_within());
        EXPECT_EQ(0, value_of(14));
      },
      CLONE_NEWIPC | CLONE_NEWNS);
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

TEST(GlobalLock, FailedRemovalLeavesTheMarker) {
  NVRTEST_REQUIRE_ROOT();
  isolated(
      [] {
        const char* marker = "/tmp/lock_rm_failed";
        ASSERT_TRUE(nvrtest::mount_tmpfs("/tmp"));
        nvrtest::LogCapture log;

        // A successful removal leaves no marker.
        ASSERT_TRUE(global_lock_create(12));
        global_lock_destroy(12);
        EXPECT_LT(set_of(12), 0);
        EXPECT_FALSE(exists(marker));
        EXPECT_FALSE(log.contains("glblock::")) << log.dump();

        // Removing it again goes through the stale identifier and fails.
        global_lock_destroy(12);
        EXPECT_TRUE(exists(marker));
        EXPECT_TRUE(log.contains("glblock:: remove semaphore failed, errno=22")) << log.dump();
        EXPECT_FALSE(log.contains("touch file failed")) << log.dump();

        // A set that a lookup did not find.
        ASSERT_EQ(0, unlink(marker));
        log.clear();
        EXPECT_FALSE(global_get_lock(13));
        global_lock_destroy(13);
        EXPECT_TRUE(exists(marker));
        EXPECT_TRUE(log.contains("glblock:: remove semaphore failed, errno=")) << log.dump();

        // The marker cannot be made: both failures are logged.
        ASSERT_EQ(0, umount("/tmp"));
        ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr));
        log.clear();
        global_lock_destroy(13);
        EXPECT_FALSE(exists(marker));
        EXPECT_TRUE(log.contains("glblock:: global_lock_destroy touch file failed, ret=1")) << log.dump();
        EXPECT_TRUE(log.contains("glblock:: remove semaphore failed, errno=")) << log.dump();
      },
      CLONE_NEWIPC | CLONE_NEWNS);
}

// A local user plants /tmp/lock_rm_failed as a link to a file that root
// would then create. /tmp here is world-writable without the sticky bit, so
// fs.protected_symlinks cannot stop root from following the link: only the
// library itself can. The link is never followed, the target never made,
// and the failure to leave the marker is logged.
TEST(GlobalLock, FailedRemovalNeverFollowsAPlantedLink) {
  NVRTEST_REQUIRE_ROOT();
  isolated(
      [] {
        const char* marker = "/tmp/lock_rm_failed";
        ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0777"));
        ASSERT_EQ(0, mkdir("/tmp/rootdir", 0755));
        ASSERT_TRUE(
            nvrtest::as_nobody([marker] { return symlink("/tmp/rootdir/made-by-root", marker) == 0; }));
        nvrtest::LogCapture log;
        global_lock_destroy(9);  // never looked up: the removal fails
        EXPECT_FALSE(exists("/tmp/rootdir/made-by-root")) << "root followed the planted link";
        struct stat st;
        ASSERT_EQ(0, lstat(marker, &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(log.contains("glblock:: global_lock_destroy touch file failed, ret=1, errno=" +
                                 std::to_string(ELOOP)))
            << log.dump();
        EXPECT_TRUE(log.contains("glblock:: remove semaphore failed, errno=")) << log.dump();

        // A marker already there is touched, never truncated.
        ASSERT_EQ(0, unlink(marker));
        ASSERT_EQ(0, nvrtest::shell(
                         "printf kept > /tmp/lock_rm_failed && touch -d 2001-01-01 /tmp/lock_rm_failed"));
        global_lock_destroy(9);
        ASSERT_EQ(0, stat(marker, &st));
        EXPECT_EQ(4, st.st_size);
        EXPECT_GT(st.st_mtime, 978307200 + 86400) << "the marker's time was not renewed";
      },
      CLONE_NEWIPC | CLONE_NEWNS);
}

// Another local user makes the set of a lock first, takes it and goes away.
// Whether the set is open to all (0666) or only to its maker (0600), it is
// not the recorder's: every operation refuses it at once, with one line
// naming the key, the owner and the mode, and leaves it alone.
TEST(GlobalLock, ASetMadeFirstByAnotherUserIsRefused) {
  NVRTEST_REQUIRE_ROOT();
  const struct {
    int mode;
    bool by_nobody;
    const char* logged;
  } cases[] = {
      {0666, true, "owner uid=65534 cuid=65534 mode=666"},
      {0600, true, "owner uid=65534 cuid=65534 mode=600"},
      {0620, false, "owner uid=0 cuid=0 mode=620"},  // root's, but others may write it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    isolated([&c] {
      const int id = 21;
      const key_t key = kGlobalLockKeyBase + id;
      auto squat = [&c, key] {
        int s = semget(key, 1, IPC_CREAT | IPC_EXCL | c.mode);
        return s >= 0 && semctl(s, 0, SETVAL, 1) == 0;
      };
      if (c.by_nobody) {
        ASSERT_TRUE(nvrtest::as_nobody(squat));
      } else {
        ASSERT_TRUE(squat());
      }
      const int squatted = set_of(id);
      ASSERT_GE(squatted, 0);
      nvrtest::LogCapture log;
      EXPECT_FALSE(global_get_lock(id));
      EXPECT_FALSE(global_is_lock(id));
      // The take must fail, not wait for ever on the squatter's hold (the
      // child's own default bound is the hang guard).
      Child taker([id] { EXPECT_FALSE(global_lock(id)); });
      EXPECT_TRUE(taker.succeeded_within()) << "global_lock waited on the squatted set";
      EXPECT_FALSE(global_lock_create(id, false));
      EXPECT_FALSE(global_lock_create(id, true));
      EXPECT_FALSE(global_unlock(id));
      EXPECT_TRUE(
          log.contains("[global_lock] refused semaphore set key=" + std::to_string(key) + ": " + c.logged))
          << log.dump();
      EXPECT_FALSE(log.contains("global_lock_create OK")) << log.dump();
      EXPECT_EQ(squatted, set_of(id)) << "the squatted set was removed or replaced";
      EXPECT_EQ(1, value_of(id));
    });
  }
}

}  // namespace
