// TLS sessions against real nginx servers configured with certificates the
// tests make: trust policies, names, pins, first use, legacy servers, the
// handshake deadline, and the transfer primitives' carry-over under TLS.
#include "nvrkit/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/reason.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"
#include "support/listener.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"
#include "support/timing.h"
#include "support/tls_fixture.h"

using nvrtest::LogCapture;
using nvrtest::NginxServer;
using nvrtest::NginxTls;
using nvrtest::TestPki;

namespace {

char* W(const char* s) { return const_cast<char*>(s); }

struct Outcome {
  NvrReason reason = NvrReason::kNone;
  std::string status;  // the reply's status line, when TLS came up
  std::string body;
};

std::string request_for(const char* target) {
  return std::string("GET ") + target + " HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
}

// Connects as a recorder's channel does, starts TLS and, when it is up,
// fetches `target`: the status line, headers by ReadLine, then the body by
// RecvPacket with the Content-Length.
Outcome fetch_on(TTCPSession& s, int port, const NvrTlsOptions* o, const char* host, const char* target,
                 int timeout) {
  Outcome out;
  if (s.sock < 0) {
    out.reason = NvrReason::kConnectFailed;
    return out;
  }
  out.reason = nvrkit_tls_start(s, host, port, o, timeout);
  EXPECT_EQ(nvrkit_last_reason(), out.reason);
  if (out.reason != NvrReason::kNone) {
    EXPECT_EQ(s.sock, -1) << "a failed start closes the socket";
    return out;
  }
  EXPECT_TRUE(nvrkit_tls_active(s));
  std::string req = request_for(target);
  EXPECT_TRUE(s.SendPacket(reinterpret_cast<unsigned char*>(&req[0]), static_cast<int>(req.size())));
  unsigned char line[1024];
  int length = -1;
  for (int i = 0; i < 50; ++i) {
    int n = s.ReadLine(line, sizeof line);
    if (n <= 0) break;
    std::string text(reinterpret_cast<char*>(line), static_cast<size_t>(n));
    if (i == 0) out.status = text.substr(0, text.find('\r'));
    if (text.rfind("Content-Length: ", 0) == 0) length = std::atoi(text.c_str() + 16);
    if (text == "\r\n") break;
  }
  if (length > 0) {
    std::vector<unsigned char> body(static_cast<size_t>(length));
    int got = s.RecvPacket(body.data(), length, true);
    if (got > 0) out.body.assign(reinterpret_cast<char*>(body.data()), static_cast<size_t>(got));
  }
  return out;
}

Outcome fetch(int port, const NvrTlsOptions* o, const char* host = "127.0.0.1", const char* target = "/api/x",
              int timeout = 5) {
  TTCPSession s(W("127.0.0.1"), port, true, timeout, true, nullptr, -1);
  return fetch_on(s, port, o, host, target, timeout);
}

// fetch of /api/x, in the form the trust tables take.
Outcome fetch4(int port, const NvrTlsOptions* o, const char* host, int timeout) {
  return fetch(port, o, host, "/api/x", timeout);
}

// fetch over a connection to [::1]:`port` that the test makes itself; `host`
// is the text TLS checks the certificate against.
Outcome fetch6(int port, const NvrTlsOptions* o, const char* host, int timeout = 5) {
  TTCPSession s;
  s.sock = nvrtest::connect_tcp6("::1", port);
  return fetch_on(s, port, o, host, "/api/x", timeout);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string without_colons(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ':') out += c;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

NginxTls tls_conf(const std::string& cert, const std::string& key, const std::string& protocols = "",
                  const std::string& ciphers = "", int port = 0) {
  NginxTls t;
  t.cert = cert;
  t.key = key;
  t.protocols = protocols;
  t.ciphers = ciphers;
  t.port = port;
  return t;
}

#define START_TLS_NGINX(name, ...)                                             \
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed"; \
  NginxServer name(tls_conf(__VA_ARGS__));                                     \
  ASSERT_TRUE(name.running()) << name.error()

// nginx over TLS on [::1] with `cert`.
NginxTls tls6_conf(const nvrtest::TestCert& cert) {
  NginxTls t = tls_conf(cert.cert, cert.key);
  t.address = "::1";
  return t;
}

// One row of a trust table: the options it builds, and the outcome it wants.
struct TrustCase {
  const char* what;
  int port;
  NvrTlsTrust trust;
  std::string ca, pin;
  const char* host;
  const char* server_name;
  NvrReason want;
};

// Runs `c` through `fetcher` (fetch or fetch6): the reason wanted; the reply
// when trusted, else one log line that names the cause.
void check_trust(const TrustCase& c, Outcome (*fetcher)(int, const NvrTlsOptions*, const char*, int)) {
  SCOPED_TRACE(c.what);
  NvrTlsOptions o;
  o.trust = c.trust;
  o.ca_file = c.ca.empty() ? nullptr : c.ca.c_str();
  o.pin = c.pin.empty() ? nullptr : c.pin.c_str();
  o.server_name = c.server_name;
  LogCapture log;
  Outcome r = fetcher(c.port, &o, c.host, 5);
  EXPECT_EQ(r.reason, c.want) << nvrkit_reason_name(r.reason) << "\n" << log.dump();
  if (c.want == NvrReason::kNone) {
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "{\"err_no\":0,\"err_str\":\"ok\"}");
  } else {
    EXPECT_EQ(log.count(std::string(": ") + nvrkit_reason_name(c.want)), 1) << log.dump();
  }
  if (c.trust == NvrTlsTrust::kInsecure) {
    EXPECT_EQ(log.count("insecure"), 1) << log.dump();
  }
}

#define START_TLS6_NGINX(name, cert)                                           \
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed"; \
  NginxServer name(tls6_conf(cert));                                           \
  ASSERT_TRUE(name.running()) << name.error()

}  // namespace

