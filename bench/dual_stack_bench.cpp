// The race between the families of a dual-stack name (RFC 8305), across a
// veth pair to a camera in its own network namespace
// (tests/support/dual_stack_camera.h), names in a private /etc/hosts (root
// only). Each iteration is one connection, from the call to connected:
//   race_drop6/*     the IPv6 address drops every packet: IPv4 wins after
//                    the attempt delay (250 ms for both);
//   race_refuse6/*   the IPv6 address refuses: IPv4 starts at once;
//   race_both/*      both answer: IPv6 wins before IPv4 starts.
// nvrkit is the interface-aware TTCPSession constructor; the anchor is
// libcurl's happy eyeballs (CURLOPT_CONNECT_ONLY) with the same 250 ms delay.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "nvrkit/tcp_session.h"
#include "private_net.h"
#include "support/dual_stack_camera.h"

namespace {

std::unique_ptr<nvrtest::DualStackCamera> g_camera;
std::string g_setup_error;
char g_dir[] = "/tmp/nvrkit-dual-XXXXXX";

void race_nvrkit(benchmark::State& state, const char* name) {
  if (!g_camera) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  for (auto _ : state) {
    TTCPSession s(const_cast<char*>(name), nvrtest::DualStackCamera::kPort, true, 5, true, nullptr, -1);
    if (s.sock < 0) {
      state.SkipWithError("no connection");
      break;
    }
    state.PauseTiming();
    g_camera->drain();
    state.ResumeTiming();
  }
}

void race_libcurl(benchmark::State& state, const char* name) {
  if (!g_camera) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  const std::string url =
      std::string("http://") + name + ":" + std::to_string(nvrtest::DualStackCamera::kPort) + "/";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 250L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    state.PauseTiming();
    g_camera->drain();
    state.ResumeTiming();
  }
}

// Private network and mount namespaces, the names, and the camera.
bool set_up() {
  if (!nvrkit_bench::enter_private_net(&g_setup_error)) return false;
  if (mkdtemp(g_dir) == nullptr) {
    g_setup_error = "cannot make a folder for the names";
    return false;
  }
  nvrtest::DualStackCamera::write_hosts(g_dir);
  for (const char* f : {"hosts", "nsswitch.conf"}) {
    std::string src = std::string(g_dir) + "/" + f;
    std::string dst = std::string("/etc/") + f;
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      g_setup_error = "cannot mount the names";
      return false;
    }
  }
  // Tens of thousands of connections to one camera port: the client's
  // closed ones wait in TIME_WAIT and would use up the local ports.
  if (system("ip link set lo up && sysctl -qw net.ipv4.tcp_tw_reuse=1") != 0) {
    g_setup_error = "cannot set up the namespace";
    return false;
  }
  g_camera = std::make_unique<nvrtest::DualStackCamera>();
  if (!g_camera->ok()) {
    g_setup_error = "no camera: " + g_camera->error();
    g_camera.reset();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  set_up();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const struct {
    const char* bench;
    const char* name;
  } cases[] = {
      {"race_drop6", "cam-drop6.test"}, {"race_refuse6", "cam-refuse6.test"}, {"race_both", "cam-both.test"}};
  for (const auto& c : cases) {
    const char* name = c.name;
    benchmark::RegisterBenchmark((std::string(c.bench) + "/nvrkit").c_str(),
                                 [name](benchmark::State& s) { race_nvrkit(s, name); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(c.bench) + "/libcurl").c_str(),
                                 [name](benchmark::State& s) { race_libcurl(s, name); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  g_camera.reset();
  for (const char* f : {"/hosts", "/nsswitch.conf"}) {
    umount((std::string("/etc") + f).c_str());
    unlink((std::string(g_dir) + f).c_str());
  }
  rmdir(g_dir);
  return 0;
}
