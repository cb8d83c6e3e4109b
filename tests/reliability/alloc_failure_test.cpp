// Allocation failures where the library defines what happens: the C
// allocator of this binary fails on demand (an interposed malloc/calloc,
// armed per thread), and each operation must report the failure as
// documented and leave its object as it was.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nvrkit/cstring.h"
#include "nvrkit/http_session.h"
#include "nvrkit/object.h"
#include "nvrkit/tcp_session.h"
#include "support/interpose.h"
#include "support/log_capture.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {

// What the allocator of the calling thread does while armed: fail the
// allocation number `nth` (counted from 0 while armed), every one, or every
// one of at least `min_size` bytes (so that small ones, such as a log line
// being recorded, still succeed).
struct Injection {
  bool armed = false;
  bool fail_all = false;
  int nth = -1;
  size_t min_size = 0;
  int seen = 0;
  int failed = 0;
};
thread_local Injection injection;

bool should_fail(size_t size) {
  Injection& i = injection;
  if (!i.armed) return false;
  bool fail = i.fail_all || i.seen == i.nth || (i.min_size > 0 && size >= i.min_size);
  ++i.seen;
  if (fail) ++i.failed;
  return fail;
}

// Arms the calling thread's allocator for the life of the object.
class FailAllocations {
 public:
  static FailAllocations nth(int n) { return FailAllocations(false, n); }
  static FailAllocations all() { return FailAllocations(true, -1); }
  static FailAllocations from_size(size_t min) { return FailAllocations(false, -1, min); }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
  ~FailAllocations() { injection.armed = false; }
  int failed() const { return injection.failed; }

 private:
  FailAllocations(bool all, int n, size_t min = 0) {
    injection = Injection();
    injection.fail_all = all;
    injection.nth = n;
    injection.min_size = min;
    injection.armed = true;
  }
};

}  // namespace

// The tree builds with hidden visibility; interposers must be visible.
NVRTEST_INTERPOSE void* malloc(size_t size) {
  if (should_fail(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

NVRTEST_INTERPOSE void* calloc(size_t count, size_t size) {
  if (should_fail(count * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

namespace {

TEST(AllocationFailure, ListInsertLeavesTheListAsItWas) {
  TList list;
  int first = 7;
  ASSERT_TRUE(list.insert(&first, sizeof first));
  // A copy item needs a node and a copy: failing either refuses the insert.
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    int value = 42;
    bool inserted;
    int failed;
    {
      auto guard = FailAllocations::nth(n);
      inserted = list.insert(&value, sizeof value);
      failed = guard.failed();
    }
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.head, list.tail);
  }
  {
    auto guard = FailAllocations::nth(0);
    EXPECT_FALSE(list.insert(&first));  // reference item: its node
  }
  EXPECT_EQ(list.count(), 1);
  int out = 0;
  ASSERT_TRUE(list.remove(&out));
  EXPECT_EQ(out, 7);
  EXPECT_TRUE(list.is_empty());
}

TEST(AllocationFailure, ReplaceWithoutItsOutputAreaChangesNothing) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
  };
  // Shrinking, same-size and growing replacements (texts short enough that
  // the string keeps them inline, so only the output area is allocated).
  const Case cases[] = {{"1.2.3", ".", ""}, {"abcd", "bc", "XY"}, {"ababab", "ab", "xyz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CString s(c.text);
    int replaced;
    {
      auto guard = FailAllocations::all();
      replaced = s.Replace(c.from, c.to);
    }
    EXPECT_EQ(replaced, 0);
    EXPECT_STREQ(static_cast<char*>(s), c.text);
    EXPECT_GT(s.Replace(c.from, c.to), 0);  // and works once memory is back
  }
}

TEST(AllocationFailure, GetBufferReturnsNullAndKeepsTheText) {
  CString s("abc");
  char* p;
  {
    auto guard = FailAllocations::all();
    p = s.GetBuffer(16);
  }
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s.pBuffer, nullptr);
  s.ReleaseBuffer(0);
  EXPECT_STREQ(static_cast<char*>(s), "abc");
}

class SocketAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void peer_send(const std::string& bytes) {
    ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  std::string peer_drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketAllocationFailure, CarryOverWithoutMemoryFailsTheReadButNotTheSession) {
  TTCPSession s;
  s.sock = fds_[0];
  ASSERT_EQ(s.set_non_blocking(), 0);
  peer_send("abc");
  unsigned char buf[64];
  int got;
  {
    nvrtest::LogCapture log;
    {
      auto guard = FailAllocations::from_size(MAX_TMP_BUF_SIZE);
      got = s.ReadLine(buf, sizeof buf);
    }
    EXPECT_TRUE(log.contains("tcpsess: STORE_TO_TMP alloc failure")) << log.dump();
  }
  EXPECT_EQ(got, kReadLineError);
  EXPECT_EQ(s.tmp_buf_len, 0);
  EXPECT_EQ(s.sock, fds_[0]);
  // The bytes of that call are gone; the next line comes through whole.
  peer_send("def\n");
  ASSERT_EQ(s.ReadLine(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "def\n");
}

TEST_F(SocketAllocationFailure, RequestTextWithoutMemorySendsNothing) {
  THTTPSession s(const_cast<char*>("127.0.0.1"), 1, 1, nullptr, -1, false);
  if (s.sock >= 0) close(s.sock);
  s.sock = fds_[0];
  char user[] = "admin", pass[] = "pw", request[] = "GET /status.txt";
  for (bool put : {false, true}) {
    SCOPED_TRACE(put);
    char body[] = "Content-Length: 2\r\n\r\nhi";
    int rc;
    {
      auto guard = FailAllocations::from_size(100);  // the request text is larger
      rc = put ? s.send_put_request(user, pass, request, nullptr, nullptr, body)
               : s.send_request(user, pass, request, nullptr, nullptr);
    }
    EXPECT_EQ(rc, kHttpNoMemory);
    EXPECT_EQ(s.state, kHttpRequestBuilt);
    EXPECT_EQ(s.request_text, nullptr);
    EXPECT_EQ(peer_drain(), "");
    EXPECT_EQ(s.sock, fds_[0]);
  }
  ASSERT_EQ(s.send_request(user, pass, request, nullptr, nullptr), kHttpSent);
  EXPECT_EQ(peer_drain(), "GET /status.txt HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n");
}

}  // namespace