// Every trust policy against the server whose certificate the test CA signed
// for IP 127.0.0.1 and DNS camera.test, and against one self-signed without
// subjectAltName: what is trusted, and which cause a refusal names.
TEST(TlsTrust, PoliciesAgainstRealServers) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(signed_srv, pki.ip_cert.cert, pki.ip_cert.key);
  START_TLS_NGINX(dns_srv, pki.dns_only_cert.cert, pki.dns_only_cert.key);
  START_TLS_NGINX(nosan_srv, pki.no_san_cert.cert, pki.no_san_cert.key);

  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  const std::string spki = pki.spki_pin(pki.ip_cert.cert);
  const std::string hex = fp.substr(7);
  const std::string other_fp = pki.fingerprint(pki.no_san_cert.cert);
  const std::string both = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;" + spki;
  const TrustCase cases[] = {
      {"right CA, IP in SAN", signed_srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "127.0.0.1", nullptr,
       NvrReason::kNone},
      {"right CA, name in SAN", signed_srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "127.0.0.1",
       "camera.test", NvrReason::kNone},
      {"another CA", signed_srv.port(), NvrTlsTrust::kVerify, pki.other_ca, "", "127.0.0.1", nullptr,
       NvrReason::kTlsNotTrusted},
      {"the system store", signed_srv.port(), NvrTlsTrust::kVerify, "", "", "127.0.0.1", nullptr,
       NvrReason::kTlsNotTrusted},
      {"name not in SAN", signed_srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "127.0.0.1", "other.test",
       NvrReason::kTlsNameMismatch},
      {"a CN is not looked at when a SAN exists", dns_srv.port(), NvrTlsTrust::kVerify, pki.ca, "",
       "127.0.0.1", nullptr, NvrReason::kTlsNameMismatch},
      {"SAN name of that certificate", dns_srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "127.0.0.1",
       "camera.test", NvrReason::kNone},
      {"no SAN: the CN names the address", nosan_srv.port(), NvrTlsTrust::kVerify, pki.no_san_cert.cert, "",
       "127.0.0.1", nullptr, NvrReason::kNone},
      {"no SAN: the CN is not this name", nosan_srv.port(), NvrTlsTrust::kVerify, pki.no_san_cert.cert, "",
       "127.0.0.1", "camera.test", NvrReason::kTlsNameMismatch},
      {"certificate pin as openssl prints it", signed_srv.port(), NvrTlsTrust::kPin, "", fp, "127.0.0.1",
       nullptr, NvrReason::kNone},
      {"certificate pin without colons, lower case", signed_srv.port(), NvrTlsTrust::kPin, "",
       "sha256:" + lower(without_colons(hex)), "127.0.0.1", nullptr, NvrReason::kNone},
      {"public key pin as curl takes it", signed_srv.port(), NvrTlsTrust::kPin, "", spki, "127.0.0.1",
       nullptr, NvrReason::kNone},
      {"one of two pins", signed_srv.port(), NvrTlsTrust::kPin, "", both, "127.0.0.1", nullptr,
       NvrReason::kNone},
      {"another certificate's pin", signed_srv.port(), NvrTlsTrust::kPin, "", other_fp, "127.0.0.1", nullptr,
       NvrReason::kTlsPinMismatch},
      {"a pin that is not a pin", signed_srv.port(), NvrTlsTrust::kPin, "", "sha256:1234", "127.0.0.1",
       nullptr, NvrReason::kTlsPinMismatch},
      {"pin, self-signed without SAN", nosan_srv.port(), NvrTlsTrust::kPin, "", other_fp, "127.0.0.1",
       nullptr, NvrReason::kNone},
      {"insecure, self-signed", nosan_srv.port(), NvrTlsTrust::kInsecure, "", "", "127.0.0.1", nullptr,
       NvrReason::kNone},
  };
  for (const TrustCase& c : cases) check_trust(c, fetch4);
}

