// The buffered pipe base over scripted primitives, the pipe(2) pipe and the
// external-descriptor pipe.
#include "nvrkit/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/hostutil/hostutil.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

// A pipe whose primitives follow a script: each pipe_read delivers the next
// scripted chunk (or the scripted result when it is 0 or negative), each
// pipe_write stores up to the next scripted count. Every call is recorded.
class ScriptedPipe : public TPipe {
 public:
  explicit ScriptedPipe(bool buffered) : TPipe(buffered) {}

  // `result` alone decides what a step does; `data` is looked at only when it is positive.
  struct ReadStep {
    std::string data;  // delivered when `result` is positive
    int result;
  };
  // An exhausted read script returns 0, which means end of data, while an exhausted write script
  // returns -1. A test therefore needs no closing step for either.
  std::deque<ReadStep> reads;
  std::deque<int> write_results;

  // Lengths and pointers are recorded before the script is consulted, so calls that fail or find
  // an empty script are counted too.
  std::vector<int> read_lens;
  std::vector<const unsigned char*> write_ptrs;
  std::vector<int> write_lens;
  std::string stored;

  // The result is the string's size, so an empty string would act as end of data.
  void script_data(const std::string& s) { reads.push_back({s, static_cast<int>(s.size())}); }
  void script_result(int r) { reads.push_back({"", r}); }

  int pipe_read(unsigned char* buf, int len) override {
    read_lens.push_back(len);
    if (reads.empty()) return 0;
    ReadStep step = reads.front();
    reads.pop_front();
    if (step.result <= 0) return step.result;
    // The step is already popped, so a chunk longer than `len` loses its tail: "abcdefgh" read
    // with length 4 delivers "abcd" and drops the rest. Scripted chunks must fit the request.
    int n = std::min(len, step.result);
    memcpy(buf, step.data.data(), static_cast<size_t>(n));
    return n;
  }

  int pipe_write(unsigned char* buf, int len) override {
    write_ptrs.push_back(buf);
    write_lens.push_back(len);
    if (write_results.empty()) return -1;
    int r = write_results.front();
    write_results.pop_front();
    // The count is clipped to `len` so that an oversized scripted result cannot read past `buf`;
    // the caller still gets the unclipped value.
    if (r > 0) stored.append(reinterpret_cast<char*>(buf), static_cast<size_t>(std::min(r, len)));
    return r;
  }
};

// The pointer is good only until the string is resized or reallocated.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

TEST(PipeBase, PrimitivesOfTheBaseMoveNothing) {
  TPipe unbuffered(false);
  unsigned char buf[16];
  EXPECT_EQ(-1, unbuffered.pipe_read(buf, 16));
  EXPECT_EQ(-1, unbuffered.pipe_write(buf, 16));
  EXPECT_EQ(-1, unbuffered.read(buf, 16));

  TPipe buffered(true);
  EXPECT_EQ(-1, buffered.read(buf, 16));
  // `buffer_count` keeps the result of the last refill, failures included.
  EXPECT_EQ(-1, buffered.buffer_count);
  buffered.write(buf, 16);  // returns instead of spinning on -1
}

TEST(PipeBase, BufferedReadWithNonPositiveLengthTouchesNothing) {
  for (int len : {0, -1, -4096}) {
    ScriptedPipe p(true);
    unsigned char buf[4];
    // A buffered read returns the number of bytes still missing, so with nothing to do the length
    // itself comes back, even -4096.
    EXPECT_EQ(len, p.read(buf, len)) << len;
    EXPECT_TRUE(p.read_lens.empty()) << len;
    p.write(buf, len);
    EXPECT_TRUE(p.write_lens.empty()) << len;
  }
}

TEST(PipeBase, UnbufferedReadIsOnePrimitiveCallWithItsResult) {
  ScriptedPipe p(false);
  p.script_data("abc");
  p.script_result(-7);
  unsigned char buf[10] = {};
  // Without a buffer the result is the count delivered, 3 of 10, not the count missing as in a
  // buffered read.
  EXPECT_EQ(3, p.read(buf, 10));
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  EXPECT_EQ(-7, p.read(buf, 10));
  EXPECT_EQ((std::vector<int>{10, 10}), p.read_lens);
}

