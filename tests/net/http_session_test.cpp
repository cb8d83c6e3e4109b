// THTTPSession against scripted loopback peers: request texts, first-line
// classification, whole-reply reads and header/payload reads.
#include "nvrkit/http_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nvrkit/base64.h"
#include "nvrkit/reason.h"
#include "support/http_test_util.h"
#include "support/log_capture.h"
#include "support/recording_session.h"
#include "support/script_server.h"

using nvrtest::loopback;
using nvrtest::ScriptServer;
using nvrtest::W;

namespace {

std::string basic(const std::string& credential) {
  std::string out;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(credential.data()),
                static_cast<unsigned>(credential.size()), out);
  return out;
}

// A reply script: send `reply` whole, then wait for the client to go.
ScriptServer::Script replies(const std::string& reply) {
  return [reply](int fd, const std::string&) {
    ScriptServer::send_all(fd, reply);
    ScriptServer::wait_peer_close(fd, 3000);
  };
}

std::unique_ptr<THTTPSession> one_shot(int port, const char* user, const char* pass, int timeout = 2,
                                       const char* request = "GET /status", bool no_reply = false) {
  return std::make_unique<THTTPSession>(loopback(), port, W(user), W(pass), W(request), no_reply, nullptr,
                                        timeout, nullptr, nullptr, -1, false);
}

// Destroys a one-shot session without its half-second linger (only the
// destructor test needs that).
void quick_destroy(std::unique_ptr<THTTPSession>& s) {
  s->skip_shutdown = true;
  s.reset();
}

// Records what RecvHTTPPayload hands to its hooks: a waiting session with a
// two-second time-out that skips the closing linger.
class RecordingSession : public nvrtest::RecordingSession {
 public:
  explicit RecordingSession(int port)
      : nvrtest::RecordingSession(loopback(), port, 2, true, true, nullptr, -1, false) {}
};

TEST(HttpOneShot, FirstLineDecidesState) {
  struct Case {
    const char* first_line;
    int state;
    const char* logged;  // a log line the case must produce, or null
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", kHttpOk, nullptr},
      {"HTTP/1.0 200 OK\r\n", kHttpOk, nullptr},
      {"HTTP/1.0 204 No Content\r\n", kHttpNoContent, nullptr},
      {"HTTP/1.1 206 Partial Content\r\n", kHttpBadReply,
       "error http reply=[HTTP/1.1 206 Partial Content\\x0D\\x0A]"},
      {"HTTP/1.1 401 Unauthorized\r\n", kHttpUnauthorized, "invalid user=[admin]"},
      {"HTTP/1.1 404 Not Found\r\n", kHttpNotFound, nullptr},
      {"Content-Type: video/vgm4\r\n", kHttpOk, nullptr},
      {"200 OK\r\n", kHttpOk, nullptr},
      {"HTTP/1.1 500 Internal Server Error\r\n", kHttpBadReply, "error http reply=[HTTP/1.1 500"},
      {"HTTP/1.1 2\r\n", kHttpBadReply, "error http reply=[HTTP/1.1 2\\x0D\\x0A]"},
      {"junk\n", kHttpBadReply, "error http reply=[junk\\x0A]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    ScriptServer server(replies(std::string(c.first_line) + "Content-Length: 0\r\n\r\n"));
    nvrtest::LogCapture log;
    auto s = one_shot(server.port(), "admin", "pw1");
    EXPECT_EQ(s->state, c.state) << log.dump();
    EXPECT_FALSE(s->skip_shutdown);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    }
    quick_destroy(s);
  }
}

TEST(HttpOneShot, StatusLineSplitAtEveryPoint) {
  const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  const size_t line_end = reply.find('\n') + 1;
  for (size_t at = 1; at < line_end + 2; ++at) {
    SCOPED_TRACE(at);
    ScriptServer server([&](int fd, const std::string&) {
      ScriptServer::send_split(fd, reply, at);
      ScriptServer::wait_peer_close(fd, 3000);
    });
    auto s = one_shot(server.port(), nullptr, nullptr);
    EXPECT_EQ(s->state, kHttpNoContent);
    quick_destroy(s);
  }
}

