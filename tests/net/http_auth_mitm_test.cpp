// A man in the middle against the HTTP session's answers to a challenge: a
// TLS camera's 401 cut by an injected reset, so that the answer needs a new
// connection, and a plain camera known to use Digest SHA-256 whose challenge
// is rewritten into Basic or MD5. A proxy on loopback keeps every byte the
// library sends on every connection; no credential may cross it in the
// clear, and no weaker scheme than the camera is known to use may go out.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nvrkit/base64.h"
#include "nvrkit/http_auth.h"
#include "nvrkit/http_session.h"
#include "nvrkit/reason.h"
#include "nvrkit/settings.h"
#include "nvrkit/tls.h"
#include "support/http_test_util.h"
#include "support/lighttpd_fixture.h"
#include "support/log_capture.h"
#include "support/mitm_proxy.h"
#include "support/recording_session.h"
#include "support/tls_camera.h"
#include "support/tls_fixture.h"

using nvrtest::Connection;
using nvrtest::loopback;
using nvrtest::LoopbackServer;
using nvrtest::MitmProxy;
using nvrtest::TlsCamera;
using nvrtest::W;

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Zq7-secret-Pw";

std::string basic_credentials() {
  const std::string cred = std::string(kUser) + ":" + kPassword;
  std::string b64;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(cred.data()), static_cast<unsigned>(cred.size()), b64);
  return b64;
}

// Restores the process settings a test changes.
struct SettingsGuard {
  ~SettingsGuard() {
    nvrkit_set_http_legacy_auth(false);
    nvrkit_set_http_basic_unasked(true);
    nvrkit_set_http_allow_downgrade(false);
  }
};

