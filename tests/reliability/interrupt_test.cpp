// Waits interrupted by storms of signals from another thread (a handler
// installed without SA_RESTART, so every delivery breaks the wait with
// EINTR): the line reader retries its wait and loses nothing, gives up with
// its own code after 1001 interruptions in a row, and the packet reader
// never loses or repeats a byte however often its wait is broken. The
// in-memory ring's waits ride the signals out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/pipe.h"
#include "nvrkit/tcp_session.h"
#include "reliability/signal_storm.h"

namespace {

using nvrtest::await;
using nvrtest::deliveries;
using nvrtest::SetOnExit;
using nvrtest::SignalStorm;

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

TEST(InterruptedRing, BlockedReaderAndWriterLoseNothing) {
  // Eight rings' worth of bytes, so the writer waits on a full ring and the
  // reader on an empty one again and again, both under signals.
  const int total = 8 * kDvrPipeRingSize;
  auto ring = std::make_unique<TDvrPipe>(false);
  std::string got;
  std::atomic<bool> wrote{false}, read_all{false};
  std::thread writer([&] {
    SetOnExit mark{wrote};
    std::vector<unsigned char> chunk(50000);
    for (int off = 0; off < total;) {
      int n = std::min<int>(static_cast<int>(chunk.size()), total - off);
      for (int i = 0; i < n; ++i)
        chunk[static_cast<size_t>(i)] = static_cast<unsigned char>((off + i) * 131 >> 3);
      int done = 0;
      while (done < n) {
        int w = ring->pipe_write(chunk.data() + done, n - done);
        ASSERT_GT(w, 0);
        done += w;
      }
      off += n;
    }
  });
  std::thread reader([&] {
    SetOnExit mark{read_all};
    unsigned char buf[7000];
    while (static_cast<int>(got.size()) < total) {
      int r = ring->pipe_read(buf, sizeof buf);
      ASSERT_GT(r, 0);
      got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
    }
  });
  {
    SignalStorm on_writer(writer.native_handle(), 20);
    SignalStorm on_reader(reader.native_handle(), 20);
    await(wrote);
    await(read_all);
  }
  writer.join();
  reader.join();
  ASSERT_EQ(static_cast<int>(got.size()), total);
  for (int i = 0; i < total; ++i) {
    ASSERT_EQ(static_cast<unsigned char>(got[static_cast<size_t>(i)]),
              static_cast<unsigned char>(i * 131 >> 3))
        << "byte " << i;
  }
}

}  // namespace