TEST(HttpOneShot, NoReplyStopsAfterSending) {
  ScriptServer server([](int fd, const std::string&) { ScriptServer::wait_peer_close(fd, 3000); });
  auto s = one_shot(server.port(), "admin", "pw1", 2, "GET /trigger", true);
  EXPECT_EQ(s->state, kHttpOk);
  quick_destroy(s);
  ASSERT_TRUE(server.wait_handled(1, 3000));
  EXPECT_EQ(server.requests()[0],
            "GET /trigger HTTP/1.1\r\nAuthorization: Basic " + basic("admin:pw1") + "\r\n\r\n");
}

TEST(HttpOneShot, UnreachableOrRefusedPeer) {
  {
    // Not an address: no socket, nothing sent.
    auto s = std::make_unique<THTTPSession>(W("256.1.1.1"), 80, W("a"), W("b"), W("GET /"), false, nullptr, 1,
                                            nullptr, nullptr, -1, false);
    EXPECT_EQ(s->sock, -1);
    EXPECT_EQ(s->state, kHttpIdle);
    EXPECT_EQ(s->request_text, nullptr);
  }
  {
    // A refused connection is a failed connection: nothing is built or sent.
    auto s = one_shot(nvrtest::unused_port(), "a", "b", 1);
    EXPECT_EQ(s->state, kHttpIdle);
    EXPECT_EQ(s->sock, -1);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kConnectRefused);
  }
}

struct SentCase {
  const char* name;
  bool put;
  const char* user;
  const char* pass;
  const char* request;
  const char* version;
  const char* headers;
  const char* body;
  std::string expected;
};

TEST(HttpRequest, TextOnTheWire) {
  const std::string auth = "Authorization: Basic " + basic("admin:secret") + "\r\n";
  const SentCase cases[] = {
      {"get with credentials", false, "admin", "secret", "GET /a?b=1", nullptr, "X-A: 1\r\nX-B: 2\r\n",
       nullptr, "GET /a?b=1 HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\n" + auth + "\r\n"},
      {"get without user", false, nullptr, nullptr, "GET /a", "HTTP/1.0", nullptr, nullptr,
       "GET /a HTTP/1.0\r\n\r\n"},
      {"empty password", false, "admin", "", "GET /a", nullptr, nullptr, nullptr,
       "GET /a HTTP/1.1\r\nAuthorization: Basic " + basic("admin:") + "\r\n\r\n"},
      {"16-character version kept", false, nullptr, nullptr, "GET /", "HTTP/1.1-abcdefg", "", nullptr,
       "GET / HTTP/1.1-abcdefg\r\n\r\n"},
      {"17-character version replaced", false, nullptr, nullptr, "GET /", "HTTP/1.1-abcdefgh", "", nullptr,
       "GET / HTTP/1.1\r\n\r\n"},
      {"empty version replaced", false, nullptr, nullptr, "GET /", "", "", nullptr, "GET / HTTP/1.1\r\n\r\n"},
      {"put with credentials: body supplies the empty line", true, "admin", "secret", "PUT /cfg", nullptr,
       "X-A: 1\r\n", "Content-Length: 2\r\n\r\nhi",
       "PUT /cfg HTTP/1.1\r\nX-A: 1\r\n" + auth + "Content-Length: 2\r\n\r\nhi"},
      {"put without user: empty line before body", true, nullptr, nullptr, "PUT /cfg", "HTTP/1.0",
       "X-A: 1\r\n", "hi", "PUT /cfg HTTP/1.0\r\nX-A: 1\r\n\r\nhi"},
      {"put with null headers and body", true, nullptr, nullptr, "PUT /cfg", nullptr, nullptr, nullptr,
       "PUT /cfg HTTP/1.1\r\n\r\n"},
  };
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> got;
    ScriptServer server([&](int fd, const std::string&) { got.set_value(nvrtest::read_to_close(fd)); }, 0,
                        false);
    {
      THTTPSession s(loopback(), server.port(), 2, true, true, nullptr, -1, false);
      ASSERT_GE(s.sock, 0);
      EXPECT_EQ(s.state, kHttpIdle);
      int rc = c.put ? s.send_put_request(W(c.user), W(c.pass), W(c.request), W(c.version), W(c.headers),
                                          W(c.body))
                     : s.send_request(W(c.user), W(c.pass), W(c.request), W(c.version), W(c.headers));
      EXPECT_EQ(rc, kHttpSent);
      EXPECT_EQ(s.state, kHttpRequestBuilt);
      ASSERT_NE(s.request_text, nullptr);
      EXPECT_EQ(std::string(s.request_text), c.expected);
    }
    EXPECT_EQ(got.get_future().get(), c.expected);
  }
}

