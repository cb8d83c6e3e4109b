// Host-name classification and the cached IP table, against the real system
// resolver reading a private /etc/hosts inside a private mount and network
// namespace. The test binary interposes getaddrinfo (to count real look-ups),
// current_time_stamp (to move time) and sleep (so waits on another thread's
// look-up cost no real seconds).
#include "nvrkit/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/interpose.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

std::atomic<int> g_lookups{0};
std::atomic<int64_t> g_clock_shift{0};
// When non-zero, the time stamp is exactly this (milliseconds).
std::atomic<int64_t> g_fixed_now{0};
std::atomic<int> g_sleeps{0};
// While set, a look-up of this name blocks until g_release is set.
std::atomic<const char*> g_block_name{nullptr};
std::atomic<bool> g_first_done{false};  // the blocked look-up has returned
std::atomic<bool> g_release{false};

}  // namespace

NVRTEST_INTERPOSE int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** result) {
  static const auto real = NVRTEST_NEXT(getaddrinfo);
  g_lookups++;
  const char* block = g_block_name.load();
  if (block != nullptr && name != nullptr && strcmp(block, name) == 0) {
    while (!g_release.load()) usleep(1000);
  }
  return real(name, service, hints, result);
}

NVRTEST_INTERPOSE int64_t current_time_stamp(void) {
  static const auto real = NVRTEST_NEXT(current_time_stamp);
  int64_t fixed = g_fixed_now.load();
  return fixed != 0 ? fixed : real() + g_clock_shift.load();
}

NVRTEST_INTERPOSE unsigned int sleep(unsigned int) {
  g_sleeps++;
  usleep(2000);
  // Once the blocked look-up is released, a wait lasts until it is done
  // (at most 5 s): the real wait, a second, outlasts a look-up by far, while
  // 2 ms does not under an emulator.
  for (int i = 0; g_release.load() && !g_first_done.load() && i < 5000; ++i) usleep(1000);
  return 0;
}

namespace {

const char kHosts[] =
    "127.0.0.1 localhost\n"
    "10.1.0.1 cam-a.test\n"
    "10.1.0.2 cam-b.test\n"
    "10.1.0.3 cam-c.test\n"
    "10.1.0.4 cam-d.test\n"
    "10.1.0.5 cam-e.test\n";

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs `body` in a child with its own /etc/hosts (names above only, no DNS)
// and its own network namespace, so nothing leaves the machine.
void with_private_hosts(const std::function<void()>& body) {
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [&] {
    nvrtest::TempDir dir;
    write_file(dir.file("hosts"), kHosts);
    write_file(dir.file("nsswitch.conf"), "hosts: files\n");
    write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    ASSERT_TRUE(nvrtest::bind_mount(dir.file("hosts"), "/etc/hosts"));
    ASSERT_TRUE(nvrtest::bind_mount(dir.file("nsswitch.conf"), "/etc/nsswitch.conf"));
    ASSERT_TRUE(nvrtest::bind_mount(dir.file("resolv.conf"), "/etc/resolv.conf"));
    body();
  });
}

bool resolve(const char* name, std::string* ip) {
  char out[32];
  memset(out, 'x', sizeof(out));
  std::string n(name);
  bool ok = resolve_ip(out, &n[0]);
  *ip = std::string(out, strnlen(out, sizeof(out)));
  return ok;
}

int table_lookup(const char* name, std::string* ip) {
  char out[32];
  std::string n(name);
  int r = get_from_ip_table(&n[0], out);
  *ip = out;
  return r;
}

TEST(IsDomainName, ClassifiesHostNamesAndAddresses) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"camera-1.example", true},
      {"10.0.0.1", false},
      {"-cam.lan", false},
      {"cam-.lan", false},
      {"ca--m.lan", false},
      {"1.2.3.4a", true},
      {"a..b", true},
      {"", false},
      {"...", false},
      {"cam_1.lan", true},
      {"localhost", true},
      {"123", false},
      {"a.-b", false},
      {"x-y-z", true},
      {".cam.", true},
      {"1.2.3.4.5", false},
  };
  for (const Case& c : cases) {
    std::string text(c.text);
    EXPECT_EQ(c.expected, is_domain_name(&text[0])) << '"' << c.text << '"';
  }
}

TEST(IsDomainName, LooksAtTheFirst1023CharactersOnly) {
  // A '-' ending the label matters only inside the examined part.
  std::string text(1023, '1');
  text[0] = 'a';
  text += "-";
  EXPECT_TRUE(is_domain_name(&text[0]));
  text[1022] = '-';
  EXPECT_FALSE(is_domain_name(&text[0]));
}

TEST(ResolveIp, NullOrEmptyNameLeavesOutputUntouched) {
  char out[32] = "keep";
  EXPECT_FALSE(resolve_ip(out, nullptr));
  char empty[] = "";
  EXPECT_FALSE(resolve_ip(out, empty));
  EXPECT_STREQ("keep", out);
  EXPECT_EQ(0, g_lookups.load());
}