// Over IPv6 the certificate is checked against the address the caller
// names, in any of its spellings: the IP entries of subjectAltName compared
// as addresses, the zone (a local link) left out, and no SNI for a literal.
TEST(TlsTrust, Ipv6AddressAgainstTheCertificate) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS6_NGINX(srv, pki.ip6_cert);
  START_TLS6_NGINX(nosan_srv, pki.no_san6_cert);
  const std::string pin = pki.spki_pin(pki.ip6_cert.cert);
  const std::string other_pin = pki.fingerprint(pki.ip_cert.cert);
  const TrustCase cases[] = {
      {"IP in SAN", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "::1", nullptr, NvrReason::kNone},
      {"in brackets", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "[::1]", nullptr, NvrReason::kNone},
      {"spelt out", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "0:0:0:0:0:0:0:1", nullptr,
       NvrReason::kNone},
      {"with a zone", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "::1%lo", nullptr, NvrReason::kNone},
      {"a URL's zone in brackets", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "[::1%25lo]", nullptr,
       NvrReason::kNone},
      {"another of the SAN's addresses", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "[fd00:6e::2]",
       nullptr, NvrReason::kNone},
      {"an address the SAN lacks", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "::2", nullptr,
       NvrReason::kTlsNameMismatch},
      {"the IPv4 loopback is another address", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "127.0.0.1",
       nullptr, NvrReason::kTlsNameMismatch},
      {"a name in SAN", srv.port(), NvrTlsTrust::kVerify, pki.ca, "", "[::1]", "camera6.test",
       NvrReason::kNone},
      {"another CA", srv.port(), NvrTlsTrust::kVerify, pki.other_ca, "", "::1", nullptr,
       NvrReason::kTlsNotTrusted},
      {"no SAN: the CN names the address spelt out", nosan_srv.port(), NvrTlsTrust::kVerify,
       pki.no_san6_cert.cert, "", "[::1]", nullptr, NvrReason::kNone},
      {"no SAN: the CN is another address", nosan_srv.port(), NvrTlsTrust::kVerify, pki.no_san6_cert.cert, "",
       "::2", nullptr, NvrReason::kTlsNameMismatch},
      {"public key pin", srv.port(), NvrTlsTrust::kPin, "", pin, "[::1]", nullptr, NvrReason::kNone},
      {"another certificate's pin", srv.port(), NvrTlsTrust::kPin, "", other_pin, "[::1]", nullptr,
       NvrReason::kTlsPinMismatch},
  };
  for (const TrustCase& c : cases) check_trust(c, fetch6);
}