TEST(HttpRequest, CredentialLengthLimit) {
  struct Case {
    size_t pass_len;  // with the user "u" the credential is pass_len + 2 characters
    int result;
  } cases[] = {{61, kHttpSent}, {62, kHttpCredentialTooLong}, {500, kHttpCredentialTooLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass_len);
    const std::string pass(c.pass_len, 'p');
    std::promise<std::string> got;
    ScriptServer server([&](int fd, const std::string&) { got.set_value(nvrtest::read_to_close(fd)); }, 0,
                        false);
    {
      THTTPSession s(loopback(), server.port(), 2, true, true, nullptr, -1, false);
      ASSERT_GE(s.sock, 0);
      EXPECT_EQ(s.send_request(W("u"), W(pass.c_str()), W("GET /"), nullptr, nullptr), c.result);
      EXPECT_EQ(s.state, kHttpRequestBuilt);
      if (c.result != kHttpSent) {
        EXPECT_EQ(s.request_text, nullptr);
        EXPECT_GE(s.sock, 0);
      }
    }
    const std::string wire = got.get_future().get();
    if (c.result == kHttpSent)
      EXPECT_EQ(wire, "GET / HTTP/1.1\r\nAuthorization: Basic " + basic("u:" + pass) + "\r\n\r\n");
    else
      EXPECT_EQ(wire, "");
  }
}

// The peer resets the connection soon after it is accepted: after the
// connection's own checks have seen it up, however slowly the client runs
// (an emulated one looks at its pending error well after the handshake).
ScriptServer::Script resets() {
  return [](int fd, const std::string&) {
    usleep(100000);
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  };
}

TEST(HttpRequest, SendFailureKeepsStateOne) {
  ScriptServer server(resets(), 0, false);
  THTTPSession s(loopback(), server.port(), 2, true, true, nullptr, -1, false);
  ASSERT_GE(s.sock, 0);
  ASSERT_TRUE(server.wait_handled(1, 3000));
  usleep(20000);
  EXPECT_EQ(s.send_request(nullptr, nullptr, W("GET /"), nullptr, nullptr), kHttpSendFailed);
  EXPECT_EQ(s.state, kHttpRequestBuilt);
  EXPECT_EQ(s.sock, -1);
}

struct ResultCase {
  const char* name;
  bool v2;
  std::string reply;
  int size;
  std::string expected;
};

TEST(HttpRecvResult, ReadsWholeReplyWithinSize) {
  const std::string reply = "HTTP/1.1 200 OK\r\nX: y\r\n";  // lines of 17 and 6 bytes
  const ResultCase cases[] = {
      {"room to spare", false, reply, 100, "HTTP/1.1 200 OK\r\n\nX: y\r\n\n"},
      {"room to spare, v2", true, reply, 100, reply},
      {"last line exactly fills the room", false, reply, 25, "HTTP/1.1 200 OK\r\n\nX: y\r\n"},
      {"line plus added feed exactly fill", false, reply, 19, "HTTP/1.1 200 OK\r\n\n"},
      {"first line exactly fills the room", false, reply, 18, "HTTP/1.1 200 OK\r\n"},
      {"last line does not fit", false, reply, 24, "HTTP/1.1 200 OK\r\n\n"},
      {"last line exactly fills the room, v2", true, reply, 24, reply},
      {"first line does not fit, v2", true, reply, 17, ""},
      {"size 1 holds only the terminator", false, reply, 1, ""},
      {"peer closes without a byte", false, "", 64, ""},
      {"text without a final line feed is not a line", true, "HTTP/1.1 200 OK\r\nrest", 64,
       "HTTP/1.1 200 OK\r\n"},
      {"body longer than a line buffer", true, reply + std::string(3000, 'b') + "\n", 4096,
       reply + std::string(3000, 'b') + "\n"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](int fd, const std::string&) { ScriptServer::send_all(fd, c.reply); }, 0, false);
    THTTPSession s(loopback(), server.port(), 2, true, true, nullptr, -1, false);
    ASSERT_GE(s.sock, 0);
    std::vector<unsigned char> buf(static_cast<size_t>(c.size) + 64, 0x5A);
    int n = c.v2 ? s.recv_result_v2(buf.data(), c.size) : s.recv_result(buf.data(), c.size);
    ASSERT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)), c.expected);
    EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
    for (size_t i = static_cast<size_t>(c.size); i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0x5A) << "byte " << i << " written past size";
    EXPECT_EQ(s.state, n > 0 ? kHttpGotText : kHttpGotNothing);
  }
}