TEST(HttpAuthMitm, ACutTlsChallengeIsAnsweredOnlyOverTlsToTheSameCertificate) {
  NVRTEST_REQUIRE_PKI(pki);
  const std::string camera_pin = pki.fingerprint(pki.ip_cert.cert);
  enum Trust { kPinned, kFirstUse, kInsecure };
  // How the reply is read: the one-shot constructor; send_request and
  // recv_result; send_request and RecvHTTPPayload's hooks.
  enum Read { kOneShot, kRecvResult, kPayload };
  struct Case {
    const char* name;
    Trust trust;
    bool digest;         // the challenge: Digest SHA-256, else Basic
    bool basic_unasked;  // nvrkit_set_http_basic_unasked
    Read read;
    bool rerouted;     // the new connection reaches the attacker's own TLS server
    bool answered;     // the camera gets the answer over TLS
    NvrReason reason;  // when it is not answered
  } cases[] = {
      {"pinned, Digest", kPinned, true, true, kOneShot, false, true, NvrReason::kNone},
      {"pinned, Digest, nothing unasked", kPinned, true, false, kOneShot, false, true, NvrReason::kNone},
      {"pinned, Basic asked for", kPinned, false, false, kOneShot, false, true, NvrReason::kNone},
      {"pinned, Basic sent already", kPinned, false, true, kOneShot, false, false,
       NvrReason::kCredentialsRefused},
      {"pinned, Digest, recv_result", kPinned, true, false, kRecvResult, false, true, NvrReason::kNone},
      {"pinned, Digest, RecvHTTPPayload", kPinned, true, false, kPayload, false, true, NvrReason::kNone},
      {"first use, Digest", kFirstUse, true, true, kOneShot, false, true, NvrReason::kNone},
      {"pinned, attacker's server", kPinned, true, false, kOneShot, true, false,
       NvrReason::kAuthChannelChanged},
      {"pinned, attacker's server, RecvHTTPPayload", kPinned, true, false, kPayload, true, false,
       NvrReason::kAuthChannelChanged},
      {"insecure, attacker's certificate", kInsecure, false, false, kOneShot, true, false,
       NvrReason::kAuthChannelChanged},
      {"insecure, attacker's certificate, recv_result", kInsecure, true, true, kRecvResult, true, false,
       NvrReason::kAuthChannelChanged},
      {"insecure, attacker's certificate, RecvHTTPPayload", kInsecure, true, true, kPayload, true, false,
       NvrReason::kAuthChannelChanged},
  };
  SettingsGuard restore;
  // Every camera and proxy stays up to the end, so no later case gets an
  // earlier one's port (and with it that camera's Digest state).
  struct Rig {
    Rig(nvrtest::TestPki& pki, bool digest)
        : proxy(0), camera(pki.ip_cert, digest), attacker(pki.no_san_cert2, digest) {
      proxy.set_upstream(camera.port());
    }
    MitmProxy proxy;  // first: it outlives the cameras that use it
    TlsCamera camera, attacker;
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvrkit_set_http_basic_unasked(c.basic_unasked);
    rigs.push_back(std::make_unique<Rig>(pki, c.digest));
    TlsCamera& camera = rigs.back()->camera;
    TlsCamera& attacker = rigs.back()->attacker;
    MitmProxy& proxy = rigs.back()->proxy;
    camera.cut_by(&proxy, 0, c.rerouted ? attacker.port() : 0);
    const std::string store = pki.path("first-use-" + std::to_string(serial++));
    NvrTlsOptions tls;
    tls.trust = c.trust == kPinned     ? NvrTlsTrust::kPin
                : c.trust == kFirstUse ? NvrTlsTrust::kFirstUse
                                       : NvrTlsTrust::kInsecure;
    tls.pin = camera_pin.c_str();
    tls.first_use_store = store.c_str();

    nvrtest::LogCapture log;
    bool answered = false;
    NvrReason reason = NvrReason::kNone;
    if (c.read == kOneShot) {
      THTTPSession s(loopback(), proxy.port(), W(kUser), W(kPassword), W("GET /status"), false, nullptr, 3,
                     W("Host: camera\r\n"), nullptr, -1, false, &tls);
      s.skip_shutdown = true;
      reason = nvrkit_last_reason();
      answered = s.state == kHttpOk;
      if (!answered) {
        EXPECT_EQ(s.state, kHttpUnauthorized);
      }
    } else if (c.read == kPayload) {
      nvrtest::RecordingSession s(loopback(), proxy.port(), 3, true, true, nullptr, -1, false, &tls);
      ASSERT_EQ(s.send_request(W(kUser), W(kPassword), W("GET /status"), nullptr, W("Host: camera\r\n")),
                kHttpSent);
      unsigned char buf[1024];
      s.RecvHTTPPayload(buf, sizeof buf);
      reason = nvrkit_last_reason();
      ASSERT_FALSE(s.headers.empty());
      answered = s.headers[0].rfind("HTTP/1.1 200 OK", 0) == 0;
      if (!answered) {
        EXPECT_EQ(s.headers[0].rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << s.headers[0];
      }
    } else {
      THTTPSession s(loopback(), proxy.port(), 3, true, true, nullptr, -1, false, &tls);
      ASSERT_EQ(s.send_request(W(kUser), W(kPassword), W("GET /status"), nullptr, W("Host: camera\r\n")),
                kHttpSent);
      unsigned char buf[1024];
      int n = s.recv_result(buf, sizeof buf);
      reason = nvrkit_last_reason();
      const std::string text(reinterpret_cast<char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
      answered = text.rfind("HTTP/1.1 200 OK", 0) == 0;
      if (!answered) {
        EXPECT_EQ(text.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << text;
      }
    }
    EXPECT_EQ(answered, c.answered) << log.dump();
    if (!c.answered) {
      EXPECT_EQ(reason, c.reason) << nvrkit_reason_name(reason) << "\n" << log.dump();
    }

    // Every connection to the TLS port is TLS: no password, Basic
    // credentials, Digest response or request line crosses in the clear.
    const std::vector<std::string> sent = proxy.client_bytes();
    ASSERT_FALSE(sent.empty());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      ASSERT_FALSE(sent[i].empty());
      EXPECT_EQ(sent[i][0], '\x16') << "not a TLS handshake: " << sent[i].substr(0, 200);
      for (const std::string& secret :
           {std::string(kPassword), basic_credentials(), std::string("Authorization"),
            std::string("response="), std::string("GET /status")})
        EXPECT_EQ(sent[i].find(secret), std::string::npos) << secret << " sent in the clear";
    }
    // The answer reached the camera, inside TLS, and nobody else.
    const std::vector<std::string> heads = camera.heads();
    EXPECT_EQ(heads.size(), c.answered ? 2u : 1u);
    if (c.answered && heads.size() == 2) {
      EXPECT_NE(heads[1].find(c.digest ? "\r\nAuthorization: Digest " : "\r\nAuthorization: Basic "),
                std::string::npos)
          << heads[1];
      if (c.digest) {
        EXPECT_NE(heads[1].find("uri=\"/status\""), std::string::npos) << heads[1];
      }
    }
    EXPECT_TRUE(attacker.heads().empty()) << "the attacker's server got a request: " << attacker.heads()[0];
    EXPECT_EQ(log.count("answer not sent"), reason == NvrReason::kAuthChannelChanged ? 1 : 0) << log.dump();
    EXPECT_FALSE(log.contains(kPassword)) << log.dump();
  }
}

// TLS started by the caller on a plain session: the library cannot make a
// connection with the same trust, so an answer that needs a new connection
// is not sent at all.
TEST(HttpAuthMitm, TlsStartedByTheCallerIsNeverAnsweredInTheClear) {
  NVRTEST_REQUIRE_PKI(pki);
  SettingsGuard restore;
  nvrkit_set_http_basic_unasked(false);
  MitmProxy proxy(0);  // first: it outlives the camera that uses it
  TlsCamera camera(pki.ip_cert, false);
  proxy.set_upstream(camera.port());
  camera.cut_by(&proxy, 0, 0);
  const std::string pin = pki.fingerprint(pki.ip_cert.cert);
  NvrTlsOptions tls;
  tls.trust = NvrTlsTrust::kPin;
  tls.pin = pin.c_str();
  nvrtest::LogCapture log;
  THTTPSession s(loopback(), proxy.port(), 3, true, true, nullptr, -1, false);
  ASSERT_EQ(nvrkit_tls_start(s, "127.0.0.1", proxy.port(), &tls, 3), NvrReason::kNone);
  ASSERT_EQ(s.send_request(W(kUser), W(kPassword), W("GET /status"), nullptr, W("Host: camera\r\n")),
            kHttpSent);
  unsigned char buf[1024];
  int n = s.recv_result(buf, sizeof buf);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kAuthChannelChanged) << nvrkit_reason_name(nvrkit_last_reason());
  const std::string text(reinterpret_cast<char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(text.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << text;
  const std::vector<std::string> sent = proxy.client_bytes();
  ASSERT_EQ(sent.size(), 1u) << "a new connection was made: " << sent.back().substr(0, 200);
  EXPECT_EQ(log.count("answer not sent"), 1) << log.dump();
}

// ---- downgrade over plain HTTP ----

// `head` with every line whose field name is `name` replaced by what `change`
// makes of it (an empty result drops the line).
std::string map_field(const std::string& head, const char* name,
                      const std::function<std::string(const std::string&)>& change) {
  std::string out;
  const std::size_t n = std::strlen(name);
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    end = end == std::string::npos ? head.size() : end + 2;
    std::string line = head.substr(at, end - at);
    if (at > 0 && line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':')
      line = change(line);
    out += line;
    at = end;
  }
  return out;
}

std::string strip_authorization(const std::string& head) {
  return map_field(head, "Authorization", [](const std::string&) { return std::string(); });
}

std::string challenge_to_basic(const std::string& head) {
  return map_field(head, "WWW-Authenticate", [](const std::string&) {
    return std::string("WWW-Authenticate: Basic realm=\"camera\"\r\n");
  });
}

std::string challenge_to_md5(const std::string& head) {
  return map_field(head, "WWW-Authenticate", [](std::string line) {
    std::size_t at = line.find("SHA-256");
    if (at != std::string::npos) line.replace(at, 7, "MD5");
    return line;
  });
}

std::unique_ptr<THTTPSession> camera_request(int port) {
  auto s = std::make_unique<THTTPSession>(loopback(), port, W(nvrtest::LighttpdServer::kUser),
                                          W(nvrtest::LighttpdServer::kPassword), W("GET /sha256/status.txt"),
                                          false, nullptr, 3, W("Host: 127.0.0.1\r\n"), nullptr, -1, false);
  s->skip_shutdown = true;
  return s;
}

// What the client sent on the proxy's connections from `first` on.
std::string sent_since(const MitmProxy& proxy, std::size_t first) {
  std::string all;
  const std::vector<std::string> sent = proxy.client_bytes();
  for (std::size_t i = first; i < sent.size(); ++i) all += sent[i];
  return all;
}

// A lighttpd camera that uses Digest SHA-256, reached through a proxy: the
// first request learns it honestly; then the proxy takes the Authorization
// line off each request (so the camera challenges) and rewrites the
// challenge.
TEST(HttpAuthMitm, AWeakerChallengeFromAManInTheMiddleIsRefused) {
  NVRTEST_START_LIGHTTPD(server);
  struct Case {
    const char* name;
    MitmProxy::Rewrite rewrite;
    bool basic_unasked;
    bool allow_downgrade;
    const char* weaker;  // what the weaker answer carries
  } cases[] = {
      {"Basic", challenge_to_basic, true, false, "Authorization: Basic "},
      {"Basic, nothing unasked", challenge_to_basic, false, false, "Authorization: Basic "},
      {"MD5", challenge_to_md5, true, false, "algorithm=MD5"},
      {"MD5, nothing unasked", challenge_to_md5, false, false, "algorithm=MD5"},
      {"Basic, downgrade allowed", challenge_to_basic, true, true, "Authorization: Basic "},
      {"MD5, downgrade allowed", challenge_to_md5, false, true, "algorithm=MD5"},
  };
  SettingsGuard restore;
  std::vector<std::unique_ptr<MitmProxy>> proxies;  // distinct ports: one camera each
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvrkit_set_http_basic_unasked(c.basic_unasked);
    nvrkit_set_http_allow_downgrade(false);
    proxies.push_back(std::make_unique<MitmProxy>(server.port()));
    MitmProxy& proxy = *proxies.back();
    EXPECT_EQ(camera_request(proxy.port())->state, kHttpOk);
    EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestSha256);

    nvrkit_set_http_allow_downgrade(c.allow_downgrade);
    proxy.set_rewrites(strip_authorization, c.rewrite);
    const std::size_t first = proxy.client_bytes().size();
    nvrtest::LogCapture log;
    auto s = camera_request(proxy.port());
    EXPECT_EQ(s->state, kHttpUnauthorized);
    const std::string sent = sent_since(proxy, first);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.find("Authorization: Digest "), std::string::npos)
        << "the known camera gets Digest at once";
    if (c.allow_downgrade) {
      // The site's choice: the weaker answer goes out (and is refused here).
      EXPECT_NE(sent.find(c.weaker), std::string::npos) << sent;
      EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused);
      EXPECT_EQ(log.count("challenge not answered"), 0) << log.dump();
    } else {
      EXPECT_EQ(sent.find(c.weaker), std::string::npos) << sent;
      EXPECT_EQ(sent.find(nvrtest::LighttpdServer::kPassword), std::string::npos) << sent;
      EXPECT_EQ(nvrkit_last_reason(), NvrReason::kAuthDowngradeRefused)
          << nvrkit_reason_name(nvrkit_last_reason()) << "\n"
          << log.dump();
      EXPECT_EQ(log.count("challenge not answered"), 1) << log.dump();
    }
    EXPECT_FALSE(log.contains(nvrtest::LighttpdServer::kPassword)) << log.dump();
  }
}

