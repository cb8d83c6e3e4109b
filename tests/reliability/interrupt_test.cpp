// Waits interrupted by storms of signals from another thread (a handler
// installed without SA_RESTART, so every delivery breaks the wait with
// EINTR): the line reader retries its wait and loses nothing, gives up with
// its own code after 1001 interruptions in a row, and the packet reader
// never loses or repeats a byte however often its wait is broken.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "nvrkit/tcp_session.h"

namespace {

std::atomic<long> deliveries{0};
void on_signal(int) { deliveries.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR2 to `target` every `gap_us` microseconds (0: as fast as it
// can) until destroyed.
class SignalStorm {
 public:
  SignalStorm(pthread_t target, int gap_us) : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    sigaction(SIGUSR2, &sa, &old_);
    thread_ = std::thread([this, gap_us] {
      while (!stop_.load()) {
        pthread_kill(target_, SIGUSR2);
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR2, &old_, nullptr);
  }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct sigaction old_ {};
};

class InterruptedWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    session_.sock = fds_[0];
    session_.blocking = true;
    session_.recv_timeout = 5;
  }
  void TearDown() override { close(fds_[1]); }
  void peer_send_later(std::string bytes, int delay_ms) {
    sender_ = std::thread([this, bytes, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  }
  void join_sender() {
    if (sender_.joinable()) sender_.join();
  }
  int fds_[2] = {-1, -1};
  TTCPSession session_;
  std::thread sender_;
};

TEST_F(InterruptedWaits, LineReaderRetriesItsWaitAndLosesNothing) {
  long before = deliveries.load();
  unsigned char buf[128];
  int got;
  {
    SignalStorm storm(pthread_self(), 2000);
    // Pieces arrive between the interruptions; each byte's wait restarts.
    sender_ = std::thread([this] {
      for (const char* piece : {"GET /a", "bc HTTP", "/1.1\r\n"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send(fds_[1], piece, strlen(piece), MSG_NOSIGNAL);
      }
    });
    got = session_.ReadLine(buf, sizeof buf);
    join_sender();
  }
  EXPECT_GT(deliveries.load() - before, 5);
  ASSERT_EQ(got, 19);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 19), "GET /abc HTTP/1.1\r\n");
  EXPECT_EQ(session_.sock, fds_[0]);
}

TEST_F(InterruptedWaits, LineReaderGivesUpAfterAThousandInterruptionsInARow) {
  unsigned char buf[128];
  int got;
  {
    SignalStorm storm(pthread_self(), 0);
    got = session_.ReadLine(buf, sizeof buf);
  }
  EXPECT_EQ(got, kReadLineInterrupted);
  // The session stays usable: the socket is open and the next line arrives.
  EXPECT_EQ(session_.sock, fds_[0]);
  ASSERT_EQ(send(fds_[1], "ok\n", 3, 0), 3);
  ASSERT_EQ(session_.ReadLine(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "ok\n");
}

TEST_F(InterruptedWaits, PacketReaderNeverLosesOrRepeatsBytes) {
  std::string sent;
  for (int i = 0; i < 20000; ++i) sent += static_cast<char>('A' + i % 53);
  std::string received;
  int interrupted = 0;
  {
    SignalStorm storm(pthread_self(), 50);
    sender_ = std::thread([this, &sent] {
      for (size_t off = 0; off < sent.size(); off += 1000) {
        send(fds_[1], sent.data() + off, 1000, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // An interrupted wait gives -1; the caller simply asks again.
    while (received.size() < sent.size() && interrupted < 1000000) {
      unsigned char buf[700];
      int n = session_.RecvPacket(buf, sizeof buf, false);
      if (n < 0) {
        ++interrupted;
        continue;
      }
      ASSERT_GT(n, 0) << "the peer did not close";
      received.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    join_sender();
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(session_.sock, fds_[0]);
}

}  // namespace
