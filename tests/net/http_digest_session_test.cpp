// THTTPSession answering Digest: the one-shot constructor called exactly as
// recorders call it, against real lighttpd and Apache httpd, and against an
// in-test camera for stale nonces, the Digest cache, a scheme nobody can
// answer and the two authorisation settings.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvrkit/http_auth.h"
#include "nvrkit/http_session.h"
#include "nvrkit/reason.h"
#include "nvrkit/settings.h"
#include "support/apache_fixture.h"
#include "support/digest_peer.h"
#include "support/http_test_util.h"
#include "support/lighttpd_fixture.h"
#include "support/log_capture.h"
#include "support/recording_session.h"
#include "support/timing.h"

using nvrtest::DigestPeer;
using nvrtest::loopback;
using nvrtest::W;

namespace {

// The recorder's call: a one-shot status request with its Host line.
std::unique_ptr<THTTPSession> recorder_request(int port, const char* user, const char* pass,
                                               const char* request) {
  auto s = std::make_unique<THTTPSession>(loopback(), port, W(user), W(pass), W(request), false, nullptr, 2,
                                          W("Host: 127.0.0.1\r\n"), nullptr, -1, false);
  return s;
}

std::string page(THTTPSession& s) {
  unsigned char buf[4096];
  int n = s.recv_result(buf, sizeof buf);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// Restores the process settings a test changes.
struct SettingsGuard {
  ~SettingsGuard() {
    nvrkit_set_http_legacy_auth(false);
    nvrkit_set_http_basic_unasked(true);
  }
};

TEST(HttpDigestSession, LighttpdOneShotRightAndWrongPassword) {
  NVRTEST_START_LIGHTTPD(server);
  using S = nvrtest::LighttpdServer;
  struct Case {
    const char* request;
    NvrAuthScheme scheme;
  } cases[] = {
      {"GET /md5/status.txt", NvrAuthScheme::kDigestMd5},
      {"GET /sha256/status.txt", NvrAuthScheme::kDigestSha256},
      {"GET /dual/status.txt", NvrAuthScheme::kDigestSha256},
  };
  nvrtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto ok = recorder_request(server.port(), S::kUser, S::kPassword, c.request);
    EXPECT_EQ(ok->state, kHttpOk);
    EXPECT_EQ(nvrkit_http_last_auth_scheme(), c.scheme)
        << nvrkit_auth_scheme_name(nvrkit_http_last_auth_scheme());
    std::string text = page(*ok);
    EXPECT_NE(text.find("camera ok"), std::string::npos) << text;
    ok->skip_shutdown = true;
    ok.reset();

    auto bad = recorder_request(server.port(), S::kUser, "wrong-password", c.request);
    EXPECT_EQ(bad->state, kHttpUnauthorized);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused)
        << nvrkit_reason_name(nvrkit_last_reason());
    bad->skip_shutdown = true;
  }
  // Neither the password nor a Digest response reaches the log.
  EXPECT_FALSE(log.contains(S::kPassword)) << log.dump();
  EXPECT_FALSE(log.contains("response=")) << log.dump();
  EXPECT_FALSE(log.contains("wrong-password")) << log.dump();
}

TEST(HttpDigestSession, ApacheOneShotMd5QopAuth) {
  NVRTEST_START_APACHE(server);
  using S = nvrtest::ApacheServer;
  auto ok = recorder_request(server.port(), S::kUser, S::kPassword, "GET /secure/status.txt");
  EXPECT_EQ(ok->state, kHttpOk);
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestMd5);
  EXPECT_NE(page(*ok).find("camera ok"), std::string::npos);
  ok->skip_shutdown = true;
  auto bad = recorder_request(server.port(), S::kUser, "wrong-password", "GET /secure/status.txt");
  EXPECT_EQ(bad->state, kHttpUnauthorized);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused);
  bad->skip_shutdown = true;
}