// 1xx, 204 and 304 replies, and replies to HEAD, have no body: after the
// one-shot request the rest of such a reply ends at its empty line, and the
// next reply's bytes stay unread (curl and http.client read no body either).
TEST(HttpRecvResult, BodilessRepliesEndAtTheirHead) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  struct Case {
    const char* name;
    const char* request;
    std::string head;  // after the status line
    const char* status;
  } cases[] = {
      {"204", "GET /status", "\r\n", "HTTP/1.1 204 No Content\r\n"},
      {"304 that announces a length", "GET /status", "Content-Length: 10\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n"},
      {"304 that announces chunks", "GET /status", "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n"},
      {"HEAD", "HEAD /status", "Content-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(replies(c.status + c.head + next), 0, false);
    auto s = one_shot(server.port(), nullptr, nullptr, 2, c.request);
    ASSERT_GE(s->sock, 0);
    unsigned char buf[256] = {0};
    int n = s->recv_result_v2(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0)), c.head);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kNone);
    quick_destroy(s);
  }
}

TEST(HttpPayload, HeadersThenChunksOfAtMostLen) {
  ScriptServer server(replies("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"), 0, false);
  RecordingSession s(server.port());
  ASSERT_GE(s.sock, 0);
  unsigned char buf[4];
  EXPECT_EQ(s.RecvHTTPPayload(buf, 4), 0);
  EXPECT_FALSE(s.header_pending);
  EXPECT_EQ(s.content_remaining, 10);
  EXPECT_EQ(s.headers, (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"}));
  EXPECT_EQ(s.RecvHTTPPayload(buf, 4), 4);
  EXPECT_EQ(s.RecvHTTPPayload(buf, 4), 4);
  EXPECT_FALSE(s.header_pending);
  EXPECT_EQ(s.RecvHTTPPayload(buf, 4), 2);
  EXPECT_TRUE(s.header_pending);
  EXPECT_EQ(s.content_remaining, 0);
  EXPECT_EQ(s.payload, "0123456789");
  EXPECT_EQ(s.chunks, (std::vector<int>{4, 4, 2}));
}

// The payload's framing follows the rules of every other reader: a 304 (or
// a reply to HEAD) has no payload whatever its length says, chunked
// overrides a length, and lengths that disagree announce none (curl takes
// the last of them, http.client the first).
TEST(HttpPayload, FramedAsEveryReaderFramesIt) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    const char* request;  // sent first, or null
    std::string reply;
    NvrReason reason;
  } cases[] = {
      {"304 with a length", nullptr, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n" + next,
       NvrReason::kNone},
      {"reply to HEAD", "HEAD /x", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + next, NvrReason::kNone},
      {"chunked and a length", nullptr,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + next, NvrReason::kNone},
      {"lengths 0 then 7", nullptr,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 7\r\n\r\n" + next,
       NvrReason::kReplyMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(replies(c.reply), 0, false);
    RecordingSession s(server.port());
    ASSERT_GE(s.sock, 0);
    if (c.request) {
      ASSERT_EQ(s.send_request(nullptr, nullptr, W(c.request), nullptr, nullptr), kHttpSent);
    }
    unsigned char buf[16];
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_FALSE(s.header_pending);
    EXPECT_EQ(s.content_remaining, 0);
    EXPECT_EQ(nvrkit_last_reason(), c.reason);
    // The next call reads the next reply's head, none of it taken as payload
    // (its length counts unless it too answers the HEAD request).
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_EQ(s.headers.back(), "\r\n");
    EXPECT_EQ(s.headers[s.headers.size() - 3], "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.content_remaining, c.request ? 0 : 2);
    EXPECT_EQ(s.payload, "");
  }
}

TEST(HttpPayload, NegativeLengthAnnouncesNoPayload) {
  ScriptServer server(replies("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nHTTP/1.1 200 OK\r\n"), 0, false);
  RecordingSession s(server.port());
  ASSERT_GE(s.sock, 0);
  unsigned char buf[16];
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_FALSE(s.header_pending);
  EXPECT_EQ(s.content_remaining, 0);
  // The next call reads on as header lines instead of failing for ever.
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_EQ(s.headers.back(), "HTTP/1.1 200 OK\r\n");
}

TEST(HttpPayload, ReplySplitAtEveryPoint) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  for (size_t at = 1; at < reply.size(); ++at) {
    SCOPED_TRACE(at);
    ScriptServer server(
        [&](int fd, const std::string&) {
          ScriptServer::send_split(fd, reply, at);
          ScriptServer::wait_peer_close(fd, 3000);
        },
        0, false);
    RecordingSession s(server.port());
    unsigned char buf[64];
    int calls = 0, n;
    do {
      n = s.RecvHTTPPayload(buf, sizeof buf);
      ASSERT_LT(++calls, 20);
    } while (!(n > 0 && s.header_pending));
    EXPECT_EQ(s.headers, (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"}));
    EXPECT_EQ(s.payload, "0123456789");
  }
}

TEST(HttpPayload, KeptAliveRepliesReadOneAfterTheOther) {
  // Both replies arrive in one burst: the header reads must leave the
  // payload in the socket, and the payload read the next reply's head.
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string second =
      "HTTP/1.1 200 OK\r\nX-Second: 1\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 's');
  ScriptServer server(replies(first + second));
  RecordingSession s(server.port());
  ASSERT_GE(s.sock, 0);
  ASSERT_EQ(s.send_request(nullptr, nullptr, W("GET /a"), nullptr, W("Connection: keep-alive\r\n")),
            kHttpSent);
  unsigned char buf[1024];
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 5);
  EXPECT_EQ(s.payload, "first");
  EXPECT_TRUE(s.header_pending);
  s.payload.clear();
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_EQ(s.headers.back(), "\r\n");
  EXPECT_EQ(s.headers[4], "X-Second: 1\r\n");
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 1024);
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 476);
  EXPECT_EQ(s.payload, std::string(1500, 's'));
  EXPECT_TRUE(s.header_pending);
}

