// nvrctl simulate: the camera simulator in the foreground, so an installer
// can try a recorder without a camera.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "common.h"
#include "simulator.h"
#include "simulator_tls.h"

namespace nvrctl {
namespace {

struct SimulateOptions {
  int port = 0;
  std::string listen = "127.0.0.1";
  std::string user = "admin";
  SecretSource password;
  std::string digest;
  std::string onvif_auth = "token";
  bool tls = false;
  bool onvif = false;
  int64_t clock_offset = 0;
  double motion_every = 0;
};

// The listening address as a URL writes it: IPv6 in brackets, a zone as
// "%25" (RFC 6874); empty when `host` is no IPv4 or IPv6 address.
std::string url_host(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  const size_t pct = host.find('%');
  in6_addr v6;
  if (inet_pton(AF_INET6, host.substr(0, pct).c_str(), &v6) != 1 || pct + 1 == host.size()) return "";
  if (pct == std::string::npos) return "[" + host + "]";
  return "[" + host.substr(0, pct) + "%25" + host.substr(pct + 1) + "]";
}

int run_simulate(const Globals& g, const SimulateOptions& o) {
  const std::string where = url_host(o.listen);
  if (where.empty())
    return fail(kUsage, "--listen takes an IPv4 or IPv6 address (a link-local one with its zone), not \"" +
                            printable(o.listen) + "\"");
  if (o.tls && o.listen != "127.0.0.1") return fail(kUsage, "--tls serves on 127.0.0.1 only");
  DigestMode digest = DigestMode::kOff;
  if (!o.digest.empty() && (!parse_digest_mode(o.digest, &digest) || digest == DigestMode::kOff))
    return fail(kUsage, "--digest takes md5, sha256 or both, not \"" + printable(o.digest) + "\"");
  OnvifOptions onvif;
  if (o.onvif_auth == "token") {
    onvif.auth = OnvifAuth::kUsernameToken;
  } else if (o.onvif_auth == "http") {
    onvif.auth = OnvifAuth::kHttp;
  } else if (o.onvif_auth == "both") {
    onvif.auth = OnvifAuth::kBoth;
  } else {
    return fail(kUsage, "--onvif-auth takes token, http or both, not \"" + printable(o.onvif_auth) + "\"");
  }
  if (!o.onvif && (o.clock_offset != 0 || o.motion_every != 0))
    return fail(kUsage, "--clock-offset and --motion-every need --onvif");
  if (o.motion_every < 0) return fail(kUsage, "--motion-every takes a number of seconds above 0");
  std::string password;
  const int read = read_secret(o.password, "password for " + o.user + ": ", &password);
  if (read != kOk) return read;

  // SIGINT and SIGTERM wait for sigwait below: blocked before any thread
  // starts, so every thread of the simulator inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  CameraSimulator camera(o.user, password);
  if (digest != DigestMode::kOff) camera.set_digest(digest, false);
  onvif.clock_offset = o.clock_offset;
  onvif.motion_every = o.motion_every;
  onvif.https = o.tls;
  if (o.onvif) camera.set_onvif(onvif);
  TlsFront front;
  // Behind TLS the plain camera takes a free port of its own; --port is the TLS one.
  if (!camera.start(o.tls ? 0 : o.port, o.listen))
    return fail(kFailed, "cannot listen on " + where + ":" + std::to_string(o.port) +
                             " (in use, or not an address of this host?)");
  if (o.tls && !front.start(camera.port(), o.port))
    return fail(kFailed, "cannot listen on 127.0.0.1:" + std::to_string(o.port) + " for TLS (in use?)");
  const int port = o.tls ? front.port() : camera.port();
  const std::string url =
      std::string(o.tls ? "https" : "http") + "://" + where + ":" + std::to_string(port) + "/";
  const char* scheme = digest == DigestMode::kMd5      ? "Digest MD5"
                       : digest == DigestMode::kSha256 ? "Digest SHA-256"
                       : digest == DigestMode::kBoth   ? "Digest SHA-256 and MD5"
                                                       : "Basic";
  if (g.json) {
    std::cout << "{\"url\":" << json_quote(url) << ",\"user\":" << json_quote(o.user)
              << ",\"auth\":" << json_quote(scheme);
    if (o.onvif) std::cout << ",\"onvif\":" << json_quote(url + "onvif/device_service");
    if (o.tls) std::cout << ",\"pin\":" << json_quote(front.fingerprint());
    std::cout << "}\n";
  } else {
    std::cout << "camera simulator listening on " << url << " (user " << printable(o.user) << ", " << scheme
              << ")\n";
    if (o.onvif)
      std::cout << "ONVIF device service: " << url << "onvif/device_service (" << o.onvif_auth
                << " authentication, clock offset " << o.clock_offset << " s)\n";
    if (o.tls) std::cout << "TLS certificate pin: " << front.fingerprint() << "\n";
  }
  std::cout << std::flush;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  front.stop();
  camera.stop();
  note(std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
       std::to_string(camera.served()) + " requests");
  return kOk;
}

void add_simulate_command(CLI::App& app, Globals& g, Action& action) {
  static SimulateOptions o;
  auto* cmd =
      app.add_subcommand("simulate",
                         "run the camera simulator (on 127.0.0.1 unless --listen) in the foreground until "
                         "SIGINT or SIGTERM (prints where it listens, and the TLS pin)");
  cmd->add_option("--port", o.port, "the port to listen on (0: a free one, printed)")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  cmd->add_option("--listen", o.listen,
                  "the address to listen on: 127.0.0.1 (the default), ::1, :: (every IPv6 address), another "
                  "address of this host, or a link-local one with its zone (fe80::1%eth0); with --tls only "
                  "127.0.0.1")
      ->type_name("ADDRESS");
  cmd->add_option("-u,--user", o.user, "the user the camera accepts")->type_name("USER");
  add_secret_options(cmd, o.password, "camera's password");
  cmd->add_option("--digest", o.digest, "ask for HTTP Digest instead of Basic: md5, sha256 or both")
      ->type_name("ALGORITHM");
  cmd->add_flag("--tls", o.tls, "serve HTTPS with a fresh self-signed certificate (its pin is printed)");
  cmd->add_flag(
      "--onvif", o.onvif,
      "serve the ONVIF device, media, media2 and events services under /onvif/ and a JPEG snapshot");
  cmd->add_option("--onvif-auth", o.onvif_auth,
                  "how ONVIF calls authenticate: token (WS-Security UsernameToken), http (the HTTP layer "
                  "alone, Basic or --digest) or both")
      ->type_name("MODE");
  cmd->add_option("--clock-offset", o.clock_offset,
                  "the camera's clock is this many seconds off UTC; it refuses a UsernameToken Created more "
                  "than 5 s from its own time")
      ->type_name("SECONDS");
  cmd->add_option("--motion-every", o.motion_every,
                  "turn motion on and off every SECONDS (events on the motion topics)")
      ->type_name("SECONDS");
  cmd->add_flag("--json", g.json, "print where it listens as JSON");
  cmd->callback([&] { action = [&] { return run_simulate(g, o); }; });
}

const Registrar registrar(60, add_simulate_command);

}  // namespace
}  // namespace nvrctl
