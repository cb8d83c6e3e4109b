// The real servers the network benchmarks measure against (nginx, nginx with
// TLS, lighttpd): one server process for the whole run, started from its own
// temporary directory on a free loopback port by tests/support's
// start_server and stopped by its own pid, and the pieces every such
// benchmark shares around it: the skip check, libcurl's timed loop and
// nginx's configuration.
#ifndef NVRKIT_BENCH_BENCH_SERVER_H
#define NVRKIT_BENCH_BENCH_SERVER_H

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/listener.h"
#include "tests/support/server_process.h"

namespace nvrbench {

/// One server process for a benchmark run. Not copyable; meant to be a
/// function-local static, so the server starts at the first case that needs
/// it and stops when the run ends.
class BackgroundServer {
 public:
  /// Writes the server's files into `dir` for `port` and returns the
  /// arguments that follow argv[0]; an empty list when it could not, and
  /// then nothing is started.
  using Configure = std::function<std::vector<std::string>(const std::string& dir, int port)>;

  /// When `binary` is executable: makes /tmp/nvrkit-`tag`-bench-XXXXXX, takes
  /// a free loopback port, lets `configure` fill the directory and starts
  /// `binary` with its arguments, waiting up to ten seconds for it to accept
  /// connections. The server keeps its error log in dir/error.log; when it
  /// does not come up, the reason and that log go to stderr.
  BackgroundServer(std::string binary, const std::string& tag, const Configure& configure)
      : binary_(std::move(binary)) {
    if (!installed()) return;
    std::string templ = "/tmp/nvrkit-" + tag + "-bench-XXXXXX";
    if (!mkdtemp(&templ[0])) return;
    dir_ = templ;
    port_ = nvrtest::unused_port();
    if (port_ <= 0) return;
    std::vector<std::string> argv = configure(dir_, port_);
    if (argv.empty()) return;
    argv.insert(argv.begin(), binary_);
    // The server dies with the thread that forked it (PR_SET_PDEATHSIG), and
    // the first case to need it may run on one of the benchmark's worker
    // threads, which end with each run of that case. So a thread of the
    // server's own forks it and lives until the server is stopped.
    bool started = false;
    keeper_ = std::thread([this, argv, &started] {
      std::string error;
      pid_t pid = nvrtest::start_server(argv, port_, path("error.log"), error);
      if (pid <= 0) std::fprintf(stderr, "%s\n", error.c_str());
      std::unique_lock<std::mutex> lock(mutex_);
      pid_ = pid;
      started = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return stopped_; });
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&started] { return started; });
  }
  /// Stops the server by its pid and removes its directory.
  ~BackgroundServer() {
    nvrtest::stop_server(pid_);
    if (keeper_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
      }
      changed_.notify_all();
      keeper_.join();
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  /// True when the binary given to the constructor can be run.
  bool installed() const { return access(binary_.c_str(), X_OK) == 0; }
  /// True when the server runs and accepts connections on 127.0.0.1:port().
  bool ready() const { return pid_ > 0 && nvrtest::loopback_accepts(port_); }
  int port() const { return port_; }
  /// `name` inside the server's temporary directory.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string binary_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::thread keeper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

/// True when `server` is ready; otherwise skips the case with "`name` is not
/// installed" or "`name` did not start" and returns false.
inline bool server_or_skip(benchmark::State& state, const BackgroundServer& server, const std::string& name) {
  if (!server.installed()) {
    state.SkipWithError((name + " is not installed").c_str());
    return false;
  }
  if (!server.ready()) {
    state.SkipWithError((name + " did not start").c_str());
    return false;
  }
  return true;
}

/// libcurl's CURLOPT_WRITEFUNCTION for a reply body: appends it to the
/// std::string given as CURLOPT_WRITEDATA.
inline size_t curl_collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

/// The timed loop of a libcurl anchor: one curl_easy_perform of `curl` (set
/// up by the caller, its body collected here) per iteration. Each must
/// answer 200 with a body for which `body_ok(body)` is true, or the case
/// stops with "curl request failed". Counts the iterations as items; the
/// caller still owns `curl`.
template <typename BodyOk>
void curl_loop(benchmark::State& state, CURL* curl, BodyOk body_ok) {
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    reply.clear();
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200 ||
        !body_ok(reply)) {
      state.SkipWithError("curl request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

/// An nginx configuration for one worker in the foreground, all its files in
/// `dir`, serving `dir` as its root on 127.0.0.1:`port` with `listen_options`
/// (e.g. " ssl") and the directives `server_body` inside its server block.
inline std::string nginx_config(const std::string& dir, int port, const std::string& listen_options,
                                const std::string& server_body) {
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port << listen_options << " backlog=4096;\n    root " << dir
       << ";\n"
       << server_body << "  }\n}\n";
  return conf.str();
}

/// Writes nginx_config(...) to dir/nginx.conf and returns nginx's arguments
/// for it (prefix `dir`, error log dir/error.log).
inline std::vector<std::string> nginx_args(const std::string& dir, int port,
                                           const std::string& listen_options,
                                           const std::string& server_body) {
  nvrtest::write_text_file(dir + "/nginx.conf", nginx_config(dir, port, listen_options, server_body));
  return {"-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
}

}  // namespace nvrbench

#endif
