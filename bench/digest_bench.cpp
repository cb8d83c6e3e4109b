// A Digest-authorised status request to one real lighttpd, each on a fresh
// connection: the one-shot THTTPSession (which keeps the camera's nonce in
// its per-camera cache and so answers at once) beside libcurl's
// CURLAUTH_DIGEST with one easy handle and CURLOPT_FRESH_CONNECT, which keeps
// its nonce the same way. Both read the page to its end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "nvrkit/http_auth.h"
#include "nvrkit/http_session.h"
#include "tests/support/listener.h"

namespace {

const char kUser[] = "admin";
const char kPassword[] = "bench-Pw-1";
const char kRealm[] = "camera";
const char kLighttpd[] = "/usr/sbin/lighttpd";

std::string hex(const EVP_MD* md, const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, md, nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// One lighttpd for the whole run, on a free loopback port, in a temporary
// directory: /md5/ and /sha256/ behind Digest.
class Lighttpd {
 public:
  Lighttpd() {
    if (access(kLighttpd, X_OK) != 0) return;
    char templ[] = "/tmp/nvrkit-digest-bench-XXXXXX";
    if (!mkdtemp(templ)) return;
    dir_ = templ;
    port_ = nvrtest::unused_port();
    std::system(("mkdir -p '" + dir_ + "/www/md5' '" + dir_ + "/www/sha256'").c_str());
    std::ofstream(dir_ + "/www/md5/status.txt") << "camera ok\n";
    std::ofstream(dir_ + "/www/sha256/status.txt") << "camera ok\n";
    std::string a1 = std::string(kUser) + ":" + kRealm + ":" + kPassword;
    std::ofstream(dir_ + "/htdigest") << kUser << ":" << kRealm << ":" << hex(EVP_md5(), a1) << "\n"
                                      << kUser << ":" << kRealm << ":" << hex(EVP_sha256(), a1) << "\n";
    auto rule = [](const char* path, const char* algorithm) {
      return std::string("\"") + path + "\" => ( \"method\" => \"digest\", \"realm\" => \"" + kRealm +
             "\", \"require\" => \"valid-user\", \"algorithm\" => \"" + algorithm + "\" )";
    };
    std::ofstream(dir_ + "/lighttpd.conf")
        << "server.document-root = \"" << dir_
        << "/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\nserver.errorlog = \"" << dir_
        << "/error.log\"\n"
        << "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
        << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir_ << "/htdigest\"\n"
        << "auth.require = ( " << rule("/md5/", "MD5") << ", " << rule("/sha256/", "SHA-256") << " )\n";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string conf = dir_ + "/lighttpd.conf";
      execl(kLighttpd, "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Lighttpd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ready() const { return port_ > 0 && nvrtest::loopback_accepts(port_); }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

Lighttpd& lighttpd() {
  static Lighttpd server;
  return server;
}

bool lighttpd_or_skip(benchmark::State& state) {
  if (access(kLighttpd, X_OK) != 0) {
    state.SkipWithError("lighttpd is not installed");
    return false;
  }
  if (!lighttpd().ready()) {
    state.SkipWithError("lighttpd did not start");
    return false;
  }
  return true;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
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
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(curl, CURLOPT_USERNAME, kUser);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, kPassword);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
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
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(digest_nvrkit)->Name("digest_fresh/nvrkit")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(digest_libcurl)->Name("digest_fresh/libcurl")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
