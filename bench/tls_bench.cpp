// Full TLS handshakes per second plus one request, each on a fresh
// connection, against one real nginx with an ECDSA certificate from a test
// CA: the one-shot THTTPSession in its TLS form beside libcurl's easy
// interface with the same CA file, connection reuse forbidden and its TLS
// session cache off, so every request pays a full handshake on both sides.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_server.h"
#include "nvrkit/http_session.h"
#include "nvrkit/tls.h"

namespace {

// One nginx for the whole run, HTTPS only, with a P-256 certificate for
// 127.0.0.1 from a CA made for the run (ca.pem in its directory) and no
// session resumption.
nvrbench::BackgroundServer& nginx() {
  static nvrbench::BackgroundServer server(
      "/usr/sbin/nginx", "tls", [](const std::string& dir, int port) -> std::vector<std::string> {
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        std::ofstream(dir + "/ip.ext") << "subjectAltName=IP:127.0.0.1\n";
        std::string cmd =
            "cd " + dir + " && openssl req -x509 " + ec +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && openssl req " + ec +
            " -keyout srv.key -out srv.csr -subj /CN=camera && openssl x509 -req -in srv.csr -CA ca.pem"
            " -CAkey ca.key -CAcreateserial -days 2 -extfile ip.ext -out srv.pem >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
        std::ofstream(dir + "/index.html") << "camera index\n";
        return nvrbench::nginx_args(dir, port, " ssl",
                                    "    ssl_certificate " + dir + "/srv.pem;\n    ssl_certificate_key " +
                                        dir + "/srv.key;\n" +
                                        "    ssl_session_tickets off;\n    ssl_session_cache off;\n");
      });
  return server;
}

bool nginx_or_skip(benchmark::State& state) { return nvrbench::server_or_skip(state, nginx(), "nginx"); }

void handshake_nvrkit(benchmark::State& state) {
  if (!nginx_or_skip(state)) return;
  const std::string ca = nginx().path("ca.pem");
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
  const std::string ca = nginx().path("ca.pem");
  CURL* curl = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(nginx().port()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  nvrbench::curl_loop(state, curl, [](const std::string&) { return true; });
  curl_easy_cleanup(curl);
}

BENCHMARK(handshake_nvrkit)->Name("https_fresh/nvrkit")->UseRealTime();
BENCHMARK(handshake_libcurl)->Name("https_fresh/libcurl")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
