// The name cache at a large site, against the system resolver asking a
// counting DNS server (tests/support/dns_responder.h) in private network and
// mount namespaces (root only):
//   name_site_1000/*    1,000 camera names, each connected to three times
//                       within the minute: resolve_ip against a bare
//                       getaddrinfo per connection; the counter
//                       queries_per_name is what the DNS server saw;
//   name_waiters_8/*    eight threads asking at once for one name that the
//                       server answers after 50 ms: until the last of them
//                       has its answer (resolve_ip), against one
//                       getaddrinfo of such a name.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/resolve.h"
#include "private_net.h"
#include "support/dns_responder.h"

namespace {

constexpr int kNames = 1000;
constexpr int kConnectionsPerName = 3;
constexpr int kWaiters = 8;
constexpr int kAnswerDelayMs = 50;

// Every name exists: n.<anything> is 10.8.<n / 256>.<n % 256>.
std::string address_of(const std::string& name) {
  int n = atoi(name.c_str() + name.find('-') + 1) % 65536;
  return "10.8." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

std::unique_ptr<nvrtest::DnsResponder> g_dns;
std::string g_setup_error;
char g_dir[] = "/tmp/nvrkit-dns-XXXXXX";
std::atomic<int> g_serial{0};  // fresh names for every iteration

bool resolve(const std::string& name) {
  char out[32];
  std::string n(name);
  return resolve_ip(out, &n[0]);
}

bool system_resolve(const std::string& name) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* r = nullptr;
  bool ok = getaddrinfo(name.c_str(), nullptr, &hints, &r) == 0;
  if (r != nullptr) freeaddrinfo(r);
  return ok;
}

template <typename Resolve>
void site(benchmark::State& state, Resolve resolve_one) {
  if (!g_dns) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  g_dns->set_delay_ms(0);
  double queries = 0, names = 0;
  for (auto _ : state) {
    const int base = g_serial.fetch_add(kNames) + 1;
    const int before = g_dns->total();
    int failed = 0;
    for (int c = 0; c < kConnectionsPerName; ++c)
      for (int i = 0; i < kNames; ++i) failed += !resolve_one("site-" + std::to_string(base + i) + ".test");
    if (failed != 0) state.SkipWithError("a name did not resolve");
    queries += g_dns->total() - before;
    names += kNames;
  }
  state.counters["queries_per_name"] = queries / names;
}

void site_nvrkit(benchmark::State& state) { site(state, resolve); }
void site_getaddrinfo(benchmark::State& state) { site(state, system_resolve); }

void waiters_nvrkit(benchmark::State& state) {
  if (!g_dns) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  g_dns->set_delay_ms(kAnswerDelayMs);
  double slowest_sum = 0;
  for (auto _ : state) {
    const std::string name = "wait-" + std::to_string(g_serial.fetch_add(1) + 1) + ".test";
    std::atomic<int> failed{0};
    std::vector<double> took(kWaiters);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kWaiters; ++t) {
      threads.emplace_back([&, t] {
        if (!resolve(name)) ++failed;
        took[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    }
    for (auto& th : threads) th.join();
    if (failed != 0) state.SkipWithError("a waiter had no answer");
    double slowest = 0;
    for (double t : took) slowest = std::max(slowest, t);
    slowest_sum += slowest;
    state.SetIterationTime(slowest);
  }
  state.counters["slowest_waiter_ms"] = 1000 * slowest_sum / static_cast<double>(state.iterations());
}

void waiters_getaddrinfo(benchmark::State& state) {
  if (!g_dns) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  g_dns->set_delay_ms(kAnswerDelayMs);
  for (auto _ : state) {
    const std::string name = "wait-" + std::to_string(g_serial.fetch_add(1) + 1) + ".test";
    auto start = std::chrono::steady_clock::now();
    if (!system_resolve(name)) state.SkipWithError("no answer");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// Private namespaces, loopback up, and the resolver pointed at the server.
bool set_up() {
  if (!nvrkit_bench::enter_private_net(&g_setup_error)) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr = {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  if (!up || mkdtemp(g_dir) == nullptr || !nvrtest::use_private_resolver(g_dir)) {
    g_setup_error = "cannot set up the private resolver";
    return false;
  }
  g_dns = std::make_unique<nvrtest::DnsResponder>(address_of);
  if (!g_dns->ok()) {
    g_dns.reset();
    g_setup_error = "cannot bind the DNS server";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  set_up();
  benchmark::RegisterBenchmark("name_site_1000/nvrkit", site_nvrkit)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("name_site_1000/getaddrinfo", site_getaddrinfo)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("name_waiters_8/nvrkit", waiters_nvrkit)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("name_waiters_8/getaddrinfo", waiters_getaddrinfo)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_dns.reset();
  for (const char* f : {"/hosts", "/nsswitch.conf", "/resolv.conf"}) unlink((std::string(g_dir) + f).c_str());
  rmdir(g_dir);
  return 0;
}
