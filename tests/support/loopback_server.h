// A real TCP server on 127.0.0.1 (ephemeral port) for tests: each accepted
// connection runs a scripted handler on its own thread. Scripts can reply,
// write in pieces with pauses, stay silent, close in the middle of a line or
// reset the connection (SO_LINGER 0).
#ifndef NVRKIT_TESTS_SUPPORT_LOOPBACK_SERVER_H
#define NVRKIT_TESTS_SUPPORT_LOOPBACK_SERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvrtest {

class LoopbackServer;

/// One accepted connection as a handler sees it.
class Connection {
 public:
  Connection(int fd, LoopbackServer* server) : fd_(fd), server_(server) {}
  int fd() const { return fd_; }
  /// Writes all of `bytes` (one send call per piece; MSG_NOSIGNAL). False
  /// when the peer has gone.
  bool send(const std::string& bytes);
  /// Writes `pieces` one after the other with `gap_ms` between them.
  bool send_pieces(const std::vector<std::string>& pieces, int gap_ms);
  /// Reads until `terminator` has arrived (returned included), the peer
  /// closed or `timeout_ms` passed; returns what was read.
  std::string read_until(const std::string& terminator, int timeout_ms = 5000);
  /// Reads exactly `n` bytes unless the peer closes or `timeout_ms` passes.
  std::string read_exactly(size_t n, int timeout_ms = 5000);
  /// Sleeps `ms`, returning early (false) when the server is stopping.
  bool pause(int ms);
  /// Stays silent until the peer closes or the server stops.
  void hold();
  /// Closes the connection normally (FIN).
  void close();
  /// Closes with SO_LINGER 0 so the peer sees a reset.
  void reset();

 private:
  friend class LoopbackServer;
  int fd_;
  LoopbackServer* server_;
};

/// Listens on 127.0.0.1 on an ephemeral port until destroyed. Every accepted
/// connection runs `handler` on its own thread; the connection is closed
/// after the handler returns (unless it closed or reset it itself). The
/// destructor stops accepting, wakes paused and silent handlers, lets reads
/// take what is still arriving (they end 200 ms after the data stops), and
/// joins every thread. Sends to a client that does not read give up after 5 s.
class LoopbackServer {
 public:
  using Handler = std::function<void(Connection&)>;
  explicit LoopbackServer(Handler handler);
  /// With `ipv6`, listens on ::1 instead (host() gives "::1").
  LoopbackServer(Handler handler, bool ipv6);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  /// "127.0.0.1" (or "::1") in a writable buffer, for APIs that take char*.
  char* host() { return host_; }
  /// Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  bool stopping() const { return stopping_.load(); }
  /// Descriptor that becomes readable once the server is stopping.
  int stop_fd() const { return stop_pipe_[0]; }

  // Ready-made scripts.
  /// Sends `bytes` at once, then closes.
  static Handler reply(std::string bytes);
  /// Reads a request head (through an empty line), sends `bytes`, closes.
  static Handler answer(std::string bytes);
  /// Sends the pieces with `gap_ms` between them, then closes.
  static Handler pieces(std::vector<std::string> pieces, int gap_ms);
  /// Sends `bytes` (maybe none) and then stays silent until stopped.
  static Handler silent(std::string bytes = "");
  /// Sends `bytes`, then resets the connection.
  static Handler reset_after(std::string bytes);

 private:
  friend class Connection;
  void accept_loop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  char host_[16] = "127.0.0.1";
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
};

}  // namespace nvrtest

#endif