TEST(HttpDigestSession, StaleNonceIsAnsweredNotRefused) {
  // Every peer stays up to the end, so no later one gets an earlier one's
  // port (and with it that camera's place in the Digest cache).
  std::vector<std::unique_ptr<DigestPeer>> peers;
  for (bool close_after_401 : {false, true}) {
    SCOPED_TRACE(close_after_401 ? "new connection per answer" : "same connection");
    DigestPeer::Options o;
    o.stale_once = true;
    o.close_after_401 = close_after_401;
    peers.push_back(std::make_unique<DigestPeer>(o));
    DigestPeer& peer = *peers.back();
    auto s = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
    EXPECT_EQ(s->state, kHttpOk);
    EXPECT_NE(page(*s).find("camera ok"), std::string::npos);
    s->skip_shutdown = true;
    s.reset();
    // Basic first, the Digest answer, then the answer to the stale nonce.
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].find("Authorization: Basic "), std::string::npos);
    EXPECT_NE(reqs[1].find("nonce=\"nonce-0\""), std::string::npos) << reqs[1];
    EXPECT_NE(reqs[2].find("nonce=\"nonce-1\""), std::string::npos) << reqs[2];
    EXPECT_NE(reqs[2].find("nc=00000001"), std::string::npos) << reqs[2];
    EXPECT_EQ(peer.connections(), close_after_401 ? 3 : 1);
  }
}

TEST(HttpDigestSession, KnownDigestCameraGetsDigestAtOnce) {
  DigestPeer peer(DigestPeer::Options{});
  auto first = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
  EXPECT_EQ(first->state, kHttpOk);
  first->skip_shutdown = true;
  first.reset();
  ASSERT_EQ(peer.requests().size(), 2u);  // Basic, then the Digest answer

  auto second = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /other");
  EXPECT_EQ(second->state, kHttpOk);
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestMd5);
  second->skip_shutdown = true;
  second.reset();
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u) << "the second request took an extra round trip";
  EXPECT_EQ(reqs[2].rfind("GET /other HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[2].find("Authorization: Digest "), std::string::npos);
  EXPECT_NE(reqs[2].find("nc=00000002"), std::string::npos) << reqs[2];
}

TEST(HttpDigestSession, NoUsableSchemeIsToldApartFromRefusal) {
  DigestPeer::Options o;
  o.challenge =
      "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Digest realm=\"x\", nonce=\"n\", qop=auth-int\r\n";
  DigestPeer peer(o);
  auto s = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
  EXPECT_EQ(s->state, kHttpUnauthorized);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kNoUsableAuthScheme) << nvrkit_reason_name(nvrkit_last_reason());
  s->skip_shutdown = true;
  s.reset();
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpDigestSession, LegacySettingSendsBasicOnceAndNeverAnswers) {
  SettingsGuard restore;
  nvrkit_set_http_legacy_auth(true);
  DigestPeer peer(DigestPeer::Options{});
  auto s = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
  EXPECT_EQ(s->state, kHttpUnauthorized);
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kBasic);
  s->skip_shutdown = true;
  s.reset();
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("Authorization: Basic "), std::string::npos);
}

TEST(HttpDigestSession, BasicNotSentUntilAsked) {
  SettingsGuard restore;
  nvrkit_set_http_basic_unasked(false);
  DigestPeer::Options o;
  o.challenge = "WWW-Authenticate: Basic realm=\"camera\"\r\n";
  o.accept_basic = true;
  DigestPeer peer(o);
  auto s = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
  EXPECT_EQ(s->state, kHttpOk);
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kBasic);
  s->skip_shutdown = true;
  s.reset();
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find("Authorization: Basic "), std::string::npos);

  // A Digest camera: the first request carries nothing, the answer Digest.
  DigestPeer digest(DigestPeer::Options{});
  auto d = recorder_request(digest.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
  EXPECT_EQ(d->state, kHttpOk);
  d->skip_shutdown = true;
  d.reset();
  reqs = digest.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
}

TEST(HttpDigestSession, LongCredentialsCarriedByDigest) {
  SettingsGuard restore;
  nvrkit_set_http_basic_unasked(false);  // Basic could not carry them
  DigestPeer peer(DigestPeer::Options{});
  const std::string long_pass(200, 'p');
  auto s = recorder_request(peer.port(), DigestPeer::kUser, long_pass.c_str(), "GET /status");
  // The peer knows another password: refused, but only after a Digest answer.
  EXPECT_EQ(s->state, kHttpUnauthorized);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused);
  s->skip_shutdown = true;
  s.reset();
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_NE(peer.requests()[1].find("Authorization: Digest "), std::string::npos);
}