// An address literal, bracketed or with a zone, is never sent as SNI
// (RFC 6066 section 3); a name is.
TEST(TlsTrust, NoServerNameForAnAddress) {
  struct Case {
    const char* host;
    const char* server_name;
    const char* absent;  // text that must not be in the client hello
    const char* present;
  } cases[] = {
      {"[fd00:6e::2]", nullptr, "fd00", nullptr},
      {"fe80::2%lo", nullptr, "fe80", nullptr},
      {"[fe80::2%25lo]", nullptr, "fe80", nullptr},
      {"192.0.2.7", nullptr, "192.0.2.7", nullptr},
      {"[fd00:6e::2]", "camera6.test", "fd00", "camera6.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    int port = 0;
    int lfd = nvrtest::listen_tcp(0, &port, 4);
    ASSERT_GE(lfd, 0);
    std::string hello;
    std::thread peer([&] {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      ssize_t n;
      // The client hello (one record), then a close: the handshake fails.
      auto record_end = [&] {
        return 5 + (static_cast<size_t>(static_cast<unsigned char>(hello[3])) << 8 |
                    static_cast<unsigned char>(hello[4]));
      };
      while (hello.size() < 5 || hello.size() < record_end()) {
        if ((n = recv(fd, buf, sizeof buf, 0)) <= 0) break;
        hello.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
    NvrTlsOptions o;
    o.trust = NvrTlsTrust::kInsecure;
    o.server_name = c.server_name;
    TTCPSession s(W("127.0.0.1"), port, true, 5, true, nullptr, -1);
    EXPECT_EQ(nvrkit_tls_start(s, c.host, port, &o, 5), NvrReason::kTlsHandshakeFailed);
    peer.join();
    close(lfd);
    ASSERT_GT(hello.size(), 5u);
    EXPECT_EQ(hello.find(c.absent), std::string::npos);
    if (c.present != nullptr) {
      EXPECT_NE(hello.find(c.present), std::string::npos);
    }
  }
}

// The same verdicts from curl and openssl, so the pins and fingerprints
// this library takes are the ones those tools print and take.
TEST(TlsTrust, CurlAndOpensslAgree) {
  NVRTEST_REQUIRE_PKI(pki);
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is missing";
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/api/x";
  const std::string spki = pki.spki_pin(pki.ip_cert.cert);
  EXPECT_EQ(nvrtest::shell("curl -sf --cacert '" + pki.ca + "' " + url + " >/dev/null"), 0);
  EXPECT_NE(nvrtest::shell("curl -sf --cacert '" + pki.other_ca + "' " + url + " >/dev/null"), 0);
  EXPECT_EQ(nvrtest::shell("curl -sfk --pinnedpubkey '" + spki + "' " + url + " >/dev/null"), 0);
  std::string seen;
  nvrtest::shell("openssl s_client -connect 127.0.0.1:" + std::to_string(srv.port()) +
                     " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256",
                 &seen);
  ASSERT_NE(seen.find('='), std::string::npos) << seen;
  std::string fp = "sha256:" + seen.substr(seen.find('=') + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  EXPECT_EQ(fp, pki.fingerprint(pki.ip_cert.cert));

  for (const std::string& pin : {spki, fp}) {
    NvrTlsOptions o;
    o.trust = NvrTlsTrust::kPin;
    o.pin = pin.c_str();
    EXPECT_EQ(fetch(srv.port(), &o).reason, NvrReason::kNone) << pin;
  }
  NvrTlsOptions v;
  v.ca_file = pki.ca.c_str();
  EXPECT_EQ(fetch(srv.port(), &v).reason, NvrReason::kNone);
  v.ca_file = pki.other_ca.c_str();
  EXPECT_EQ(fetch(srv.port(), &v).reason, NvrReason::kTlsNotTrusted);
}

// A server limited to TLS 1.2 with AES128-SHA, as old camera firmware is:
// refused by default, reached with the legacy retry, which is logged.
TEST(TlsLegacy, RetriedOnlyWhenAllowed) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key, "TLSv1.2", "AES128-SHA:@SECLEVEL=0");
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  {
    LogCapture log;
    EXPECT_EQ(fetch(srv.port(), &o).reason, NvrReason::kTlsHandshakeFailed) << log.dump();
    EXPECT_FALSE(log.contains("retrying")) << log.dump();
  }
  o.legacy = true;
  LogCapture log;
  Outcome r = fetch(srv.port(), &o);
  EXPECT_EQ(r.reason, NvrReason::kNone) << log.dump();
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(log.count("retrying once at TLS 1.2"), 1) << log.dump();
  // The retry does not weaken trust: another CA is still refused.
  o.ca_file = pki.other_ca.c_str();
  EXPECT_EQ(fetch(srv.port(), &o).reason, NvrReason::kTlsNotTrusted);
}

// The legacy retry reconnects to an IPv6 camera: the connection is made
// again to the address the first one reached, of its family.
TEST(TlsLegacy, RetryReconnectsOverIpv6) {
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxTls t = tls_conf(pki.ip6_cert.cert, pki.ip6_cert.key, "TLSv1.2", "AES128-SHA:@SECLEVEL=0");
  t.address = "::1";
  NginxServer srv(t);
  ASSERT_TRUE(srv.running()) << srv.error();
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  o.legacy = true;
  LogCapture log;
  Outcome r = fetch6(srv.port(), &o, "::1");
  EXPECT_EQ(r.reason, NvrReason::kNone) << log.dump();
  EXPECT_EQ(r.body, "{\"err_no\":0,\"err_str\":\"ok\"}");
  EXPECT_EQ(log.count("retrying once at TLS 1.2"), 1) << log.dump();
}

// A modern server is never offered the legacy suites: the default client
// hello carries no CBC or RSA key-exchange suite, so a server that allows
// only those cannot pick one (checked from the server's side, by openssl).
TEST(TlsLegacy, DefaultOffersNoCbcSuites) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key, "TLSv1.2",
                  "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256:ECDHE-RSA-AES128-SHA:@SECLEVEL=0");
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  EXPECT_EQ(fetch(srv.port(), &o).reason, NvrReason::kTlsHandshakeFailed);
}

// First use records the fingerprint (mode 0600); the same certificate is
// trusted again; a changed certificate on the same host:port is refused and
// both fingerprints are logged.
TEST(TlsFirstUse, RecordsThenRefusesAChangedCertificate) {
  NVRTEST_REQUIRE_PKI(pki);
  nvrtest::TempDir dir;
  const std::string store = dir.file("known_cameras");
  std::ofstream(store) << "192.0.2.9:443 sha256:00\n";  // another camera's record is kept
  chmod(store.c_str(), 0600);
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kFirstUse;
  o.first_use_store = store.c_str();
  int port = 0;
  const std::string first = pki.fingerprint(pki.no_san_cert.cert);
  const std::string second = pki.fingerprint(pki.no_san_cert2.cert);
  {
    START_TLS_NGINX(srv, pki.no_san_cert.cert, pki.no_san_cert.key);
    port = srv.port();
    EXPECT_EQ(fetch(port, &o).reason, NvrReason::kNone);
    const std::string text = slurp(store);
    EXPECT_EQ(text, "192.0.2.9:443 sha256:00\n127.0.0.1:" + std::to_string(port) + " " + first + "\n");
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fetch(port, &o).reason, NvrReason::kNone);
    EXPECT_EQ(slurp(store), text);
  }
  // The camera comes back with another certificate on the same port.
  START_TLS_NGINX(srv2, pki.no_san_cert2.cert, pki.no_san_cert2.key, "", "", port);
  LogCapture log;
  EXPECT_EQ(fetch(port, &o).reason, NvrReason::kTlsFirstUseMismatch);
  int lines = 0;
  for (const auto& l : log.lines()) {
    if (l.text.find("first-use mismatch") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(l.text.find(first), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(second), std::string::npos) << l.text;
  }
  EXPECT_EQ(lines, 1) << log.dump();
}

// An IPv6 camera has one record in the store whichever way its address is
// spelt, "[canonical]:port", so a changed certificate is caught under every
// spelling; a zone names the link and is part of the record.
TEST(TlsFirstUse, OneRecordPerIpv6Address) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS6_NGINX(srv, pki.ip6_cert);
  nvrtest::TempDir dir;
  const std::string store = dir.file("known_cameras");
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kFirstUse;
  o.first_use_store = store.c_str();
  const std::string port = std::to_string(srv.port());
  const std::string fp = pki.fingerprint(pki.ip6_cert.cert);
  for (const char* host : {"::1", "[::1]", "0:0:0:0:0:0:0:1", "[0::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(fetch6(srv.port(), &o, host).reason, NvrReason::kNone);
    EXPECT_EQ(slurp(store), "[::1]:" + port + " " + fp + "\n");
  }
  EXPECT_EQ(fetch6(srv.port(), &o, "[::1%25lo]").reason, NvrReason::kNone);
  EXPECT_EQ(slurp(store), "[::1]:" + port + " " + fp + "\n[::1%lo]:" + port + " " + fp + "\n");
  // Another certificate recorded for the address is refused in every spelling.
  std::ofstream(store) << "[::1]:" << port << " " << pki.fingerprint(pki.ip_cert.cert) << "\n";
  for (const char* host : {"::1", "[::1]", "0::1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(fetch6(srv.port(), &o, host).reason, NvrReason::kTlsFirstUseMismatch);
  }
}

// A session to an IPv6 address too long for its 32-byte ip_text, started
// without a host, is recorded under its address whole: two such cameras
// never share one record under an empty name.
TEST(TlsFirstUse, ALongIpv6AddressIsRecordedWhole) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_REQUIRE_PKI(pki);
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  nvrtest::run_isolated(CLONE_NEWNET, [&] {
    const char* const kLong = "fd00:1234:5678:9abc:def0:1234:5678:9abc";
    ASSERT_TRUE(nvrtest::sh(std::string("ip addr add ") + kLong + "/128 dev lo nodad"));
    NginxTls t = tls_conf(pki.ip6_cert.cert, pki.ip6_cert.key);
    t.address = kLong;
    NginxServer srv(t);
    ASSERT_TRUE(srv.running()) << srv.error();
    nvrtest::TempDir dir;
    const std::string store = dir.file("known_cameras");
    NvrTlsOptions o;
    o.trust = NvrTlsTrust::kFirstUse;
    o.first_use_store = store.c_str();
    TTCPSession s(W(kLong), srv.port(), true, 5, true, nullptr, -1);
    ASSERT_GE(s.sock, 0);
    EXPECT_STREQ(s.ip_text, "") << "the address fits ip_text: the case is not shown";
    EXPECT_EQ(nvrkit_tls_start(s, nullptr, srv.port(), &o, 5), NvrReason::kNone);
    EXPECT_EQ(slurp(store), "[" + std::string(kLong) + "]:" + std::to_string(srv.port()) + " " +
                                pki.fingerprint(pki.ip6_cert.cert) + "\n");
  });
}

// A host text that carries a line break (a zone, say, taken from a
// discovery answer) cannot write a record for another camera: nothing is
// written, and the camera is not trusted.
TEST(TlsFirstUse, AHostWithALineBreakWritesNoRecord) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS6_NGINX(srv, pki.ip6_cert);
  nvrtest::TempDir dir;
  const std::string store = dir.file("known_cameras");
  const std::string kept = "192.0.2.9:443 sha256:00\n";
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kFirstUse;
  o.first_use_store = store.c_str();
  const std::string forged = pki.fingerprint(pki.ip_cert.cert);
  for (const std::string& host : {"::1%lo\n192.0.2.9:443 " + forged + "\n", "camera\n192.0.2.9:443 " + forged,
                                  std::string("cam era")}) {
    SCOPED_TRACE(host);
    std::ofstream(store) << kept;
    chmod(store.c_str(), 0600);
    EXPECT_EQ(fetch6(srv.port(), &o, host.c_str()).reason, NvrReason::kTlsNotTrusted);
    EXPECT_EQ(slurp(store), kept);
  }
}

