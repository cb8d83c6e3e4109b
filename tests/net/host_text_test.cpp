// Host text that could steer a request: the host grammar the address layer
// holds every host to, and hostile names (one a DNS server answers, one the
// IP table holds) sent through REST towards an in-test server inside private
// network and mount namespaces (root).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/peer_text.h"
#include "net/address.h"
#include "nvrkit/address.h"
#include "nvrkit/reason.h"
#include "nvrkit/resolve.h"
#include "nvrkit/rest.h"
#include "support/dns_responder.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace {

using nvrkit::net::is_host_text;

std::string shown(const std::string& text) { return nvrkit::peer_text(text.data(), text.size()); }

struct HostCase {
  std::string text;
  bool good;
};

const std::vector<HostCase>& host_cases() {
  static const std::vector<HostCase> cases = {
      {"cam", true},
      {"cam-7.site.test", true},
      {"cam_7.site", true},  // '_' is common in LAN names and kept
      {"10.0.0.1", true},
      {".10.0.0.1.", true},  // dotted as the sessions take it: empty labels are passed over
      {"::1", true},
      {"[::1]", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"fe80::1%lo", true},
      {"fe80::1%2", true},
      {"[fe80::1%veth-a.1]", true},
      {std::string(253, 'a'), true},
      {"", false},
      {"cam\r\nX-Evil: 1", false},
      {"cam\nX-Evil: 1", false},
      {"cam\r", false},
      {std::string("cam\0.evil", 9), false},
      {std::string("10.0.0.1\0", 9), false},
      {"cam evil", false},
      {"cam\t", false},
      {"10.0.0.1 x", false},
      {"user@cam", false},
      {"cam/x", false},
      {"cam?x", false},
      {"cam#x", false},
      {"cam%0d", false},
      {"cam\x7f", false},
      {"cam\xc3\xa9", false},
      {".cam", false},
      {"-cam", false},
      {std::string(254, 'a'), false},
      {"[::1", false},
      {"[]", false},
      {"[cam]", false},
      {"::1\r\nX: 1", false},
      {"fe80::1%", false},
      {"fe80::1%lo\r\nX-Evil: 1", false},
      {"fe80::1%lo x", false},
      {"fe80::1%" + std::string(16, 'e'), false},
      {std::string("::1\0", 4), false},
  };
  return cases;
}

// A URL naming `host`: an IPv6 literal in brackets with its zone as "%25".
std::string url_of(const std::string& host) {
  if (host.find(':') == std::string::npos || host.front() == '[') return "http://" + host + ":8080/onvif";
  std::string h = host;
  const size_t pct = h.find('%');
  if (pct != std::string::npos) h.replace(pct, 1, "%25");
  return "http://[" + h + "]:8080/onvif";
}

TEST(HostText, EveryEntryOfTheAddressLayerHoldsTheGrammar) {
  for (const HostCase& c : host_cases()) {
    EXPECT_EQ(c.good, is_host_text(c.text)) << shown(c.text);
    EXPECT_EQ(c.good, nvrkit_is_host_text(c.text.data(), c.text.size())) << shown(c.text);

    // "host:port" for names and dotted addresses, "[v6]:port" for literals.
    const bool v6 = c.text.find(':') != std::string::npos && c.text.front() != '[';
    std::string host;
    int port = 0;
    EXPECT_EQ(c.good, nvrkit::net::split_host_port((v6 ? "[" + c.text + "]" : c.text) + ":80", &host, &port))
        << shown(c.text);

    // The URL parser sees C strings (a NUL ends them), and in a URL '@',
    // '/', '?' and '#' end the authority or the userinfo before them.
    if (c.text.find_first_of(std::string("@/?#\0", 5)) != std::string::npos) continue;
    nvrkit::net::UrlParts parts;
    EXPECT_EQ(c.good, nvrkit::net::parse_url(url_of(c.text).c_str(), &parts)) << shown(url_of(c.text));
  }
}

