// Allocation failures inside the platform stand-ins' C functions: this
// binary replaces operator new (armed per thread, it throws std::bad_alloc),
// and no C function may let the exception reach its caller. A log line is
// dropped, a command fails with -1, a wait with -1 and ENOMEM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "fdwatch.h"
#include "hostutil.h"

namespace {

thread_local bool g_fail_new = false;

// Arms the calling thread's operator new for the life of the object.
struct FailNew {
  FailNew() { g_fail_new = true; }
  ~FailNew() { g_fail_new = false; }
};

}  // namespace

// The tree builds with hidden visibility; the replacement must be visible
// so the stand-ins' calls bind to it.
__attribute__((visibility("default"))) void* operator new(size_t size) {
  if (g_fail_new) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

__attribute__((visibility("default"))) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::atomic<int> g_sunk{0};
void counting_sink(int, const char*, void*) { ++g_sunk; }

// Standard error goes to a pipe for the life of the object.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(0, pipe2(fds_, O_CLOEXEC | O_NONBLOCK));
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    dup2(saved_, 2);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string taken() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A message longer than the stack buffer is formatted on the heap; with a
// sink installed it is handed over, without one it is written as a line.
// When memory runs out the line is dropped, and the caller goes on.
TEST(PlatformAllocFailure, ALogLineThatCannotBeBuiltIsDropped) {
  const std::string long_text(5000, 'y');
  hostutil_set_log_sink(counting_sink, nullptr);
  g_sunk = 0;
  {
    FailNew fail;
    EXPECT_NO_THROW(EXPECT_EQ(-1, log_Console("%s", long_text.c_str())));
    EXPECT_NO_THROW(EXPECT_EQ(-1, log_Debug("%s", long_text.c_str())));
  }
  EXPECT_EQ(0, g_sunk.load()) << "a dropped line reached the sink";
  EXPECT_EQ(5000, log_Console("%s", long_text.c_str())) << "logging works again";
  EXPECT_EQ(1, g_sunk.load());
  hostutil_set_log_sink(nullptr, nullptr);

  // Without a sink even a short line is put together on the heap.
  StderrPipe err;
  {
    FailNew fail;
    EXPECT_NO_THROW(EXPECT_EQ(-1, log_Console("short %d", 1)));
  }
  EXPECT_EQ("", err.taken());
  EXPECT_EQ(7, log_Console("short %d", 2));
  EXPECT_NE(std::string::npos, err.taken().find("short 2\n"));
}

TEST(PlatformAllocFailure, ACommandThatCannotBeSetUpFails) {
  int r = 0;
  {
    FailNew fail;
    EXPECT_NO_THROW(r = vort_exec(0, 0, 0, "/bin/true", static_cast<char*>(nullptr)));
  }
  EXPECT_EQ(-1, r);
  EXPECT_EQ(0, vort_exec(0, 0, 0, "/bin/true", static_cast<char*>(nullptr)));
}

// A fresh thread has no descriptor array yet; growing it fails the wait.
TEST(PlatformAllocFailure, AWaitThatCannotGrowItsArrayFailsWithEnomem) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(1, write(fds[1], "x", 1));
  auto rs = std::make_unique<fdwatch_set>();
  memset(rs.get(), 0, sizeof(fdwatch_set));
  FDWATCH_ZERO(rs.get());
  FDWATCH_SET_R(fds[0], rs.get());
  int r = 0, err = 0, after = 0;
  bool threw = false;
  std::thread waiter([&] {
    struct timeval zero = {0, 0};
    {
      FailNew fail;
      try {
        r = fdwatch_select(fds[0] + 1, rs.get(), nullptr, nullptr, &zero);
        err = errno;
      } catch (...) {
        threw = true;
      }
    }
    after = fdwatch_select(fds[0] + 1, rs.get(), nullptr, nullptr, &zero);
  });
  waiter.join();
  EXPECT_FALSE(threw) << "the exception reached the caller";
  EXPECT_EQ(-1, r);
  EXPECT_EQ(ENOMEM, err);
  EXPECT_EQ(1, after) << "the set was left as given and the next wait works";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
