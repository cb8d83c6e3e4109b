// The name cache behind the IP table, against the real system resolver
// asking a counting DNS server (support/dns_responder.h) inside private
// network and mount namespaces: many names, failures, waiters, calls with a
// deadline and a silent server, the pool of background look-ups, forks and
// the exit of a process with a look-up under way.
#include "net/name_cache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/call_deadline.h"
#include "nvrkit/reason.h"
#include "nvrkit/resolve.h"
#include "support/dns_responder.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// cam-<N>.test is 10.9.<N / 256>.<N % 256>; other names do not exist.
std::string address_of(const std::string& name) {
  int n = 0;
  if (sscanf(name.c_str(), "cam-%d.test", &n) != 1 || name != "cam-" + std::to_string(n) + ".test") return "";
  return "10.9." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

std::string cam(int n) { return "cam-" + std::to_string(n) + ".test"; }

bool resolve(const std::string& name, std::string* ip) {
  char out[32];
  memset(out, 'x', sizeof out);
  std::string n(name);
  bool ok = resolve_ip(out, &n[0]);
  *ip = std::string(out, strnlen(out, sizeof out));
  return ok;
}

// Runs `body` in private namespaces with the resolver pointed at a counting
// DNS server that waits `resolver_timeout_s` for an answer.
void with_dns(const std::function<void(nvrtest::DnsResponder&)>& body, int resolver_timeout_s = 1) {
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [&] {
    nvrtest::TempDir dir;
    ASSERT_TRUE(nvrtest::use_private_resolver(dir.path(), resolver_timeout_s));
    nvrtest::DnsResponder dns(address_of);
    ASSERT_TRUE(dns.ok());
    body(dns);
  });
}

int threads_of_process() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(NameCache, ManyNamesAndTheirFailuresOneQueryEach) {
  NVRTEST_REQUIRE_ROOT();
  with_dns([](nvrtest::DnsResponder& dns) {
    // Far more names than table slots, from several threads, each twice;
    // one name in five does not exist.
    constexpr int kNames = 500;
    constexpr int kThreads = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int pass = 0; pass < 2; ++pass) {
          for (int i = t; i < kNames; i += kThreads) {
            std::string name = i % 5 == 4 ? "gone-" + std::to_string(i) + ".test" : cam(i);
            std::string ip;
            bool ok = resolve(name, &ip);
            std::string want = address_of(name);
            if (ok != !want.empty() || (ok && ip != want) || (!ok && ip != "-" && !ip.empty())) ++wrong;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
    for (int i = 0; i < kNames; ++i) {
      std::string name = i % 5 == 4 ? "gone-" + std::to_string(i) + ".test" : cam(i);
      EXPECT_EQ(1, dns.queries(name)) << name;
    }
    EXPECT_EQ(kNames, dns.total());
  });
}

TEST(NameCache, WaitersWakeWhenTheAnswerArrives) {
  NVRTEST_REQUIRE_ROOT();
  with_dns([](nvrtest::DnsResponder& dns) {
    dns.set_delay_ms(300);
    constexpr int kWaiters = 8;
    std::vector<std::string> ips(kWaiters);
    std::vector<char> oks(kWaiters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) threads.emplace_back([&, i] { oks[i] = resolve(cam(7), &ips[i]); });
    for (auto& th : threads) th.join();
    for (int i = 0; i < kWaiters; ++i) {
      EXPECT_TRUE(oks[i]) << i;
      EXPECT_EQ(address_of(cam(7)), ips[i]) << i;
    }
    EXPECT_EQ(1, dns.queries(cam(7)));
  });
}

TEST(NameCache, CallWithADeadlineReturnsByItWhileTheServerIsSilent) {
  NVRTEST_REQUIRE_ROOT();
  with_dns(
      [](nvrtest::DnsResponder& dns) {
        dns.set_silent(true);
        std::string ip;
        for (int call = 0; call < 2; ++call) {
          auto start = Clock::now();
          bool ok;
          {
            nvrkit::CallDeadlineScope scope(nvrkit::Deadline::after_ms(300));
            ok = resolve(cam(1), &ip);
          }
          auto took = Clock::now() - start;
          EXPECT_FALSE(ok);
          EXPECT_EQ("", ip);
          EXPECT_EQ(NvrReason::kDeadlinePassed, nvrkit_last_reason());
          // The deadline's clock counts whole milliseconds.
          EXPECT_GE(took, std::chrono::milliseconds(299));
          // The resolver waits five seconds for the silent server.
          EXPECT_LT(took, std::chrono::seconds(4)) << "the call waited for the resolver, not its deadline";
        }
        EXPECT_EQ(1, dns.queries(cam(1))) << "the second call waited for the look-up under way";
      },
      5);
}

TEST(NameCache, LateAnswerFillsTheCacheAndTheTable) {
  NVRTEST_REQUIRE_ROOT();
  with_dns([](nvrtest::DnsResponder& dns) {
    dns.set_delay_ms(500);
    std::string ip;
    {
      nvrkit::CallDeadlineScope scope(nvrkit::Deadline::after_ms(50));
      EXPECT_FALSE(resolve(cam(2), &ip));
    }
    for (int i = 0; i < 400 && dns.answered() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, dns.answered());
    // Without a deadline: the answer of the background look-up, no new query.
    EXPECT_TRUE(resolve(cam(2), &ip));
    EXPECT_EQ(address_of(cam(2)), ip);
    EXPECT_EQ(1, dns.queries(cam(2)));
    char out[32];
    std::string n = cam(2);
    EXPECT_EQ(kIpTableNoLookup, get_from_ip_table(&n[0], out));
    EXPECT_EQ(address_of(cam(2)), std::string(out));
  });
}

TEST(NameCache, BackgroundLookupsStayWithinThePool) {
  NVRTEST_REQUIRE_ROOT();
  with_dns(
      [](nvrtest::DnsResponder& dns) {
        dns.set_silent(true);
        const int before = threads_of_process();
        int most = 0;
        for (int i = 0; i < 40; ++i) {
          std::string ip;
          nvrkit::CallDeadlineScope scope(nvrkit::Deadline::after_ms(20));
          EXPECT_FALSE(resolve(cam(100 + i), &ip));
          most = std::max(most, nvrkit::net::name_cache_stats().pool_threads);
          EXPECT_LE(threads_of_process(), before + kNameLookupThreads);
        }
        EXPECT_EQ(kNameLookupThreads, most);
        EXPECT_GE(dns.total(), kNameLookupThreads);
      },
      5);
}

// The fork tests fork a process in which no thread but the forking one runs
// (a sanitizer's allocator lock held by another thread at the fork would
// stay held in the child): the DNS server is a process of its own, or a
// socket nobody reads.

// A DNS server process (forked before any thread starts) that drops the
// first query of each name and answers the later ones; killed by the caller.
pid_t start_dns_dropping_first_queries() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    char c = 0;
    bool up = read(ready[0], &c, 1) == 1 && c == 'u';
    close(ready[0]);
    return up ? pid : -1;
  }
  nvrtest::DnsResponder dns(address_of);
  dns.set_drop_first(true);
  (void)!write(ready[1], dns.ok() ? "u" : "x", 1);
  for (;;) pause();
}

