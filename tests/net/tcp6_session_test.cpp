// TCP sessions, the one-shot HTTP session, Digest and the HTTP exchange over
// IPv6: host forms with brackets and zones, what the IPv4-sized members hold
// for an IPv6 peer, the peer getter, and real connections to in-test
// servers on ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "nvrkit/address.h"
#include "nvrkit/http_exchange.h"
#include "nvrkit/http_session.h"
#include "nvrkit/tcp_session.h"
#include "support/digest_peer.h"
#include "support/http_test_util.h"
#include "support/loopback_server.h"
#include "tests/net/net_helpers.h"

using nvrtest::peer_text;
using nvrtest::W;

namespace {

TEST(Tcp6SetAddress, IpTextPeerAndIpv4MembersForEveryHostForm) {
  const struct {
    const char* host;
    bool socket;
    const char* ip_text;
    unsigned int ipv4;
    const char* peer;
  } cases[] = {
      {"::1", true, "::1", 0, "[::1]:554"},
      {"[::1]", true, "::1", 0, "[::1]:554"},
      {"fe80::1%lo", true, "fe80::1%lo", 0, "[fe80::1%lo]:554"},
      {"fe80::1%1", true, "fe80::1%lo", 0, "[fe80::1%lo]:554"},
      // 39 characters: too long for ip_text, whole through the getter.
      {"fd00:1111:2222:3333:4444:5555:6666:7777", true, "", 0,
       "[fd00:1111:2222:3333:4444:5555:6666:7777]:554"},
      {"192.0.2.7", true, "192.0.2.7", inet_addr("192.0.2.7"), "192.0.2.7:554"},
      {"fe80::1%nosuchif0", false, "", 0, "none"},
      {"[::1", false, "", 0, "none"},
      {"::1::2", false, "", 0, "none"},
  };
  for (const auto& c : cases) {
    TTCPSession s;
    s.set_address(W(c.host), 554, nullptr, -1);
    EXPECT_EQ(c.socket, s.sock >= 0) << c.host;
    EXPECT_STREQ(c.ip_text, s.ip_text) << c.host;
    EXPECT_EQ(c.ipv4, s.get_ip_address()) << c.host;
    char out[32];
    EXPECT_EQ(c.ip_text[0] != '\0', s.get_ip_address_string(out, sizeof out)) << c.host;
    EXPECT_EQ(c.peer, peer_text(s)) << c.host;
    if (s.sock >= 0) {
      struct sockaddr_storage own;
      socklen_t len = sizeof own;
      ASSERT_EQ(0, getsockname(s.sock, reinterpret_cast<struct sockaddr*>(&own), &len));
      EXPECT_EQ(strchr(c.host, ':') != nullptr ? AF_INET6 : AF_INET, own.ss_family) << c.host;
    }
  }
}

TEST(Tcp6SetAddress, AnIpv4AddressOrInitDropsTheIpv6Peer) {
  TTCPSession s;
  s.set_address(W("[fd00::5]"), 80, nullptr, -1);
  ASSERT_EQ("[fd00::5]:80", peer_text(s));
  close(s.sock);
  s.set_address(W("10.1.2.3"), 81, nullptr, -1);
  EXPECT_EQ("10.1.2.3:81", peer_text(s));
  EXPECT_EQ(inet_addr("10.1.2.3"), s.get_ip_address());
  close(s.sock);
  s.set_address(W("fd00::6"), 82, nullptr, -1);
  close(s.sock);
  s.init();
  EXPECT_EQ("none", peer_text(s));
}

TEST(Tcp6SetAddress, ForkWhileAnotherThreadRecordsPeersLeavesTheChildUsable) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      TTCPSession s;
      s.set_address(W("fd00::9"), 80, nullptr, -1);
    }
  });
  int hung = 0;
  for (int i = 0; i < 100; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      TTCPSession s;
      s.set_address(W("fd00::10"), 80, nullptr, -1);
      _exit(peer_text(s) == "[fd00::10]:80" ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    // Hang guard: a child normally ends within milliseconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) usleep(1000);
    if (status == -1) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  busy.join();
  EXPECT_EQ(0, hung) << "children stuck on the peer table's lock";
}

// A line server on ::1: answers "pong <what it read>".
nvrtest::LoopbackServer::Handler pong() {
  return [](nvrtest::Connection& c) { c.send("pong " + c.read_until("\n")); };
}

bool exchange_line(TTCPSession& s) {
  unsigned char ping[] = "ping\n";
  if (!s.SendPacket(ping, 5)) return false;
  unsigned char buf[64];
  int n = s.ReadLine(buf, sizeof buf);
  return n > 0 && std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) == "pong ping\n";
}