TEST(ResolveIp, OneLookupPerNamePerMinute) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    nvrtest::LogCapture log;
    std::string ip;
    ASSERT_TRUE(resolve("cam-a.test", &ip));
    EXPECT_EQ("10.1.0.1", ip);
    EXPECT_TRUE(log.contains("resolve_ip succ: [cam-a.test] -> [10.1.0.1]")) << log.dump();
    EXPECT_TRUE(resolve("cam-a.test", &ip));
    EXPECT_EQ("10.1.0.1", ip);
    EXPECT_EQ(1, g_lookups.load());
  });
}

TEST(ResolveIp, FreshThroughExactlyOneMinuteStaleOneMillisecondLater) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    nvrtest::LogCapture log;
    std::string ip;
    g_fixed_now = 1000000;
    ASSERT_TRUE(resolve("cam-a.test", &ip));
    g_fixed_now = 1000000 + kIpTableFreshMs;
    EXPECT_TRUE(resolve("cam-a.test", &ip));
    EXPECT_EQ(1, g_lookups.load());
    g_fixed_now = 1000000 + kIpTableFreshMs + 1;
    EXPECT_TRUE(resolve("cam-a.test", &ip));
    EXPECT_EQ("10.1.0.1", ip);
    EXPECT_EQ(2, g_lookups.load());
    EXPECT_EQ(2, log.count("resolve_ip succ: [cam-a.test]"));
  });
}

TEST(ResolveIp, StaleEntryIsRenewedInItsOwnSlot) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    std::string ip;
    ASSERT_TRUE(resolve("cam-a.test", &ip));
    ASSERT_TRUE(resolve("cam-b.test", &ip));
    g_clock_shift = kIpTableFreshMs + 1000;
    // The caller is handed the name's own slot and the entry becomes pending.
    EXPECT_EQ(1, table_lookup("cam-b.test", &ip));
    EXPECT_EQ("", ip);
    char name[] = "cam-b.test";
    char addr[] = "10.1.0.2";
    EXPECT_EQ(0, set_into_ip_table(1, name, addr));
    EXPECT_EQ(kIpTableNoLookup, table_lookup("cam-b.test", &ip));
    EXPECT_EQ("10.1.0.2", ip);
  });
}

TEST(ResolveIp, FailureIsCachedForAMinute) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    nvrtest::LogCapture log;
    std::string ip;
    EXPECT_FALSE(resolve("nowhere.invalid", &ip));
    EXPECT_EQ("", ip);
    EXPECT_TRUE(log.contains("resolve_ip fail: [nowhere.invalid] -> []")) << log.dump();
    EXPECT_EQ(1, g_lookups.load());

    EXPECT_FALSE(resolve("nowhere.invalid", &ip));
    EXPECT_EQ("-", ip);
    EXPECT_EQ(1, g_lookups.load());

    g_clock_shift = kIpTableFreshMs + 1000;
    EXPECT_FALSE(resolve("nowhere.invalid", &ip));
    EXPECT_EQ(2, g_lookups.load());
  });
}

TEST(ResolveIp, FifthNameIsServedByTheNameCacheThenTakesTheHighestStaleSlot) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    std::string ip;
    ASSERT_TRUE(resolve("cam-a.test", &ip));  // slot 0
    ASSERT_TRUE(resolve("cam-b.test", &ip));  // slot 1
    g_clock_shift = 30000;
    ASSERT_TRUE(resolve("cam-c.test", &ip));  // slot 2
    ASSERT_TRUE(resolve("cam-d.test", &ip));  // slot 3

    // The table is full of fresh names: the fifth is served by the name
    // cache, and not stored in the table.
    EXPECT_TRUE(resolve("cam-e.test", &ip));
    EXPECT_EQ("10.1.0.5", ip);
    EXPECT_EQ(5, g_lookups.load());
    EXPECT_EQ(kIpTableNoLookup, table_lookup("cam-e.test", &ip));
    EXPECT_EQ("", ip);
    EXPECT_TRUE(resolve("cam-e.test", &ip));
    EXPECT_EQ("10.1.0.5", ip);
    EXPECT_EQ(5, g_lookups.load()) << "a name without a slot is looked up once a minute too";
    EXPECT_EQ(inet_addr("10.1.0.5"), get_host_address(const_cast<char*>("cam-e.test")));
    EXPECT_FALSE(resolve("cam-unknown.test", &ip));
    EXPECT_EQ("-", ip);
    EXPECT_EQ(6, g_lookups.load());
    EXPECT_FALSE(resolve("cam-unknown.test", &ip));
    EXPECT_EQ("-", ip);
    EXPECT_EQ(6, g_lookups.load()) << "a failure without a slot is cached too";
    EXPECT_EQ(kIpTableNoLookup, table_lookup("cam-unknown.test", &ip));
    EXPECT_EQ("", ip) << "the table holds no failure for a name without a slot";
    // The first four names are served from the table as before.
    EXPECT_EQ(kIpTableNoLookup, table_lookup("cam-d.test", &ip));
    EXPECT_EQ("10.1.0.4", ip);

    // a and b are stale now, c and d still fresh: e takes slot 1, with the
    // cache's answer of half a minute ago (no look-up), which stays fresh
    // only for what is left of its minute.
    g_lookups = 4;
    g_clock_shift = kIpTableFreshMs + 5000;
    EXPECT_TRUE(resolve("cam-e.test", &ip));
    EXPECT_EQ("10.1.0.5", ip);
    EXPECT_EQ(4, g_lookups.load());
    EXPECT_TRUE(resolve("cam-e.test", &ip));
    EXPECT_EQ(4, g_lookups.load());
    g_clock_shift = kIpTableFreshMs + 30000 + 1000;
    EXPECT_TRUE(resolve("cam-e.test", &ip));
    EXPECT_EQ(5, g_lookups.load()) << "the answer is a minute old: looked up again";
    g_clock_shift = kIpTableFreshMs + 5000;
    EXPECT_EQ(0, table_lookup("cam-a.test", &ip)) << "slot 0 still holds a";
    EXPECT_EQ(kIpTableNoLookup, table_lookup("cam-c.test", &ip));
    EXPECT_EQ("10.1.0.3", ip);
  });
}