TEST(HttpPayload, HeaderLineLimits) {
  std::string many;
  for (int i = 0; i < 160; ++i) many += "X-Line-" + std::to_string(i) + ": v\r\n";
  {
    // More than 150 header lines: the first call stops after 150 of them.
    ScriptServer server(replies(many + "Content-Length: 3\r\n\r\nabc"), 0, false);
    RecordingSession s(server.port());
    unsigned char buf[16];
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_TRUE(s.header_pending);
    EXPECT_EQ(s.headers.size(), 150u);
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_FALSE(s.header_pending);
    EXPECT_EQ(s.headers.size(), 162u);
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 3);
    EXPECT_EQ(s.payload, "abc");
  }
  {
    // A header line that exactly fills the 1,024-byte line buffer (its line
    // feed on the last byte) is still a whole line.
    const std::string full = "X-Full: " + std::string(1024 - 10, 'F') + "\r\n";
    ASSERT_EQ(full.size(), 1024u);
    ScriptServer server(replies("HTTP/1.1 200 OK\r\n" + full + "Content-Length: 3\r\n\r\nabc"), 0, false);
    RecordingSession s(server.port());
    unsigned char buf[16];
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_FALSE(s.header_pending);
    EXPECT_EQ(s.headers,
              (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", full, "Content-Length: 3\r\n", "\r\n"}));
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 3);
    EXPECT_EQ(s.payload, "abc");
  }
  {
    // A header line longer than the 1,024-byte line buffer ends the headers
    // read with nothing delivered, and no byte lands outside the buffer.
    ScriptServer server(
        replies("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1500, 'L') + "\r\nContent-Length: 3\r\n\r\nabc"),
        0, false);
    RecordingSession s(server.port());
    unsigned char buf[16];
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_TRUE(s.header_pending);
    EXPECT_EQ(s.headers, std::vector<std::string>{"HTTP/1.1 200 OK\r\n"});
    EXPECT_EQ(s.payload, "");
  }
  {
    // Field names match in any case, with or without a blank after the
    // colon; a length that is not plain digits announces no payload.
    struct Case {
      const char* line;
      int length;
    } cases[] = {{"content-length: 4", 4},   {"Content-Length:4", 4},
                 {"CONTENT-LENGTH:\t4 ", 4}, {"Content-Length: +4", 0},
                 {"Content-Length: 4x", 0},  {"Content-Length: 99999999999999999999", 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      ScriptServer server(
          [&](int fd, const std::string&) {
            ScriptServer::send_all(fd, std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n\r\nbody\n");
          },
          0, false);
      RecordingSession s(server.port());
      unsigned char buf[16];
      EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
      EXPECT_EQ(s.content_remaining, c.length);
      if (c.length > 0) {
        EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 4);
        EXPECT_EQ(s.payload, "body");
      } else {
        EXPECT_EQ(nvrkit_last_reason(), NvrReason::kReplyMalformed);
        EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
        EXPECT_EQ(s.headers.back(), "body\n");
        EXPECT_EQ(s.payload, "");
      }
    }
  }
}

TEST(HttpPayload, PeerClosingMidPayloadDeliversNothing) {
  ScriptServer server(
      [](int fd, const std::string&) {
        ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-part");
      },
      0, false);
  RecordingSession s(server.port());
  unsigned char buf[256];
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
  EXPECT_EQ(s.payload, "");
  EXPECT_EQ(s.content_remaining, 100);
}

TEST(HttpSession, PasswordNeverReachesTheLog) {
  const char* pass = "Pw-never-logged-77";
  const std::string encoded = basic(std::string("admin:") + pass);
  nvrtest::LogCapture log;
  for (const char* reply : {"HTTP/1.1 401 Unauthorized\r\n\r\n", "HTTP/1.1 503 Busy\r\n\r\n", "\r\n"}) {
    ScriptServer server(replies(reply));
    auto s = one_shot(server.port(), "admin", pass, 1);
    EXPECT_NE(s->state, kHttpOk);
    quick_destroy(s);
  }
  {
    // A put answered by a reset, then a put on the dead connection.
    ScriptServer server(resets(), 0, false);
    THTTPSession s(loopback(), server.port(), 1, true, true, nullptr, -1, false);
    ASSERT_TRUE(server.wait_handled(1, 3000));
    usleep(20000);
    unsigned char buf[256];
    s.recv_result(buf, sizeof buf);
    EXPECT_EQ(s.send_put_request(W("admin"), W(pass), W("PUT /x"), nullptr, nullptr, W("\r\n")),
              kHttpSendFailed);
    const std::string long_pass(100, 'P');
    EXPECT_EQ(s.send_put_request(W("admin"), W(long_pass.c_str()), W("PUT /x"), nullptr, nullptr, nullptr),
              kHttpCredentialTooLong);
  }
  auto s = one_shot(nvrtest::unused_port(), "admin", pass, 1);
  quick_destroy(s);

  EXPECT_TRUE(log.contains("invalid user=[admin]")) << log.dump();
  EXPECT_TRUE(log.contains("send_put_request input user=[admin], socket=")) << log.dump();
  EXPECT_TRUE(log.contains("error http reply=[HTTP/1.1 503 Busy")) << log.dump();
  for (const nvrtest::LogLine& line : log.lines()) {
    EXPECT_EQ(line.text.find(pass), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(encoded), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("PPPP"), std::string::npos) << line.text;
  }
}

}  // namespace