// A store that is a symbolic link is refused and its target left alone;
// a new store is created with mode 0600 whatever the umask.
TEST(TlsFirstUse, StoreNeverWrittenThroughALink) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.no_san_cert.cert, pki.no_san_cert.key);
  nvrtest::TempDir dir;
  const std::string target = dir.file("victim");
  std::ofstream(target) << "root:x:0:0\n";
  const std::string store = dir.file("store");
  ASSERT_EQ(symlink(target.c_str(), store.c_str()), 0);
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kFirstUse;
  o.first_use_store = store.c_str();
  LogCapture log;
  EXPECT_EQ(fetch(srv.port(), &o).reason, NvrReason::kTlsStoreUnsafe);
  EXPECT_TRUE(log.contains("symbolic link")) << log.dump();
  EXPECT_EQ(slurp(target), "root:x:0:0\n");
  struct stat st;
  ASSERT_EQ(lstat(store.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const std::string fresh = dir.file("fresh");
  o.first_use_store = fresh.c_str();
  mode_t old = umask(0);
  EXPECT_EQ(fetch(srv.port(), &o).reason, NvrReason::kNone);
  umask(old);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A peer that accepts the connection and never answers the client hello
// holds the handshake only until the deadline.
TEST(TlsDeadline, SilentServerEndsAtTheDeadline) {
  int port = 0;
  int lfd = nvrtest::listen_tcp(0, &port, 4);
  ASSERT_GE(lfd, 0);
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kInsecure;
  o.legacy = true;  // the time-out is not a handshake failure: no retry either
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  Outcome r = fetch(port, &o, "127.0.0.1", "/", 1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.reason, NvrReason::kDeadlinePassed) << log.dump();
  EXPECT_LT(secs, nvrtest::hang_guard_s(1));
  EXPECT_GE(secs, 0.9);
  EXPECT_FALSE(log.contains("retrying")) << log.dump();
  close(lfd);
}

// Under TLS a line read leaves the bytes after its line feed for the next
// read, as a plain session leaves them in the socket; a polling session
// reads through TLS too; one session sends from one thread while another
// receives.
TEST(TlsTransfer, LinesThenPayloadAndPolling) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key);
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  // Three pipelined requests in one write: their replies arrive in one or
  // two records, and every byte of each must come out in order.
  TTCPSession s(W("127.0.0.1"), srv.port(), false, 5, true, nullptr, -1);
  ASSERT_GE(s.sock, 0);
  ASSERT_EQ(nvrkit_tls_start(s, "127.0.0.1", srv.port(), &o, 5), NvrReason::kNone);
  std::string reqs;
  for (int i = 0; i < 3; ++i) reqs += "GET /api/x HTTP/1.1\r\nHost: camera\r\n\r\n";
  ASSERT_TRUE(s.SendPacket(reinterpret_cast<unsigned char*>(&reqs[0]), static_cast<int>(reqs.size())));
  std::string all;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int replies = 0;
  while (replies < 3 && std::chrono::steady_clock::now() < end) {
    unsigned char line[256];
    int n = s.ReadLine(line, sizeof line);
    ASSERT_GE(n, 0);
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::string text(reinterpret_cast<char*>(line), static_cast<size_t>(n));
    all += text;
    if (text != "\r\n") continue;
    unsigned char body[64];
    int got = 0;
    while (got < 27 && std::chrono::steady_clock::now() < end)
      got += s.RecvPacket(body + got, 27 - got, false);
    ASSERT_EQ(got, 27);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body), 27), "{\"err_no\":0,\"err_str\":\"ok\"}");
    ++replies;
  }
  EXPECT_EQ(replies, 3) << all;

  // Blocking session: a writer thread and a reader thread on one TLS session.
  TTCPSession b(W("127.0.0.1"), srv.port(), true, 5, true, nullptr, -1);
  ASSERT_GE(b.sock, 0);
  ASSERT_EQ(nvrkit_tls_start(b, "127.0.0.1", srv.port(), &o, 5), NvrReason::kNone);
  constexpr int kRequests = 200;
  std::thread writer([&] {
    std::string one = "GET /api/x HTTP/1.1\r\nHost: camera\r\n\r\n";
    for (int i = 0; i < kRequests; ++i)
      if (!b.SendPacket(reinterpret_cast<unsigned char*>(&one[0]), static_cast<int>(one.size()))) break;
  });
  int bodies = 0;
  for (int i = 0; i < kRequests; ++i) {
    unsigned char line[256];
    int n;
    while ((n = b.ReadLine(line, sizeof line)) > 0 && !(n == 2 && line[0] == '\r')) {
    }
    if (n <= 0) break;
    unsigned char body[27];
    if (b.RecvPacket(body, 27, true) != 27) break;
    bodies += memcmp(body, "{\"err_no\":0", 11) == 0;
  }
  writer.join();
  EXPECT_EQ(bodies, kRequests);
}