// Runs `body` in private namespaces with the resolver (five-second time-out)
// pointed at 127.0.0.1:53, where the body puts whatever answers there.
void with_resolver_only(const std::function<void()>& body) {
  nvrtest::run_isolated(CLONE_NEWNS | CLONE_NEWNET, [&] {
    nvrtest::TempDir dir;
    ASSERT_TRUE(nvrtest::use_private_resolver(dir.path(), 5));
    body();
  });
}

TEST(NameCache, ForkedChildLooksUpWhatTheParentHadUnderWay) {
  NVRTEST_REQUIRE_ROOT();
  with_resolver_only([] {
    pid_t dns = start_dns_dropping_first_queries();
    ASSERT_GT(dns, 0);
    // The parent's look-up of cam-3 hangs (its query dropped), in the pool
    // and in a table slot, when the process forks.
    std::string ip;
    {
      nvrkit::CallDeadlineScope scope(nvrkit::Deadline::after_ms(50));
      EXPECT_FALSE(resolve(cam(3), &ip));
    }
    ASSERT_EQ(1, nvrkit::net::name_cache_stats().pool_threads);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Neither the pool nor the look-up under way exists here: the child
      // asks again at once (and is answered) instead of waiting for them.
      int code = nvrkit::net::name_cache_stats().pool_threads == 0 ? 0 : 1;
      std::string got;
      if (!resolve(cam(3), &got) || got != address_of(cam(3))) code |= 2;
      _exit(code);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: pool threads inherited, 2: no answer in the child";
    kill(dns, SIGKILL);
    waitpid(dns, nullptr, 0);
  });
}

TEST(NameCache, ProcessExitsWithALookupUnderWay) {
  NVRTEST_REQUIRE_ROOT();
  with_resolver_only([] {
    // A DNS server that never answers: a socket nobody reads.
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string ip;
      {
        nvrkit::CallDeadlineScope scope(nvrkit::Deadline::after_ms(50));
        resolve(cam(4), &ip);
      }
      exit(nvrkit::net::name_cache_stats().pool_threads == 1 ? 0 : 3);
    }
    int status = -1;
    auto start = Clock::now();
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The resolver waits five seconds for the silent server.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "exit waited for the silent server";
    char query[512];
    EXPECT_GT(recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the look-up never reached the server";
    close(silent);
  });
}

}  // namespace