TEST(HttpDigestSession, SendRequestAndPutAreAnsweredWhileTheReplyIsRead) {
  struct Case {
    bool put;
    const char* pass;
    bool ok;
  } cases[] = {
      {false, DigestPeer::kPassword, true}, {true, DigestPeer::kPassword, true}, {false, "wrong", false}};
  std::vector<std::unique_ptr<DigestPeer>> peers;  // distinct ports, as above
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.put ? "put " : "get ") + c.pass);
    peers.push_back(std::make_unique<DigestPeer>(DigestPeer::Options{}));
    DigestPeer& peer = *peers.back();
    THTTPSession s(loopback(), peer.port(), 2, true, true, nullptr, -1, false);
    ASSERT_GE(s.sock, 0);
    int sent = c.put ? s.send_put_request(W(DigestPeer::kUser), W(c.pass), W("PUT /config"), nullptr,
                                          W("Host: 127.0.0.1\r\n"), W("\r\n"))
                     : s.send_request(W(DigestPeer::kUser), W(c.pass), W("GET /status"), nullptr,
                                      W("Host: 127.0.0.1\r\n"));
    ASSERT_EQ(sent, kHttpSent);
    std::string text = page(s);
    if (c.ok) {
      EXPECT_EQ(text.rfind("HTTP/1.1 200 OK", 0), 0u) << text;
      EXPECT_NE(text.find("camera ok"), std::string::npos) << text;
      EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestMd5);
    } else {
      // Refused: the caller sees the 401 whole, its head included.
      EXPECT_EQ(text.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << text;
      EXPECT_NE(text.find("WWW-Authenticate: Digest"), std::string::npos) << text;
      EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused);
    }
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].rfind(c.put ? "PUT /config HTTP/1.1\r\n" : "GET /status HTTP/1.1\r\n", 0), 0u)
        << reqs[1];
    EXPECT_NE(reqs[1].find("uri=\"" + std::string(c.put ? "/config" : "/status") + "\""), std::string::npos);
  }
}

