// A man in the middle on loopback: a TCP proxy between the library and a
// server on 127.0.0.1 that keeps every byte the client sends on each
// connection, can reset a connection (SO_LINGER 0) once the server has sent
// a given number of bytes, can send later connections to another server, and
// can rewrite plain HTTP heads on their way.
#ifndef NVRKIT_TESTS_SUPPORT_MITM_PROXY_H
#define NVRKIT_TESTS_SUPPORT_MITM_PROXY_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace nvrtest {

class MitmProxy {
 public:
  /// Takes one head (through its empty line) and returns what goes on.
  using Rewrite = std::function<std::string(const std::string& head)>;

  /// Listens on an ephemeral 127.0.0.1 port and relays each connection to
  /// 127.0.0.1:`upstream_port` (0: none yet, see set_upstream). A server
  /// that calls back into the proxy (TlsCamera::cut_by) is made after it,
  /// so that it stops first.
  explicit MitmProxy(int upstream_port);
  ~MitmProxy();
  MitmProxy(const MitmProxy&) = delete;
  MitmProxy& operator=(const MitmProxy&) = delete;

  int port() const;
  /// The server that connections accepted from now on are relayed to.
  void set_upstream(int port);
  /// For connections accepted from now on: `request` rewrites each request
  /// head before the server sees it, `reply` each reply head before the
  /// client sees it (null: unchanged). A head's body is relayed by its
  /// Content-Length; a reply without one is relayed unchanged to the close.
  void set_rewrites(Rewrite request, Rewrite reply);
  /// Resets the client's side of connection `index` (0: the first accepted)
  /// and closes its server side once `server_bytes` bytes from the server
  /// have reached the client; no byte past them is relayed.
  void cut_after(int index, std::uint64_t server_bytes);
  /// Waits up to `ms` for that cut; true once it happened.
  bool wait_cut(int index, int ms);
  /// Everything the client sent, per connection, in the order accepted.
  std::vector<std::string> client_bytes() const;

 private:
  void relay(Connection& c);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  int upstream_;
  Rewrite request_rewrite_, reply_rewrite_;
  std::map<int, std::uint64_t> cuts_;
  std::map<int, bool> cut_done_;
  std::vector<std::string> sent_;
  // Last, so it stops (and joins its relays) before the members they use go.
  LoopbackServer server_;
};

}  // namespace nvrtest

#endif
