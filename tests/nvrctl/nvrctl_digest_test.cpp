// The camera simulator's Digest mode, checked against curl --digest (an
// implementation nobody here wrote), and nvrctl http answering it and
// saying which scheme it used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "nvrkit/http_auth.h"
#include "nvrkit/http_session.h"
#include "nvrkit/tls.h"
#include "simulator.h"
#include "simulator_tls.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace {

bool have_curl() { return access("/usr/bin/curl", X_OK) == 0; }

// The status codes curl prints for `urls` fetched with one Digest login.
std::string curl_codes(const std::string& credentials, const std::vector<std::string>& urls) {
  std::string cmd = "curl -s -w '%{http_code} ' --digest -u '" + credentials + "'";
  for (const std::string& u : urls) cmd += " -o /dev/null " + u;
  std::string out;
  nvrtest::shell(cmd, &out);
  return out;
}

TEST(SimulatorDigest, CurlDigestAgreesWithEveryMode) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed (/usr/bin/curl)";
  for (nvrctl::DigestMode mode :
       {nvrctl::DigestMode::kMd5, nvrctl::DigestMode::kSha256, nvrctl::DigestMode::kBoth}) {
    SCOPED_TRACE(static_cast<int>(mode));
    nvrctl::CameraSimulator camera("admin", "s3cret-pass");
    camera.set_digest(mode, false);
    ASSERT_TRUE(camera.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(camera.port()) + "/status";
    EXPECT_EQ(curl_codes("admin:s3cret-pass", {url}), "200 ");
    EXPECT_EQ(curl_codes("admin:guess", {url}), "401 ");
    EXPECT_EQ(curl_codes("intruder:s3cret-pass", {url}), "401 ");
  }
}

TEST(SimulatorDigest, StaleNoncesAreAnsweredByCurl) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed (/usr/bin/curl)";
  nvrctl::CameraSimulator camera("admin", "s3cret-pass");
  camera.set_digest(nvrctl::DigestMode::kMd5, true);
  ASSERT_TRUE(camera.start());
  // Several requests on one login: each nonce serves three, then turns
  // stale; curl answers the new nonce and every request succeeds.
  const std::string url = "http://127.0.0.1:" + std::to_string(camera.port()) + "/status.json";
  std::vector<std::string> urls(8, url);
  EXPECT_EQ(curl_codes("admin:s3cret-pass", urls), "200 200 200 200 200 200 200 200 ");
  EXPECT_GE(camera.digest()->stale_refusals(), 1);
}

TEST(NvrctlHttpDigest, AnswersDigestAndSaysWhichScheme) {
  nvrtest::TempDir dir;
  std::ofstream(dir.file("right")) << "s3cret-pass\n";
  std::ofstream(dir.file("wrong")) << "guess\n";
  struct Case {
    nvrctl::DigestMode mode;
    const char* password_file;
    int exit_code;
    const char* auth;
  } cases[] = {
      {nvrctl::DigestMode::kBoth, "right", 0, "\"auth\":\"Digest SHA-256\""},
      {nvrctl::DigestMode::kMd5, "right", 0, "\"auth\":\"Digest MD5\""},
      {nvrctl::DigestMode::kSha256, "wrong", 4, "\"state\":5"},
      {nvrctl::DigestMode::kOff, "right", 0, "\"auth\":\"Basic\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    nvrctl::CameraSimulator camera("admin", "s3cret-pass");
    camera.set_digest(c.mode, false);
    ASSERT_TRUE(camera.start());
    std::string out;
    int status =
        nvrtest::shell("{ " + nvrtest::target_program(NVRCTL_INSTALLED) + " http 127.0.0.1 -p " +
                           std::to_string(camera.port()) + " -u admin --password-file " +
                           dir.file(c.password_file) + " -r 'GET /status' -t 2 --json 2>/dev/null; }",
                       &out);
    EXPECT_EQ(status, c.exit_code) << out;
    EXPECT_NE(out.find(c.auth), std::string::npos) << out;
  }
}

TEST(SimulatorDigest, DigestOverTlsIsAnsweredOnTheSameConnection) {
  nvrctl::CameraSimulator camera("admin", "s3cret-pass");
  camera.set_digest(nvrctl::DigestMode::kBoth, false);
  ASSERT_TRUE(camera.start());
  nvrctl::TlsFront front;
  ASSERT_TRUE(front.start(camera.port()));
  NvrTlsOptions pinned;
  pinned.trust = NvrTlsTrust::kPin;
  pinned.pin = front.fingerprint().c_str();
  char host[] = "127.0.0.1", user[] = "admin", pass[] = "s3cret-pass", request[] = "GET /status";
  char headers[] = "Host: 127.0.0.1\r\n";
  THTTPSession https(host, front.port(), user, pass, request, false, nullptr, 2, headers, nullptr, -1, false,
                     &pinned);
  EXPECT_EQ(https.state, kHttpOk);
  EXPECT_EQ(nvrkit_http_last_auth_scheme(), NvrAuthScheme::kDigestSha256);
  https.skip_shutdown = true;
}

}  // namespace
