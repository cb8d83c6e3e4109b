// nvrkit_http_exchange against scripted loopback peers: the request and the
// reply byte for byte, a 401 answered, the failures, and TLS.
#include "nvrkit/http_exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "nvrkit/http_session.h"
#include "nvrkit/settings.h"
#include "nvrkit/tls.h"
#include "support/digest_peer.h"
#include "support/emulator.h"
#include "support/http_test_util.h"
#include "support/listener.h"
#include "support/script_server.h"
#include "support/timing.h"
#include "support/tls_fixture.h"
#include "support/tls_peer.h"

using nvrtest::ScriptServer;

namespace {

// A peer that answers every request with `reply`, then closes its side.
ScriptServer::Script replies(const std::string& reply) {
  return [reply](int fd, const std::string&) {
    ScriptServer::send_all(fd, reply);
    shutdown(fd, SHUT_WR);
    ScriptServer::wait_peer_close(fd, 3000);
  };
}

NvrHttpExchangeRequest to(int port) {
  NvrHttpExchangeRequest r;
  r.port = port;
  r.timeout = 2;
  return r;
}

// A JPEG's first bytes: NUL bytes, and an empty line inside the body.
const std::string kBinary = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\r\n\r\n\0", 16) + "end";
const std::string kBinaryLength = "Content-Length: " + std::to_string(kBinary.size()) + "\r\n";

TEST(HttpExchange, ReplyByteForByteWhateverTheStatus) {
  const std::string fault =
      "<?xml version=\"1.0\"?><s:Envelope><s:Body><s:Fault>no such profile</s:Fault></s:Body></s:Envelope>";
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    NvrReason reason;
    const char* field;  // a field the head must hold, or null
    const char* value;
  } cases[] = {
      {"JPEG with NUL bytes",
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n" + kBinaryLength + "\r\n" + kBinary, 200, kBinary,
       NvrReason::kNone, "Content-Type", "image/jpeg"},
      {"SOAP fault's 500",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(fault.size()) + "\r\n\r\n" +
           fault,
       500, fault, NvrReason::kNone, nullptr, nullptr},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone",
       NvrReason::kNone, nullptr, nullptr},
      {"chunked, decoded",
       std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\0\r\n2\r\ncd\r\n0\r\n\r\n",
                   67),
       200, std::string("ab\0cd", 5), NvrReason::kNone, nullptr, nullptr},
      {"after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok", NvrReason::kNone, "X-A", "1"},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nuntil the close", 200, "until the close", NvrReason::kNone,
       nullptr, nullptr},
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n", 200, "",
       NvrReason::kNone, "X-A", "a b"},
      {"unframed", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nhello world", 200, "", NvrReason::kBodyNotFramed,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(replies(c.reply));
    NvrHttpExchangeReply reply;
    EXPECT_EQ(nvrkit_http_exchange(to(server.port()), &reply), kHttpExchangeOk);
    EXPECT_EQ(reply.result, kHttpExchangeOk);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(nvrkit_last_reason(), c.reason);
    if (c.field) {
      bool found = false;
      for (const auto& f : reply.fields) found = found || (f.first == c.field && f.second == c.value);
      EXPECT_TRUE(found) << c.field;
    }
  }
  // With the setting, an unframed body runs to the close, as curl reads it.
  nvrkit_set_http_unframed_body_to_close(true);
  ScriptServer server(replies("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nhello world"));
  NvrHttpExchangeReply reply;
  EXPECT_EQ(nvrkit_http_exchange(to(server.port()), &reply), kHttpExchangeOk);
  nvrkit_set_http_unframed_body_to_close(false);
  EXPECT_EQ(reply.body, "hello world");
  EXPECT_EQ(reply.reason, NvrReason::kNone);
}