TEST(PipeBase, ReadNextRefillsOnlyWhenDrained) {
  ScriptedPipe p(true);
  p.script_data("0123456789");
  p.script_data("XYZ");
  unsigned char buf[16] = {};
  EXPECT_EQ(4, p.read_next(buf, 4));
  EXPECT_EQ(0, memcmp(buf, "0123", 4));
  // A partly drained buffer is not topped up: the rest comes first, short.
  EXPECT_EQ(6, p.read_next(buf, 16));
  EXPECT_EQ(0, memcmp(buf, "456789", 6));
  // The refill asked for a whole buffer although the caller wanted 4 bytes, and the second
  // read_next made no call of its own.
  EXPECT_EQ((std::vector<int>{kPipeReadBufferSize}), p.read_lens);
  EXPECT_EQ(3, p.read_next(buf, 16));
  EXPECT_EQ(0, memcmp(buf, "XYZ", 3));
  EXPECT_EQ(2u, p.read_lens.size());
  // Zero length with data buffered copies nothing.
  p.script_data("Q");
  EXPECT_EQ(0, p.read_next(buf, 0));
}

TEST(PipeBase, BufferedReadGathersAcrossRefills) {
  ScriptedPipe p(true);
  p.script_data("abcd");
  p.script_data("efgh");
  p.script_data("ijkl");
  unsigned char buf[10] = {};
  // Zero means nothing is missing: the 10 bytes are 4 + 4 + 2, which leaves "kl" of the third
  // chunk buffered for the next call.
  EXPECT_EQ(0, p.read(buf, 10));
  EXPECT_EQ(0, memcmp(buf, "abcdefghij", 10));
  EXPECT_EQ(2, p.read_next(buf, 10));
  EXPECT_EQ(0, memcmp(buf, "kl", 2));
}

// A refill that ends the data or fails part way must end the read with the
// missing count or the failure, without walking back through the buffer.
TEST(PipeBase, BufferedReadEndsOnEndOfDataOrFailure) {
  struct Case {
    const char* name;
    int refill_result;
    int expected;
  } cases[] = {
      {"end of data", 0, 6},
      {"failure", -1, -1},
      {"other failure code", -32, -32},
  };
  for (const Case& c : cases) {
    ScriptedPipe p(true);
    p.script_data("abcd");
    p.script_result(c.refill_result);
    unsigned char buf[10];
    memset(buf, '.', sizeof buf);
    // With 4 of 10 bytes delivered, end of data gives 10 - 4 = 6 missing, while a negative refill
    // result replaces the count and is returned as it is.
    EXPECT_EQ(c.expected, p.read(buf, 10)) << c.name;
    // The dots show that nothing was written past the four bytes that arrived.
    EXPECT_EQ(0, memcmp(buf, "abcd......", 10)) << c.name;
    EXPECT_EQ(c.refill_result, p.buffer_count) << c.name;
    // One call for the data and one for the refill that ended it; a third would be a retry.
    EXPECT_EQ(2u, p.read_lens.size()) << c.name;
  }
}

TEST(PipeBase, WriteFollowsShortWritesAndStopsWhenNothingIsStored) {
  struct Case {
    const char* name;
    // Some scripts hold a result beyond the stopping point, such as the 7 after 0, which would be
    // stored if write went on.
    std::vector<int> results;
    std::string expected_stored;
    std::vector<int> expected_lens;
  } cases[] = {
      {"whole at once", {10}, "0123456789", {10}},
      {"short writes", {3, 3, 4}, "0123456789", {10, 7, 4}},
      {"stores nothing", {3, 0, 7}, "012", {10, 7}},
      {"fails", {4, -1, 6}, "0123", {10, 6}},
      {"fails at once", {-5}, "", {10}},
  };
  for (const Case& c : cases) {
    ScriptedPipe p(false);
    p.write_results.assign(c.results.begin(), c.results.end());
    std::string data = "0123456789";
    p.write(bytes(data), 10);
    EXPECT_EQ(c.expected_stored, p.stored) << c.name;
    EXPECT_EQ(c.expected_lens, p.write_lens) << c.name;
    // Each call must start where the stored bytes end: lengths 10, 7 and 4 mean offsets 0, 3 and
    // 6.
    for (size_t i = 0; i < p.write_ptrs.size(); ++i) {
      EXPECT_EQ(bytes(data) + (10 - p.write_lens[i]), p.write_ptrs[i]) << c.name << " call " << i;
    }
  }
}