TEST(HttpDigestSession, TheAnswerStaysInsideTheCallDeadline) {
  // The camera challenges at once, then never answers the Digest request.
  nvrtest::ScriptServer server([](int fd, const std::string&) {
    nvrtest::ScriptServer::send_all(fd,
                                    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"c\", "
                                    "nonce=\"n\", qop=auth\r\nContent-Length: 0\r\n\r\n");
    nvrtest::ScriptServer::wait_peer_close(fd, 10000);
  });
  auto start = std::chrono::steady_clock::now();
  auto s = std::make_unique<THTTPSession>(loopback(), server.port(), W("admin"), W("pw"), W("GET /status"),
                                          false, nullptr, 1, W("Host: 127.0.0.1\r\n"), nullptr, -1, false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(s->state, kHttpBadReply);
  EXPECT_LT(seconds, nvrtest::hang_guard_s(1));
  EXPECT_EQ(server.requests().size(), 1u);
  s->skip_shutdown = true;
}

// A 401 is answered on a new connection, and that connection ends before
// the answer's reply brings a line: the one-shot request is a bad reply, not
// the 401 it answered; a reset tells that the camera went away.
TEST(HttpDigestSession, AnAnswerWhoseReplyNeverComesIsABadReply) {
  struct Case {
    const char* name;
    bool reset;
    std::string reply;
    NvrReason reason;  // kNone: not checked
  } cases[] = {
      {"closed at once", false, "", NvrReason::kNone},
      {"closed inside the line", false, "HTTP/1.1 4", NvrReason::kNone},
      {"reset", true, "", NvrReason::kPeerClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connection{0};
    nvrtest::ScriptServer server([&](int fd, const std::string&) {
      if (connection++ == 0) {
        nvrtest::ScriptServer::send_all(fd,
                                        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"c\"\r\n"
                                        "Connection: close\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      nvrtest::ScriptServer::send_all(fd, c.reply);
      if (c.reset) {
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
    });
    SettingsGuard settings;
    nvrkit_set_http_basic_unasked(false);
    nvrtest::LogCapture log;
    auto s = recorder_request(server.port(), "admin", "secret", "GET /status");
    EXPECT_EQ(s->state, kHttpBadReply);
    if (c.reason != NvrReason::kNone) {
      EXPECT_EQ(nvrkit_last_reason(), c.reason) << nvrkit_reason_name(nvrkit_last_reason());
    }
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(log.contains("invalid user=")) << log.dump();
    s->skip_shutdown = true;
  }
}

TEST(HttpDigestSession, ACameraThatCallsEveryNonceStaleGetsTwoAnswersOnly) {
  DigestPeer::Options o;
  o.always_stale = true;
  DigestPeer peer(o);
  auto s = recorder_request(peer.port(), DigestPeer::kUser, DigestPeer::kPassword, "GET /status");
  EXPECT_EQ(s->state, kHttpUnauthorized);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused);
  s->skip_shutdown = true;
  s.reset();
  EXPECT_EQ(peer.requests().size(), 3u);  // the request, then two answers
}

// Takes a reply header by header and payload by payload, as a recorder's
// subclass does: a waiting session with a two-second time-out.
class HookSession : public nvrtest::RecordingSession {
 public:
  explicit HookSession(int port)
      : nvrtest::RecordingSession(loopback(), port, 2, true, true, nullptr, -1, false) {}
};

TEST(HttpDigestSession, HeaderHooksSeeTheAnswersReply) {
  std::vector<std::unique_ptr<DigestPeer>> peers;  // distinct ports, as above
  for (const char* pass : {DigestPeer::kPassword, "wrong"}) {
    SCOPED_TRACE(pass);
    const bool right = std::string(pass) == DigestPeer::kPassword;
    peers.push_back(std::make_unique<DigestPeer>(DigestPeer::Options{}));
    HookSession s(peers.back()->port());
    ASSERT_EQ(
        s.send_request(W(DigestPeer::kUser), W(pass), W("GET /status"), nullptr, W("Host: 127.0.0.1\r\n")),
        kHttpSent);
    unsigned char buf[256];
    s.RecvHTTPPayload(buf, sizeof buf);  // the head
    const NvrReason head_reason = nvrkit_last_reason();
    ASSERT_FALSE(s.header_pending);
    while (s.content_remaining > 0 && s.RecvHTTPPayload(buf, sizeof buf) > 0) {
    }
    ASSERT_FALSE(s.headers.empty());
    if (right) {
      EXPECT_EQ(s.headers[0], "HTTP/1.1 200 OK\r\n");
      EXPECT_EQ(s.payload, "camera ok\n");
    } else {
      // Not answered: the hooks see the 401 whole.
      EXPECT_EQ(s.headers[0], "HTTP/1.1 401 Unauthorized\r\n");
      EXPECT_EQ(s.headers[1].rfind("WWW-Authenticate: Digest ", 0), 0u);
      EXPECT_EQ(s.headers.back(), "\r\n");
      EXPECT_EQ(s.payload, "no\n");
      EXPECT_EQ(head_reason, NvrReason::kCredentialsRefused);
    }
    EXPECT_EQ(peers.back()->requests().size(), 2u);
  }
}

// A 401 nobody can answer reaches the caller as it came, the head lines the
// answer read included; one of those lines that does not fit where the
// caller takes it ends the read there, as a read line too long would.
TEST(HttpDigestSession, AnUnansweredHeadLineTooLongForTheCallerEndsTheRead) {
  const std::string pad = "X-Pad: " + std::string(2000, 'p') + "\r\n";
  DigestPeer::Options o;
  o.challenge = "WWW-Authenticate: Negotiate\r\n" + pad;
  std::vector<std::unique_ptr<DigestPeer>> peers;  // distinct ports, as above
  {
    SCOPED_TRACE("RecvHTTPPayload");
    peers.push_back(std::make_unique<DigestPeer>(o));
    HookSession s(peers.back()->port());
    ASSERT_EQ(s.send_request(W(DigestPeer::kUser), W(DigestPeer::kPassword), W("GET /status"), nullptr,
                             W("Host: 127.0.0.1\r\n")),
              kHttpSent);
    unsigned char buf[256];
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_EQ(nvrkit_last_reason(), NvrReason::kReplyTooLarge) << nvrkit_reason_name(nvrkit_last_reason());
    EXPECT_EQ(s.headers,
              (std::vector<std::string>{"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Negotiate\r\n"}));
    EXPECT_TRUE(s.header_pending);
    s.skip_shutdown = true;
  }
  {
    SCOPED_TRACE("recv_result_v2");
    peers.push_back(std::make_unique<DigestPeer>(o));
    THTTPSession s(loopback(), peers.back()->port(), 2, true, true, nullptr, -1, false);
    ASSERT_EQ(s.send_request(W(DigestPeer::kUser), W(DigestPeer::kPassword), W("GET /status"), nullptr,
                             W("Host: 127.0.0.1\r\n")),
              kHttpSent);
    unsigned char buf[256];
    std::memset(buf, 0xee, sizeof buf);
    int n = s.recv_result_v2(buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)),
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n");
    EXPECT_EQ(buf[n], 0);
    EXPECT_EQ(s.state, kHttpGotText);
    s.skip_shutdown = true;
  }
}

}  // namespace