TEST(HttpExchange, RequestGoesOutAsGiven) {
  ScriptServer server(replies("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    const char* method;
    std::string headers;
    std::string body;
    std::string sent;
  } cases[] = {
      {"GET", "Host: cam\r\n", "", "GET /snapshot HTTP/1.1\r\nHost: cam\r\n\r\n"},
      {"POST", "Host: cam\r\nContent-Type: application/soap+xml\r\n", kBinary,
       "POST /snapshot HTTP/1.1\r\nHost: cam\r\nContent-Type: application/soap+xml\r\n" + kBinaryLength +
           "\r\n" + kBinary},
      {"PUT", kBinaryLength, kBinary, "PUT /snapshot HTTP/1.1\r\n" + kBinaryLength + "\r\n" + kBinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    NvrHttpExchangeRequest r = to(server.port());
    r.method = c.method;
    r.target = "/snapshot";
    r.headers = c.headers;
    r.body = c.body;
    NvrHttpExchangeReply reply;
    ASSERT_EQ(nvrkit_http_exchange(r, &reply), kHttpExchangeOk);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back(), c.sent);
  }
}

TEST(HttpExchange, DigestChallengeIsAnswered) {
  nvrtest::DigestPeer camera({});
  NvrHttpExchangeRequest r = to(camera.port());
  r.target = "/onvif/device_service";
  r.user = nvrtest::DigestPeer::kUser;
  r.pass = nvrtest::DigestPeer::kPassword;
  nvrkit_set_http_basic_unasked(false);
  NvrHttpExchangeReply reply;
  EXPECT_EQ(nvrkit_http_exchange(r, &reply), kHttpExchangeOk);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "camera ok\n");
  EXPECT_EQ(reply.auth, NvrAuthScheme::kDigestMd5);
  ASSERT_EQ(camera.requests().size(), 2u);
  EXPECT_NE(camera.requests()[1].find("Authorization: Digest "), std::string::npos);
  // The answer went over the kept connection.
  EXPECT_EQ(camera.connections(), 1);

  // A wrong password: the camera's 401 is the reply, with the reason.
  nvrtest::DigestPeer strict({});
  r.port = strict.port();
  r.pass = "wrong";
  EXPECT_EQ(nvrkit_http_exchange(r, &reply), kHttpExchangeOk);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "no\n");
  EXPECT_EQ(reply.reason, NvrReason::kCredentialsRefused);
  nvrkit_set_http_basic_unasked(true);
}

TEST(HttpExchange, Failures) {
  struct Case {
    const char* name;
    ScriptServer::Script script;
    int result;
    NvrReason reason;
  } cases[] = {
      {"closes without a reply", [](int, const std::string&) {}, kHttpExchangeNoReply,
       NvrReason::kPeerClosed},
      {"silent", [](int fd, const std::string&) { ScriptServer::wait_peer_close(fd, 4000); },
       kHttpExchangeNoReply, NvrReason::kDeadlinePassed},
      {"body cut", replies("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart"), kHttpExchangeBodyCut,
       NvrReason::kPeerClosed},
      {"not HTTP", replies("SSH-2.0-OpenSSH_9.2\r\n\r\n"), kHttpExchangeReplyMalformed,
       NvrReason::kReplyMalformed},
      {"past the reply cap",
       replies("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')),
       kHttpExchangeReplyTooLarge, NvrReason::kReplyTooLarge},
  };
  nvrkit_set_reply_cap(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    NvrHttpExchangeRequest r = to(server.port());
    r.timeout = 1;
    NvrHttpExchangeReply reply;
    EXPECT_EQ(nvrkit_http_exchange(r, &reply), c.result);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.reason, c.reason);
  }
  nvrkit_set_reply_cap(0);
  NvrHttpExchangeReply reply;
  EXPECT_EQ(nvrkit_http_exchange(to(nvrtest::unused_port()), &reply), kHttpExchangeConnectFailed);
  EXPECT_EQ(reply.reason, NvrReason::kConnectRefused);
}

TEST(HttpExchange, OverTls) {
  NVRTEST_REQUIRE_PKI(pki);
  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  nvrtest::TlsScriptServer server(pki.ip_cert, [](int) {
    nvrtest::TlsScriptServer::Reply r;
    r.pieces = {"HTTP/1.1 200 OK\r\n" + kBinaryLength + "\r\n", kBinary};
    return r;
  });
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kPin;
  o.pin = fp.c_str();
  NvrHttpExchangeRequest r = to(server.port());
  r.tls = &o;
  NvrHttpExchangeReply reply;
  EXPECT_EQ(nvrkit_http_exchange(r, &reply), kHttpExchangeOk);
  EXPECT_EQ(reply.body, kBinary);
  // Another pin: the certificate is refused and nothing is sent.
  const std::string other = pki.fingerprint(pki.no_san_cert.cert);
  o.pin = other.c_str();
  EXPECT_EQ(nvrkit_http_exchange(r, &reply), kHttpExchangeTlsFailed);
  EXPECT_EQ(reply.reason, NvrReason::kTlsPinMismatch);
}

// The reading call on a session's own request: head and body to a writer
// as they arrive, bytes the caller read already taken first.
class Recorder final : public NvrHttpReplyWriter {
 public:
  explicit Recorder(bool want_body) : want_body_(want_body) {}
  bool head(const NvrHttpExchangeReply& h) override {
    heads.push_back(h.status_line);
    return want_body_;
  }
  bool body(const char* data, size_t n) override {
    pieces.emplace_back(data, n);
    return true;
  }
  std::vector<std::string> heads, pieces;

 private:
  bool want_body_;
};