// Counts the primitive reads of a pipe(2) pipe: each is one read(2).
class CountingSysPipe : public TSysPipe {
 public:
  explicit CountingSysPipe(bool buffered) : TSysPipe(buffered) {}
  int calls = 0;
  int pipe_read(unsigned char* buf, int len) override {
    ++calls;
    // The qualified call runs the real primitive; an unqualified one would recurse into this
    // override.
    return TSysPipe::pipe_read(buf, len);
  }
};

TEST(SysPipe, BufferedReadsShareOneSystemCall) {
  CountingSysPipe p(true);
  ASSERT_GE(p.fds[0], 0);
  ASSERT_EQ(10, ::write(p.fds[1], "abcdefghij", 10));
  unsigned char buf[16] = {};
  EXPECT_EQ(0, p.read(buf, 4));
  EXPECT_EQ(0, memcmp(buf, "abcd", 4));
  EXPECT_EQ(1, p.calls);
  // Still 10 after 4 bytes were taken: the field tells what the refill brought, not what is left.
  EXPECT_EQ(10, p.buffer_count);
  EXPECT_EQ(0, p.read(buf, 6));
  EXPECT_EQ(0, memcmp(buf, "efghij", 6));
  EXPECT_EQ(1, p.calls);

  // Several small pieces of one large write: one refill per 8192 bytes.
  std::vector<unsigned char> big(3 * kPipeReadBufferSize);
  // As 7 is odd, the pattern runs through all 256 byte values before repeating, so a slip of fewer
  // than 256 bytes shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  // The 24,576 bytes fit in a Linux pipe's default capacity of 65,536, so this thread can write
  // them all before reading.
  p.write(big.data(), static_cast<int>(big.size()));
  std::vector<unsigned char> back(big.size());
  // Each refill serves 16 of these 512-byte reads, 48 reads in all.
  for (size_t off = 0; off < back.size(); off += 512) ASSERT_EQ(0, p.read(back.data() + off, 512));
  EXPECT_EQ(big, back);
  EXPECT_EQ(1 + 3, p.calls);
  close(p.fds[0]);
  close(p.fds[1]);
}

TEST(SysPipe, ReadsAcrossEndOfData) {
  TSysPipe buffered(true);
  ASSERT_EQ(10, ::write(buffered.fds[1], "abcdefghij", 10));
  // With the write end still open, the refill after the tenth byte would block instead of
  // reporting the end.
  close(buffered.fds[1]);
  unsigned char buf[32] = {};
  EXPECT_EQ(22, buffered.read(buf, 32));  // 10 of 32 delivered before the end
  EXPECT_EQ(0, memcmp(buf, "abcdefghij", 10));
  EXPECT_EQ(0, buffered.buffer_count);
  // A read after the end tries again and gets 0, so all 5 bytes are missing.
  EXPECT_EQ(5, buffered.read(buf, 5));
  close(buffered.fds[0]);

  TSysPipe unbuffered(false);
  ASSERT_EQ(10, ::write(unbuffered.fds[1], "abcdefghij", 10));
  EXPECT_EQ(10, unbuffered.read(buf, 32));
  close(unbuffered.fds[1]);
  EXPECT_EQ(0, unbuffered.read(buf, 32));
  close(unbuffered.fds[0]);
}

TEST(SysPipe, WriteToClosedReaderFailsInsteadOfRepeating) {
  // By default SIGPIPE would kill the process; ignored, it lets write(2) return -1. The setting
  // lasts beyond this test.
  signal(SIGPIPE, SIG_IGN);
  TSysPipe p(false);
  close(p.fds[0]);
  unsigned char buf[8] = {};
  EXPECT_EQ(-1, p.pipe_write(buf, 8));
  // Passing means returning at all, since write gives no result to check.
  p.write(buf, 8);
  close(p.fds[1]);
}

