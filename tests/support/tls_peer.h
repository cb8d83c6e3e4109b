// TLS peers on loopback for attack tests: an OpenSSL server that plays a
// scripted reply and ends each connection as told (with close_notify, or
// with a bare TCP close), and a relay that cuts the server's last TLS
// records off and closes, as a man in the middle does.
#ifndef NVRKIT_TESTS_SUPPORT_TLS_PEER_H
#define NVRKIT_TESTS_SUPPORT_TLS_PEER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nvrtest {

struct TestCert;
class LoopbackServer;

/// Listens on 127.0.0.1 (ephemeral port, a LoopbackServer) and serves each
/// connection on a thread of its own: the handshake with `cert`, then the request
/// head (up to the empty line), then each piece of the reply in a TLS
/// record of its own, then the end the reply asks for.
class TlsScriptServer {
 public:
  struct Reply {
    std::vector<std::string> pieces;
    /// true: close_notify, then the TCP close; false: the TCP close alone.
    bool close_notify = true;
  };
  /// `reply(n)`: the reply on the n-th connection (from 0).
  TlsScriptServer(const TestCert& cert, std::function<Reply(int)> reply);
  ~TlsScriptServer();
  TlsScriptServer(const TlsScriptServer&) = delete;
  TlsScriptServer& operator=(const TlsScriptServer&) = delete;

  bool listening() const { return server_ != nullptr; }
  int port() const;

 private:
  void serve(int fd, const Reply& reply);

  void* ctx_ = nullptr;  // SSL_CTX*
  std::function<Reply(int)> reply_;
  std::atomic<int> connections_{0};
  std::unique_ptr<LoopbackServer> server_;
};

/// A TCP relay on 127.0.0.1 (ephemeral port, a LoopbackServer) to
/// 127.0.0.1:`backend_port`.
/// The client's bytes go through as they come; the server's are cut into
/// TLS records, and the last `drop` records before the server's close are
/// never passed on: the client then sees a bare TCP close (FIN).
class TlsRecordCutter {
 public:
  TlsRecordCutter(int backend_port, int drop);
  ~TlsRecordCutter();
  TlsRecordCutter(const TlsRecordCutter&) = delete;
  TlsRecordCutter& operator=(const TlsRecordCutter&) = delete;

  int port() const;
  /// Records of the server dropped so far, over all connections.
  int dropped() const { return dropped_.load(); }

 private:
  void relay(int client);

  int backend_port_;
  int drop_;
  std::atomic<int> dropped_{0};
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace nvrtest

#endif
