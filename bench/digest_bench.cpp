// A Digest-authorised status request to one real lighttpd, each on a fresh
// connection: the one-shot THTTPSession (which keeps the camera's nonce in
// its per-camera cache and so answers at once) beside libcurl's
// CURLAUTH_DIGEST with one easy handle and CURLOPT_FRESH_CONNECT, which keeps
// its nonce the same way. Both read the page to its end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_server.h"
#include "nvrkit/http_auth.h"
#include "nvrkit/http_session.h"

namespace {

const char kUser[] = "admin";
const char kPassword[] = "bench-Pw-1";
const char kRealm[] = "camera";

// One lighttpd for the whole run: /md5/ and /sha256/ behind Digest.
nvrbench::BackgroundServer& lighttpd() {
  static nvrbench::BackgroundServer server(
      "/usr/sbin/lighttpd", "digest", [](const std::string& dir, int port) {
        std::system(("mkdir -p '" + dir + "/www/md5' '" + dir + "/www/sha256'").c_str());
        std::ofstream(dir + "/www/md5/status.txt") << "camera ok\n";
        std::ofstream(dir + "/www/sha256/status.txt") << "camera ok\n";
        std::string a1 = std::string(kUser) + ":" + kRealm + ":" + kPassword;
        std::ofstream(dir + "/htdigest") << kUser << ":" << kRealm << ":" << nvrtest::md5_hex(a1) << "\n"
                                         << kUser << ":" << kRealm << ":" << nvrtest::sha256_hex(a1) << "\n";
        auto rule = [](const char* path, const char* algorithm) {
          return std::string("\"") + path + "\" => ( \"method\" => \"digest\", \"realm\" => \"" + kRealm +
                 "\", \"require\" => \"valid-user\", \"algorithm\" => \"" + algorithm + "\" )";
        };
        std::ofstream(dir + "/lighttpd.conf")
            << "server.document-root = \"" << dir
            << "/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = " << port << "\nserver.errorlog = \""
            << dir << "/error.log\"\n"
            << "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
            << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir << "/htdigest\"\n"
            << "auth.require = ( " << rule("/md5/", "MD5") << ", " << rule("/sha256/", "SHA-256") << " )\n";
        return std::vector<std::string>{"-D", "-f", dir + "/lighttpd.conf"};
      });
  return server;
}

bool lighttpd_or_skip(benchmark::State& state) {
  return nvrbench::server_or_skip(state, lighttpd(), "lighttpd");
}

// The path is "/md5/status.txt" or "/sha256/status.txt" (state.range(0)).
const char* path_for(const benchmark::State& state) {
  return state.range(0) == 0 ? "/md5/status.txt" : "/sha256/status.txt";
}

void digest_nvrkit(benchmark::State& state) {
  if (!lighttpd_or_skip(state)) return;
  char host[] = "127.0.0.1";
  char user[] = "admin";
  char pass[sizeof kPassword];
  std::snprintf(pass, sizeof pass, "%s", kPassword);
  std::string request_text = std::string("GET ") + path_for(state);
  // Both clients ask the server to close after the reply, so the page's end
  // is the close for each.
  char headers[] = "Host: 127.0.0.1\r\nConnection: close\r\n";
  const NvrAuthScheme want = state.range(0) == 0 ? NvrAuthScheme::kDigestMd5 : NvrAuthScheme::kDigestSha256;
  unsigned char page[1024];
  for (auto _ : state) {
    auto* s = new THTTPSession(host, lighttpd().port(), user, pass, &request_text[0], false, nullptr, 2,
                               headers, nullptr, -1, false);
    int result = s->state;
    int n = result == kHttpOk ? s->recv_result(page, sizeof page) : 0;
    // The one-shot destructor's wait for the camera's close is a courtesy to
    // slow firmware, not part of the exchange being measured.
    s->skip_shutdown = true;
    delete s;
    if (result != kHttpOk || n <= 0 || nvrkit_http_last_auth_scheme() != want) {
      state.SkipWithError("Digest request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void digest_libcurl(benchmark::State& state) {
  if (!lighttpd_or_skip(state)) return;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(lighttpd().port()) + path_for(state);
  curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(curl, CURLOPT_USERNAME, kUser);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, kPassword);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  nvrbench::curl_loop(state, curl, [](const std::string& body) { return body == "camera ok\n"; });
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(digest_nvrkit)->Name("digest_fresh/nvrkit")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(digest_libcurl)->Name("digest_fresh/libcurl")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
