// nvrctl http and rest over TLS against real nginx servers: each trust
// policy's state or exit code, and the message that names a refusal's cause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/listener.h"
#include "support/mitm_proxy.h"
#include "support/nginx_fixture.h"
#include "support/sandbox.h"
#include "support/tls_camera.h"
#include "support/tls_fixture.h"
#include "support/tls_peer.h"

using nvrtest::NginxServer;
using nvrtest::NginxTls;

namespace {

// The status stays -1 until a command has run, so an unused Outcome cannot pass for exit code 0.
struct Outcome {
  int status = -1;
  std::string out;  // standard output and standard error (the library's log too)
};

Outcome nvrctl(const std::string& args) {
  Outcome r;
  r.status = nvrtest::shell(
      "HOSTUTIL_DEBUG_LOG=off " + nvrtest::target_program(NVRCTL_INSTALLED) + " " + args, &r.out);
  return r;
}

// With port 0 the tests read the port back from the running server; a fixed port is passed where a
// server has to return at a known place.
NginxTls conf(const nvrtest::TestCert& c, const std::string& protocols = "", const std::string& ciphers = "",
              int port = 0) {
  NginxTls t;
  t.cert = c.cert;
  t.key = c.key;
  t.protocols = protocols;
  t.ciphers = ciphers;
  t.port = port;
  return t;
}

}  // namespace

TEST(NvrctlTls, TrustPoliciesAgainstNginx) {
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxServer signed_srv(conf(pki.ip_cert));
  NginxServer legacy_srv(conf(pki.ip_cert, "TLSv1.2", "AES128-SHA:@SECLEVEL=0"));
  ASSERT_TRUE(signed_srv.running()) << signed_srv.error();
  ASSERT_TRUE(legacy_srv.running()) << legacy_srv.error();
  nvrtest::TempDir dir;
  const std::string store = dir.file("tofu");
  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  const std::string first = pki.fingerprint(pki.no_san_cert.cert);
  const std::string second = pki.fingerprint(pki.no_san_cert2.cert);
  const std::string spki = pki.spki_pin(pki.ip_cert.cert);
  const std::string wrong = pki.fingerprint(pki.no_san_cert.cert);
  auto get = [](int port, const std::string& tls) {
    return nvrctl("http 127.0.0.1 -p " + std::to_string(port) + " -r \"GET /\" --tls " + tls);
  };
  struct Case {
    const char* what;
    int port;
    std::string tls;
    int exit_code;
    std::string says;
  } cases[] = {
      {"verify with the right CA", signed_srv.port(), "--cacert " + pki.ca, 0, "state 3"},
      {"verify with another CA", signed_srv.port(), "--cacert " + pki.other_ca, 7, "not trusted"},
      {"verify against the system store", signed_srv.port(), "", 7, "not trusted"},
      {"the right pin", signed_srv.port(), "--pin " + fp, 0, "state 3"},
      {"the right public key pin", signed_srv.port(), "--pin-pubkey '" + spki + "'", 0, "state 3"},
      {"a wrong pin", signed_srv.port(), "--pin " + wrong, 7, "pin mismatch"},
      {"--insecure", signed_srv.port(), "--insecure", 0, "state 3"},
      {"legacy-only server without --legacy-tls", legacy_srv.port(), "--cacert " + pki.ca, 7,
       "; the server offers only legacy suites; --legacy-tls allows them"},
      {"legacy-only server with it", legacy_srv.port(), "--cacert " + pki.ca + " --legacy-tls", 0, "state 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = get(c.port, c.tls);
    EXPECT_EQ(r.status, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }

  // A handshake that fails for another cause (a plain HTTP server) gives no
  // such hint.
  {
    NginxServer plain;
    ASSERT_TRUE(plain.running()) << plain.error();
    Outcome r = get(plain.port(), "--insecure");
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_EQ(r.out.find("legacy"), std::string::npos) << r.out;
  }

  // First use, then the camera comes back on the same port with another
  // certificate.
  int port = 0;
  {
    NginxServer srv(conf(pki.no_san_cert));
    ASSERT_TRUE(srv.running()) << srv.error();
    port = srv.port();
    Outcome r = get(port, "--tofu " + store);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("state 3"), std::string::npos) << r.out;
    // The first use is said, with the fingerprint openssl gives; the next
    // use of the same record says nothing of it.
    EXPECT_NE(r.out.find("first use: recorded " + first + " for 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << r.out;
    r = get(port, "--tofu " + store);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("first use"), std::string::npos) << r.out;
  }
  NginxServer changed(conf(pki.no_san_cert2, "", "", port));
  ASSERT_TRUE(changed.running()) << changed.error();
  Outcome r = get(port, "--tofu " + store);
  EXPECT_EQ(r.status, 7) << r.out;
  EXPECT_NE(r.out.find("first-use mismatch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(first), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(second), std::string::npos) << r.out;
}

// An IPv6 camera over TLS: verified against its certificate's IPv6 entry
// in any spelling, and recorded on first use as "[address]:port", the
// library's record, so the first use is said once and only once.
TEST(NvrctlTls, Ipv6CameraVerifiedAndRecordedOnFirstUse) {
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxTls t = conf(pki.ip6_cert);
  t.address = "::1";
  NginxServer srv(t);
  ASSERT_TRUE(srv.running()) << srv.error();
  const std::string port = std::to_string(srv.port());
  for (const std::string& url : {"https://[::1]:" + port + "/api/x", "https://[0::1]:" + port + "/api/x"}) {
    SCOPED_TRACE(url);
    Outcome r = nvrctl("http '" + url + "' --cacert " + pki.ca + " -t 5");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("state 3"), std::string::npos) << r.out;
  }
  nvrtest::TempDir dir;
  const std::string store = dir.file("tofu");
  const std::string fp = pki.fingerprint(pki.ip6_cert.cert);
  Outcome r = nvrctl("http 'https://[::1]:" + port + "/api/x' -t 5 --tofu " + store);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("first use: recorded " + fp + " for [::1]:" + port), std::string::npos) << r.out;
  r = nvrctl("rest 'GET /api/x' -H '[0:0::1]:" + port + "' -t 5 --tofu " + store);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("first use"), std::string::npos) << "the same camera, recorded already: " << r.out;
}

TEST(NvrctlTls, HttpsUrlImpliesTlsAndContradictionsAreUsageErrors) {
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxServer srv(conf(pki.ip_cert));
  ASSERT_TRUE(srv.running()) << srv.error();
  // Neither --tls nor -p is given: the scheme and the port in the URL have to supply both.
  Outcome r = nvrctl("http https://127.0.0.1:" + std::to_string(srv.port()) + "/ --cacert " + pki.ca);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("state 3"), std::string::npos) << r.out;
  // Either option is accepted alone in the policy table above; together they contradict each
  // other, which gives exit code 2 instead of a trust result.
  r = nvrctl("http 127.0.0.1 -p " + std::to_string(srv.port()) + " --insecure --cacert " + pki.ca);
  EXPECT_EQ(r.status, 2) << r.out;
}

