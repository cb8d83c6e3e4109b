// HTTP sessions and REST requests against a real nginx on loopback.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

#include "nvrkit/base64.h"
#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
#include "support/http_test_util.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"

using nvrtest::loopback;
using nvrtest::NginxServer;
using nvrtest::W;

namespace {

// Runs one-shot sessions, separate send and read calls, and REST requests against a real nginx
// server, to check that its replies are understood as the scripted ones are. Each test starts a
// server of its own and connects over loopback. The one-shot cases check the state left by the
// constructor, the others the text, payload or JSON handed back. The last test drives several
// failures under a log capture and searches the lines for the password, plain and encoded.
std::unique_ptr<THTTPSession> status_request(int port, const char* user, const char* pass,
                                             const char* request = "GET /status.txt") {
  // HTTP/1.1 needs a Host line, which the caller supplies.
  auto s = std::make_unique<THTTPSession>(loopback(), port, W(user), W(pass), W(request), false, nullptr, 2,
                                          W("Host: camera\r\n"), nullptr, -1, false);
  s->skip_shutdown = true;  // spare each case the half-second linger
  return s;
}

TEST(HttpNginx, OneShotStatusWithBasicAuth) {
  NVRTEST_START_NGINX(nginx);
  // The two rows without a user show that /status.txt needs credentials and /api/ping doesn't. The
  // missing file is asked for with the right password, so its 404 isn't hidden behind a 401.
  struct Case {
    const char* user;
    const char* pass;
    const char* request;
    int state;
  } cases[] = {
      {NginxServer::kUser, NginxServer::kPassword, "GET /status.txt", kHttpOk},
      {NginxServer::kUser, "wrong-password", "GET /status.txt", kHttpUnauthorized},
      {"intruder", NginxServer::kPassword, "GET /status.txt", kHttpUnauthorized},
      {nullptr, nullptr, "GET /status.txt", kHttpUnauthorized},
      {NginxServer::kUser, NginxServer::kPassword, "GET /missing.txt", kHttpNotFound},
      {nullptr, nullptr, "GET /api/ping", kHttpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(none)") + " " + c.request);
    auto s = status_request(nginx.port(), c.user, c.pass, c.request);
    EXPECT_EQ(s->state, c.state);
  }
}

TEST(HttpNginx, RecvResultReadsRealReply) {
  NVRTEST_START_NGINX(nginx);
  THTTPSession s(loopback(), nginx.port(), 2, true, true, nullptr, -1, false);
  ASSERT_GE(s.sock, 0);
  // HTTP/1.0 requires no Host line, so the headers can be null here. nginx still answers with an
  // HTTP/1.1 status line.
  ASSERT_EQ(s.send_request(W(NginxServer::kUser), W(NginxServer::kPassword), W("GET /status.txt"),
                           W("HTTP/1.0"), nullptr),
            kHttpSent);
  unsigned char buf[4096];
  int n = s.recv_result_v2(buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string text(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nContent-Length: 10\r\n"), std::string::npos) << text;
  // The last 14 bytes are the 4 that close the head and the 10 of the body. The exact match works
  // because recv_result_v2 adds no line feeds of its own.
  EXPECT_EQ(text.substr(text.size() - 14), "\r\n\r\ncamera ok\n") << text;
  EXPECT_EQ(s.state, kHttpGotText);
}

TEST(HttpNginx, PayloadOfRealReplies) {
  NVRTEST_START_NGINX(nginx);
  // Joins the pieces passed to the payload hook, so the test can compare the body as a whole.
  struct Recorder : THTTPSession {
    explicit Recorder(int port) : THTTPSession(loopback(), port, 2, true, true, nullptr, -1, false) {}
    void resolveHTTPPayload(unsigned char* d, int n) override {
      payload.append(reinterpret_cast<char*>(d), n);
    }
    std::string payload;
  } s(nginx.port());
  ASSERT_GE(s.sock, 0);
  // Two requests on one kept-alive connection, read one after the other.
  for (const char* target : {"GET /status.txt", "GET /api/x"}) {
    SCOPED_TRACE(target);
    // The session lives on for the second request, so the first body has to go.
    s.payload.clear();
    ASSERT_EQ(s.send_request(W(NginxServer::kUser), W(NginxServer::kPassword), W(target), nullptr,
                             W("Host: camera\r\n")),
              kHttpSent);
    // Smaller than either body, so each arrives in pieces: the 10-byte status text as 4, 4 and 2.
    unsigned char buf[4];
    int calls = 0, n;
    do {
      n = s.RecvHTTPPayload(buf, sizeof buf);
      // Bounds the loop, so a reply that never completes fails the test instead of hanging it.
      ASSERT_LT(++calls, 50);
    } while (!(n > 0 && s.header_pending));
    // Character 5 is the first one after the slash: 's' for /status.txt, 'a' for /api/x.
    EXPECT_EQ(s.payload, target[5] == 's' ? "camera ok\n" : "{\"err_no\":0,\"err_str\":\"ok\"}");
  }
}

TEST(HttpNginx, RestJsonReplies) {
  NVRTEST_START_NGINX(nginx);
  struct Case {
    const char* target;
    std::string body;
    int err_no;
    const char* err_str;
  } cases[] = {
      {"GET /api/status", "", 0, "ok"},
      {"POST /api/config", "{\"channel\":2,\"enable\":true}", 0, "ok"},
      {"PUT /api_busy/record", "{}", 12, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string body = c.body, reply;
    // Room for the longest dotted IPv4 address, 15 characters, and its terminator.
    char local_ip[16] = "";
    ASSERT_EQ(generic_send_RESTful_req(W(c.target), body, reply, nginx.port(), 2, loopback(), local_ip),
              kRestOk);
    EXPECT_STREQ(local_ip, "127.0.0.1");
    json_object* root = nullptr;
    int err_no = 0;
    std::string err_str;
    ASSERT_EQ(generic_parse_json_result(reply, &root, &err_no, err_str), kRestOk) << reply;
    EXPECT_EQ(err_no, c.err_no);
    EXPECT_EQ(err_str, c.err_str);
    // The parser hands over a reference to the JSON tree, which the caller has to release.
    json_object_put(root);
  }
  std::string body, reply = "old";
  EXPECT_EQ(generic_send_RESTful_req(W("GET /nothing/here"), body, reply, nginx.port(), 2, nullptr, nullptr),
            kRestBadStatus);
  // A bad status must leave the caller's reply text as it was.
  EXPECT_EQ(reply, "old");
}

TEST(HttpNginx, PasswordNeverReachesTheLog) {
  NVRTEST_START_NGINX(nginx);
  // Base64 hides the password from a plain text search, so the encoded credential is looked for as
  // well.
  std::string encoded;
  const std::string credential = std::string(NginxServer::kUser) + ":" + NginxServer::kPassword;
  b64_encode_v2(reinterpret_cast<const unsigned char*>(credential.data()),
                static_cast<unsigned>(credential.size()), encoded);
  nvrtest::LogCapture log;
  // Refused (a right password sent to the wrong user), not found, bad method.
  status_request(nginx.port(), "someone", NginxServer::kPassword);
  // The returned session isn't kept, so it is destroyed at the end of the statement, still inside
  // the log capture.
  status_request(nginx.port(), NginxServer::kUser, NginxServer::kPassword, "GET /missing.txt");
  status_request(nginx.port(), NginxServer::kUser, NginxServer::kPassword, "BREW /status.txt");
  {
    THTTPSession s(loopback(), nginx.port(), 2, true, true, nullptr, -1, false);
    s.send_put_request(W(NginxServer::kUser), W(NginxServer::kPassword), W("PUT /status.txt"), nullptr,
                       nullptr, W("Content-Length: 0\r\n\r\n"));
    unsigned char buf[4096];
    s.recv_result(buf, sizeof buf);
  }
  EXPECT_TRUE(log.contains("invalid user=[someone]")) << log.dump();
  EXPECT_TRUE(log.contains("send_put_request input user=[admin]")) << log.dump();
  // With no lines captured, the loop below would pass without checking anything.
  ASSERT_FALSE(log.lines().empty());
  for (const nvrtest::LogLine& line : log.lines()) {
    EXPECT_EQ(line.text.find(NginxServer::kPassword), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(encoded), std::string::npos) << line.text;
  }
}

}  // namespace
