// Requests per second on loopback against one real nginx: the REST helper on
// fresh connections and on pooled keep-alive connections, at 1, 8 and 32
// threads, and the one-shot HTTP status request with Basic authorisation and
// its default destructor, each beside libcurl's easy interface in the same
// setting (connection reuse forbidden, or kept). Run interleaved:
//   http_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/bench_server.h"
#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
#include "nvrkit/settings.h"

namespace {

const char kUser[] = "admin";
const char kPassword[] = "bench-Pw-1";

// One nginx for the whole run: /status.txt behind Basic, /api/ a fixed JSON
// reply.
nvrbench::BackgroundServer& nginx() {
  static nvrbench::BackgroundServer server("/usr/sbin/nginx", "http", [](const std::string& dir, int port) {
    std::ofstream(dir + "/status.txt") << "camera ok\n";
    std::ofstream(dir + "/htpasswd") << kUser << ":{PLAIN}" << kPassword << "\n";
    return nvrbench::nginx_args(dir, port, "",
                                "    location = /status.txt { auth_basic \"camera\"; auth_basic_user_file " +
                                    dir + "/htpasswd; }\n" +
                                    "    location /api/ { default_type application/json;\n" +
                                    "      return 200 '{\"err_no\":0,\"err_str\":\"ok\"}'; }\n");
  });
  return server;
}

bool nginx_or_skip(benchmark::State& state) { return nvrbench::server_or_skip(state, nginx(), "nginx"); }

// The REST helper: with the connection pool off every call makes a fresh
// connection (libcurl with FORBID_REUSE is the anchor); with it on, calls
// reuse idle keep-alive connections (libcurl keeping its connection is the
// anchor). Each thread has its own libcurl handle, as a threaded caller would.
void rest_nvrkit(benchmark::State& state, bool pool) {
  if (!nginx_or_skip(state)) return;
  nvrkit_set_rest_pool(pool);
  char target[] = "GET /api/status";
  char host[] = "127.0.0.1";
  std::string body, reply;
  for (auto _ : state) {
    if (generic_send_RESTful_req(target, body, reply, nginx().port(), 2, host, nullptr) != kRestOk ||
        reply.size() != 27) {
      state.SkipWithError("REST request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void rest_libcurl(benchmark::State& state, bool reuse) {
  if (!nginx_or_skip(state)) return;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(nginx().port()) + "/api/status";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "NVR");
  nvrbench::curl_loop(state, curl, [](const std::string& body) { return body.size() == 27; });
  curl_easy_cleanup(curl);
}

// The one-shot status request as recorders use it: the constructor, the rest
// of the reply read with recv_result (the same bytes libcurl reads), and the
// default destructor, which shuts writing down and awaits the camera's close.
void status_nvrkit(benchmark::State& state) {
  if (!nginx_or_skip(state)) return;
  char host[] = "127.0.0.1";
  char user[] = "admin";
  char pass[sizeof kPassword];
  std::snprintf(pass, sizeof pass, "%s", kPassword);
  char request[] = "GET /status.txt";
  char headers[] = "Host: camera\r\n";
  unsigned char rest[1024];
  for (auto _ : state) {
    auto* s = new THTTPSession(host, nginx().port(), user, pass, request, false, nullptr, 2, headers, nullptr,
                               -1, false);
    int result = s->state;
    int n = s->recv_result_v2(rest, sizeof rest);
    delete s;
    if (result != kHttpOk || n <= 0 || std::strstr(reinterpret_cast<char*>(rest), "camera ok\n") == nullptr) {
      state.SkipWithError("status request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void status_libcurl(benchmark::State& state) {
  if (!nginx_or_skip(state)) return;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(nginx().port()) + "/status.txt";
  std::string userpwd = std::string(kUser) + ":" + kPassword;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  nvrbench::curl_loop(state, curl, [](const std::string& body) { return body == "camera ok\n"; });
  curl_easy_cleanup(curl);
}

BENCHMARK_CAPTURE(rest_nvrkit, fresh, false)
    ->Name("rest_fresh/nvrkit")
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(32);
BENCHMARK_CAPTURE(rest_libcurl, fresh, false)
    ->Name("rest_fresh/libcurl")
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(32);
BENCHMARK_CAPTURE(rest_nvrkit, keepalive, true)
    ->Name("rest_keepalive/nvrkit")
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(32);
BENCHMARK_CAPTURE(rest_libcurl, keepalive, true)
    ->Name("rest_keepalive/libcurl")
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(32);
BENCHMARK(status_nvrkit)->Name("status_basic/nvrkit")->UseRealTime();
BENCHMARK(status_libcurl)->Name("status_basic/libcurl")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