// --print-reply over TLS: the tool reads the reply itself, through the
// session's reads, so the body comes decrypted and whole, framed by its
// length or its chunks, and the read stops where the reply ends on the
// kept-alive connection.
TEST(NvrctlTls, PrintReplyGivesTheWholeBodyOverTls) {
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxServer srv(conf(pki.ip_cert));
  ASSERT_TRUE(srv.running()) << srv.error();
  std::string file;
  // The lines add up to 628,890 bytes. A TLS record carries at most 16,384, so the body needs at
  // least 39 records, and the numbering makes a lost or repeated piece show as a difference.
  for (int i = 0; i < 40000; ++i) file += "body line " + std::to_string(i) + "\n";
  std::ofstream(srv.www() + "/big.txt", std::ios::binary) << file;
  for (const char* target : {"/big.txt", "/chunked/big.txt"}) {
    SCOPED_TRACE(target);
    Outcome r = nvrctl("http 127.0.0.1 -p " + std::to_string(srv.port()) + " -r \"GET " + target +
                       "\" --cacert " + pki.ca + " --print-reply -t 5");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
    // rfind from position 0 can match only at the start, so nothing may be printed before the
    // status line.
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << r.out.substr(0, 2000);
    // The reply's head is printed with plain newlines, so the first empty line ends it and the
    // body starts two characters on.
    const size_t body = r.out.find("\n\n");
    ASSERT_NE(body, std::string::npos) << r.out.substr(0, 2000);
    // Compares exactly the file's length, so a body cut short fails too. The message leaves out
    // the text because of its size.
    EXPECT_EQ(r.out.compare(body + 2, file.size(), file), 0) << "the body differs from the file";
    // The search starts after the body, so the summary line must follow it and cannot be found
    // inside it.
    EXPECT_NE(r.out.find("state 3: ok, HTTP/1.1 200 OK", body + 2 + file.size()), std::string::npos)
        << r.out.substr(body + 2 + file.size());
  }
}

TEST(NvrctlTls, RestOverTls) {
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxServer srv(conf(pki.ip_cert));
  ASSERT_TRUE(srv.running()) << srv.error();
  const std::string port = std::to_string(srv.port());
  Outcome r = nvrctl("rest \"GET /api/x\" -p " + port + " --tls --cacert " + pki.ca + " --json");
  EXPECT_EQ(r.status, 0) << r.out;
  // Matched as one string, so the order of the fields is checked along with their values.
  EXPECT_NE(r.out.find("\"result\":0,\"http_status\":200,\"parsed\":0,\"err_no\":0,\"err_str\":\"ok\""),
            std::string::npos)
      << r.out;
  // The same request with a CA that did not sign the certificate: the exit code changes to 7 and
  // the text names the cause.
  r = nvrctl("rest \"GET /api/x\" -p " + port + " --tls --cacert " + pki.other_ca);
  EXPECT_EQ(r.status, 7) << r.out;
  EXPECT_NE(r.out.find("TLS: certificate not trusted"), std::string::npos) << r.out;
}

