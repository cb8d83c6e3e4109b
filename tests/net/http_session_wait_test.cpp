// THTTPSession paths that wait on purpose: silent and vanishing peers, and
// the destructor's lingering shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "nvrkit/http_session.h"
#include "nvrkit/reason.h"
#include "support/http_test_util.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "support/timing.h"

using nvrtest::loopback;
using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

using Clock = std::chrono::steady_clock;

using nvrtest::seconds_since;

TEST(HttpOneShotWait, SilentPeerTimesOutOnce) {
  ScriptServer server([](int fd, const std::string&) { ScriptServer::wait_peer_close(fd, 8000); });
  nvrtest::LogCapture log;
  constexpr int kTimeoutS = 2;
  auto start = Clock::now();
  THTTPSession s(loopback(), server.port(), nullptr, nullptr, W("GET /"), false, nullptr, kTimeoutS, nullptr,
                 nullptr, -1, false);
  double took = seconds_since(start);
  EXPECT_EQ(s.state, kHttpBadReply);
  // One time-out, not one per read of the first line (each a whole time-out).
  EXPECT_GE(took, kTimeoutS - 0.1);
  EXPECT_LT(took, 2 * kTimeoutS) << "timed out more than once";
  EXPECT_TRUE(log.contains("error http reply=null(sock=" + std::to_string(s.sock) + ")len=-3")) << log.dump();
  s.skip_shutdown = true;
}

TEST(HttpOneShotWait, PeerClosingWithoutReplyFailsAtOnce) {
  // A peer that accepts, reads the request and closes: nothing more can
  // come, so the constructor fails at once rather than reading again.
  ScriptServer server([](int, const std::string&) {});
  nvrtest::LogCapture log;
  auto start = Clock::now();
  THTTPSession s(loopback(), server.port(), nullptr, nullptr, W("GET /"), false, nullptr, 2, nullptr, nullptr,
                 -1, false);
  double took = seconds_since(start);
  EXPECT_EQ(s.state, kHttpBadReply);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kPeerClosed);
  // Reading again would first pause a second after the empty read.
  EXPECT_LT(took, 1.0) << "read again after the close";
  EXPECT_TRUE(log.contains(")len=0")) << log.dump();
  EXPECT_TRUE(log.contains("error http reply=null(sock=")) << log.dump();
  s.skip_shutdown = true;
}

TEST(HttpSessionWait, DestructorShutsDownAndAwaitsTheClose) {
  // The one-shot destructor shuts writing down and waits for the camera's
  // close, at most half a second; other sessions just close. The bounds are
  // what the camera did and that half second: a camera that closes 100 ms
  // after the end of the request stream is awaited, one that holds its
  // connection for 3 s is given up at the half second, and a destructor
  // that reaches the half second with a camera that closed slept instead.
  constexpr double kDrainS = 0.5;
  constexpr int kCloseAfterMs = 100, kKeepMs = 3000;
  struct Case {
    const char* name;
    bool one_shot;
    bool camera_closes;  // the camera closes 100 ms after it sees the end of the request stream
    double at_least, below;
  } cases[] = {
      {"one-shot, camera closes", true, true, kCloseAfterMs / 1000.0, kDrainS},
      {"one-shot, camera keeps the connection", true, false, kDrainS - 0.05, kKeepMs / 1000.0},
      {"waiting session", false, false, 0.0, kDrainS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> saw_end{false};
    ScriptServer server([&](int fd, const std::string&) {
      ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
      if (c.camera_closes) {
        saw_end = ScriptServer::wait_peer_close(fd, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(kCloseAfterMs));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kKeepMs));
        saw_end = ScriptServer::wait_peer_close(fd, 5000);
      }
    });
    std::unique_ptr<THTTPSession> s;
    if (c.one_shot)
      s = std::make_unique<THTTPSession>(loopback(), server.port(), nullptr, nullptr, W("GET /"), false,
                                         nullptr, 2, nullptr, nullptr, -1, false);
    else
      s = std::make_unique<THTTPSession>(loopback(), server.port(), 2, true, true, nullptr, -1, false);
    ASSERT_GE(s->sock, 0);
    EXPECT_EQ(s->skip_shutdown, !c.one_shot);
    auto start = Clock::now();
    s.reset();
    double took = seconds_since(start);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    ASSERT_TRUE(server.wait_handled(1, 5000));
    EXPECT_TRUE(saw_end) << "the server never saw the connection end";
  }
}

TEST(HttpSessionWait, DestructorAfterAWholeReplyDoesNotWait) {
  // recv_result read the reply to its end: the camera has taken the request,
  // so the destructor closes at once, with a clean close (no reset), even
  // though this camera keeps its connection open.
  std::atomic<int> end{1};  // 0 clean close, -1 reset, 1 nothing seen
  ScriptServer server([&](int fd, const std::string&) {
    ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncamera ok");
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 3000) > 0) end = recv(fd, &c, 1, 0) == 0 ? 0 : -1;
  });
  auto s = std::make_unique<THTTPSession>(loopback(), server.port(), nullptr, nullptr, W("GET /"), false,
                                          nullptr, 2, nullptr, nullptr, -1, false);
  ASSERT_EQ(s->state, kHttpOk);
  unsigned char buf[256];
  int n = s->recv_result_v2(buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)),
            "Content-Length: 9\r\n\r\ncamera ok");
  // The camera keeps its connection for 3 s: a destructor that waited for it
  // would take its whole half second.
  auto start = Clock::now();
  s.reset();
  EXPECT_LT(seconds_since(start), 0.5) << "waited for the camera's close";
  ASSERT_TRUE(server.wait_handled(1, 5000));
  EXPECT_EQ(end.load(), 0);
}

}  // namespace
