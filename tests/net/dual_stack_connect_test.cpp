// Connections to names with addresses of both families, and to link-local
// and ULA addresses, across a veth pair to a camera in its own network
// namespace (support/dual_stack_camera.h), with the names in a private
// /etc/hosts (root). The race is checked by what the camera saw, in order:
// the IPv6 SYN, then the IPv4 SYN, with the kernel's arrival stamps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nvrkit/address.h"
#include "nvrkit/reason.h"
#include "nvrkit/resolve.h"
#include "nvrkit/tcp_session.h"
#include "support/dual_stack_camera.h"
#include "support/emulator.h"
#include "support/http_test_util.h"
#include "support/sandbox.h"
#include "support/timing.h"
#include "tests/net/net_helpers.h"

using nvrtest::DualStackCamera;
using nvrtest::peer_text;
using nvrtest::W;

namespace {

constexpr long long kAttemptDelayNs = 250LL * 1000 * 1000;

// The body runs with the camera up and the names in /etc/hosts, in private
// network and mount namespaces.
void with_camera(const std::function<void(DualStackCamera&)>& body) {
  nvrtest::with_private_hosts(DualStackCamera::kHosts, [&] {
    DualStackCamera camera;
    ASSERT_TRUE(camera.ok()) << camera.error();
    body(camera);
  });
}

// What the camera reported, in order, until a line starting with `last`.
struct Seen {
  long long syn6 = 0;  // first IPv6 SYN's arrival (ns), 0 when none
  long long syn4 = 0;
  std::vector<long long> syns;  // every SYN's arrival, in order
  std::string order;            // "6", "4", "a6", "a4" as they came
};

// `count` lines at most (0: no limit).
Seen seen_until(DualStackCamera& camera, const std::string& last, size_t count = 0) {
  Seen s;
  size_t lines = 0;
  for (std::string line = camera.next(10000); !line.empty(); line = camera.next(10000)) {
    if (line.rfind("syn 6 ", 0) == 0 && s.syn6 == 0) s.syn6 = std::stoll(line.substr(6));
    if (line.rfind("syn 4 ", 0) == 0 && s.syn4 == 0) s.syn4 = std::stoll(line.substr(6));
    if (line.rfind("syn ", 0) == 0) s.syns.push_back(std::stoll(line.substr(6)));
    s.order += (line.rfind("syn ", 0) == 0 ? line.substr(4, 1) : "a" + line.substr(7, 1)) + " ";
    if (line.rfind(last, 0) == 0 || ++lines == count) break;
  }
  return s;
}

TEST(DualStackConnect, SilentIpv6StartsFirstAndIpv4WinsAtLeast250MsLater) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    TTCPSession s(W("cam-drop6.test"), DualStackCamera::kPort, true, 5, true, nullptr, -1);
    ASSERT_GE(s.sock, 0) << "connected over IPv4 within the call's limit";
    EXPECT_EQ("10.78.0.2:8554", peer_text(s));
    EXPECT_STREQ("10.78.0.2", s.ip_text);
    EXPECT_EQ(inet_addr("10.78.0.2"), s.get_ip_address());
    Seen seen = seen_until(camera, "accept");
    EXPECT_EQ("6 4 a4 ", seen.order);
    ASSERT_NE(0, seen.syn6);
    ASSERT_NE(0, seen.syn4);
    EXPECT_GE(seen.syn4 - seen.syn6, kAttemptDelayNs)
        << "IPv4 started " << (seen.syn4 - seen.syn6) / 1000 << " us after IPv6";
  });
}

TEST(DualStackConnect, WorkingIpv6WinsBeforeIpv4Starts) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    TTCPSession s(W("cam-both.test"), DualStackCamera::kPort, true, 5, true, nullptr, -1);
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ("[fd00:77::3]:8554", peer_text(s));
    EXPECT_STREQ("fd00:77::3", s.ip_text);
    EXPECT_EQ(0u, s.get_ip_address());
    EXPECT_EQ("6 a6 ", seen_until(camera, "accept").order);
    // Nothing more: the IPv4 attempt never started.
    EXPECT_EQ("", camera.next(400));
  });
}

TEST(DualStackConnect, RefusedIpv6StartsIpv4AtOnce) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    TTCPSession s(W("cam-refuse6.test"), DualStackCamera::kPort, true, 5, true, nullptr, -1);
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ("10.78.0.2:8554", peer_text(s));
    Seen seen = seen_until(camera, "accept");
    EXPECT_EQ("6 4 a4 ", seen.order);
    EXPECT_LT(seen.syn4 - seen.syn6, kAttemptDelayNs) << "IPv4 waited for the delay after a refusal";
  });
}