TEST(SysPipe, FailedCreationFailsReadsAndWritesAtOnce) {
  nvrtest::run_isolated(
      0,
      [] {
        {
          // A first object while descriptors are plentiful: a sanitizer
          // runtime may need some to check a type it has not seen yet.
          TSysPipe warm(true);
          close(warm.fds[0]);
          close(warm.fds[1]);
        }
        // No descriptor left: pipe(2) fails with EMFILE.
        struct rlimit lim;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
          if (fcntl(fd, F_GETFD) != -1) highest = fd;
        // The limit sits just above the highest open descriptor, so only gaps remain for the loop
        // below to fill. With 0, 1, 2 and 5 open, the limit is 6 and the loop takes 3 and 4.
        lim.rlim_cur = static_cast<rlim_t>(highest + 1);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        // Makes sure the loop ended for lack of descriptors and not because /dev/null could not be
        // opened.
        ASSERT_EQ(EMFILE, errno);
        nvrtest::LogCapture log;
        for (bool buffered : {false, true}) {
          TSysPipe p(buffered);
          EXPECT_EQ(-1, p.fds[0]);
          EXPECT_EQ(-1, p.fds[1]);
          unsigned char buf[8] = {};
          EXPECT_EQ(-1, p.read(buf, 8));
          EXPECT_EQ(-1, p.pipe_write(buf, 8));
          p.write(buf, 8);
        }
        std::vector<nvrtest::LogLine> lines = log.lines();
        // One line per failed creation; the reads and writes that follow add none. The assertion
        // also guards the indexing below.
        ASSERT_EQ(2u, lines.size()) << log.dump();
        EXPECT_EQ(HOSTUTIL_LOG_DEBUG, lines[0].which);
        // 24 is EMFILE on Linux.
        EXPECT_EQ("pipe=-1, errno=24", lines[0].text);
        EXPECT_EQ(HOSTUTIL_LOG_DEBUG, lines[1].which);
        EXPECT_EQ("pipe=-1, errno=24", lines[1].text) << "the buffered pipe's failure";
      },
      10);
}

TEST(ExternalPipe, PassesSystemCallResultsOn) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  // Each end of the socket pair carries both directions, so one descriptor per object is enough.
  TExternalPipe a(false, sv[0]);
  TExternalPipe b(true, sv[1]);
  std::string msg = "hello, pipe";
  a.write(bytes(msg), static_cast<int>(msg.size()));
  unsigned char buf[32] = {};
  EXPECT_EQ(0, b.read(buf, 5));
  EXPECT_EQ(0, memcmp(buf, "hello", 5));
  // The first refill took all 11 bytes, so the 6 left after "hello" come from the buffer.
  EXPECT_EQ(6, b.read_next(buf, 32));
  EXPECT_EQ(0, memcmp(buf, ", pipe", 6));
  close(sv[0]);
  // Calling the primitive directly bypasses the buffer and shows the bare result of read(2).
  EXPECT_EQ(0, b.pipe_read(buf, 32));
  close(sv[1]);
  // The object still holds the number of the descriptor just closed, so both system calls fail.
  EXPECT_EQ(-1, b.pipe_read(buf, 32));
  EXPECT_EQ(-1, b.pipe_write(buf, 32));

  TExternalPipe none(false, -1);
  EXPECT_EQ(-1, none.read(buf, 8));
  none.write(buf, 8);
}

TEST(PipeDescriptors, StayOpenWhenThePipeGoesAway) {
  auto* sys = new TSysPipe(false);
  // Copied because `fds` goes away with the object.
  int ends[2] = {sys->fds[0], sys->fds[1]};
  ASSERT_GE(ends[0], 0);
  delete sys;
  TPipe* external = new TExternalPipe(false, ends[1]);
  delete external;  // through the base, as owners of mixed pipes do
  for (int fd : ends) EXPECT_NE(-1, fcntl(fd, F_GETFD)) << fd;
  // Data passing through shows that the two numbers still name the ends of the same pipe, which an
  // open descriptor alone would not.
  ASSERT_EQ(3, ::write(ends[1], "abc", 3));
  unsigned char buf[3];
  EXPECT_EQ(3, ::read(ends[0], buf, 3));
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