TEST(Tcp6Session, EveryClientConstructorConnectsToLoopbackSix) {
  nvrtest::LoopbackServer server(pong(), true);
  const int port = server.port();
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    TTCPSession plain(W(host), port, 0);
    ASSERT_GE(plain.sock, 0);
    EXPECT_TRUE(exchange_line(plain));
    EXPECT_EQ("[::1]:" + std::to_string(port), peer_text(plain));

    // A loopback host is never bound to the interface: no binding to fail.
    TTCPSession waited(W(host), port, true, 2, true, W("nosuchif0"), -1);
    ASSERT_GE(waited.sock, 0);
    EXPECT_TRUE(waited.nic_bound);
    EXPECT_TRUE(exchange_line(waited));
    EXPECT_STREQ("::1", waited.ip_text);
    EXPECT_EQ(0u, waited.get_ip_address());
    // remote_addr copied into another session, as a caller moving a
    // connection does: its socket still tells the peer.
    TTCPSession moved;
    moved.remote_addr = waited.remote_addr;
    moved.sock = dup(waited.sock);
    EXPECT_EQ("[::1]:" + std::to_string(port), peer_text(moved));

    TTCPSession started(W(host), port, false, 2, false, nullptr, -1);
    ASSERT_GE(started.sock, 0);
    struct pollfd p = {started.sock, POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    started.blocking = true;
    EXPECT_TRUE(exchange_line(started));
  }
}

TEST(Tcp6Session, RefusedOnLoopbackSixIsAFailedSession) {
  int port = 0;
  {
    nvrtest::LoopbackServer gone(pong(), true);
    port = gone.port();
  }
  TTCPSession s(W("::1"), port, true, 2, true, nullptr, -1);
  EXPECT_EQ(-1, s.sock);
  EXPECT_EQ(NvrReason::kConnectRefused, nvrkit_last_reason());
}

TEST(Tcp6Http, OneShotRequestAndExchangeToBracketedLoopback) {
  nvrtest::LoopbackServer server(
      nvrtest::LoopbackServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncamera ok"), true);
  THTTPSession s(W("[::1]"), server.port(), nullptr, nullptr, W("GET /status"), false, nullptr, 2, nullptr,
                 nullptr, -1, false);
  EXPECT_EQ(kHttpOk, s.state);
  unsigned char buf[256];
  int n = s.recv_result(buf, sizeof buf);
  EXPECT_NE(std::string::npos, std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0).find("camera ok"));

  NvrHttpExchangeRequest req;
  req.host = "::1";
  req.port = server.port();
  req.headers = "Host: [::1]\r\n";
  NvrHttpExchangeReply reply;
  EXPECT_EQ(kHttpExchangeOk, nvrkit_http_exchange(req, &reply));
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("camera ok", reply.body);
}

TEST(Tcp6Http, DigestAnswersOnTheSameAndOnANewConnection) {
  for (bool close_after_401 : {false, true}) {
    SCOPED_TRACE(close_after_401 ? "new connection per answer" : "same connection");
    nvrtest::DigestPeer::Options o;
    o.ipv6 = true;
    o.close_after_401 = close_after_401;
    nvrtest::DigestPeer peer(o);
    THTTPSession s(W("::1"), peer.port(), W(nvrtest::DigestPeer::kUser), W(nvrtest::DigestPeer::kPassword),
                   W("GET /status"), false, nullptr, 2, W("Host: [::1]\r\n"), nullptr, -1, false);
    EXPECT_EQ(kHttpOk, s.state);
    auto reqs = peer.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(std::string::npos, reqs.back().find("Authorization: Digest ")) << reqs.back();
    EXPECT_EQ(close_after_401 ? static_cast<int>(reqs.size()) : 1, peer.connections());
    // The session's peer, also after the answer went over a new connection.
    EXPECT_EQ("[::1]:" + std::to_string(peer.port()), peer_text(s));
    s.skip_shutdown = true;
  }
}

}  // namespace
