// Shared-memory hand-over and attachments between real processes, each test
// in its own IPC namespace so that the machine's segment keys are never
// touched.
#include "nvrkit/shared_memory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <climits>
#include <cstring>
#include <string>

#include "nvrkit/global_lock.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "tests/ipc/ipc_process.h"

namespace {

using nvrtest::Child;
using nvrtest::kBlockedMs;
using nvrtest::Notice;
// A bound on calls that must give up rather than retry for ever: a hang
// guard, far beyond what giving up takes on any machine.
constexpr long kEndlessMs = 5000;

int segment_of(int key) { return shmget(kSharedMemoryKeyBase + key, 0, 0600); }

void isolated(const std::function<void()>& body) { nvrtest::run_isolated(CLONE_NEWIPC, body, 30); }

void fill(unsigned char* p, int size, unsigned char seed) {
  for (int i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(seed + i * 31);
}

bool holds(const unsigned char* p, int size, unsigned char seed) {
  for (int i = 0; i < size; ++i)
    if (p[i] != static_cast<unsigned char>(seed + i * 31)) return false;
  return true;
}

// Reads the block of `key`, checks it against `seed` and removes it.
void read_block(int key, int size, unsigned char seed) {
  unsigned char* at = nullptr;
  int index = sm_begin_read(key, -1, size, &at);
  ASSERT_GE(index, 0);
  EXPECT_TRUE(holds(at, size, seed));
  sm_end_read(index);
}

TEST(SharedMemory, SecondWriterWaitsUntilTheReaderRemovedTheBlock) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    constexpr int kKey = 1, kSize = 4096;
    Child first([] {
      nvrtest::LogCapture log;
      unsigned char* at = nullptr;
      int index = sm_begin_write(kKey, -1, kSize, &at);
      ASSERT_GE(index, 0);
      ASSERT_LE(index, 2);
      fill(at, kSize, 1);
      sm_end_write(index);
      EXPECT_EQ(1, log.count("create sm return=" + std::to_string(segment_of(kKey)) + "...")) << log.dump();
    });
    ASSERT_TRUE(first.succeeded_within());
    EXPECT_GE(segment_of(kKey), 0) << "the written block must stay for the reader";

    Notice through;
    Child second([&] {
      unsigned char* at = nullptr;
      int index = sm_begin_write(kKey, -1, kSize, &at);
      through.send();
      ASSERT_GE(index, 0);
      fill(at, kSize, 2);
      sm_end_write(index);
    });
    EXPECT_FALSE(through.wait(kBlockedMs)) << "a second writer overwrote an unread block";

    Child reader([] { read_block(kKey, kSize, 1); });
    ASSERT_TRUE(reader.succeeded_within());
    EXPECT_TRUE(through.wait());
    ASSERT_TRUE(second.succeeded_within());

    Child last_reader([] { read_block(kKey, kSize, 2); });
    ASSERT_TRUE(last_reader.succeeded_within());
    EXPECT_LT(segment_of(kKey), 0);
  });
}

TEST(SharedMemory, ReaderWithoutWriterGetsAZeroFilledSegment) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    constexpr int kSize = 8192;
    unsigned char* at = nullptr;
    int index = sm_begin_read(77, -1, kSize, &at);
    ASSERT_GE(index, 0);
    ASSERT_LE(index, 2);
    ASSERT_GE(segment_of(77), 0);
    int nonzero = 0;
    for (int i = 0; i < kSize; ++i) nonzero += at[i] != 0;
    EXPECT_EQ(0, nonzero);
    sm_end_read(index);
    EXPECT_LT(segment_of(77), 0);
  });
}

TEST(SharedMemory, RecordsRunOut) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(3));
    unsigned char* at = nullptr;
    int a = sm_begin_read(10, -1, 64, &at);
    int b = sm_begin_read(11, -1, 64, &at);
    int c = sm_begin_read(12, -1, 64, &at);
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);
    EXPECT_EQ(2, c);

    EXPECT_EQ(-1, sm_begin_write(13, 3, 64, &at));
    EXPECT_FALSE(global_is_lock(3)) << "the lock was taken without a record";
    EXPECT_LT(segment_of(13), 0);
    EXPECT_EQ(-1, sm_begin_read(14, 3, 64, &at));
    EXPECT_FALSE(global_is_lock(3));
    TSharedMemory none(15, 3, 64);
    EXPECT_EQ(-1, none.slot);
    EXPECT_LT(segment_of(15), 0);

    sm_end_read(b);
    EXPECT_EQ(1, sm_begin_read(16, -1, 64, &at)) << "the first free record is taken";
  });
}

