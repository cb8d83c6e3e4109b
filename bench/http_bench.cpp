// Requests per second on loopback against one real nginx: the REST helper on
// fresh connections and on pooled keep-alive connections, at 1, 8 and 32
// threads, and the one-shot HTTP status request with Basic authorisation and
// its default destructor, each beside libcurl's easy interface in the same
// setting (connection reuse forbidden, or kept). Run interleaved:
//   http_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "nvrkit/http_session.h"
#include "nvrkit/rest.h"
#include "nvrkit/settings.h"

namespace {

const char kUser[] = "admin";
const char kPassword[] = "bench-Pw-1";

// One nginx for the whole run, on a free loopback port, in a temporary prefix.
class Nginx {
 public:
  Nginx() {
    char templ[] = "/tmp/nvrkit-http-bench-XXXXXX";
    if (!mkdtemp(templ)) return;
    dir_ = templ;
    port_ = free_port();
    std::ofstream(dir_ + "/status.txt") << "camera ok\n";
    std::ofstream(dir_ + "/htpasswd") << kUser << ":{PLAIN}" << kPassword << "\n";
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
        << "  scgi_temp_path " << dir_ << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " backlog=4096;\n    root " << dir_ << ";\n"
        << "    location = /status.txt { auth_basic \"camera\"; auth_basic_user_file " << dir_
        << "/htpasswd; }\n"
        << "    location /api/ { default_type application/json;\n"
        << "      return 200 '{\"err_no\":0,\"err_str\":\"ok\"}'; }\n"
        << "  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string prefix = dir_ + "/", conf = dir_ + "/nginx.conf", err = dir_ + "/error.log";
      execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ready() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address();
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  int port() const { return port_; }

 private:
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  sockaddr_in address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

Nginx& nginx() {
  static Nginx server;
  return server;
}

bool nginx_or_skip(benchmark::State& state) {
  if (access("/usr/sbin/nginx", X_OK) != 0) {
    state.SkipWithError("nginx is not installed");
    return false;
  }
  if (!nginx().ready()) {
    state.SkipWithError("nginx did not start");
    return false;
  }
  return true;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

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
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "NVR");
  for (auto _ : state) {
    reply.clear();
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200 ||
        reply.size() != 27) {
      state.SkipWithError("curl request failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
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
  std::string reply;
  std::string userpwd = std::string(kUser) + ":" + kPassword;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    reply.clear();
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200 ||
        reply != "camera ok\n") {
      state.SkipWithError("curl request failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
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
