// THTTPSession paths that wait on purpose: silent and vanishing peers, and
// the destructor's lingering shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "nvrkit/http_session.h"
#include "support/log_capture.h"
#include "tests/http/http_test_util.h"
#include "tests/http/script_server.h"

using nvrtest::loopback;
using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(HttpOneShotWait, SilentPeerTimesOutOnce) {
  ScriptServer server([](int fd, const std::string&) { ScriptServer::wait_peer_close(fd, 5000); });
  nvrtest::LogCapture log;
  auto start = Clock::now();
  THTTPSession s(loopback(), server.port(), nullptr, nullptr, W("GET /"), false, nullptr, 1, nullptr, nullptr,
                 -1, false);
  double took = seconds_since(start);
  EXPECT_EQ(s.state, kHttpBadReply);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.5);
  EXPECT_TRUE(log.contains("error http reply=null(sock=" + std::to_string(s.sock) + ")len=-3")) << log.dump();
  s.skip_shutdown = true;
}

TEST(HttpOneShotWait, PeerClosingWithoutReplyIsReadThreeTimes) {
  ScriptServer server([](int, const std::string&) {});
  nvrtest::LogCapture log;
  auto start = Clock::now();
  THTTPSession s(loopback(), server.port(), nullptr, nullptr, W("GET /"), false, nullptr, 2, nullptr, nullptr,
                 -1, false);
  double took = seconds_since(start);
  EXPECT_EQ(s.state, kHttpBadReply);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 4.5);
  EXPECT_TRUE(log.contains(")len=0")) << log.dump();
  EXPECT_TRUE(log.contains("error http reply=null(sock=")) << log.dump();
  s.skip_shutdown = true;
}

TEST(HttpSessionWait, DestructorShutsDownAndLingers) {
  struct Case {
    bool one_shot;
    bool linger;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.one_shot);
    std::atomic<bool> saw_end{false};
    ScriptServer server([&](int fd, const std::string&) {
      ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
      saw_end = ScriptServer::wait_peer_close(fd, 3000);
    });
    std::unique_ptr<THTTPSession> s;
    if (c.one_shot)
      s = std::make_unique<THTTPSession>(loopback(), server.port(), nullptr, nullptr, W("GET /"), false,
                                         nullptr, 2, nullptr, nullptr, -1, false);
    else
      s = std::make_unique<THTTPSession>(loopback(), server.port(), 2, true, true, nullptr, -1, false);
    ASSERT_GE(s->sock, 0);
    EXPECT_EQ(s->skip_shutdown, !c.linger);
    auto start = Clock::now();
    s.reset();
    double took = seconds_since(start);
    if (c.linger) {
      EXPECT_GE(took, 0.45);
      EXPECT_LT(took, 1.5);
    } else {
      EXPECT_LT(took, 0.2);
    }
    ASSERT_TRUE(server.wait_handled(1, 5000));
    EXPECT_TRUE(saw_end) << "the server never saw the connection end";
  }
}

}  // namespace