// A weaker challenge answered while downgrades were allowed stays in the
// Digest cache; once they are not, the camera gets neither that weaker
// Digest nor Basic unasked, and its own challenge is answered as before.
TEST(HttpAuthMitm, AWeakerSchemeKeptWhileAllowedIsNotSentLater) {
  NVRTEST_START_LIGHTTPD(server);
  SettingsGuard restore;
  MitmProxy proxy(server.port());
  EXPECT_EQ(camera_request(proxy.port())->state, kHttpOk);
  nvrkit_set_http_allow_downgrade(true);
  proxy.set_rewrites(strip_authorization, challenge_to_md5);
  EXPECT_EQ(camera_request(proxy.port())->state, kHttpUnauthorized);
  ASSERT_NE(sent_since(proxy, 1).find("algorithm=MD5"), std::string::npos) << "the MD5 answer went out";

  nvrkit_set_http_allow_downgrade(false);
  proxy.set_rewrites(nullptr, nullptr);
  const std::size_t first = proxy.client_bytes().size();
  auto s = camera_request(proxy.port());
  EXPECT_EQ(s->state, kHttpOk);
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestSha256);
  const std::string sent = sent_since(proxy, first);
  const std::string first_head = sent.substr(0, sent.find("\r\n\r\n"));
  EXPECT_EQ(first_head.find("Authorization"), std::string::npos) << first_head;
  EXPECT_EQ(sent.find("algorithm=MD5"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Authorization: Basic "), std::string::npos) << sent;
}

// nvrkit_set_http_legacy_auth(true) keeps its written behaviour, also for a camera
// known to use Digest: Basic on the first request, and no second request.
TEST(HttpAuthMitm, TheLegacySettingStaysAsWrittenForAKnownDigestCamera) {
  NVRTEST_START_LIGHTTPD(server);
  SettingsGuard restore;
  MitmProxy proxy(server.port());
  EXPECT_EQ(camera_request(proxy.port())->state, kHttpOk);
  nvrkit_set_http_legacy_auth(true);
  const std::size_t first = proxy.client_bytes().size();
  nvrtest::LogCapture log;
  EXPECT_EQ(camera_request(proxy.port())->state, kHttpUnauthorized);
  const std::string sent = sent_since(proxy, first);
  EXPECT_EQ(sent.rfind("GET /sha256/status.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                           basic_credentials() + "\r\n\r\n",
                       0),
            0u)
      << sent;
  EXPECT_EQ(sent.find("\r\n\r\n") + 4, sent.size()) << "a second request went out: " << sent;
  EXPECT_EQ(log.count("auth: "), 0) << log.dump();
}

}  // namespace