TEST(ResolveIp, TwoThreadsAskingAtOnceMakeOneLookup) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    g_block_name = "cam-c.test";
    std::string ip1, ip2;
    bool ok1 = false, ok2 = false;
    std::thread first([&] {
      ok1 = resolve("cam-c.test", &ip1);
      g_first_done = true;
    });
    while (g_lookups.load() == 0) usleep(1000);
    std::atomic<bool> second_done{false};
    std::thread second([&] {
      ok2 = resolve("cam-c.test", &ip2);
      second_done = true;
    });
    // The second caller waits for the answer, neither looking the name up
    // (a second look-up would block too) nor sleeping whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, g_lookups.load()) << "the second caller looked the name up itself";
    EXPECT_FALSE(second_done.load()) << "the second caller did not wait for the answer";
    g_release = true;
    first.join();
    second.join();
    EXPECT_EQ(0, g_sleeps.load()) << "the second caller slept instead of waking on the answer";
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
    EXPECT_EQ("10.1.0.3", ip1);
    EXPECT_EQ("10.1.0.3", ip2);
    EXPECT_EQ(1, g_lookups.load());
  });
}

TEST(GetFromIpTable, GivesUpAfterTenSecondsOnAnUnfinishedLookup) {
  // A claimed entry that nobody completes: the next caller sleeps ten times
  // (one second each) and gets neither a slot nor an address.
  std::string ip;
  ASSERT_EQ(0, table_lookup("cam-a.test", &ip));
  char out[32];
  char name[] = "cam-a.test";
  EXPECT_FALSE(resolve_ip(out, name));
  EXPECT_STREQ("", out);
  EXPECT_EQ(10, g_sleeps.load());
  EXPECT_EQ(0, g_lookups.load());
}

TEST(SetIntoIpTable, RefusesBadIndexAndNullTexts) {
  char name[] = "cam-a.test";
  char addr[] = "10.1.0.1";
  for (int idx : {-1, 4, 1000, -100000}) EXPECT_EQ(0, set_into_ip_table(idx, name, addr));
  EXPECT_EQ(0, set_into_ip_table(0, nullptr, addr));
  EXPECT_EQ(0, set_into_ip_table(0, name, nullptr));
  std::string ip;
  // Nothing was stored: the name is still unknown and gets slot 0.
  EXPECT_EQ(0, table_lookup("cam-a.test", &ip));
}

TEST(GetFromIpTable, NeverWritesMoreThan31CharactersOut) {
  char name[] = "long.test";
  std::string stored(63, '7');
  ASSERT_EQ(0, set_into_ip_table(0, name, &stored[0]));
  char out[48];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(kIpTableNoLookup, get_from_ip_table(name, out));
  EXPECT_EQ(std::string(31, '7'), std::string(out));
  for (size_t i = 32; i < sizeof(out); ++i) EXPECT_EQ('#', out[i]) << i;
  memset(out, '#', sizeof(out));
  EXPECT_TRUE(resolve_ip(out, name));
  EXPECT_EQ(31u, strlen(out));
  EXPECT_EQ('#', out[32]);
}

TEST(GetHostAddress, UncachedLookupInNetworkOrder) {
  NVRTEST_REQUIRE_ROOT();
  with_private_hosts([] {
    char a[] = "cam-d.test";
    char bad[] = "nowhere.invalid";
    EXPECT_EQ(inet_addr("10.1.0.4"), get_host_address(a));
    EXPECT_EQ(0u, get_host_address(bad));
    EXPECT_EQ(0u, get_host_address(nullptr));
    // It does not go through the IP table.
    std::string ip;
    EXPECT_EQ(0, table_lookup("cam-d.test", &ip));
  });
}

}  // namespace