TEST(HttpReadReply, WriterGetsTheHeadThenTheBody) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBinary.size()) + "\r\n\r\n" + kBinary;
  struct Case {
    const char* name;
    size_t already;  // reply bytes read before the call
    bool want_body;
  } cases[] = {
      {"all from the socket", 0, true}, {"status line read before", 17, true}, {"head only", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(replies(reply));
    THTTPSession s(nvrtest::loopback(), server.port(), 2, true, true, nullptr, -1, false);
    ASSERT_GE(s.sock, 0);
    ASSERT_EQ(s.send_request(nullptr, nullptr, nvrtest::W("GET /x"), nullptr, nullptr), kHttpSent);
    NvrHttpReadOptions o;
    o.timeout = 2;
    if (c.already > 0) {
      std::vector<unsigned char> first(c.already);
      ASSERT_EQ(s.RecvPacket(first.data(), static_cast<int>(c.already), true), static_cast<int>(c.already));
      o.already.assign(reinterpret_cast<char*>(first.data()), c.already);
    }
    Recorder writer(c.want_body);
    NvrHttpExchangeReply got;
    EXPECT_EQ(nvrkit_http_read_reply(s, o, &writer, &got), kHttpExchangeOk);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(writer.heads, std::vector<std::string>{"HTTP/1.1 200 OK"});
    std::string body;
    for (const std::string& p : writer.pieces) body += p;
    EXPECT_EQ(body, c.want_body ? kBinary : "");
    EXPECT_EQ(got.body, "");  // handed to the writer, not gathered
  }
}

TEST(HttpExchangeWith, WriterGetsOnlyTheReplyThatStands) {
  // A challenge the credentials answer never reaches the writer; one they
  // cannot answer is the reply, handed over whole.
  struct Case {
    const char* name;
    const char* pass;
    std::string status_line;
    std::string body;
    NvrReason reason;
  } cases[] = {
      {"answered", nvrtest::DigestPeer::kPassword, "HTTP/1.1 200 OK", "camera ok\n", NvrReason::kNone},
      {"refused", "wrong", "HTTP/1.1 401 Unauthorized", "no\n", NvrReason::kCredentialsRefused},
  };
  nvrkit_set_http_basic_unasked(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvrtest::DigestPeer camera({});
    NvrHttpExchangeRequest r = to(camera.port());
    r.user = nvrtest::DigestPeer::kUser;
    r.pass = c.pass;
    Recorder writer(true);
    NvrHttpExchangeOptions o;
    o.writer = &writer;
    std::vector<std::string> sent;
    o.sent = [&](const std::string& text) { sent.push_back(text); };
    NvrHttpExchangeReply reply;
    EXPECT_EQ(nvrkit_http_exchange_with(r, o, &reply, nullptr), kHttpExchangeOk);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(writer.heads, std::vector<std::string>{c.status_line});
    std::string body;
    for (const std::string& piece : writer.pieces) body += piece;
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(reply.body, "");  // handed to the writer, not gathered
    // Each request as it went out: the first, then the Digest answer.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], camera.requests()[0]);
    EXPECT_NE(sent[1].find("Authorization: Digest "), std::string::npos) << sent[1];
  }
  // A held 401 past the reply cap reaches the writer not even in part.
  nvrtest::DigestPeer camera({});
  NvrHttpExchangeRequest r = to(camera.port());
  r.user = nvrtest::DigestPeer::kUser;
  r.pass = "wrong";
  Recorder writer(true);
  NvrHttpExchangeOptions o;
  o.writer = &writer;
  nvrkit_set_reply_cap(2);
  NvrHttpExchangeReply reply;
  EXPECT_EQ(nvrkit_http_exchange_with(r, o, &reply, nullptr), kHttpExchangeReplyTooLarge);
  nvrkit_set_reply_cap(0);
  EXPECT_EQ(reply.reason, NvrReason::kReplyTooLarge);
  EXPECT_TRUE(writer.heads.empty());
  EXPECT_TRUE(writer.pieces.empty());
  nvrkit_set_http_basic_unasked(true);
}

TEST(HttpExchangeWith, VersionOfTheRequestLine) {
  ScriptServer server(replies("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    const char* version;
    const char* line;
  } cases[] = {
      {"HTTP/1.0", "GET / HTTP/1.0\r\n"},
      {nullptr, "GET / HTTP/1.1\r\n"},
      {"", "GET / HTTP/1.1\r\n"},
      {"HTTP/1.1-seventeen", "GET / HTTP/1.1\r\n"},  // longer than 16 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "null");
    NvrHttpExchangeOptions o;
    o.version = c.version;
    NvrHttpExchangeReply reply;
    ASSERT_EQ(nvrkit_http_exchange_with(to(server.port()), o, &reply, nullptr), kHttpExchangeOk);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back(), std::string(c.line) + "\r\n");
  }
}

