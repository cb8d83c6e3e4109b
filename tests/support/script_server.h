// A loopback HTTP peer that plays a scripted reply on each connection, for
// byte-exact tests of the client side.
#ifndef NVRKIT_TESTS_SUPPORT_SCRIPT_SERVER_H
#define NVRKIT_TESTS_SUPPORT_SCRIPT_SERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.h"

namespace nvrtest {

/// Listens on 127.0.0.1 (an ephemeral port unless one is given) and serves
/// connections one after another on its own thread. For each, it first reads
/// the request head (up to the empty line) and, when the head announces a
/// Content-Length, that many body bytes; then it calls the script with the
/// connected descriptor and the request text. The connection is closed when
/// the script returns.
class ScriptServer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;

  /// Listens on 127.0.0.1, or on ::1 with `ipv6`.
  explicit ScriptServer(Script script, int port = 0, bool read_request = true, bool ipv6 = false);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  /// The requests received so far, one per connection.
  std::vector<std::string> requests() const;
  /// Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  /// Waits up to `ms` for `n` connections to have been handled.
  bool wait_handled(int n, int ms) const;

  /// Helpers for scripts.
  static void send_all(int fd, const std::string& data);
  /// Sends `data` in two writes split after `at` bytes, with a pause between
  /// them so that the peer sees two arrivals.
  static void send_split(int fd, const std::string& data, size_t at);
  /// Waits until the peer closes its side (or `ms` pass); true when the
  /// close (or a reset) was seen.
  static bool wait_peer_close(int fd, int ms);

 private:
  void run();
  std::string read_request(int fd);

  Script script_;
  bool read_request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handled_{0};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace nvrtest

#endif
