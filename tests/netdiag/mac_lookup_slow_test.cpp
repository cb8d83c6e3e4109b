// Neighbour MAC lookup that never finds its entry: it gives up after twenty
// looks and four seconds of pauses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <string>
#include <vector>

#include "nvrkit/mac_lookup.h"
#include "support/interpose.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

TEST(RemoteMacSlow, IncompleteEntryGivesUpAfterTwentyLooks) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    ASSERT_TRUE(nvrtest::sh("ip link add a0 type veth peer name b0 && ip link set a0 up"));
    ASSERT_TRUE(nvrtest::sh("ip neigh add 192.168.1.7 dev a0 nud incomplete"));
    nvrtest::watch_fopen("/proc/net/arp");
    long long start = now_ms();
    CString mac = FindRemoteMAC(inet_addr("192.168.1.7"));
    long long took = now_ms() - start;
    const std::vector<long long> looks = nvrtest::take_fopen_times();
    EXPECT_STREQ(kNoRemoteMac, static_cast<char*>(mac));
    EXPECT_EQ(20u, looks.size()) << "twenty looks at the neighbour table";
    for (size_t i = 1; i < looks.size(); ++i) {
      EXPECT_GE(looks[i] - looks[i - 1], 200 - 1) << "no pause of 200 ms before look " << i + 1;
    }
    EXPECT_GE(took, 4000) << "twenty pauses of 200 ms";
  });
}

}  // namespace