// A camera that refuses the connection is unreachable (exit 3), over TLS as
// over plain HTTP: exit 7 is kept for TLS and trust failures.
TEST(NvrctlTls, ARefusedCameraIsUnreachableNotATlsFailure) {
  // Nothing listens on this port, so the connection is refused before a TLS handshake can begin.
  const std::string closed = std::to_string(nvrtest::unused_port());
  // With --insecure no trust check can be the cause of the failure, and both subcommands must
  // agree on the exit code.
  for (const std::string& args : {"http 127.0.0.1 -t 2 --tls --insecure -p " + closed,
                                  "rest \"GET /\" -t 2 --tls --insecure -p " + closed}) {
    SCOPED_TRACE(args);
    Outcome r = nvrctl(args);
    EXPECT_EQ(r.status, 3) << r.out;
  }
}

// A body that ends at the close, over TLS: whole with close_notify; cut
// without one (a bare TCP close), which nvrctl names and fails (exit 1).
TEST(NvrctlTls, ABodyEndedByABareCloseIsCut) {
  NVRTEST_REQUIRE_PKI(pki);
  const std::string pin = "--tls --pin " + pki.fingerprint(pki.ip_cert.cert);
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "bare TCP close");
    nvrtest::TlsScriptServer server(pki.ip_cert, [&](int) {
      nvrtest::TlsScriptServer::Reply r;
      r.pieces = {"HTTP/1.0 200 OK\r\n\r\n{\"err_no\":0,", "\"err_str\":\"ok\"}"};
      r.close_notify = close_notify;
      return r;
    });
    const std::string port = std::to_string(server.port());
    for (const std::string& args : {"http 127.0.0.1 -p " + port + " -r \"GET /\" --print-reply " + pin,
                                    "rest \"GET /api/x\" -p " + port + " " + pin}) {
      SCOPED_TRACE(args);
      Outcome r = nvrctl(args);
      EXPECT_EQ(r.status, close_notify ? 0 : 1) << r.out;
      EXPECT_EQ(r.out.find("cut: no close_notify") != std::string::npos, !close_notify) << r.out;
    }
  }
}

// The first-use store: one in a folder anyone may write is a TLS failure
// (exit 7) that says so; one whose folder cannot be read is a local file
// error (exit 6).
TEST(NvrctlTls, FirstUseStoreThatIsUnsafeOrUnreadable) {
  NVRTEST_REQUIRE_PKI(pki);
  nvrtest::TlsScriptServer server(pki.ip_cert, [](int) { return nvrtest::TlsScriptServer::Reply{}; });
  nvrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string port = std::to_string(server.port());
  Outcome r = nvrctl("http 127.0.0.1 -p " + port + " --tofu " + dir.file("known"));
  EXPECT_EQ(r.status, 7) << r.out;
  EXPECT_NE(r.out.find("first-use store not safe"), std::string::npos) << r.out;
  r = nvrctl("rest \"GET /\" -p " + port + " --tofu " + dir.file("known"));
  EXPECT_EQ(r.status, 7) << r.out;
  const std::string not_a_folder = dir.file("file");
  std::ofstream(not_a_folder) << "x";
  r = nvrctl("http 127.0.0.1 -p " + port + " --tofu " + not_a_folder + "/known");
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(r.out.find("cannot write the first-use store's folder"), std::string::npos) << r.out;
}

// A man in the middle cuts the 401 that the library's own request gets from
// a pinned Digest camera with a reset, and sends the new connection to a TLS
// server of its own: the challenge is not answered, nvrctl says so and why
// (not "credentials refused"), and nothing crosses the proxy in the clear.
TEST(NvrctlTls, AnAnswerKeptOffAnotherConnectionIsSaidAsSuch) {
  NVRTEST_REQUIRE_PKI(pki);
  nvrtest::MitmProxy proxy(0);  // first: it outlives the camera that uses it
  nvrtest::TlsCamera camera(pki.ip_cert, true);
  nvrtest::TlsCamera attacker(pki.no_san_cert2, true);
  proxy.set_upstream(camera.port());
  // Request 0 is the library's: nvrctl sends credentials only in answer.
  camera.cut_by(&proxy, 0, attacker.port());
  nvrtest::TempDir dir;
  std::ofstream(dir.file("password")) << "Zq7-secret-Pw\n";
  Outcome r =
      nvrctl("http 127.0.0.1 -p " + std::to_string(proxy.port()) + " -u admin --password-file " +
             dir.file("password") + " -r 'GET /status' -t 3 --pin " + pki.fingerprint(pki.ip_cert.cert));
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("state 5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not answered: the answer would have gone over another kind of connection"),
            std::string::npos)
      << r.out;
  const std::vector<std::string> sent = proxy.client_bytes();
  ASSERT_EQ(sent.size(), 2u) << r.out;  // the library's request, the attacker's TLS
  for (const std::string& bytes : sent) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], '\x16') << "not a TLS handshake: " << bytes.substr(0, 200);
  }
  EXPECT_TRUE(attacker.heads().empty()) << attacker.heads()[0];
}
