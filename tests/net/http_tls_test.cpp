// THTTPSession over TLS against a real nginx: every constructor form, the
// request senders and the three ways of reading a reply, with the trust
// decided before anything is sent.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nvrkit/http_auth.h"
#include "nvrkit/http_session.h"
#include "nvrkit/reason.h"
#include "nvrkit/rest.h"
#include "nvrkit/tls.h"
#include "support/listener.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/tls_camera.h"
#include "support/tls_fixture.h"

using nvrtest::NginxServer;
using nvrtest::NginxTls;

namespace {

char* W(const char* s) { return const_cast<char*>(s); }

struct HttpTls : ::testing::Test {
  void SetUp() override {
    NVRTEST_REQUIRE_PKI(pki);
    if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
    NginxTls t;
    t.cert = pki.ip_cert.cert;
    t.key = pki.ip_cert.key;
    server.reset(new NginxServer(t));
    ASSERT_TRUE(server->running()) << server->error();
    ca = pki.ca;
    other_ca = pki.other_ca;
    good.ca_file = ca.c_str();
    bad.ca_file = other_ca.c_str();
  }
  int port() const { return server->port(); }
  std::unique_ptr<NginxServer> server;
  std::string ca, other_ca;
  NvrTlsOptions good, bad;
};

struct Collector : THTTPSession {
  Collector(int port, const NvrTlsOptions* tls)
      : THTTPSession(W("127.0.0.1"), port, 3, true, true, nullptr, -1, false, tls) {}
  void resolveHTTPHeader(unsigned char* line, int len) override {
    head.append(reinterpret_cast<char*>(line), len);
  }
  void resolveHTTPPayload(unsigned char* d, int len) override {
    payload.append(reinterpret_cast<char*>(d), len);
  }
  std::string head, payload;
};

}  // namespace