// Closing a TLS session frees its descriptor's state: the number, reused by
// a plain socket, is plain again; so is a number closed behind the
// library's back and reused.
TEST(TlsTransfer, ReusedDescriptorIsPlain) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key);
  NginxServer plain;
  ASSERT_TRUE(plain.running()) << plain.error();
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  for (bool behind_our_back : {false, true}) {
    SCOPED_TRACE(behind_our_back ? "closed by the caller" : "session deleted");
    auto* t = new TTCPSession(W("127.0.0.1"), srv.port(), true, 5, true, nullptr, -1);
    ASSERT_EQ(nvrkit_tls_start(*t, "127.0.0.1", srv.port(), &o, 5), NvrReason::kNone);
    const int fd = t->sock;
    if (behind_our_back) {
      close(t->sock);
      t->sock = -1;
    }
    delete t;
    TTCPSession p(W("127.0.0.1"), plain.port(), true, 5, true, nullptr, -1);
    ASSERT_EQ(p.sock, fd) << "the lowest free number is reused";
    EXPECT_FALSE(nvrkit_tls_active(p));
    std::string req = request_for("/api/x");
    ASSERT_TRUE(p.SendPacket(reinterpret_cast<unsigned char*>(&req[0]), static_cast<int>(req.size())));
    unsigned char line[256];
    int n = p.ReadLine(line, sizeof line);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(n)), "HTTP/1.1 200 OK\r\n");
  }
}

