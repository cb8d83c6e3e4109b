// The camera simulator over HTTPS: a TLS front on its own loopback port,
// with a self-signed certificate made in-process, relaying each connection
// to the plain simulator.
#ifndef NVRCTL_SIMULATOR_TLS_H
#define NVRCTL_SIMULATOR_TLS_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvrctl {

class TlsFront {
 public:
  TlsFront() = default;
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  /// Makes a fresh P-256 key and a self-signed certificate for 127.0.0.1
  /// (CN and subjectAltName), listens on an ephemeral 127.0.0.1 port and
  /// relays the plaintext of every TLS connection to 127.0.0.1:`backend_port`.
  bool start(int backend_port);
  /// As start(backend_port), listening on 127.0.0.1:`port` (0: an ephemeral one).
  bool start(int backend_port, int port);
  void stop();
  int port() const { return port_; }
  /// "sha256:AB:CD:..." of the certificate (what --pin takes).
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  void accept_loop();
  void relay(int fd);

  void* ctx_ = nullptr;  // SSL_CTX*
  int backend_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string fingerprint_;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex workers_lock_;
  std::vector<std::thread> workers_;
};

}  // namespace nvrctl

#endif
