// Each example in examples/ run as a user would run it, against a real peer.
#include <gtest/gtest.h>

#include <string>

#include "simulator.h"
#include "simulator_wsd.h"
#include "support/lighttpd_fixture.h"
#include "support/nginx_fixture.h"
#include "support/sandbox.h"
#include "support/tls_fixture.h"

namespace {

// The status starts at -1, so a result that was never filled in cannot pass for exit status 0.
struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  r.status = nvrtest::shell("HOSTUTIL_DEBUG_LOG=off " + command, &r.out);
  return r;
}

}  // namespace

TEST(Examples, DigestRequestAnswersLighttpdsChallengeAndReadsTheBody) {
  NVRTEST_START_LIGHTTPD(server);
  const std::string base = std::string(DIGEST_REQUEST) + " 127.0.0.1 " + std::to_string(server.port());
  // The password reaches the example on standard input, not among its arguments. The single quotes
  // hold only while kPassword itself contains no single quote.
  Ran r = run("printf '%s\\n' '" + std::string(nvrtest::LighttpdServer::kPassword) + "' | " + base +
              " /sha256/status.txt admin");
  EXPECT_EQ(0, r.status) << r.out;
  // One search string spans three lines, so status, chosen algorithm and body must follow each
  // other directly.
  EXPECT_NE(std::string::npos, r.out.find("HTTP/1.1 200 OK\nanswered with Digest SHA-256\nbody: camera ok\n"))
      << r.out;
  // A wrong password must still end in a 401, here on the MD5 path, and give exit status 1.
  r = run("echo guess | " + base + " /md5/status.txt admin");
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("HTTP/1.1 401")) << r.out;
}

TEST(Examples, RestJsonReadsErrNoAndErrStr) {
  NVRTEST_START_NGINX(server);
  const std::string base = std::string(REST_JSON) + " 127.0.0.1 " + std::to_string(server.port());
  // The shell quotes keep method and path together as one argument and leave the JSON's double
  // quotes intact.
  Ran r = run(base + " 'POST /api/status' '{\"ch\":1}'");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ("err_no 0, err_str \"ok\"\n", r.out);
  r = run(base + " 'GET /api_busy/status'");
  // The device's error number is only printed: err_no 12 still gives exit status 1.
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_EQ("err_no 12, err_str \"busy\"\n", r.out);
}

TEST(Examples, PinnedTlsTrustsTheRightFingerprintOnly) {
  NVRTEST_REQUIRE_PKI(pki);
  if (nvrtest::NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  nvrtest::NginxTls tls;
  tls.cert = pki.ip_cert.cert;
  tls.key = pki.ip_cert.key;
  nvrtest::NginxServer server(tls);
  ASSERT_TRUE(server.running()) << server.error();
  const std::string base = std::string(PINNED_TLS) + " 127.0.0.1 " + std::to_string(server.port()) + " ";
  Ran r = run(base + pki.fingerprint(pki.ip_cert.cert));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ("pinned TLS: HTTP/1.1 200 OK\n", r.out);
  // The server still presents ip_cert, so the fingerprint of another certificate from the same set
  // must fail, with exit status 7.
  r = run(base + pki.fingerprint(pki.no_san_cert.cert));
  EXPECT_EQ(7, r.status) << r.out;
  // (The library's log line on standard error gives both fingerprints.)
  EXPECT_NE(std::string::npos, r.out.find("\nTLS failed: pin mismatch\n")) << r.out;
}

TEST(Examples, DiscoveryFindsTheCameraThatAnswersAProbe) {
  nvrctl::CameraSimulator camera("admin", "pw");
  ASSERT_TRUE(camera.start());
  nvrctl::WsdResponder responder;
  // The camera has to be started first, because its details go into the responder's answer. Port 0
  // is passed here and the real port is read back below.
  ASSERT_TRUE(responder.start({nvrctl::wsd_camera_for(camera, "127.0.0.1")}, "127.0.0.1", 0));
  Ran r = run(std::string(DISCOVERY) + " " + std::to_string(responder.port()) + " 127.0.0.1");
  EXPECT_EQ(0, r.status) << r.out;
  // The printed address must carry the camera's own port, not the responder's port that was
  // probed.
  EXPECT_NE(std::string::npos, r.out.find(" http://127.0.0.1:" + std::to_string(camera.port()))) << r.out;
  // The count directly after the device line shows that the camera was listed once.
  EXPECT_NE(std::string::npos, r.out.find(" Axis P1375\n1 device(s)\n")) << r.out;
}
