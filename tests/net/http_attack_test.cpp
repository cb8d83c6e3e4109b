// Hostile peers against the HTTP session and the REST helper: peers that
// trickle bytes just inside each wait, replies that announce or stream more
// than the reply cap, and peer text that tries to forge log lines.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "nvrkit/http_session.h"
#include "nvrkit/reason.h"
#include "nvrkit/rest.h"
#include "nvrkit/settings.h"
#include "nvrkit/tls.h"
#include "support/http_test_util.h"
#include "support/listener.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "support/timing.h"

using nvrtest::loopback;
using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

using Clock = std::chrono::steady_clock;

using nvrtest::seconds_since;

// True once the client has closed (or reset) its end.
bool client_gone(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Sends `prefix` at once, then `drip` one byte at a time, 900 ms apart (just
// inside a one-second wait), until the client goes or 20 s pass.
ScriptServer::Script trickle(const std::string& prefix, const std::string& drip) {
  return [prefix, drip](int fd, const std::string&) {
    ScriptServer::send_all(fd, prefix);
    auto start = Clock::now();
    for (size_t i = 0; seconds_since(start) < 20; ++i) {
      for (int k = 0; k < 9; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (client_gone(fd)) return;
      }
      char c = drip[i % drip.size()];
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  };
}

class PoolOff : public ::testing::Test {
 protected:
  void SetUp() override { nvrkit_set_rest_pool(false); }
  void TearDown() override {
    nvrkit_set_rest_pool(true);
    nvrkit_set_reply_cap(0);
  }
};

using HttpAttack = PoolOff;

TEST_F(HttpAttack, TricklingPeerCannotStretchACall) {
  // Each call has a one-second time-out and no named interface: whatever the
  // peer does, it returns within three times that (the documented bound),
  // with a second more for a loaded machine.
  struct Case {
    const char* name;
    ScriptServer::Script script;
    std::function<void(int port)> call;
  } cases[] = {
      {"one-shot status line", trickle("HTTP/1.1 2", "0"),
       [](int port) {
         THTTPSession s(loopback(), port, nullptr, nullptr, W("GET /"), false, nullptr, 1, nullptr, nullptr,
                        -1, false);
         EXPECT_EQ(s.state, kHttpBadReply);
         EXPECT_EQ(nvrkit_last_reason(), NvrReason::kDeadlinePassed);
         s.skip_shutdown = true;
       }},
      {"recv_result", trickle("HTTP/1.1 200 OK\r\n", "x\n"),
       [](int port) {
         THTTPSession s(loopback(), port, 1, true, true, nullptr, -1, false);
         ASSERT_EQ(s.send_request(nullptr, nullptr, W("GET /"), nullptr, nullptr), kHttpSent);
         unsigned char buf[4096];
         EXPECT_GT(s.recv_result(buf, sizeof buf), 0);
       }},
      {"RecvHTTPPayload head", trickle("HTTP/1.1 200 OK\r\n", "X"),
       [](int port) {
         THTTPSession s(loopback(), port, 1, true, true, nullptr, -1, false);
         unsigned char buf[64];
         EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
       }},
      {"REST head", trickle("HTTP/1.1 200 OK\r\n", "X"),
       [](int port) {
         std::string body, reply = "old";
         EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, port, 1, nullptr, nullptr),
                   kRestBodyFailed);
         EXPECT_EQ(nvrkit_last_reason(), NvrReason::kDeadlinePassed);
       }},
      {"REST body", trickle("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "b"),
       [](int port) {
         std::string body, reply;
         EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, port, 1, nullptr, nullptr),
                   kRestBodyFailed);
         EXPECT_FALSE(reply.empty());
       }},
      {"rest_request: the time-out is the whole call", trickle("HTTP/1.1 200 OK\r\n", "X"),
       [](int port) {
         auto start = Clock::now();
         std::string reply;
         RestRequestOptions o;
         o.timeout = 1;
         RestRequestResult r = rest_request("GET /", "", reply, port, o);
         EXPECT_EQ(r.result, kRestBodyFailed);
         EXPECT_EQ(r.http_status, 200);
         EXPECT_EQ(r.reason, NvrReason::kDeadlinePassed);
         // One deadline for the whole call: a wait per piece would take
         // three times the time-out.
         EXPECT_LT(seconds_since(start), 2.0 * o.timeout);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    auto start = Clock::now();
    c.call(server.port());
    EXPECT_LT(seconds_since(start), nvrtest::hang_guard_s(1));
  }
}

// Streams `prefix`, then `unit` over and over until `total` bytes or the
// client goes, then closes.
ScriptServer::Script stream(const std::string& prefix, const std::string& unit, size_t total) {
  return [prefix, unit, total](int fd, const std::string&) {
    ScriptServer::send_all(fd, prefix);
    for (size_t sent = 0; sent < total; sent += unit.size()) {
      if (send(fd, unit.data(), unit.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(unit.size())) return;
    }
  };
}

TEST_F(HttpAttack, RestReplyCap) {
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  struct Case {
    const char* name;
    ScriptServer::Script script;
    size_t cap;  // 0: the default
  } cases[] = {
      // Refused from the head alone: nothing of the body is read.
      {"Content-Length 2147483647, streaming",
       stream("HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", std::string(0x10000, 'x'), 64u << 20),
       0},
      {"Content-Length one past the cap",
       stream("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", "x", 0), 1u << 20},
      {"chunked past the cap",
       stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 8u << 20), 1u << 20},
      {"ended by the close, past the cap",
       stream("HTTP/1.0 200 OK\r\n\r\n", std::string(0x10000, 'z'), 8u << 20), 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvrkit_set_reply_cap(c.cap);
    ScriptServer server(c.script);
    std::string body, reply = "untouched";
    constexpr int kTimeoutS = 5;
    auto start = Clock::now();
    EXPECT_EQ(
        generic_send_RESTful_req(W("GET /big"), body, reply, server.port(), kTimeoutS, nullptr, nullptr),
        kRestReplyTooLarge);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kReplyTooLarge);
    EXPECT_EQ(reply, "untouched");
    // Refused at the cap, not at the end of the stream or by the time-out.
    EXPECT_LT(seconds_since(start), kTimeoutS);
  }
  // A body exactly at the cap is still taken.
  nvrkit_set_reply_cap(1000);
  ScriptServer server(
      stream("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'k'), "", 0));
  std::string body, reply;
  EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, server.port(), 2, nullptr, nullptr), kRestOk);
  EXPECT_EQ(reply, std::string(1000, 'k'));
}

TEST_F(HttpAttack, PeerTextCannotForgeLogLines) {
  // Inside one line: a bare CR and terminal escapes; in a body: line ends too.
  const std::string in_line = "\r[console] forged line \x1b[2J\x1b]0;owned\x07";
  const std::string forged = "\r\n[console] forged line \x1b[2J\x1b]0;owned\x07";
  const std::string flood(1 << 20, 'F');
  nvrtest::LogCapture log;
  {
    // A status line the REST helper refuses, and a non-JSON body.
    ScriptServer bad([&](int fd, const std::string&) {
      ScriptServer::send_all(fd, "HTTP/1.1 500 x" + in_line + "\r\n\r\n");
    });
    std::string body, reply;
    EXPECT_EQ(generic_send_RESTful_req(W("GET /"), body, reply, bad.port(), 2, nullptr, nullptr),
              kRestBadStatus);
    std::string text = "not json" + forged + flood;
    json_object* root = nullptr;
    int err_no = 0;
    std::string err_str;
    EXPECT_EQ(generic_parse_json_result(text, &root, &err_no, err_str), kRestNotJson);
  }
  {
    // The one-shot session's refused first line.
    ScriptServer bad(
        [&](int fd, const std::string&) { ScriptServer::send_all(fd, "HTTP/1.1 503" + in_line + "\n"); });
    THTTPSession s(loopback(), bad.port(), nullptr, nullptr, W("GET /"), false, nullptr, 2, nullptr, nullptr,
                   -1, false);
    EXPECT_EQ(s.state, kHttpBadReply);
    s.skip_shutdown = true;
  }
  EXPECT_TRUE(
      log.contains("reply=[HTTP/1.1 500 x\\x0D[console] forged line \\x1B[2J\\x1B]0;owned\\x07\\x0D\\x0A]"))
      << log.dump();
  EXPECT_TRUE(log.contains("error http reply=[HTTP/1.1 503\\x0D[console] forged line \\x1B[2J"))
      << log.dump();
  EXPECT_TRUE(log.contains("parse json content fail, not json\\x0D\\x0A")) << log.dump();
  for (const nvrtest::LogLine& line : log.lines()) {
    for (char ch : line.text) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << "raw control byte in: " << line.text.substr(0, 200);
      if (u < 0x20 || u == 0x7f) break;
    }
    // At most 256 bytes of peer text, escaped (each byte at most 4), and "...".
    EXPECT_LT(line.text.size(), 1300u) << line.text.substr(0, 200);
  }
}

// A listener on 127.0.0.2 (loopback, but not the address the session takes
// as "local" and so never binds to an interface).
int listen_on_127_0_0_2(int* port) { return nvrtest::listen_tcp(0, port, 4, 0x7f000002); }

TEST_F(HttpAttack, ConnectedWithoutTheNamedInterfaceIsReported) {
  // No interface has this name: the session connects unbound, and says so.
  int port = 0;
  int fd = listen_on_127_0_0_2(&port);
  ASSERT_GE(fd, 0);
  THTTPSession s(W("127.0.0.2"), port, nullptr, nullptr, W("GET /"), true, nullptr, 1, nullptr,
                 W("nvrk-none0"), -1, false);
  EXPECT_EQ(s.state, kHttpOk);  // no_reply: sent
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kInterfaceFallback);
  s.skip_shutdown = true;
  close(fd);
}