// A session that names no options uses the process default.
TEST(TlsSettings, ProcessDefaultApplies) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.no_san_cert.cert, pki.no_san_cert.key);
  std::string pin = pki.fingerprint(pki.no_san_cert.cert);
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kPin;
  o.pin = pin.c_str();
  nvrkit_set_tls_default(&o);
  pin.assign(pin.size(), 'x');  // the setting keeps its own copy
  EXPECT_EQ(nvrkit_tls_default()->trust, NvrTlsTrust::kPin);
  EXPECT_EQ(fetch(srv.port(), nullptr).reason, NvrReason::kNone);
  nvrkit_set_tls_default(nullptr);
  EXPECT_EQ(nvrkit_tls_default()->trust, NvrTlsTrust::kVerify);
  EXPECT_EQ(fetch(srv.port(), nullptr).reason, NvrReason::kTlsNotTrusted);
}

// Many threads each make TLS sessions at once, with every policy: each gets
// its reply whole (run under ThreadSanitizer too).
TEST(TlsConcurrency, ManyThreadsManySessions) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key);
  nvrtest::TempDir dir;
  const std::string store = dir.file("store");
  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 12, kEach = 6;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        NvrTlsOptions o;
        o.trust = static_cast<NvrTlsTrust>((t + i) % 4);
        o.ca_file = pki.ca.c_str();
        o.pin = fp.c_str();
        o.first_use_store = store.c_str();
        Outcome r = fetch(srv.port(), &o);
        if (r.reason == NvrReason::kNone && r.body == "{\"err_no\":0,\"err_str\":\"ok\"}") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(slurp(store), "127.0.0.1:" + std::to_string(srv.port()) + " " + fp + "\n");
}