TEST(DualStackConnect, BothSilentFailWithinTheLimitAsATimeOut) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    auto start = std::chrono::steady_clock::now();
    TTCPSession s(W("cam-silent.test"), DualStackCamera::kPort, true, 1, true, nullptr, -1);
    double took = nvrtest::seconds_since(start);
    EXPECT_EQ(-1, s.sock);
    EXPECT_EQ(NvrReason::kConnectTimedOut, nvrkit_last_reason());
    EXPECT_GE(took, 1.0) << "the attempts were held for the whole second";
    EXPECT_LT(took, 10.0) << "hang guard";
    Seen seen = seen_until(camera, "syn 4");
    EXPECT_EQ("6 4 ", seen.order.substr(0, 4));
  });
}

TEST(DualStackConnect, MoreAddressesStartInTurnOneDelayApart) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    TTCPSession s(W("cam-three.test"), DualStackCamera::kPort, true, 1, true, nullptr, -1);
    EXPECT_EQ(-1, s.sock);
    // The first SYN of each attempt; retransmissions come a second later.
    Seen seen = seen_until(camera, "accept", 3);
    EXPECT_EQ("6 4 6 ", seen.order);
    ASSERT_EQ(3u, seen.syns.size());
    EXPECT_GE(seen.syns[1] - seen.syns[0], kAttemptDelayNs);
    EXPECT_GE(seen.syns[2] - seen.syns[1], kAttemptDelayNs);
  });
}

TEST(DualStackConnect, WithoutWaitingTheResolversFirstAddressIsUsed) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera&) {
    struct sockaddr_storage all[kNvrResolveAllMax];
    ASSERT_EQ(2, nvrkit_resolve_all("cam-both.test", all, kNvrResolveAllMax));
    char first[kNvrAddressTextMax];
    socklen_t len = all[0].ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    all[0].ss_family == AF_INET6 ? (void)(reinterpret_cast<sockaddr_in6*>(&all[0])->sin6_port = htons(8554))
                                 : (void)(reinterpret_cast<sockaddr_in*>(&all[0])->sin_port = htons(8554));
    ASSERT_TRUE(nvrkit_address_text(reinterpret_cast<sockaddr*>(&all[0]), len, first, sizeof first, true));
    TTCPSession s(W("cam-both.test"), DualStackCamera::kPort, false, 5, false, nullptr, -1);
    ASSERT_GE(s.sock, 0);
    EXPECT_EQ(first, peer_text(s));
  });
}

TEST(DualStackConnect, LinkLocalWithZoneAndIpv6OnlyNameThroughTheInterface) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    for (const char* host : {"fe80::2%v6c", "[fe80::2%v6c]"}) {
      SCOPED_TRACE(host);
      TTCPSession s(W(host), DualStackCamera::kPort, true, 5, true, W("v6c"), -1);
      ASSERT_GE(s.sock, 0);
      EXPECT_TRUE(s.nic_bound);
      EXPECT_EQ("[fe80::2%v6c]:8554", peer_text(s));
      EXPECT_STREQ("fe80::2%v6c", s.ip_text);
      EXPECT_EQ("6 a6 ", seen_until(camera, "accept").order);
    }
    // Without a zone a link-local address names no link.
    TTCPSession unzoned(W("fe80::2"), DualStackCamera::kPort, true, 1, true, nullptr, -1);
    EXPECT_EQ(-1, unzoned.sock);

    char ip[32];
    EXPECT_FALSE(resolve_ip(ip, W("cam-six.test")));
    TTCPSession six(W("cam-six.test"), DualStackCamera::kPort, true, 5, true, W("v6c"), -1);
    ASSERT_GE(six.sock, 0);
    EXPECT_TRUE(six.nic_bound);
    EXPECT_EQ("[fd00:77::3]:8554", peer_text(six));
    EXPECT_EQ("6 a6 ", seen_until(camera, "accept").order);
  });
}

TEST(DualStackConnect, RaceThroughAnInterfaceThatCannotReachFallsBackAndLeavesTheMarker) {
  NVRTEST_SKIP_UNDER_EMULATOR(nvrtest::kEmulatorPacketStamps);
  NVRTEST_REQUIRE_ROOT();
  with_camera([](DualStackCamera& camera) {
    ASSERT_TRUE(nvrtest::mount_tmpfs("/var"));
    // Bound to the loopback interface, neither family reaches the camera.
    TTCPSession s(W("cam-both.test"), DualStackCamera::kPort, true, 5, true, W("lo"), 3);
    ASSERT_GE(s.sock, 0) << "the unbound race connects";
    EXPECT_EQ("[fd00:77::3]:8554", peer_text(s));
    EXPECT_EQ(0, access("/var/nic_fail_ch_3_lo", F_OK)) << "the failure through the interface is marked";
    EXPECT_EQ("6 a6 ", seen_until(camera, "accept").order) << "only the unbound attempts reach the camera";
  });
}

}  // namespace