TEST(SharedMemory, AttachmentsKeepTheirRecordsForGood) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    for (int key = 20; key < 23; ++key) {
      TSharedMemory m(key, -1, 64);
      EXPECT_EQ(key - 20, m.slot);
    }
    unsigned char* at = nullptr;
    EXPECT_EQ(-1, sm_begin_write(30, -1, 64, &at));
    EXPECT_EQ(-1, sm_begin_read(30, -1, 64, &at));
    TSharedMemory late(23, -1, 64);
    EXPECT_EQ(-1, late.slot);
    // The attachments' segments stay in the system.
    for (int key = 20; key < 23; ++key) EXPECT_GE(segment_of(key), 0) << key;
  });
}

TEST(SharedMemory, FailedBeginFreesTheRecordAndTheLock) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(6));
    // A segment under the key that is smaller than asked for ends the
    // writer's wait and makes every creation of the key fail.
    ASSERT_GE(shmget(kSharedMemoryKeyBase + 40, 100, IPC_CREAT | 0600), 0);
    nvrtest::LogCapture log;
    unsigned char* at = nullptr;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(-1, sm_begin_write(40, 6, 4096, &at));
      EXPECT_FALSE(global_is_lock(6));
      EXPECT_EQ(-1, sm_begin_read(40, 6, 4096, &at));
      EXPECT_FALSE(global_is_lock(6));
    }
    EXPECT_EQ(3, log.count("create sm failed, size=4096, errno=22...")) << log.dump();
    // No record was lost to the failures.
    EXPECT_EQ(0, sm_begin_read(41, 6, 64, &at));
    EXPECT_TRUE(global_is_lock(6));
    EXPECT_EQ(1, sm_begin_read(42, -1, 64, &at));
    EXPECT_EQ(2, sm_begin_read(43, -1, 64, &at));
    sm_end_read(0);
    EXPECT_FALSE(global_is_lock(6));
  });
}

TEST(SharedMemory, EndOfReadGivesUpWhenRemovalCannotSucceed) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(7));
    unsigned char* at = nullptr;

    // The segment was removed by somebody else while it was being read.
    int index = sm_begin_read(50, 7, 4096, &at);
    ASSERT_GE(index, 0);
    ASSERT_EQ(0, shmctl(segment_of(50), IPC_RMID, nullptr));
    // Given up, not retried for ever: the bound only guards against that.
    long start = nvrtest::now_ms();
    sm_end_read(index);
    EXPECT_LT(nvrtest::now_ms() - start, kEndlessMs);
    EXPECT_FALSE(global_is_lock(7));
    EXPECT_EQ(index, sm_begin_read(51, -1, 64, &at)) << "the record stayed taken";
    sm_end_read(index);

    // A segment that the reader would have no right to remove (it is
    // neither the owner nor the creator) is one that others may write: it
    // is refused at the start, and the record and the segment stay as they
    // were.
    int id = shmget(kSharedMemoryKeyBase + 52, 4096, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    Child stranger([] {
      ASSERT_EQ(0, setgid(65534));
      ASSERT_EQ(0, setuid(65534));
      unsigned char* p = nullptr;
      long t = nvrtest::now_ms();
      EXPECT_EQ(-1, sm_begin_read(52, -1, 4096, &p));
      EXPECT_LT(nvrtest::now_ms() - t, kEndlessMs);
      EXPECT_EQ(0, sm_begin_read(53, -1, 64, &p)) << "the record stayed taken";
    });
    EXPECT_TRUE(stranger.succeeded_within());
    EXPECT_EQ(id, segment_of(52));
  });
}

TEST(SharedMemory, EndRefusesIndicesOutsideTheTableOrOfFreeRecords) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    for (int index : {-1, 3, 4, 100, INT_MIN, INT_MAX}) {
      sm_end_write(index);
      sm_end_read(index);
    }
    // A record that was already ended must not release its lock again, now
    // that another process holds it.
    ASSERT_TRUE(global_lock_create(8));
    unsigned char* at = nullptr;
    int r = sm_begin_read(60, 8, 64, &at);
    ASSERT_GE(r, 0);
    sm_end_read(r);
    int w = sm_begin_write(61, 8, 64, &at);
    ASSERT_GE(w, 0);
    sm_end_write(w);

    Notice held, done;
    Child holder([&] {
      ASSERT_TRUE(global_lock(8));
      held.send();
      done.wait();
    });
    ASSERT_TRUE(held.wait());
    for (int index = 0; index < kSharedMemorySlots; ++index) {
      sm_end_read(index);
      sm_end_write(index);
    }
    EXPECT_TRUE(global_is_lock(8)) << "ending a free record released another process's lock";
    EXPECT_GE(segment_of(61), 0) << "ending a free record removed a segment";
    done.send();
    EXPECT_TRUE(holder.succeeded_within());
  });
}