TEST_F(HttpAttack, ReasonsOfFailures) {
  std::string reply;
  RestRequestOptions o;
  o.timeout = 1;
  {
    const int closed = nvrtest::unused_port();
    RestRequestResult r = rest_request("GET /", "", reply, closed, o);
    EXPECT_EQ(r.result, kRestConnectFailed);
    EXPECT_EQ(r.reason, NvrReason::kConnectRefused);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kConnectRefused);
    THTTPSession s(loopback(), closed, nullptr, nullptr, W("GET /"), false, nullptr, 1, nullptr, nullptr, -1,
                   false);
    EXPECT_EQ(s.state, kHttpIdle);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kConnectRefused);
  }
  {
    ScriptServer server([](int fd, const std::string&) {
      ScriptServer::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    RestRequestResult r = rest_request("GET /missing", "", reply, server.port(), o);
    EXPECT_EQ(r.result, kRestBadStatus);
    EXPECT_EQ(r.http_status, 404);
  }
  {
    ScriptServer server([](int fd, const std::string&) { ScriptServer::wait_peer_close(fd, 3000); });
    auto start = Clock::now();
    RestRequestResult r = rest_request("GET /", "", reply, server.port(), o);
    EXPECT_EQ(r.result, kRestNoStatus);
    EXPECT_EQ(r.http_status, 0);
    EXPECT_EQ(r.reason, NvrReason::kDeadlinePassed);
    EXPECT_GE(seconds_since(start), o.timeout - 0.1) << "the silent peer's deadline came early";
    EXPECT_LT(seconds_since(start), 2.0 * o.timeout) << "one deadline for the whole call";
  }
  {
    ScriptServer server([](int fd, const std::string&) {
      ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    char local_ip[32] = "";
    o.host = "127.0.0.1";
    o.local_ip = local_ip;
    RestRequestResult r = rest_request("GET /ok", "", reply, server.port(), o);
    EXPECT_EQ(r.result, kRestOk);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.reason, NvrReason::kNone);
    EXPECT_EQ(reply, "{}");
    EXPECT_STREQ(local_ip, "127.0.0.1");
    // TLS asked of a plain HTTP server: it waits for a request head that a
    // client hello never completes, so the handshake ends at the deadline,
    // and no request goes out in the clear.
    NvrTlsOptions tls;
    tls.trust = NvrTlsTrust::kInsecure;
    o.tls = &tls;
    r = rest_request("GET /ok", "", reply, server.port(), o);
    EXPECT_EQ(r.result, kRestTlsFailed);
    EXPECT_EQ(r.reason, NvrReason::kDeadlinePassed);
    EXPECT_EQ(server.accepted(), 2);
    // What the second connection carried (if the server has recorded it yet)
    // is a client hello, never the request text.
    int in_clear = 0;
    for (const std::string& req : server.requests()) in_clear += req.find("GET /ok") != std::string::npos;
    EXPECT_EQ(in_clear, 1);
  }
}

}  // namespace
