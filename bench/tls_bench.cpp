// Full TLS handshakes per second plus one request, each on a fresh
// connection, against one real nginx with an ECDSA certificate from a test
// CA: the one-shot THTTPSession in its TLS form beside libcurl's easy
// interface with the same CA file, connection reuse forbidden and its TLS
// session cache off, so every request pays a full handshake on both sides.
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
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "nvrkit/http_session.h"
#include "nvrkit/tls.h"
#include "tests/support/listener.h"

namespace {

class TlsNginx {
 public:
  TlsNginx() {
    char templ[] = "/tmp/nvrkit-tls-bench-XXXXXX";
    if (!mkdtemp(templ)) return;
    dir_ = templ;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::ofstream(dir_ + "/ip.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::string cmd =
        "cd " + dir_ + " && openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && openssl req " + ec +
        " -keyout srv.key -out srv.csr -subj /CN=camera && openssl x509 -req -in srv.csr -CA ca.pem"
        " -CAkey ca.key -CAcreateserial -days 2 -extfile ip.ext -out srv.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    port_ = nvrtest::unused_port();
    std::ofstream(dir_ + "/index.html") << "camera index\n";
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
        << "  scgi_temp_path " << dir_ << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl backlog=4096;\n    root " << dir_ << ";\n"
        << "    ssl_certificate " << dir_ << "/srv.pem;\n    ssl_certificate_key " << dir_ << "/srv.key;\n"
        << "    ssl_session_tickets off;\n    ssl_session_cache off;\n"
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
  ~TlsNginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ready() const { return port_ > 0 && nvrtest::loopback_accepts(port_); }
  int port() const { return port_; }
  std::string ca() const { return dir_ + "/ca.pem"; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TlsNginx& nginx() {
  static TlsNginx server;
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

void handshake_nvrkit(benchmark::State& state) {
  if (!nginx_or_skip(state)) return;
  const std::string ca = nginx().ca();
  NvrTlsOptions tls;
  tls.ca_file = ca.c_str();
  char host[] = "127.0.0.1";
  char request[] = "GET /";
  char headers[] = "Host: camera\r\n";
  for (auto _ : state) {
    auto* s = new THTTPSession(host, nginx().port(), nullptr, nullptr, request, false, nullptr, 2, headers,
                               nullptr, -1, false, &tls);
    int result = s->state;
    s->skip_shutdown = true;  // the courtesy linger is not part of the exchange
    delete s;
    if (result != kHttpOk) {
      state.SkipWithError("TLS request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void handshake_libcurl(benchmark::State& state) {
  if (!nginx_or_skip(state)) return;
  const std::string ca = nginx().ca();
  CURL* curl = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(nginx().port()) + "/";
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    reply.clear();
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      state.SkipWithError("curl request failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(handshake_nvrkit)->Name("https_fresh/nvrkit")->UseRealTime();
BENCHMARK(handshake_libcurl)->Name("https_fresh/libcurl")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