TEST(SharedMemory, AttachmentSeesWhatAnotherProcessWrites) {
  NVRTEST_REQUIRE_ROOT();
  isolated([] {
    ASSERT_TRUE(global_lock_create(11));
    TSharedMemory mine(70, 11, 4096);
    EXPECT_TRUE(mine.created);
    EXPECT_GE(mine.shmid, 0);
    ASSERT_GE(mine.slot, 0);
    ASSERT_LE(mine.slot, 2);
    ASSERT_NE(nullptr, mine.address);
    ASSERT_NE(reinterpret_cast<void*>(-1), mine.address);
    EXPECT_EQ(0, static_cast<unsigned char*>(mine.address)[100]);

    Notice locked, written;
    Child other([&] {
      TSharedMemory theirs(70, 11, 4096);
      EXPECT_FALSE(theirs.created);
      EXPECT_EQ(mine.shmid, theirs.shmid);
      ASSERT_GE(theirs.slot, 0);
      ASSERT_LE(theirs.slot, 2);
      theirs.lock();
      locked.send();
      // The text is finished only just before the lock is let go: a lock that
      // did not wait would see the half-written one.
      strcpy(static_cast<char*>(theirs.address), "half written");
      usleep(nvrtest::kBlockedMs * 1000);
      strcpy(static_cast<char*>(theirs.address), "written by another process");
      theirs.unlock();
      written.send();
    });
    ASSERT_TRUE(locked.wait());
    EXPECT_TRUE(global_is_lock(11));
    mine.lock();  // waits for the other process to finish writing
    EXPECT_STREQ("written by another process", static_cast<char*>(mine.address));
    EXPECT_TRUE(written.wait());
    mine.unlock();
    EXPECT_FALSE(global_is_lock(11));
    EXPECT_TRUE(other.succeeded_within());

    // Without a lock id, lock and unlock do nothing.
    TSharedMemory plain(71, -1, 64);
    plain.lock();
    plain.unlock();
    EXPECT_FALSE(global_is_lock(11));
  });
}

// Another local user makes the segment of a key first, open to all (0666)
// or only to itself (0600), and fills it. A writer would wait for ever for a
// reader to remove it, a reader would take the squatter's bytes for the
// writer's: both refuse it at once, with one line naming key, owner and mode,
// and leave it alone; so does a long-lived attachment.
TEST(SharedMemory, ASegmentMadeFirstByAnotherUserIsRefused) {
  NVRTEST_REQUIRE_ROOT();
  for (int mode : {0666, 0600}) {
    SCOPED_TRACE(mode);
    isolated([mode] {
      const int key = 60;
      ASSERT_TRUE(nvrtest::as_nobody([mode, key] {
        int id = shmget(kSharedMemoryKeyBase + key, 4096, IPC_CREAT | IPC_EXCL | mode);
        if (id < 0) return false;
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) return false;
        memcpy(p, "squatter", 8);
        return shmdt(p) == 0;
      }));
      const int squatted = segment_of(key);
      ASSERT_GE(squatted, 0);
      char logged[96];
      snprintf(logged, sizeof logged, "sm: refused segment key=%d: owner uid=65534 cuid=65534 mode=%03o",
               kSharedMemoryKeyBase + key, mode);
      ASSERT_TRUE(global_lock_create(4));

      nvrtest::LogCapture log;
      Child writer([key] {
        unsigned char* at = nullptr;
        EXPECT_EQ(-1, sm_begin_write(key, 4, 4096, &at));
        EXPECT_FALSE(global_is_lock(4)) << "the lock was left held";
      });
      if (!writer.succeeded_within()) {
        ADD_FAILURE() << "sm_begin_write waited on the squatted segment, or failed otherwise";
        writer.kill_now();  // it would hold lock 4 for ever
      }

      unsigned char* at = nullptr;
      EXPECT_EQ(-1, sm_begin_read(key, 4, 4096, &at));
      EXPECT_EQ(nullptr, at) << "the reader was handed the squatter's segment";
      EXPECT_FALSE(global_is_lock(4));
      EXPECT_TRUE(log.contains(logged)) << log.dump();

      TSharedMemory attachment(key, -1, 4096);
      EXPECT_LT(attachment.shmid, 0);
      EXPECT_EQ(nullptr, attachment.address);
      EXPECT_EQ(squatted, segment_of(key)) << "the squatted segment was removed";

      // The failed begins freed their records; the attachment keeps its own.
      for (int k = 1; k < kSharedMemorySlots; ++k) EXPECT_EQ(k, sm_begin_read(60 + k, -1, 64, &at));
    });
  }
}

}  // namespace