TEST(HttpExchangeWith, ConnectionWithoutTheNamedInterfaceIsTold) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorBoundDevice);
  // 127.0.0.2 is loopback but not the local host the session never binds
  // for, so a named interface is bound; no interface has the second name.
  int port = 0;
  const int fd = nvrtest::listen_tcp(0, &port, 4, 0x7f000002);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* iface;
    bool fallback;
  } cases[] = {{"lo", false}, {"nvrk-none0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface);
    NvrHttpExchangeRequest r = to(port);
    r.host = "127.0.0.2";
    r.timeout = 1;
    NvrHttpExchangeOptions o;
    o.iface = c.iface;
    NvrHttpExchangeConnection connection;
    NvrHttpExchangeReply reply;
    // Nobody accepts or answers: the call ends at its deadline, connected.
    EXPECT_EQ(nvrkit_http_exchange_with(r, o, &reply, &connection), kHttpExchangeNoReply);
    EXPECT_TRUE(connection.made);
    EXPECT_EQ(connection.interface_fallback, c.fallback);
  }
  NvrHttpExchangeConnection connection;
  NvrHttpExchangeReply reply;
  EXPECT_EQ(
      nvrkit_http_exchange_with(to(nvrtest::unused_port()), NvrHttpExchangeOptions(), &reply, &connection),
      kHttpExchangeConnectFailed);
  EXPECT_FALSE(connection.made);
  close(fd);
}

TEST(HttpExchangeWith, SessionRulesBesideTheExchange) {
  // The first line of a reply that is no HTTP, and a 401 cut inside its
  // head: the plain exchange gives neither, the call with options does as
  // the session's reads do.
  // An SSH server's banner, then its close: a first line and no head.
  ScriptServer not_http(replies("SSH-2.0-OpenSSH_9.2\r\n"));
  const std::string challenge = "WWW-Authenticate: Digest realm=\"camera\", nonce=\"n1\", qop=\"auth\"\r\n";
  ScriptServer cut_401([&](int fd, const std::string& request) {
    if (request.find("Authorization: Digest ") != std::string::npos) {
      ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    ScriptServer::send_all(fd, "HTTP/1.1 401 Unauthorized\r\n" + challenge);  // then the close
  });
  nvrkit_set_http_basic_unasked(false);
  for (bool with : {false, true}) {
    SCOPED_TRACE(with ? "with options" : "plain");
    auto call = [with](const NvrHttpExchangeRequest& r, NvrHttpExchangeReply* reply) {
      return with ? nvrkit_http_exchange_with(r, NvrHttpExchangeOptions(), reply, nullptr)
                  : nvrkit_http_exchange(r, reply);
    };
    NvrHttpExchangeReply reply;
    EXPECT_EQ(call(to(not_http.port()), &reply), kHttpExchangeNoReply);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.status_line, with ? "SSH-2.0-OpenSSH_9.2" : "");

    const int before = cut_401.accepted();
    NvrHttpExchangeRequest r = to(cut_401.port());
    r.user = "admin";
    r.pass = "pw";
    if (with) {
      EXPECT_EQ(call(r, &reply), kHttpExchangeOk);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "ok");
      EXPECT_EQ(cut_401.accepted() - before, 2) << "the answer goes over a new connection";
    } else {
      EXPECT_EQ(call(r, &reply), kHttpExchangeNoReply);
      EXPECT_EQ(cut_401.accepted() - before, 1);
    }
  }
  nvrkit_set_http_basic_unasked(true);
}

TEST(HttpExchange, NegativeTimeOutWaitsWithoutLimit) {
  // A peer that answers after a pause: a call without a time limit waits for it.
  ScriptServer server([](int fd, const std::string&) {
    usleep(300 * 1000);
    ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  for (bool with : {false, true}) {
    SCOPED_TRACE(with ? "with options" : "plain");
    NvrHttpExchangeRequest r = to(server.port());
    r.timeout = -1;
    NvrHttpExchangeReply reply;
    EXPECT_EQ(with ? nvrkit_http_exchange_with(r, NvrHttpExchangeOptions(), &reply, nullptr)
                   : nvrkit_http_exchange(r, &reply),
              kHttpExchangeOk);
    EXPECT_EQ(reply.body, "ok");
  }
}

TEST(HttpExchangeWith, AwaitCloseWaitsForThePeersClose) {
  constexpr int kHoldMs = 300;
  ScriptServer server([](int fd, const std::string&) {
    ScriptServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    usleep(kHoldMs * 1000);
  });
  NvrHttpExchangeOptions o;
  o.await_close = true;
  NvrHttpExchangeReply reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nvrkit_http_exchange_with(to(server.port()), o, &reply, nullptr), kHttpExchangeOk);
  EXPECT_GE(nvrtest::seconds_since(start) * 1000, kHoldMs * 0.9) << "the call ended before the peer closed";
}

}  // namespace
