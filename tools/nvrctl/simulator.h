// A camera on loopback for the demo and the tests: an HTTP server with Basic
// authorisation that serves a status page and a JSON status, and a REST
// service answering JSON with "err_no" and "err_str".
#ifndef NVRCTL_SIMULATOR_H
#define NVRCTL_SIMULATOR_H

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator_digest.h"
#include "simulator_onvif.h"

namespace nvrctl {

/// A TCP socket listening on 127.0.0.1:`port` (0: a free port), close-on-exec;
/// its bound port in *bound. -1 when it could not be made.
int listen_loopback(int port, int backlog, int* bound);
/// `text`, a numeric IPv4 or IPv6 address (a zone after '%', by name or
/// index), with `port`, into *out and *len. False for any other text.
bool numeric_address(const std::string& text, int port, sockaddr_storage* out, socklen_t* len);
/// As listen_loopback, on the address `host`: a dotted IPv4 or an IPv6
/// literal ("::1"; "::" for every IPv6 address, IPv6 only; a link-local one
/// with its zone, "fe80::1%eth0"). -1 for any other text.
int listen_on(const std::string& host, int port, int backlog, int* bound);

struct CameraIdentity {
  std::string manufacturer = "Axis";
  std::string model = "P1375";
  std::string firmware = "10.12.3";
};

/// Routes (every one but /api/ needs the right Basic credentials, else 401):
///   GET /status          200, text lines "key=value"
///   GET /status.json     200, application/json, Content-Length, keep-alive
///   GET /snapshot        204 No Content
///   /onvif/...           with set_onvif(): the ONVIF services and the JPEG
///                        snapshot (simulator_onvif.h)
///   any /api/...         200, JSON {"err_no":0,"err_str":"ok",...}; the
///                        request body is echoed back as "echo"
///   anything else        404
class CameraSimulator {
 public:
  CameraSimulator(std::string user, std::string password, CameraIdentity identity = {});
  ~CameraSimulator();
  CameraSimulator(const CameraSimulator&) = delete;
  CameraSimulator& operator=(const CameraSimulator&) = delete;

  /// Listens on 127.0.0.1 at `port` (0: an ephemeral port). False on failure.
  bool start(int port = 0);
  /// Listens on `host` (as listen_on: "127.0.0.1", "::1", ...) at `port`.
  bool start(int port, const std::string& host);
  void stop();
  int port() const { return port_; }
  /// Asks for Digest (`mode`) instead of Basic, before start(); with
  /// `stale_nonces` each nonce serves three requests, then turns stale.
  void set_digest(DigestMode mode, bool stale_nonces);
  /// Serves the ONVIF services with `options`, before start().
  void set_onvif(const OnvifOptions& options);
  /// The ONVIF services, null unless set_onvif() was called.
  OnvifService* onvif() const { return onvif_.get(); }
  /// The Digest checker, null in Basic mode.
  const SimulatorDigest* digest() const { return digest_.get(); }
  /// What the camera says it is (its WS-Discovery scopes come from it).
  const CameraIdentity& identity() const { return identity_; }
  /// Requests served so far, and how many were refused with 401.
  int served() const { return served_.load(); }
  int refused() const { return refused_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  std::string reply_for(const std::string& method, const std::string& target, const std::string& auth,
                        const std::string& host, const std::string& body, bool* keep_alive);

  std::string user_, password_;
  CameraIdentity identity_;
  std::unique_ptr<SimulatorDigest> digest_;
  std::unique_ptr<OnvifService> onvif_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> served_{0}, refused_{0};
  std::thread acceptor_;
  std::mutex workers_lock_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

/// Decodes standard Base64 (the simulator's own decoder, independent of the
/// library's). Stops at the first character outside the alphabet.
std::string base64_decode(const std::string& text);

}  // namespace nvrctl

#endif