TEST_F(HttpTls, OneShotClassifiesTheReplyAndRefusesAnUntrustedCamera) {
  struct Case {
    const char* request;
    const char* user;
    const char* pass;
    bool trusted;
    int state;
  } cases[] = {
      {"GET /status.txt", NginxServer::kUser, NginxServer::kPassword, true, kHttpOk},
      {"GET /status.txt", NginxServer::kUser, "wrong", true, kHttpUnauthorized},
      {"GET /missing", nullptr, nullptr, true, kHttpNotFound},
      {"GET /status.txt", NginxServer::kUser, NginxServer::kPassword, false, kHttpIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    nvrtest::LogCapture log;
    THTTPSession s(W("127.0.0.1"), port(), W(c.user), W(c.pass), W(c.request), false, nullptr, 3,
                   W("Host: camera\r\n"), nullptr, -1, false, c.trusted ? &good : &bad);
    s.skip_shutdown = true;
    EXPECT_EQ(s.state, c.state) << log.dump();
    if (!c.trusted) {
      EXPECT_EQ(s.sock, -1);
      EXPECT_EQ(nvrkit_last_reason(), NvrReason::kTlsNotTrusted);
      EXPECT_EQ(s.request_text, nullptr) << "nothing is built or sent to an untrusted camera";
    }
    EXPECT_FALSE(log.contains(NginxServer::kPassword)) << log.dump();
  }
}

TEST_F(HttpTls, WaitingSessionReadsWholeRepliesAndPayloads) {
  Collector s(port(), &good);
  ASSERT_GE(s.sock, 0);
  ASSERT_TRUE(nvrkit_tls_active(s));
  // Header and payload reads, twice on one kept-alive connection.
  for (const char* target : {"GET /status.txt", "GET /api/x"}) {
    SCOPED_TRACE(target);
    s.head.clear();
    s.payload.clear();
    ASSERT_EQ(s.send_request(W(NginxServer::kUser), W(NginxServer::kPassword), W(target), nullptr,
                             W("Host: camera\r\n")),
              kHttpSent);
    unsigned char buf[8];
    EXPECT_EQ(s.RecvHTTPPayload(buf, sizeof buf), 0);
    EXPECT_EQ(s.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << s.head;
    while (s.content_remaining > 0 && s.RecvHTTPPayload(buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(s.payload, std::string(target).find("api") != std::string::npos
                             ? "{\"err_no\":0,\"err_str\":\"ok\"}"
                             : "camera ok\n");
  }
  // A whole reply by lines, up to the close.
  ASSERT_EQ(s.send_put_request(nullptr, nullptr, W("PUT /api/set"), nullptr,
                               W("Host: camera\r\nConnection: close\r\nContent-Length: 2\r\n"), W("{}")),
            kHttpSent);
  unsigned char text[4096];
  int n = s.recv_result_v2(text, sizeof text);
  ASSERT_GT(n, 0);
  std::string reply(reinterpret_cast<char*>(text), static_cast<size_t>(n));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // The body, framed by Content-Length, is placed whole although its last
  // line has no line feed: it came through TLS from the length-framed read.
  const std::string body = "{\"err_no\":0,\"err_str\":\"ok\"}";
  ASSERT_GE(reply.size(), body.size());
  EXPECT_EQ(reply.substr(reply.size() - body.size()), body) << reply;
  EXPECT_EQ(s.tmp_buf_len, 0);
  EXPECT_EQ(s.state, kHttpGotText);
}

// A reply read by lines that spans many TLS records (a chunked body of a
// quarter megabyte on a kept-alive connection): every line comes decrypted,
// none is taken from the socket's raw bytes, and the body is placed as it
// came, its chunks giving back the file.
TEST_F(HttpTls, ALongChunkedReplyIsPlacedAsItCame) {
  std::string file;
  char line[64];
  for (int i = 0; i < 8000; ++i) {
    std::snprintf(line, sizeof line, "line %06d of the chunked body\n", i);
    file += line;
  }
  std::ofstream(server->www() + "/lines.txt", std::ios::binary) << file;
  THTTPSession s(W("127.0.0.1"), port(), 3, true, true, nullptr, -1, false, &good);
  ASSERT_GE(s.sock, 0);
  ASSERT_EQ(s.send_request(nullptr, nullptr, W("GET /chunked/lines.txt"), nullptr, W("Host: camera\r\n")),
            kHttpSent);
  std::vector<unsigned char> buf(1 << 20);
  int n = s.recv_result_v2(buf.data(), static_cast<int>(buf.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(s.state, kHttpGotText);
  const std::string reply(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  const size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply.substr(0, 512);
  ASSERT_NE(reply.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos)
      << reply.substr(0, head_end);
  std::string body;
  size_t at = head_end + 4;
  for (;;) {
    const size_t eol = reply.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos) << "chunk size line cut at " << at;
    const unsigned long size = std::strtoul(reply.c_str() + at, nullptr, 16);
    at = eol + 2;
    if (size == 0) break;
    ASSERT_LE(at + size + 2, reply.size()) << "chunk cut at " << at;
    body.append(reply, at, size);
    at += size + 2;
  }
  EXPECT_EQ(body.size(), file.size());
  EXPECT_TRUE(body == file) << "the chunked body differs from the file";
}

TEST_F(HttpTls, PollingSessionWaitsForItsConnectionThenPolls) {
  THTTPSession s(W("127.0.0.1"), port(), 3, nullptr, -1, false, &good);
  ASSERT_GE(s.sock, 0);
  EXPECT_FALSE(s.blocking);
  ASSERT_EQ(
      s.send_request(nullptr, nullptr, W("GET /api/x"), nullptr, W("Host: camera\r\nConnection: close\r\n")),
      kHttpSent);
  std::string got;
  for (int i = 0; i < 3000 && got.find("\"ok\"}") == std::string::npos; ++i) {
    unsigned char buf[512];
    int n = s.RecvPacket(buf, sizeof buf, false);
    if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (n <= 0) usleep(1000);
  }
  EXPECT_NE(got.find("{\"err_no\":0,\"err_str\":\"ok\"}"), std::string::npos) << got;
  THTTPSession refused(W("127.0.0.1"), port(), 3, nullptr, -1, false, &bad);
  EXPECT_EQ(refused.sock, -1);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kTlsNotTrusted);
}

// rest_request over TLS: the JSON reply parses; a TLS failure is -109 with
// its cause, sends nothing and leaves `reply` alone; a plain call to the same
// port is not helped by the TLS one (no pooled connection is shared).
TEST_F(HttpTls, RestRequestParsesJsonAndNamesTlsFailures) {
  std::string reply = "untouched";
  RestRequestOptions o;
  o.tls = &good;
  RestRequestResult r = rest_request("POST /api/v1/status", "{\"q\":1}", reply, port(), o);
  ASSERT_EQ(r.result, kRestOk) << nvrkit_reason_name(r.reason);
  EXPECT_EQ(r.http_status, 200);
  json_object* root = nullptr;
  int err_no = 0;
  std::string err_str;
  ASSERT_EQ(generic_parse_json_result(reply, &root, &err_no, err_str), kRestOk) << reply;
  json_object_put(root);
  EXPECT_EQ(err_no, 0);
  EXPECT_EQ(err_str, "ok");

  NvrTlsOptions pinned;
  pinned.trust = NvrTlsTrust::kPin;
  pinned.pin =
      "sha256:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
      "00";
  struct Case {
    const NvrTlsOptions* tls;
    NvrReason reason;
  } cases[] = {{&bad, NvrReason::kTlsNotTrusted}, {&pinned, NvrReason::kTlsPinMismatch}};
  for (const Case& c : cases) {
    reply = "untouched";
    o.tls = c.tls;
    r = rest_request("GET /api/x", "", reply, port(), o);
    EXPECT_EQ(r.result, kRestTlsFailed);
    EXPECT_EQ(r.reason, c.reason) << nvrkit_reason_name(r.reason);
    EXPECT_EQ(nvrkit_last_reason(), c.reason);
    EXPECT_EQ(reply, "untouched");
  }
  // The server speaks only TLS: plain HTTP to it gets no JSON reply.
  o.tls = nullptr;
  o.timeout = 2;
  r = rest_request("GET /api/x", "", reply, port(), o);
  EXPECT_NE(r.result, kRestOk);
}

// A camera that refuses the connection is unreachable, not a TLS failure:
// no handshake is tried on a connection that never came up, so the caller
// sees the same result as over plain HTTP.
TEST_F(HttpTls, ARefusedConnectionIsNoTlsFailure) {
  const int closed = nvrtest::unused_port();
  THTTPSession one_shot(W("127.0.0.1"), closed, nullptr, nullptr, W("GET /"), false, nullptr, 2,
                        W("Host: camera\r\n"), nullptr, -1, false, &good);
  EXPECT_EQ(one_shot.state, kHttpIdle);
  EXPECT_EQ(nvrkit_last_reason(), NvrReason::kConnectRefused) << nvrkit_reason_name(nvrkit_last_reason());

  std::string reply = "untouched";
  RestRequestOptions o;
  o.tls = &good;
  o.timeout = 2;
  RestRequestResult r = rest_request("GET /api/x", "", reply, closed, o);
  EXPECT_NE(r.result, kRestTlsFailed);
  EXPECT_TRUE(r.result == kRestConnectFailed || r.result == kRestSendFailed) << r.result;
  EXPECT_EQ(r.reason, NvrReason::kConnectRefused) << nvrkit_reason_name(r.reason);
  EXPECT_EQ(reply, "untouched");
}

// An IPv6 camera over TLS that asks for Digest: the one-shot request is
// answered over TLS to the same [::1] camera, whose certificate names the
// address, and the answer carries the request's host in its URI.
TEST(HttpTlsIpv6, DigestAnsweredOverTlsToTheSameCamera) {
  NVRTEST_REQUIRE_PKI(pki);
  nvrtest::TlsCamera camera(pki.ip6_cert, true, true);
  NvrTlsOptions tls;
  tls.ca_file = pki.ca.c_str();
  nvrtest::LogCapture log;
  THTTPSession s(W("[::1]"), camera.port(), W("admin"), W("pw-6"), W("GET /status"), false, nullptr, 3,
                 W("Host: [::1]\r\n"), nullptr, -1, false, &tls);
  s.skip_shutdown = true;
  EXPECT_EQ(s.state, kHttpOk) << nvrkit_reason_name(nvrkit_last_reason()) << "\n" << log.dump();
  const std::vector<std::string> heads = camera.heads();
  ASSERT_EQ(heads.size(), 2u) << log.dump();
  EXPECT_EQ(heads[0].find("Authorization: Digest"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("Authorization: Digest "), std::string::npos) << heads[1];
  EXPECT_NE(heads[1].find("uri=\"/status\""), std::string::npos) << heads[1];
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestSha256);
}
