// Peers that reset the connection in the middle of a transfer, and replies
// whose framing is broken. Nothing may crash, block, report data that did
// not arrive, or take a length from the wrong line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
#include "nvrkit/tcp_session.h"
#include "support/loopback_server.h"

namespace {

using nvrtest::Connection;
using nvrtest::LoopbackServer;

std::string body_of(size_t n) {
  std::string b;
  for (size_t i = 0; i < n; ++i) b += static_cast<char>('a' + i % 26);
  return b;
}

bool is_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0;
}

TEST(PeerReset, RestBodyCutByAResetFailsWithWhatArrived) {
  const std::string body = body_of(5000);
  LoopbackServer server([&](Connection& c) {
    c.read_until("\r\n\r\n");
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body.substr(0, 1500));
    c.pause(50);
    c.reset();
  });
  std::string request_body, reply = "untouched";
  int rc = generic_send_RESTful_req(const_cast<char*>("GET /api/x"), request_body, reply, server.port(), 2,
                                    server.host(), nullptr);
  EXPECT_EQ(rc, kRestBodyFailed);
  EXPECT_LE(reply.size(), 1500u);
  EXPECT_TRUE(is_prefix(reply, body));
}

TEST(PeerReset, WholeReplyReaderKeepsOnlyLinesThatArrivedWhole) {
  const std::string lines = "HTTP/1.1 200 OK\r\nServer: cam\r\nX-A: 1\r\n";
  LoopbackServer server([&](Connection& c) {
    c.send(lines + "X-B: half a li");
    c.pause(50);
    c.reset();
  });
  THTTPSession s(server.host(), server.port(), 2, true, true, nullptr, -1, false);
  ASSERT_GE(s.sock, 0);
  unsigned char buf[256];
  int n = s.recv_result_v2(buf, sizeof buf);
  ASSERT_GE(n, 0);
  std::string got(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  // Bytes that arrived before the reset stay readable after it, so every
  // whole line is there and only the cut one is dropped.
  EXPECT_EQ(lines, got);
  EXPECT_EQ(buf[n], 0);
  EXPECT_EQ(s.state, kHttpGotText);
}

TEST(PeerReset, LineReaderClosesTheSessionOnAResetMidLine) {
  LoopbackServer server([](Connection& c) {
    c.send("abc");
    c.pause(50);
    c.reset();
  });
  TTCPSession s(server.host(), server.port(), 0);
  ASSERT_GE(s.sock, 0);
  s.recv_timeout = 2;
  unsigned char buf[64];
  EXPECT_EQ(s.ReadLine(buf, sizeof buf), kReadLineReadFailed);
  EXPECT_EQ(s.sock, -1);
  EXPECT_EQ(s.ReadLine(buf, sizeof buf), kReadLineError);
}

TEST(PeerReset, PacketReaderNeverReportsAShortCountAsComplete) {
  LoopbackServer server([](Connection& c) {
    c.send(std::string(3000, 'z'));
    c.pause(50);
    c.reset();
  });
  TTCPSession s(server.host(), server.port(), 0);
  ASSERT_GE(s.sock, 0);
  s.recv_timeout = 2;
  unsigned char buf[8192];
  int n = s.RecvPacket(buf, sizeof buf, true);
  EXPECT_LE(n, 0);
  EXPECT_GE(s.sock, 0);  // the packet reader never closes the socket
}

TEST(PeerReset, SenderEndsTheSessionWithoutASignal) {
  // SIGPIPE keeps its default action here: a send that raised it would end
  // the test binary.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  LoopbackServer server([](Connection& c) { c.reset(); });
  TTCPSession s(server.host(), server.port(), 0);
  ASSERT_GE(s.sock, 0);
  std::string chunk(64 * 1024, 'q');
  bool sent = true;
  for (int i = 0; i < 200 && sent; ++i) {
    sent = s.SendPacket(reinterpret_cast<unsigned char*>(&chunk[0]), static_cast<int>(chunk.size()));
    if (sent) usleep(1000);
  }
  EXPECT_FALSE(sent);
  EXPECT_EQ(s.sock, -1);
  EXPECT_FALSE(s.SendPacket(reinterpret_cast<unsigned char*>(&chunk[0]), 1));
}

// A length header without a value must not borrow the digits that follow
// it on the next lines (found by fuzzing the payload reader).
TEST(BrokenReply, EmptyLengthHeaderDoesNotTakeTheNextLinesDigits) {
  LoopbackServer server(LoopbackServer::reply("HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n1234\r\n"));
  THTTPSession s(server.host(), server.port(), 2, true, true, nullptr, -1, false);
  ASSERT_GE(s.sock, 0);
  unsigned char buf[64];
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_FALSE(s.header_pending);
  EXPECT_EQ(s.content_remaining, 0);
}

}  // namespace
