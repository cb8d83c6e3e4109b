// nvrctl simulate, the installed binary: it says where it listens, serves
// the camera (ONVIF with its clock offset, TLS under the pin it prints,
// Digest) until SIGINT or SIGTERM, then exits 0; bad options and files give
// their exit codes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "nvrkit/http_exchange.h"
#include "nvrkit/tls.h"
#include "simulator.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

const char* const kPassword = "sim-pass-2026";

// nvrctl simulate with `args`, its standard output on a pipe and its
// standard error in a file.
class Simulate {
 public:
  Simulate(const nvrtest::TempDir& dir, const std::vector<std::string>& args)
      : err_(dir.file("stderr")), program_(nvrtest::target_executable(NVRCTL_INSTALLED, dir.path())) {
    int out[2];
    EXPECT_EQ(0, pipe(out));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      FILE* err = std::fopen(err_.c_str(), "w");
      if (err) dup2(fileno(err), STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> argv = {program_, "simulate"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> c;
      for (std::string& a : argv) c.push_back(&a[0]);
      c.push_back(nullptr);
      execv(c[0], c.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Simulate() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // The next line of standard output; "" when it ends or 20 s pass (a hang guard).
  std::string line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    const size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return "";
    std::string l = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return l;
  }
  // Sends `signal` (0: none) and returns the exit code (-1: killed by a signal or a hang).
  int finish(int signal) {
    if (signal) kill(pid_, signal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      usleep(10000);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string stderr_text() const { return nvrtest::read_text_file(err_); }

 private:
  std::string err_;
  std::string program_;  // nvrctl, or under the emulator a script that runs it there
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// The port of "http://127.0.0.1:PORT/..." or "https://...".
int port_of(const std::string& text) {
  const size_t at = text.find("127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 10);
}

NvrHttpExchangeReply soap(int port, const std::string& body) {
  NvrHttpExchangeRequest request;
  request.method = "POST";
  request.target = "/onvif/device_service";
  request.port = port;
  request.headers = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/soap+xml\r\n";
  request.body = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
                 "</s:Body></s:Envelope>";
  NvrHttpExchangeReply reply;
  nvrkit_http_exchange(request, &reply);
  return reply;
}

TEST(NvrctlSimulate, OnvifCameraWithItsClockOffUntilSigint) {
  nvrtest::TempDir dir;
  nvrtest::write_text_file(dir.file("pw"), std::string(kPassword) + "\n");
  Simulate sim(dir, {"--onvif", "--clock-offset", "7200", "--password-file", dir.file("pw"), "--json"});
  const std::string listening = sim.line();
  ASSERT_NE(std::string::npos, listening.find("\"onvif\":\"http://127.0.0.1:"))
      << listening << sim.stderr_text();
  const int port = port_of(listening);
  ASSERT_GT(port, 0) << listening;

  NvrHttpExchangeReply time =
      soap(port, "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  ASSERT_EQ(200, time.status) << time.body;
  // The hour it reports is two hours past ours (the minute may turn between).
  const time_t later = std::time(nullptr) + 7200;
  tm t{};
  gmtime_r(&later, &t);
  const std::string hour = "<tt:Hour>" + std::to_string(t.tm_hour) + "</tt:Hour>";
  const time_t a_bit_later = later + 5;
  tm t2{};
  gmtime_r(&a_bit_later, &t2);
  const std::string hour2 = "<tt:Hour>" + std::to_string(t2.tm_hour) + "</tt:Hour>";
  EXPECT_TRUE(time.body.find(hour) != std::string::npos || time.body.find(hour2) != std::string::npos)
      << time.body;

  NvrHttpExchangeReply refused =
      soap(port, "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  EXPECT_EQ(400, refused.status);
  EXPECT_NE(std::string::npos, refused.body.find("ter:NotAuthorized")) << refused.body;

  // The snapshot, with the password from the file.
  NvrHttpExchangeRequest get;
  get.target = "/onvif/snapshot.jpg";
  get.port = port;
  get.headers = "Host: 127.0.0.1\r\n";
  get.user = "admin";
  get.pass = kPassword;
  NvrHttpExchangeReply jpeg;
  ASSERT_EQ(kHttpExchangeOk, nvrkit_http_exchange(get, &jpeg));
  EXPECT_EQ(200, jpeg.status);
  ASSERT_GT(jpeg.body.size(), 4u);
  EXPECT_EQ("\xFF\xD8", jpeg.body.substr(0, 2));
  EXPECT_EQ("\xFF\xD9", jpeg.body.substr(jpeg.body.size() - 2));

  EXPECT_EQ(0, sim.finish(SIGINT)) << sim.stderr_text();
  EXPECT_NE(std::string::npos, sim.stderr_text().find("stopped by SIGINT")) << sim.stderr_text();
}

TEST(NvrctlSimulate, TlsUnderThePrintedPinWithDigestUntilSigterm) {
  nvrtest::TempDir dir;
  nvrtest::write_text_file(dir.file("pw"), std::string(kPassword) + "\n");
  Simulate sim(dir, {"--tls", "--digest", "sha256", "-u", "operator", "--password-file", dir.file("pw")});
  const std::string listening = sim.line();
  ASSERT_EQ(0u, listening.find("camera simulator listening on https://127.0.0.1:"))
      << listening << sim.stderr_text();
  EXPECT_NE(std::string::npos, listening.find("Digest SHA-256")) << listening;
  const std::string pin_line = sim.line();
  const std::string prefix = "TLS certificate pin: ";
  ASSERT_EQ(0u, pin_line.find(prefix)) << pin_line;
  const std::string pin = pin_line.substr(prefix.size());

  NvrTlsOptions tls;
  tls.trust = NvrTlsTrust::kPin;
  tls.pin = pin.c_str();
  NvrHttpExchangeRequest get;
  get.target = "/status";
  get.port = port_of(listening);
  get.headers = "Host: 127.0.0.1\r\n";
  get.user = "operator";
  get.pass = kPassword;
  get.tls = &tls;
  NvrHttpExchangeReply reply;
  ASSERT_EQ(kHttpExchangeOk, nvrkit_http_exchange(get, &reply)) << static_cast<int>(reply.reason);
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(NvrAuthScheme::kDigestSha256, reply.auth);

  std::string other = "sha256:";
  for (int i = 0; i < 32; ++i) other += i ? ":00" : "00";
  tls.pin = other.c_str();
  NvrHttpExchangeReply refused;
  EXPECT_EQ(kHttpExchangeTlsFailed, nvrkit_http_exchange(get, &refused));

  EXPECT_EQ(0, sim.finish(SIGTERM)) << sim.stderr_text();
  EXPECT_NE(std::string::npos, sim.stderr_text().find("stopped by SIGTERM")) << sim.stderr_text();
}

// Runs the installed nvrctl with `args`; its exit status, and what it
// printed on both streams in `out`.
int nvrctl(const std::string& args, std::string* out) {
  return nvrtest::shell(nvrtest::target_program(NVRCTL_INSTALLED) + " " + args + " 2>&1", out);
}

TEST(NvrctlSimulate, OnIpv6LoopbackReachedByHttpAndOnvif) {
  {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool have = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (!have) GTEST_SKIP() << "this host has no ::1";
  }
  nvrtest::TempDir dir;
  nvrtest::write_text_file(dir.file("pw"), std::string(kPassword) + "\n");
  Simulate sim(dir, {"--listen", "::1", "--onvif", "--password-file", dir.file("pw")});
  const std::string listening = sim.line();
  const std::string prefix = "camera simulator listening on http://[::1]:";
  ASSERT_EQ(0u, listening.find(prefix)) << listening << sim.stderr_text();
  const std::string port = std::to_string(std::atoi(listening.c_str() + prefix.size()));
  ASSERT_NE("0", port) << listening;
  EXPECT_NE(std::string::npos, sim.line().find("http://[::1]:" + port + "/onvif/device_service"));

  const std::string login = " -u admin --password-file " + dir.file("pw") + " -t 5";
  std::string out;
  EXPECT_EQ(0, nvrctl("http '[::1]:" + port + "' -r 'GET /status'" + login, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("state 3")) << out;
  out.clear();
  EXPECT_EQ(0, nvrctl("onvif info '[::1]:" + port + "'" + login + " --json", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("\"manufacturer\":")) << out;
  // Nothing listens on 127.0.0.1 for it.
  out.clear();
  EXPECT_NE(0, nvrctl("http 127.0.0.1:" + port + " -r 'GET /status'" + login, &out)) << out;

  EXPECT_EQ(0, sim.finish(SIGTERM)) << sim.stderr_text();
  EXPECT_NE(std::string::npos, sim.stderr_text().find("stopped by SIGTERM")) << sim.stderr_text();
}

TEST(NvrctlSimulate, RefusalsAndTheirExitCodes) {
  nvrtest::TempDir dir;
  nvrtest::write_text_file(dir.file("pw"), std::string(kPassword) + "\n");
  // A port already taken by a listener of ours.
  int taken = 0;
  const int fd = nvrctl::listen_loopback(0, 1, &taken);
  ASSERT_GE(fd, 0);
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Row rows[] = {
      {{"--digest", "sha1", "--password-file", dir.file("pw")}, 2, "--digest takes md5, sha256 or both"},
      {{"--clock-offset", "30", "--password-file", dir.file("pw")}, 2, "need --onvif"},
      {{"--onvif", "--onvif-auth", "ntlm", "--password-file", dir.file("pw")}, 2, "--onvif-auth takes"},
      {{"--port", "70000", "--password-file", dir.file("pw")}, 2, "--port"},
      {{"--password-file", dir.file("missing")}, 6, "cannot read"},
      {{"--port", std::to_string(taken), "--password-file", dir.file("pw")}, 1, "cannot listen"},
      {{"--tls", "--port", std::to_string(taken), "--password-file", dir.file("pw")}, 1, "cannot listen"},
      {{"--listen", "camera.local", "--password-file", dir.file("pw")}, 2, "--listen takes"},
      {{"--listen", "fe80::1%", "--password-file", dir.file("pw")}, 2, "--listen takes"},
      {{"--listen", "::1", "--tls", "--password-file", dir.file("pw")}, 2, "--tls serves on 127.0.0.1"},
      {{"--listen", "fe80::1%nosuch0", "--password-file", dir.file("pw")},
       1,
       "cannot listen on [fe80::1%25nosuch0]"},
      {{"--listen", "192.0.2.7", "--password-file", dir.file("pw")}, 1, "cannot listen on 192.0.2.7"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Simulate sim(dir, row.args);
    EXPECT_EQ(row.code, sim.finish(0));
    EXPECT_NE(std::string::npos, sim.stderr_text().find(row.says)) << sim.stderr_text();
  }
  close(fd);
}

}  // namespace