TEST(HostText, UrlZoneThatDecodesToALineEndIsRefused) {
  nvrkit::net::UrlParts parts;
  EXPECT_FALSE(nvrkit::net::parse_url("http://[fe80::1%25lo%0D%0AX-Evil:%201]/onvif", &parts));
  EXPECT_FALSE(nvrkit::net::parse_url("http://[fe80::1%25lo%20x]/onvif", &parts));
  ASSERT_TRUE(nvrkit::net::parse_url("http://[fe80::1%25l%6F]/onvif", &parts));
  EXPECT_EQ("fe80::1%lo", parts.host);
}

// Every name the DNS server is asked for is 127.0.0.1: the server stands for
// a hostile one on the LAN (or one that a hostile device poisoned).
std::string everything_is_loopback(const std::string&) { return "127.0.0.1"; }

// Records what reaches it up to the end of REST's own head (so that a second
// request split off inside the Host line is recorded too), and answers 200.
struct RecordingPeer {
  std::mutex lock;
  std::vector<std::string> heads;
  nvrtest::LoopbackServer server{[this](nvrtest::Connection& c) {
    std::string head = c.read_until("Accept: */*\r\n\r\n");
    {
      std::lock_guard<std::mutex> hold(lock);
      heads.push_back(head);
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }};
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(lock);
    return heads;
  }
};

TEST(HostInjection, RestNeverSendsAHostWithALineEnd) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [] {
    nvrtest::TempDir dir;
    ASSERT_TRUE(nvrtest::use_private_resolver(dir.path()));
    nvrtest::DnsResponder dns(everything_is_loopback);
    ASSERT_TRUE(dns.ok());
    RecordingPeer peer;

    // The control: a plain name reaches the peer through the same resolver.
    std::string reply;
    RestRequestOptions o;
    o.host = "cam.test";
    RestRequestResult good = rest_request("GET /api", "", reply, peer.server.port(), o);
    ASSERT_EQ(kRestOk, good.result) << "the resolver in the namespace does not answer";
    ASSERT_EQ(1u, peer.seen().size());

    // A header of the sender's choosing, and a second request split off
    // (no ':' in it, so that it is no IPv6 form either).
    const std::vector<std::string> hostile = {"cam\r\nX-Evil: 1", "cam\nX-Evil: 1", "cam X-Evil",
                                              "cam\r\n\r\nGET /evil HTTP/1.0"};
    for (const std::string& host : hostile) {
      nvrtest::LogCapture log;
      o.host = host.c_str();
      RestRequestResult r = rest_request("GET /api", "", reply, peer.server.port(), o);
      EXPECT_EQ(kRestConnectFailed, r.result) << shown(host);
      EXPECT_EQ(NvrReason::kNameNotResolved, r.reason) << shown(host);
      // Nor do its line ends go into a log line.
      EXPECT_FALSE(log.contains("\r") || log.contains("\nX-Evil")) << log.dump();
    }
    // A name whose answer the IP table holds (a caller's own resolver
    // stored it with set_into_ip_table) needs no system resolver at all.
    std::string tabled = "nvr\r\n\r\nGET /evil HTTP/1.0";
    char loopback[] = "127.0.0.1";
    set_into_ip_table(0, &tabled[0], loopback);
    o.host = tabled.c_str();
    RestRequestResult r = rest_request("GET /api", "", reply, peer.server.port(), o);
    EXPECT_EQ(kRestConnectFailed, r.result);
    EXPECT_EQ(NvrReason::kNameNotResolved, r.reason);

    for (const std::string& head : peer.seen())
      EXPECT_TRUE(head.find("X-Evil") == std::string::npos && head.find("/evil") == std::string::npos)
          << "the Host line carried a request of its own:\n"
          << head;
    EXPECT_EQ(1u, peer.seen().size());

    // The name path under every session (resolve_ip, host_addresses) never
    // asks the server about a host outside the grammar.
    const int asked = dns.total();
    for (const HostCase& c : host_cases()) {
      if (c.good || c.text.find('\0') != std::string::npos) continue;
      EXPECT_TRUE(nvrkit::net::host_addresses(c.text.c_str(), 80).empty()) << shown(c.text);
      char ip[32] = {0};
      std::string name = c.text;
      EXPECT_FALSE(name.c_str()[0] != '\0' && resolve_ip(ip, &name[0])) << shown(c.text);
    }
    EXPECT_EQ(asked, dns.total()) << "a host outside the grammar went to DNS";
  });
}

}  // namespace
