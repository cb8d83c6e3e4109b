// Neighbour MAC lookup against real neighbour entries in a private namespace.
#include "nvrkit/mac_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/interpose.h"
#include "support/peer_netns.h"
#include "support/sandbox.h"

namespace {

using nvrtest::sh;

// Reads the monotonic clock, so a change of the wall clock cannot distort a measured wait.
// Fractions of a millisecond are cut off: 999999 ns counts as 0.
long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

unsigned int address(const char* dotted) { return inet_addr(dotted); }

// Copies the characters out, so the result outlives the CString and EXPECT_EQ compares contents,
// not pointers.
std::string text(CString s) { return std::string(static_cast<char*>(s)); }

// A failed ASSERT here returns only from this helper, so each caller must check HasFatalFailure
// before going on. b0 stays down, so nothing answers on the link and the entries are those the
// tests add.
void make_link() {
  ASSERT_TRUE(sh("ip link add a0 type veth peer name b0"));
  ASSERT_TRUE(sh("ip addr add 192.168.1.1/24 dev a0 && ip link set a0 up"));
}

TEST(RemoteMac, OneLookAtRealEntries) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    make_link();
    if (testing::Test::HasFatalFailure()) return;
    const int fds = nvrtest::open_fd_count();
    ASSERT_TRUE(sh("ip neigh add 192.168.1.20 lladdr 00:11:22:AA:BB:CC dev a0 nud permanent"));
    ASSERT_TRUE(sh("ip neigh add 192.168.1.7 dev a0 nud incomplete"));
    EXPECT_EQ("00:11:22:aa:bb:cc", text(do_FindRemoteMAC(address("192.168.1.20"))))
        << "the address as the kernel writes it";
    EXPECT_EQ(kNoRemoteMac, text(do_FindRemoteMAC(address("192.168.1.2"))))
        << "192.168.1.2 is not 192.168.1.20";
    EXPECT_EQ(kNoRemoteMac, text(do_FindRemoteMAC(address("192.168.1.7")))) << "an incomplete entry";
    EXPECT_EQ(kNoRemoteMac, text(do_FindRemoteMAC(address("192.168.1.99")))) << "no entry at all";

    ASSERT_TRUE(sh("ip neigh add 192.168.1.2 lladdr 00:11:22:dd:ee:ff dev a0 nud permanent"));
    EXPECT_EQ("00:11:22:dd:ee:ff", text(do_FindRemoteMAC(address("192.168.1.2"))));
    EXPECT_EQ("00:11:22:aa:bb:cc", text(do_FindRemoteMAC(address("192.168.1.20"))));
    ASSERT_TRUE(sh("ip neigh del 192.168.1.20 dev a0"));
    EXPECT_EQ(kNoRemoteMac, text(do_FindRemoteMAC(address("192.168.1.20"))))
        << "192.168.1.20 is not 192.168.1.2";

    nvrtest::watch_fopen("/proc/net/arp");
    EXPECT_EQ("00:11:22:dd:ee:ff", text(FindRemoteMAC(address("192.168.1.2"))));
    EXPECT_EQ(1u, nvrtest::take_fopen_times().size()) << "a complete entry is found on the first look";
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

TEST(RemoteMac, EntryCompletingLaterIsFoundOnTheSixthLook) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET, [] {
    make_link();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sh("ip neigh add 192.168.1.30 dev a0 nud incomplete"));
    // Looks come 200 ms apart: an entry completed after about 0.9 s is seen
    // by the first look after it. The command waits, already started, for
    // its cue, so only the `ip` run itself follows it. Each look is recorded
    // (the open of the neighbour table), so the checks hold on a loaded
    // machine, however late the `ip` run or the looks come: the entry is
    // never found before its cue, and the look before the one that found it
    // came before the entry was complete.
    FILE* cue =
        popen("read go && ip neigh replace 192.168.1.30 lladdr 02:aa:bb:cc:dd:30 dev a0 nud permanent", "w");
    ASSERT_NE(nullptr, cue);
    nvrtest::watch_fopen("/proc/net/arp");
    long long start = now_ms();
    std::atomic<long long> completed{0};
    std::thread completer([start, cue, &completed] {
      while (now_ms() - start < 880) usleep(1000);
      fputs("go\n", cue);
      fflush(cue);
      pclose(cue);  // returns once the entry is complete
      completed = now_ms() - start;
    });
    std::string mac = text(FindRemoteMAC(address("192.168.1.30")));
    long long took = now_ms() - start;
    completer.join();
    const std::vector<long long> looks = nvrtest::take_fopen_times();
    EXPECT_EQ("02:aa:bb:cc:dd:30", mac);
    EXPECT_GE(took, 880) << "found before the entry was completed";
    ASSERT_GE(looks.size(), 2u) << "found on the first look, before its cue";
    for (size_t i = 1; i < looks.size(); ++i) {
      EXPECT_GE(looks[i] - looks[i - 1], 200 - 1) << "no pause of 200 ms before look " << i + 1;
    }
    EXPECT_LT(looks[looks.size() - 2] - start, completed.load())
        << "not found by the first look after completion at " << completed.load() << " ms";
  });
}

TEST(RemoteMac, UnreadableTableFindsNothing) {
  NVRTEST_REQUIRE_ROOT();
  nvrtest::run_isolated(CLONE_NEWNET | CLONE_NEWNS, [] {
    make_link();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sh("ip neigh add 192.168.1.20 lladdr 00:11:22:aa:bb:cc dev a0 nud permanent"));
    // "/proc/net" leads to this directory, so the mount hides the neighbour table while the kernel
    // still holds the entry.
    ASSERT_EQ(0, mount("tmpfs", "/proc/self/net", "tmpfs", 0, "mode=0")) << strerror(errno);
    const int fds = nvrtest::open_fd_count();
    EXPECT_EQ(kNoRemoteMac, text(do_FindRemoteMAC(address("192.168.1.20"))));
    EXPECT_EQ(fds, nvrtest::open_fd_count());
  });
}

}  // namespace