// One thread waits in ReadLine on a TLS session while another ends TLS on it
// (as a failed send on another thread closes it): the waiting read keeps the
// state it started with and returns at its time-out, without touching freed
// memory (this runs under AddressSanitizer and ThreadSanitizer too). The
// camera answers the close_notify by closing, which may end the read first.
TEST(TlsTransfer, StateOutlivesItsRemovalWhileAnotherThreadReads) {
  NVRTEST_REQUIRE_PKI(pki);
  START_TLS_NGINX(srv, pki.ip_cert.cert, pki.ip_cert.key);
  NvrTlsOptions o;
  o.ca_file = pki.ca.c_str();
  TTCPSession s(W("127.0.0.1"), srv.port(), true, 1, true, nullptr, -1);
  ASSERT_EQ(nvrkit_tls_start(s, "127.0.0.1", srv.port(), &o, 5), NvrReason::kNone);
  std::atomic<int> result{1};
  std::thread reader([&] {
    unsigned char line[128];
    result = s.ReadLine(line, sizeof line);  // nothing was asked: no line comes
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  nvrkit_tls_end(s);
  EXPECT_FALSE(nvrkit_tls_active(s));
  reader.join();
  EXPECT_TRUE(result.load() == kReadLineNoLine || result.load() == kReadLineTimedOut) << result.load();
}
