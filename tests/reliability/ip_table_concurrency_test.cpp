// The cached IP table under many threads asking for more names than it has
// slots, while its clock jumps past the freshness limit again and again, so
// entries are claimed, served, left stale and taken over concurrently. An
// answer, when there is one, must always be the address of the name asked.
//
// The binary interposes getaddrinfo (an answer made from the name, no
// network), current_time_stamp (a clock the test moves) and sleep (waits
// for another thread's look-up take a millisecond instead of a second).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/resolve.h"
#include "support/interpose.h"

namespace {
std::atomic<int64_t> fake_now{1000000};
std::atomic<int> lookups{0};

// cam<N>.example resolves to 10.77.<N>.<N>.
std::string address_of(const std::string& name) {
  int n = atoi(name.c_str() + 3);
  return "10.77." + std::to_string(n) + "." + std::to_string(n);
}
}  // namespace

NVRTEST_INTERPOSE int getaddrinfo(const char* name, const char*, const struct addrinfo*,
                                  struct addrinfo** result) {
  ++lookups;
  usleep(200);  // a resolver takes a moment: widen the windows
  if (strncmp(name, "cam", 3) != 0) return EAI_NONAME;
  auto* sa = static_cast<sockaddr_in*>(calloc(1, sizeof(sockaddr_in)));
  sa->sin_family = AF_INET;
  inet_pton(AF_INET, address_of(name).c_str(), &sa->sin_addr);
  auto* ai = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
  ai->ai_family = AF_INET;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
  *result = ai;
  return 0;
}

NVRTEST_INTERPOSE void freeaddrinfo(struct addrinfo* ai) {
  while (ai != nullptr) {
    addrinfo* next = ai->ai_next;
    free(ai->ai_addr);
    free(ai);
    ai = next;
  }
}

NVRTEST_INTERPOSE int64_t current_time_stamp(void) { return fake_now.load(); }

NVRTEST_INTERPOSE unsigned int sleep(unsigned int seconds) {
  usleep(seconds * 1000);
  return 0;
}

namespace {

TEST(IpTableConcurrency, AnswersAreAlwaysTheNameAskedFor) {
  constexpr int kThreads = 16;
  constexpr int kNames = 9;  // more names than slots
  constexpr int kCalls = 400;
  std::atomic<int> answered{0}, refused{0}, wrong{0};
  std::mutex first_lock;
  std::string first_wrong;
  auto note = [&](const std::string& what) {
    ++wrong;
    std::lock_guard<std::mutex> hold(first_lock);
    if (first_wrong.empty()) first_wrong = what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      unsigned seed = static_cast<unsigned>(t) * 2654435761u;
      for (int i = 0; i < kCalls; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The callers move the clock themselves, so entries go stale while
        // others are being served however the threads are scheduled.
        if (i % 50 == 49) fake_now += kIpTableFreshMs / 3;
        std::string name = "cam" + std::to_string((seed >> 16) % kNames) + ".example";
        char ip[32];
        memset(ip, 'x', sizeof ip);
        bool ok = resolve_ip(ip, &name[0]);
        if (ok) {
          ++answered;
          if (address_of(name) != ip)
            note(name + " answered with [" + std::string(ip, strnlen(ip, 32)) + "]");
        } else {
          ++refused;
          // Refused only because the table had no room: never a false failure.
          if (ip[0] != '\0') note(name + " refused with [" + std::string(ip, strnlen(ip, 32)) + "]");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "first: " << first_wrong;
  EXPECT_GT(answered.load(), kThreads * kCalls / 4);
  EXPECT_EQ(answered.load() + refused.load(), kThreads * kCalls);
  EXPECT_GT(lookups.load(), kIpTableSlots);
}

}  // namespace
