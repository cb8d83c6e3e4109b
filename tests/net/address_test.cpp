// The address layer: literal host arguments of both families with zones,
// host[:port] arguments, URL authorities with RFC 6874 zones, the text of an
// address, and every address of a name (a private /etc/hosts in private
// namespaces). The binary interposes getaddrinfo to see which hosts reach
// the system resolver.
#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "nvrkit/address.h"
#include "nvrkit/resolve.h"
#include "support/interpose.h"
#include "support/sandbox.h"
#include "tests/net/net_helpers.h"

namespace {
std::atomic<int> g_lookups{0};
std::atomic<int> g_last_family{-1};  // the hints' family of the last look-up
}  // namespace

NVRTEST_INTERPOSE int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** result) {
  static const auto real = NVRTEST_NEXT(getaddrinfo);
  g_lookups++;
  g_last_family = hints != nullptr ? hints->ai_family : -1;
  return real(name, service, hints, result);
}

namespace {

using nvrkit::net::Address;

// The loopback interface is index 1 in every network namespace.
const std::string kLo = [] {
  char name[IF_NAMESIZE] = {0};
  return if_indextoname(1, name) != nullptr ? std::string(name) : std::string("lo");
}();

struct LiteralCase {
  const char* host;
  bool ok;
  int family;
  const char* text;  // with zone and port 80
};

TEST(AddressLiteral, ParsesBothFamiliesWithZonesAndRefusesTheRest) {
  const std::string scoped = "fe80::1%" + kLo;
  const LiteralCase cases[] = {
      {"192.0.2.1", true, AF_INET, "192.0.2.1:80"},
      {"0.0.0.0", true, AF_INET, "0.0.0.0:80"},
      {"::1", true, AF_INET6, "[::1]:80"},
      {"[::1]", true, AF_INET6, "[::1]:80"},
      {"2001:DB8:0:0:0:0:0:1", true, AF_INET6, "[2001:db8::1]:80"},
      {"::ffff:192.0.2.1", true, AF_INET6, "[::ffff:192.0.2.1]:80"},
      {scoped.c_str(), true, AF_INET6, "[fe80::1%lo]:80"},
      {"[fe80::1%1]", true, AF_INET6, "[fe80::1%lo]:80"},
      {"fe80::1%4000000000", true, AF_INET6, "[fe80::1%4000000000]:80"},
      // An interface that does not exist, an empty or oversized zone.
      {"fe80::1%nosuchif0", false, 0, nullptr},
      {"fe80::1%", false, 0, nullptr},
      {"fe80::1%99999999999", false, 0, nullptr},
      {"fe80::1%abcdefghijklmnopq", false, 0, nullptr},
      // Bad IPv6 text and unbalanced brackets.
      {"1:2:3:4:5:6:7:8:9", false, 0, nullptr},
      {"::1::2", false, 0, nullptr},
      {"[::1", false, 0, nullptr},
      {"::1]", false, 0, nullptr},
      {"[]", false, 0, nullptr},
      {"[192.0.2.1]", false, 0, nullptr},
      // IPv4 as is_dotted_ipv4 takes it; names are not literals.
      {"192.0.2", false, 0, nullptr},
      {"256.0.0.1", false, 0, nullptr},
      {"cam.example", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (const LiteralCase& c : cases) {
    Address a;
    a.len = 99;  // untouched on failure
    ASSERT_EQ(c.ok, nvrkit::net::parse_literal(c.host, 80, &a)) << c.host;
    if (!c.ok) {
      EXPECT_EQ(99u, a.len) << c.host;
      continue;
    }
    EXPECT_EQ(c.family, a.family()) << c.host;
    EXPECT_EQ(80, a.port()) << c.host;
    std::string want = c.text;
    if (want.find("%lo]") != std::string::npos) want.replace(want.find("%lo]"), 4, "%" + kLo + "]");
    EXPECT_EQ(want, nvrkit::net::address_text(a, nvrkit::net::kTextZone | nvrkit::net::kTextPort)) << c.host;
  }
}

TEST(AddressText, ZoneBracketsAndPortOnlyWhenAsked) {
  Address a;
  ASSERT_TRUE(nvrkit::net::parse_literal(("fe80::a%" + kLo).c_str(), 8080, &a));
  const struct {
    unsigned flags;
    std::string text;
  } cases[] = {
      {nvrkit::net::kTextPlain, "fe80::a"},
      {nvrkit::net::kTextZone, "fe80::a%" + kLo},
      {nvrkit::net::kTextBrackets, "[fe80::a]"},
      {nvrkit::net::kTextPort, "[fe80::a]:8080"},
      {nvrkit::net::kTextZone | nvrkit::net::kTextBrackets, "[fe80::a%" + kLo + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, nvrkit::net::address_text(a, c.flags)) << c.flags;
  Address v4;
  ASSERT_TRUE(nvrkit::net::parse_literal("10.0.0.1", 554, &v4));
  EXPECT_EQ("10.0.0.1", nvrkit::net::address_text(v4, nvrkit::net::kTextBrackets | nvrkit::net::kTextZone));
  EXPECT_EQ("", nvrkit::net::address_text(Address(), nvrkit::net::kTextPort));
}

TEST(AddressText, PublicTextFitsItsBufferOrFails) {
  Address a;
  ASSERT_TRUE(nvrkit::net::parse_literal("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535, &a));
  char out[kNvrAddressTextMax];
  ASSERT_TRUE(nvrkit_address_text(a.sa(), a.len, out, sizeof out, true));
  const std::string whole = out;
  // One byte short of the text and its terminator: nothing, not a cut text.
  memset(out, 'x', sizeof out);
  EXPECT_FALSE(nvrkit_address_text(a.sa(), a.len, out, static_cast<int>(whole.size()), true));
  EXPECT_EQ('\0', out[0]);
  EXPECT_TRUE(nvrkit_address_text(a.sa(), a.len, out, static_cast<int>(whole.size()) + 1, true));
  EXPECT_EQ(whole, out);
  // A length shorter than the family's address is refused.
  EXPECT_FALSE(nvrkit_address_text(a.sa(), sizeof(struct sockaddr_in), out, sizeof out, false));
}

TEST(AddressHostPort, SplitsEveryForm) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"10.0.0.1:80", true, "10.0.0.1", 80},
      {"10.0.0.1", true, "10.0.0.1", -1},
      {"[::1]:8080", true, "::1", 8080},
      {"[::1]", true, "::1", -1},
      {"[fe80::1%eth0]:554", true, "fe80::1%eth0", 554},
      {"fe80::1%eth0", true, "fe80::1%eth0", -1},
      {"::1", true, "::1", -1},
      {"cam:0", true, "cam", 0},
      {"cam:65535", true, "cam", 65535},
      {"cam", true, "cam", -1},
      {"cam:65536", false, nullptr, 0},
      {"cam:", false, nullptr, 0},
      {"cam:8o", false, nullptr, 0},
      {":80", false, nullptr, 0},
      {"[::1]:", false, nullptr, 0},
      {"[::1]x", false, nullptr, 0},
      {"[::1", false, nullptr, 0},
      {"[]:80", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 7;
    ASSERT_EQ(c.ok, nvrkit::net::split_host_port(c.text, &host, &port)) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
  }
}

TEST(AddressUrl, AuthoritiesWithZonesPortsAndPaths) {
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://[fe80::1%25eth0]:8080/onvif/device_service", true, "http", "fe80::1%eth0", 8080,
       "/onvif/device_service"},
      // A percent-encoded zone is decoded; a hand-written bare '%' is taken too.
      {"http://[fe80::1%25en%2Dp0]/", true, "http", "fe80::1%en-p0", -1, "/"},
      {"http://[fe80::1%eth0]:80/x", true, "http", "fe80::1%eth0", 80, "/x"},
      {"HTTPS://user:pw@[2001:db8::7]:443/a?b#c", true, "https", "2001:db8::7", 443, "/a?b#c"},
      {"http://[::1]:/x", true, "http", "::1", -1, "/x"},
      {"http://192.0.2.1:8080", true, "http", "192.0.2.1", 8080, "/"},
      {"rtsp://cam.local?x", true, "rtsp", "cam.local", -1, "?x"},
      // Not an IPv6 address in the brackets, or a zone that is empty, not
      // introduced by "%25", or holds what a zone may not.
      {"http://[192.0.2.1]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[cam]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[fe80::1%25]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[fe80::1%41eth0]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[fe80::1%25eth%2F0]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[fe80::1%25eth%00]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[fe80::1%25eth%2]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[fe80::1%25e:h]/", false, nullptr, nullptr, 0, nullptr},
      {"http://[::1/", false, nullptr, nullptr, 0, nullptr},
      {"http://[::1]x/", false, nullptr, nullptr, 0, nullptr},
      {"http://[::1]:99999/", false, nullptr, nullptr, 0, nullptr},
      {"http:///x", false, nullptr, nullptr, 0, nullptr},
      {"://cam/", false, nullptr, nullptr, 0, nullptr},
      {"1http://cam/", false, nullptr, nullptr, 0, nullptr},
      {"[::1]:80", false, nullptr, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    nvrkit::net::UrlParts p;
    ASSERT_EQ(c.ok, nvrkit::net::parse_url(c.url, &p)) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(c.scheme, p.scheme) << c.url;
    EXPECT_EQ(c.host, p.host) << c.url;
    EXPECT_EQ(c.port, p.port) << c.url;
    EXPECT_EQ(c.path, p.path) << c.url;
  }
}

TEST(AddressUrl, ZoneOfAUrlReachesTheSameAddressAsAHostArgument) {
  nvrkit::net::UrlParts p;
  ASSERT_TRUE(nvrkit::net::parse_url(("http://[fe80::9%25" + kLo + "]:8080/").c_str(), &p));
  Address from_url;
  Address from_arg;
  ASSERT_TRUE(nvrkit::net::parse_literal(p.host.c_str(), p.port, &from_url));
  ASSERT_TRUE(nvrkit::net::parse_literal(("[fe80::9%" + kLo + "]").c_str(), 8080, &from_arg));
  ASSERT_EQ(from_arg.len, from_url.len);
  EXPECT_EQ(0, memcmp(&from_arg.ss, &from_url.ss, from_arg.len));
  EXPECT_EQ(1u, reinterpret_cast<const struct sockaddr_in6*>(&from_url.ss)->sin6_scope_id);
}

TEST(ResolveAll, LiteralsNeverReachTheResolver) {
  const struct {
    const char* host;
    int count;
  } literals[] = {
      {"::1", 1},  {"[2001:db8::2]", 1},     {"192.0.2.9", 1}, {"fe80::1%1", 1}, {"fe80::1%nosuchif0", 0},
      {"[::1", 0}, {"1:2:3:4:5:6:7:8:9", 0}, {"300.1.1.1", 0}};
  for (const auto& c : literals) {
    g_lookups = 0;
    struct sockaddr_storage out[2];
    EXPECT_EQ(c.count, nvrkit_resolve_all(c.host, out, 2)) << c.host;
    EXPECT_EQ(0, g_lookups.load()) << c.host << " went to the resolver";
  }
  struct sockaddr_storage one;
  EXPECT_EQ(-1, nvrkit_resolve_all(nullptr, &one, 1));
  EXPECT_EQ(-1, nvrkit_resolve_all("::1", nullptr, 1));
  EXPECT_EQ(-1, nvrkit_resolve_all("::1", &one, 0));
  ASSERT_EQ(1, nvrkit_resolve_all("[::1]", &one, 1));
  ASSERT_EQ(AF_INET6, one.ss_family);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<struct sockaddr_in6*>(&one)->sin6_addr));
}

// Names of one family, of both, and none, in a private /etc/hosts; the
// body runs in private mount and network namespaces, so nothing leaves the
// machine. With `ipv6`, the host has an IPv6 address besides ::1.
void with_hosts(bool ipv6, const std::function<void()>& body) {
  nvrtest::with_private_hosts(
      "127.0.0.1 localhost\n"
      "fd00::10 dual.test\n"
      "10.2.0.10 dual.test\n"
      "fd00::20 six.test\n"
      "10.2.0.30 four.test\n",
      [&] {
        if (ipv6) {
          ASSERT_EQ(0, nvrtest::shell("ip -6 addr add fd00:2::1/64 dev lo nodad"));
        }
        body();
      });
}

std::string text_of(const struct sockaddr_storage& ss) {
  char out[kNvrAddressTextMax];
  socklen_t len = ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  return nvrkit_address_text(reinterpret_cast<const struct sockaddr*>(&ss), len, out, sizeof out, false)
             ? out
             : "?";
}

TEST(ResolveAll, NamesGiveBothFamiliesWhileTheIpv4CallsKeepTheirs) {
  NVRTEST_REQUIRE_ROOT();
  with_hosts(true, [] {
    struct sockaddr_storage out[kNvrResolveAllMax];
    int n = nvrkit_resolve_all("dual.test", out, kNvrResolveAllMax);
    EXPECT_EQ(AF_UNSPEC, g_last_family.load());
    ASSERT_EQ(2, n);
    std::string both = text_of(out[0]) + " " + text_of(out[1]);
    EXPECT_NE(std::string::npos, both.find("fd00::10")) << both;
    EXPECT_NE(std::string::npos, both.find("10.2.0.10")) << both;
    ASSERT_EQ(1, nvrkit_resolve_all("six.test", out, kNvrResolveAllMax));
    EXPECT_EQ("fd00::20", text_of(out[0]));
    ASSERT_EQ(1, nvrkit_resolve_all("four.test", out, 1));
    EXPECT_EQ("10.2.0.30", text_of(out[0]));
    EXPECT_EQ(0, nvrkit_resolve_all("none.test", out, kNvrResolveAllMax));

    // The IPv4 text calls: the IPv4 address of a dual name, a failure for an
    // IPv6-only one.
    char ip[32];
    char dual[] = "dual.test";
    char six[] = "six.test";
    ASSERT_TRUE(resolve_ip(ip, dual));
    EXPECT_STREQ("10.2.0.10", ip);
    EXPECT_FALSE(resolve_ip(ip, six));
    EXPECT_EQ(0u, get_host_address(six));
    EXPECT_EQ(inet_addr("10.2.0.10"), get_host_address(dual));

    // One system look-up served both calls of each name.
    g_lookups = 0;
    EXPECT_EQ(2, nvrkit_resolve_all("dual.test", out, kNvrResolveAllMax));
    EXPECT_TRUE(resolve_ip(ip, dual));
    EXPECT_EQ(1, nvrkit_resolve_all("six.test", out, kNvrResolveAllMax));
    EXPECT_EQ(0, g_lookups.load());
  });
}

TEST(ResolveAll, AHostWithoutIpv6AsksForIpv4AloneAsBefore) {
  NVRTEST_REQUIRE_ROOT();
  with_hosts(false, [] {
    struct sockaddr_storage out[kNvrResolveAllMax];
    ASSERT_EQ(1, nvrkit_resolve_all("dual.test", out, kNvrResolveAllMax));
    EXPECT_EQ(AF_INET, g_last_family.load()) << "no AAAA question without an IPv6 address to use";
    EXPECT_EQ("10.2.0.10", text_of(out[0]));
    EXPECT_EQ(0, nvrkit_resolve_all("six.test", out, kNvrResolveAllMax));
    // Literals of either family still parse.
    EXPECT_EQ(1, nvrkit_resolve_all("fd00::1", out, 1));
  });
}

}  // namespace
