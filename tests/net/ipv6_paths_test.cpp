// IPv6 end to end, in private network namespaces: this test's child is the
// recorder, and a second namespace is the camera, joined by a veth pair that
// carries a link-local (fe80::/64) and a ULA (fd00:6e::/64) network. The
// camera runs real nginx on [::] (HTTP and HTTPS with a certificate naming
// its IPv6 addresses), the camera simulator with Digest on [::] and the
// simulator's WS-Discovery responder, whose XAddrs lead to the simulator's
// status page; the last row runs wsdd -6 there instead. Each row of the
// table is one path a camera address takes, tried with both addresses of
// the camera: the ULA one and the link-local one with its zone. A private
// /etc/hosts gives the camera a name with only an IPv6 address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nvrkit/address.h"
#include "nvrkit/discovery.h"
#include "nvrkit/http_session.h"
#include "nvrkit/ping.h"
#include "nvrkit/reason.h"
#include "nvrkit/resolve.h"
#include "nvrkit/rest.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"
#include "nvrkit/tls.h"
#include "simulator.h"
#include "simulator_wsd.h"
#include "support/emulator.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/tls_fixture.h"

namespace {

using nvrtest::NginxServer;

char* W(const char* s) { return const_cast<char*>(s); }

constexpr const char* kRecorderLink = "nv6r";  // the recorder's end of the veth pair
constexpr const char* kCameraLink = "nv6c";
constexpr const char* kCameraName = "camera6.test";  // only an IPv6 address, in /etc/hosts
constexpr const char* kDigestUser = "admin";
constexpr const char* kDigestPassword = "v6-Digest-pw";

// One of the camera's addresses as a recorder is given it, and what the
// recorder's end of the connection is then.
struct CameraAddress {
  const char* what;
  std::string host;      // as a caller passes it: "fd00:6e::2", "fe80::2%nv6r"
  std::string url_host;  // in a URL: "[fd00:6e::2]", "[fe80::2%25nv6r]"
  std::string local;     // the recorder's address toward it, as text
};

struct Ports {
  int http = 0;
  int https = 0;
  int digest = 0;
};

// The simulator's WS-Discovery answers for the camera: one from each
// address, each handing out the simulator's status page on that address
// (the link-local one with the camera's own zone).
constexpr const char* kUlaEndpoint = "urn:uuid:6e000000-0000-4000-8000-00000000a001";
constexpr const char* kLinkEndpoint = "urn:uuid:6e000000-0000-4000-8000-00000000a002";
// wsdd's endpoint (its -U).
constexpr const char* kWsddUuid = "6e000000-0000-4000-8000-00000000a003";
const WsdQName kDevprofDevice{"http://schemas.xmlsoap.org/ws/2006/02/devprof", "Device"};

// `url_host`: "[fd00:6e::2]", "[fe80::2%25nv6c]".
std::string status_xaddr(const std::string& url_host, int port) {
  return "http://" + url_host + ":" + std::to_string(port) + "/status";
}

std::vector<nvrctl::WsdCamera> wsd_cameras(const nvrctl::CameraSimulator& camera) {
  nvrctl::WsdCamera ula = nvrctl::wsd_camera_for(camera, "fd00:6e::2");
  ula.endpoint = kUlaEndpoint;
  ula.xaddrs = {status_xaddr("[fd00:6e::2]", camera.port())};
  nvrctl::WsdCamera link = nvrctl::wsd_camera_for(camera, std::string("fe80::2%") + kCameraLink);
  link.endpoint = kLinkEndpoint;
  link.xaddrs = {status_xaddr("[fe80::2%25" + std::string(kCameraLink) + "]", camera.port())};
  return {ula, link};
}

// The camera's namespace: nginx over HTTP and HTTPS and the simulator with
// Digest, all on [::], and the simulator's WS-Discovery responder on
// [::]:3702; says "ports HTTP HTTPS DIGEST", then serves until "stop".
// "quiet" stops the responder (so that wsdd can take port 3702) and says
// "quiet".
int camera_body(nvrtest::PeerNetns::Channel& ch) {
  nvrtest::TestPki& pki = nvrtest::TestPki::get();
  NginxServer plain("::");
  nvrtest::NginxTls t;
  t.cert = pki.ip6_cert.cert;
  t.key = pki.ip6_cert.key;
  t.address = "::";
  NginxServer tls(t);
  nvrctl::CameraSimulator digest(kDigestUser, kDigestPassword);
  digest.set_digest(nvrctl::DigestMode::kSha256, false);
  if (!plain.running() || !tls.running() || !digest.start(0, "::")) {
    ch.say("failed " + plain.error() + tls.error());
    return 1;
  }
  nvrctl::WsdResponder responder;
  if (!responder.start(wsd_cameras(digest), "::", 3702, {kCameraLink})) {
    ch.say("failed: the WS-Discovery responder");
    return 1;
  }
  ch.say("ports " + std::to_string(plain.port()) + " " + std::to_string(tls.port()) + " " +
         std::to_string(digest.port()));
  while (ch.listen(600000) == "quiet") {
    responder.stop();
    ch.say("quiet");
  }
  return 0;
}

std::string url(const CameraAddress& a, int port, const std::string& path) {
  return "http://" + a.url_host + ":" + std::to_string(port) + path;
}

// The one request every plain row sends: nginx's JSON service.
constexpr const char* kApiBody = "{\"err_no\":0,\"err_str\":\"ok\"}";

std::string request_text(const std::string& host_field) {
  return "GET /api/x HTTP/1.1\r\nHost: " + host_field + "\r\nConnection: close\r\n\r\n";
}

// Reads what the session gets until the peer closes (at most `limit` bytes).
std::string read_all(TTCPSession& s, int limit = 4096) {
  std::string out;
  unsigned char buf[1024];
  while (static_cast<int>(out.size()) < limit) {
    int n = s.RecvPacket(buf, sizeof buf, false);
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string nvrctl_binary() { return nvrtest::target_program(NVRCTL_BINARY); }

struct Shell {
  int status;
  std::string out;
};
Shell nvrctl(const std::string& args) {
  Shell r;
  r.status = nvrtest::shell(nvrctl_binary() + " " + args, &r.out);
  return r;
}

// What a probe found, a device a line, for a failure's message.
std::string found(const WsdProbeResult& r) {
  std::string out = r.error;
  for (const WsdDevice& d : r.devices) {
    out += "\n" + d.endpoint + " from " + d.from;
    for (const std::string& x : d.xaddrs) out += " " + x;
  }
  return out;
}

const WsdDevice* find(const WsdProbeResult& r, const std::string& endpoint) {
  for (const WsdDevice& d : r.devices)
    if (d.endpoint == endpoint) return &d;
  return nullptr;
}

// What the camera's namespace answers to a probe of `a`, and how it is
// reached from here.
struct Answer {
  std::string endpoint;
  std::string from;
  std::string xaddr;
};
Answer answer_of(const CameraAddress& a, const Ports& p) {
  const bool link_local = a.host.rfind("fe80:", 0) == 0;
  return {link_local ? kLinkEndpoint : kUlaEndpoint, a.host, status_xaddr(a.url_host, p.digest)};
}

// A directed probe of `host` alone.
WsdProbeResult directed_probe(const std::string& host) {
  WsdProbeOptions o;
  o.directed = {host};
  o.multicast = false;
  o.timeout_ms = 800;
  WsdProbeResult r;
  EXPECT_TRUE(wsd_probe(o, &r)) << r.error;
  return r;
}

// wsdd -6 inside the camera's namespace (`ns`, a PeerNetns::pid()), as a
// device on the camera's link alone; its log goes to `log`. Stopped by its
// own pid when this goes.
class Wsdd {
 public:
  Wsdd(pid_t ns, const std::string& log) {
    // Opened before the fork: the child only joins, redirects and execs.
    const std::string path = "/proc/" + std::to_string(ns) + "/ns/net";
    const int net = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (net >= 0 && out >= 0) pid_ = fork();
    if (pid_ == 0) {
      if (setns(net, CLONE_NEWNET) != 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
      execlp("wsdd", "wsdd", "-6", "-i", kCameraLink, "-U", kWsddUuid, "-n", "camera6", "-s", "-v",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (net >= 0) close(net);
    if (out >= 0) close(out);
  }
  ~Wsdd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Wsdd(const Wsdd&) = delete;
  Wsdd& operator=(const Wsdd&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The rows: one path each, run against one camera address.
struct Row {
  const char* path;
  std::function<void(const CameraAddress&, const Ports&)> run;
};

// `camera`: the camera's namespace; `password_file`: the Digest password,
// for nvrctl; `dir`: for wsdd's log.
std::vector<Row> rows(nvrtest::PeerNetns& camera, const std::string& password_file, const std::string& dir) {
  nvrtest::TestPki& pki = nvrtest::TestPki::get();
  return {
      {"resolve: a literal is itself, never a look-up",
       [](const CameraAddress& a, const Ports&) {
         sockaddr_storage got[kNvrResolveAllMax];
         ASSERT_EQ(nvrkit_resolve_all(a.host.c_str(), got, kNvrResolveAllMax), 1);
         char text[kNvrAddressTextMax];
         ASSERT_TRUE(nvrkit_address_text(reinterpret_cast<sockaddr*>(&got[0]), sizeof(sockaddr_in6), text,
                                         sizeof text, false));
         EXPECT_EQ(std::string(text), a.host);
         // The IPv4 table has nothing for it, as written for a failure.
         char ip[32] = "";
         EXPECT_FALSE(resolve_ip(ip, W(a.host.c_str())));
       }},
      {"resolve: a name with only an IPv6 address",
       [](const CameraAddress&, const Ports&) {
         sockaddr_storage got[kNvrResolveAllMax];
         ASSERT_EQ(nvrkit_resolve_all(kCameraName, got, kNvrResolveAllMax), 1);
         char text[kNvrAddressTextMax];
         ASSERT_TRUE(nvrkit_address_text(reinterpret_cast<sockaddr*>(&got[0]), sizeof(sockaddr_in6), text,
                                         sizeof text, false));
         EXPECT_STREQ(text, "fd00:6e::2");
         char ip[32] = "";
         EXPECT_FALSE(resolve_ip(ip, W(kCameraName)));
       }},
      {"TCP: a waiting session, its request and nginx's reply",
       [](const CameraAddress& a, const Ports& p) {
         TTCPSession s(W(a.host.c_str()), p.http, true, 5, true, nullptr, -1);
         ASSERT_GE(s.sock, 0) << nvrkit_reason_name(nvrkit_last_reason());
         EXPECT_EQ(s.get_ip_address(), 0u) << "an IPv6 peer has no IPv4 number";
         sockaddr_storage peer;
         socklen_t len = 0;
         ASSERT_TRUE(nvrkit_tcp_peer_address(&s, &peer, &len));
         char text[kNvrAddressTextMax];
         ASSERT_TRUE(nvrkit_address_text(reinterpret_cast<sockaddr*>(&peer), len, text, sizeof text, false));
         EXPECT_EQ(std::string(text), a.host);
         std::string req = request_text(a.url_host);
         ASSERT_TRUE(s.SendPacket(reinterpret_cast<unsigned char*>(&req[0]), static_cast<int>(req.size())));
         const std::string reply = read_all(s);
         EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
         EXPECT_NE(reply.find(kApiBody), std::string::npos) << reply;
       }},
      {"TCP: a bracketed host",
       [](const CameraAddress& a, const Ports& p) {
         const std::string bracketed = "[" + a.host + "]";
         TTCPSession s(W(bracketed.c_str()), p.http, true, 5, true, nullptr, -1);
         ASSERT_GE(s.sock, 0) << nvrkit_reason_name(nvrkit_last_reason());
         std::string req = request_text(a.url_host);
         ASSERT_TRUE(s.SendPacket(reinterpret_cast<unsigned char*>(&req[0]), static_cast<int>(req.size())));
         EXPECT_NE(read_all(s).find(kApiBody), std::string::npos);
       }},
      {"one-shot HTTP: Basic against nginx",
       [](const CameraAddress& a, const Ports& p) {
         THTTPSession ok(W(a.host.c_str()), p.http, W(NginxServer::kUser), W(NginxServer::kPassword),
                         W("GET /status.txt"), false, nullptr, 5, W("Host: camera\r\n"), nullptr, -1, false);
         EXPECT_EQ(ok.state, kHttpOk) << nvrkit_reason_name(nvrkit_last_reason());
         THTTPSession refused(W(a.host.c_str()), p.http, W(NginxServer::kUser), W("wrong"),
                              W("GET /status.txt"), false, nullptr, 5, W("Host: camera\r\n"), nullptr, -1,
                              false);
         EXPECT_EQ(refused.state, kHttpUnauthorized);
         THTTPSession missing(W(a.host.c_str()), p.http, nullptr, nullptr, W("GET /missing"), false, nullptr,
                              5, W("Host: camera\r\n"), nullptr, -1, false);
         EXPECT_EQ(missing.state, kHttpNotFound);
       }},
      {"Digest: SHA-256 against the simulator",
       [](const CameraAddress& a, const Ports& p) {
         THTTPSession ok(W(a.host.c_str()), p.digest, W(kDigestUser), W(kDigestPassword), W("GET /status"),
                         false, nullptr, 5, W("Host: camera\r\n"), nullptr, -1, false);
         EXPECT_EQ(ok.state, kHttpOk) << nvrkit_reason_name(nvrkit_last_reason());
         THTTPSession refused(W(a.host.c_str()), p.digest, W(kDigestUser), W("wrong"), W("GET /status"),
                              false, nullptr, 5, W("Host: camera\r\n"), nullptr, -1, false);
         EXPECT_EQ(refused.state, kHttpUnauthorized);
         EXPECT_EQ(nvrkit_last_reason(), NvrReason::kCredentialsRefused);
       }},
      {"TLS: verified against the certificate's IPv6 entries, a wrong name refused",
       [&pki](const CameraAddress& a, const Ports& p) {
         NvrTlsOptions v;
         v.ca_file = pki.ca.c_str();
         THTTPSession ok(W(a.host.c_str()), p.https, nullptr, nullptr, W("GET /api/x"), false, nullptr, 5,
                         W("Host: camera\r\n"), nullptr, -1, false, &v);
         EXPECT_EQ(ok.state, kHttpOk) << nvrkit_reason_name(nvrkit_last_reason());
         v.server_name = "other.test";
         THTTPSession wrong(W(a.host.c_str()), p.https, nullptr, nullptr, W("GET /api/x"), false, nullptr, 5,
                            W("Host: camera\r\n"), nullptr, -1, false, &v);
         EXPECT_EQ(wrong.state, kHttpIdle);
         EXPECT_EQ(nvrkit_last_reason(), NvrReason::kTlsNameMismatch);
       }},
      {"TLS: pinned",
       [&pki](const CameraAddress& a, const Ports& p) {
         const std::string pin = pki.spki_pin(pki.ip6_cert.cert);
         const std::string other = pki.fingerprint(pki.ip_cert.cert);
         NvrTlsOptions o;
         o.trust = NvrTlsTrust::kPin;
         o.pin = pin.c_str();
         THTTPSession ok(W(a.host.c_str()), p.https, nullptr, nullptr, W("GET /api/x"), false, nullptr, 5,
                         W("Host: camera\r\n"), nullptr, -1, false, &o);
         EXPECT_EQ(ok.state, kHttpOk) << nvrkit_reason_name(nvrkit_last_reason());
         o.pin = other.c_str();
         THTTPSession wrong(W(a.host.c_str()), p.https, nullptr, nullptr, W("GET /api/x"), false, nullptr, 5,
                            W("Host: camera\r\n"), nullptr, -1, false, &o);
         EXPECT_EQ(wrong.state, kHttpIdle);
         EXPECT_EQ(nvrkit_last_reason(), NvrReason::kTlsPinMismatch);
       }},
      {"REST: the JSON reply and the local address whole",
       [](const CameraAddress& a, const Ports& p) {
         nvrkit_set_rest_pool(false);
         std::string reply;
         char local_ip[16] = "untouched";
         RestRequestOptions o;
         o.host = a.host.c_str();
         o.local_ip = local_ip;
         RestRequestLocalResult r = rest_request_local("GET /api/x", "", reply, p.http, o);
         EXPECT_EQ(r.request.result, kRestOk) << nvrkit_reason_name(r.request.reason);
         EXPECT_EQ(r.request.http_status, 200);
         EXPECT_EQ(reply, kApiBody);
         EXPECT_EQ(std::string(r.local_address), a.local);
         EXPECT_GT(r.local_port, 0);
         EXPECT_STREQ(local_ip, "") << "16 bytes hold no IPv6 address: left empty";
       }},
      {"REST over TLS",
       [&pki](const CameraAddress& a, const Ports& p) {
         NvrTlsOptions v;
         v.ca_file = pki.ca.c_str();
         std::string reply;
         RestRequestOptions o;
         o.host = a.host.c_str();
         o.tls = &v;
         RestRequestResult r = rest_request("GET /api/x", "", reply, p.https, o);
         EXPECT_EQ(r.result, kRestOk) << nvrkit_reason_name(r.reason);
         EXPECT_EQ(reply, kApiBody);
       }},
      {"the pool: a second call goes over the same connection",
       [](const CameraAddress& a, const Ports& p) {
         nvrkit_set_rest_pool(true);
         RestRequestOptions o;
         o.host = a.host.c_str();
         std::string reply;
         RestRequestLocalResult first = rest_request_local("GET /api/x", "", reply, p.http, o);
         RestRequestLocalResult second = rest_request_local("GET /api/x", "", reply, p.http, o);
         nvrkit_set_rest_pool(false);
         EXPECT_EQ(first.request.result, kRestOk);
         EXPECT_EQ(second.request.result, kRestOk);
         EXPECT_EQ(reply, kApiBody);
         EXPECT_EQ(first.local_port, second.local_port) << "the idle connection was not reused";
       }},
      {"Select: the session that has a reply is the one reported",
       [](const CameraAddress& a, const Ports& p) {
         TTCPSession quiet(W(a.host.c_str()), p.http, true, 5, true, nullptr, -1);
         TTCPSession asked(W(a.host.c_str()), p.http, true, 5, true, nullptr, -1);
         ASSERT_GE(quiet.sock, 0);
         ASSERT_GE(asked.sock, 0);
         TTCPSession::InsertSelectList(&quiet);
         TTCPSession::InsertSelectList(&asked);
         std::string req = request_text(a.url_host);
         asked.SendPacket(reinterpret_cast<unsigned char*>(&req[0]), static_cast<int>(req.size()));
         int which = 0;
         TTCPSession* ready = TTCPSession::Select(which);
         TTCPSession::DeleteSelectList(&quiet);
         TTCPSession::DeleteSelectList(&asked);
         EXPECT_EQ(ready, &asked);
         EXPECT_EQ(which, kSelectReadable);
       }},
      {"nvrctl http: host:port, and a discovered XAddr with its zone",
       [](const CameraAddress& a, const Ports& p) {
         Shell byport = nvrctl("http '[" + a.host + "]:" + std::to_string(p.http) + "' -r 'GET /api/x' -t 5");
         EXPECT_EQ(byport.status, 0) << byport.out;
         EXPECT_NE(byport.out.find("state 3"), std::string::npos) << byport.out;
         Shell xaddr = nvrctl("http '" + url(a, p.http, "/api/x") + "' -t 5");
         EXPECT_EQ(xaddr.status, 0) << xaddr.out;
         EXPECT_NE(xaddr.out.find("state 3"), std::string::npos) << xaddr.out;
       }},
      {"nvrctl rest",
       [](const CameraAddress& a, const Ports& p) {
         Shell r =
             nvrctl("rest 'GET /api/x' -H '[" + a.host + "]:" + std::to_string(p.http) + "' -t 5 --json");
         EXPECT_EQ(r.status, 0) << r.out;
         EXPECT_NE(r.out.find("\"err_str\":\"ok\""), std::string::npos) << r.out;
         EXPECT_NE(r.out.find("\"local_address\":\"" + a.local + "\""), std::string::npos) << r.out;
       }},
      {"nvrctl resolve: the name with only an IPv6 address",
       [](const CameraAddress&, const Ports&) {
         Shell r = nvrctl(std::string("resolve ") + kCameraName);
         EXPECT_EQ(r.status, 0) << r.out;
         EXPECT_NE(r.out.find(std::string(kCameraName) + " has fd00:6e::2  (IPv6 and IPv4)"),
                   std::string::npos)
             << r.out;
       }},
      {"ping: ICMPv6 echo",
       [](const CameraAddress& a, const Ports&) {
         errno = 0;
         EXPECT_TRUE(ping(a.host.c_str(), 2000, nullptr)) << "errno " << errno;
         // The neighbouring address on the link has nobody behind it.
         const std::string nobody =
             a.host.rfind("fe80:", 0) == 0 ? "fe80::9%" + std::string(kRecorderLink) : "fd00:6e::9";
         errno = 0;
         EXPECT_FALSE(ping(nobody.c_str(), 300, nullptr));
         EXPECT_EQ(errno, ETIMEDOUT);
       }},
      {"discovery: a directed probe is answered from the address probed",
       [](const CameraAddress& a, const Ports& p) {
         const WsdProbeResult r = directed_probe(a.host);
         const Answer want = answer_of(a, p);
         ASSERT_EQ(r.devices.size(), 1u) << found(r);
         EXPECT_EQ(r.devices[0].endpoint, want.endpoint);
         EXPECT_EQ(r.devices[0].from, want.from);
         EXPECT_EQ(r.devices[0].interface_name, kRecorderLink);
         EXPECT_EQ(r.devices[0].xaddrs, std::vector<std::string>{want.xaddr});
       }},
      {"discovery: multicast to FF02::C finds the camera at both addresses",
       [](const CameraAddress& a, const Ports& p) {
         WsdProbeOptions o;
         o.interfaces = {kRecorderLink};
         o.timeout_ms = 800;
         WsdProbeResult r;
         ASSERT_TRUE(wsd_probe(o, &r)) << r.error;
         const Answer want = answer_of(a, p);
         const WsdDevice* d = find(r, want.endpoint);
         ASSERT_NE(d, nullptr) << found(r);
         EXPECT_EQ(d->from, want.from);
         EXPECT_EQ(d->xaddrs, std::vector<std::string>{want.xaddr});
       }},
      {"nvrctl ping",
       [](const CameraAddress& a, const Ports&) {
         Shell r = nvrctl("ping '" + a.host + "' -t 2000");
         EXPECT_EQ(r.status, 0) << r.out;
         EXPECT_NE(r.out.find(a.host + " answered"), std::string::npos) << r.out;
       }},
      {"nvrctl discover --onvif, directed and multicast",
       [](const CameraAddress& a, const Ports& p) {
         const Answer want = answer_of(a, p);
         for (const std::string& how :
              {"--no-multicast --to '" + a.host + "'", "-i " + std::string(kRecorderLink)}) {
           SCOPED_TRACE(how);
           Shell r = nvrctl("discover --onvif " + how + " -t 800 --json 2>/dev/null");
           EXPECT_EQ(r.status, 0) << r.out;
           EXPECT_NE(r.out.find("\"endpoint\":\"" + want.endpoint + "\""), std::string::npos) << r.out;
           EXPECT_NE(r.out.find("\"" + want.xaddr + "\""), std::string::npos) << r.out;
         }
       }},
      {"nvrctl http: the XAddr exactly as discovery hands it back",
       [password_file](const CameraAddress& a, const Ports& p) {
         const WsdProbeResult r = directed_probe(a.host);
         const WsdDevice* d = find(r, answer_of(a, p).endpoint);
         ASSERT_TRUE(d != nullptr && d->xaddrs.size() == 1) << found(r);
         Shell got = nvrctl("http '" + d->xaddrs[0] + "' -u " + kDigestUser + " --password-file " +
                            password_file + " -t 5 --print-reply 2>&1");
         EXPECT_EQ(got.status, 0) << got.out;
         EXPECT_NE(got.out.find("state 3"), std::string::npos) << got.out;
         EXPECT_NE(got.out.find("manufacturer="), std::string::npos) << "the status page: " << got.out;
       }},
      // Last: wsdd takes port 3702 from the simulator's responder.
      {"discovery: multicast finds wsdd -6, which answers from a link-local address",
       [&camera, dir](const CameraAddress&, const Ports&) {
         camera.tell("quiet");
         ASSERT_EQ(camera.hear(5000), "quiet");
         const std::string log = dir + "/wsdd.log";
         Wsdd wsdd(camera.pid(), log);
         ASSERT_TRUE(wsdd.started());
         const std::string endpoint = std::string("urn:uuid:") + kWsddUuid;
         WsdProbeResult r;
         // wsdd needs a moment to join FF02::C: probe until it answers.
         for (int i = 0; i < 10 && find(r, endpoint) == nullptr; ++i) {
           WsdProbeOptions o;
           o.interfaces = {kRecorderLink};
           o.types = {kDevprofDevice};
           o.timeout_ms = 500;
           ASSERT_TRUE(wsd_probe(o, &r)) << r.error;
         }
         const WsdDevice* d = find(r, endpoint);
         ASSERT_NE(d, nullptr) << found(r) << "\nwsdd's log:\n" << nvrtest::read_text_file(log);
         // From an address of its link, the kernel's own one or fe80::2.
         EXPECT_EQ(d->from.rfind("fe80:", 0), 0u) << d->from;
         EXPECT_EQ(d->from.substr(d->from.find('%')), "%" + std::string(kRecorderLink)) << d->from;
         EXPECT_EQ(d->interface_name, kRecorderLink);
         ASSERT_FALSE(d->types.empty());
         EXPECT_EQ(d->types[0], kDevprofDevice);
       }},
  };
}

}  // namespace

TEST(Ipv6Paths, EveryPathOverLinkLocalAndUla) {
  // Its discovery rows join FF02::C.
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorMulticast);
  NVRTEST_REQUIRE_ROOT();
  if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
  if (nvrtest::shell("command -v wsdd >/dev/null") != 0) GTEST_SKIP() << "wsdd is not installed";
  NVRTEST_REQUIRE_PKI(pki);
  (void)pki;
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    nvrtest::TempDir etc;
    std::ofstream(etc.file("hosts")) << "127.0.0.1 localhost\nfd00:6e::2 " << kCameraName << "\n";
    ASSERT_TRUE(nvrtest::bind_mount(etc.file("hosts"), "/etc/hosts"));
    nvrtest::PeerNetns camera(camera_body);
    ASSERT_TRUE(camera.ok());
    const std::string pid = std::to_string(camera.pid());
    // nodad: the addresses are usable at once, not tentative for a second.
    ASSERT_TRUE(nvrtest::sh(std::string("ip link add ") + kRecorderLink + " type veth peer name " +
                            kCameraLink + " && ip link set " + kCameraLink + " netns " + pid +
                            " && ip addr add fd00:6e::1/64 dev " + kRecorderLink +
                            " nodad && ip addr add fe80::1/64 dev " + kRecorderLink +
                            " nodad && ip link set " + kRecorderLink + " up"));
    ASSERT_EQ(camera.run(std::string("sh -c 'ip addr add fd00:6e::2/64 dev ") + kCameraLink +
                         " nodad && ip addr add fe80::2/64 dev " + kCameraLink + " nodad && ip link set " +
                         kCameraLink + " up'"),
              0);
    ASSERT_TRUE(nvrtest::wait_link_up(kRecorderLink));
    ASSERT_TRUE(nvrtest::wait_link_up(kCameraLink, camera.enter()));
    camera.start();
    std::istringstream said(camera.hear(30000));
    std::string word;
    Ports ports;
    said >> word >> ports.http >> ports.https >> ports.digest;
    ASSERT_EQ(word, "ports") << said.str();

    const std::string zone = kRecorderLink;
    const CameraAddress addresses[] = {
        {"ULA", "fd00:6e::2", "[fd00:6e::2]", "fd00:6e::1"},
        {"link-local with its zone", "fe80::2%" + zone, "[fe80::2%25" + zone + "]", "fe80::1%" + zone},
    };
    std::ofstream(etc.file("digest-password")) << kDigestPassword << "\n";
    for (const Row& row : rows(camera, etc.file("digest-password"), etc.path())) {
      for (const CameraAddress& a : addresses) {
        SCOPED_TRACE(std::string(row.path) + ", " + a.what + " " + a.host);
        const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
        const int parts = result->total_part_count();
        nvrtest::LogCapture log;
        row.run(a, ports);
        if (result->total_part_count() != parts) ADD_FAILURE() << "the library's log:\n" << log.dump();
      }
    }
    camera.tell("stop");
    EXPECT_EQ(camera.wait_exit(10000), 0);
  });
}
