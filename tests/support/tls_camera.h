// The server end of one TLS connection, for in-test TLS cameras that must
// control what each TLS record holds (a status line in a record of its own)
// and know how many bytes they have put on the wire; and such a camera,
// whose 401 a man in the middle cuts.
#ifndef NVRKIT_TESTS_SUPPORT_TLS_CAMERA_H
#define NVRKIT_TESTS_SUPPORT_TLS_CAMERA_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/mitm_proxy.h"
#include "support/tls_fixture.h"

namespace nvrtest {

class TlsServerEnd {
 public:
  /// Runs the server's handshake on the connected `fd` with `cert`, waiting
  /// at most `ms` for the client; ok() tells whether it completed (a client
  /// that speaks plain HTTP fails it). The descriptor stays the caller's.
  /// SIGPIPE is blocked for the calling thread, so a write to a peer that
  /// has gone fails instead of ending the test process.
  TlsServerEnd(int fd, const TestCert& cert, int ms = 5000);
  ~TlsServerEnd();
  TlsServerEnd(const TlsServerEnd&) = delete;
  TlsServerEnd& operator=(const TlsServerEnd&) = delete;

  bool ok() const { return ok_; }
  /// The next request head, decrypted, through its empty line; "" when the
  /// peer closed or nothing came in time.
  std::string read_head();
  /// Writes `data` (at most 16 KiB) as one TLS record; false once the peer
  /// has gone.
  bool write(const std::string& data);
  /// Bytes this end has put on the wire, the handshake included.
  std::uint64_t wire_bytes() const;

 private:
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  bool ok_ = false;
};

/// A TLS camera on 127.0.0.1 that asks for Digest SHA-256 (qop=auth) or
/// Basic. A request with an Authorization line of its scheme gets 200 and
/// "camera ok\n", any other the 401 whole (Content-Length: 0, kept alive).
/// With cut_by, the 401 to one request goes out as one TLS record (status
/// line and challenge) and the proxy then cuts that connection with a reset
/// before the head ends. It keeps every request head it decrypts, in order.
class TlsCamera {
 public:
  TlsCamera(TestCert cert, bool digest);
  /// With `ipv6`, the camera listens on ::1 instead.
  TlsCamera(TestCert cert, bool digest, bool ipv6);
  int port() const { return server_.port(); }
  /// The 401 to request `index` (0: the first one decrypted) is cut by
  /// `proxy`, the proxy this camera's clients come through (made before the
  /// camera, so it outlives the camera's connections), which first sends
  /// later connections to `reroute_port` when it is not 0.
  void cut_by(MitmProxy* proxy, int index, int reroute_port);
  std::vector<std::string> heads() const;

 private:
  void serve(Connection& c);

  TestCert cert_;
  bool digest_;
  MitmProxy* proxy_ = nullptr;
  int cut_index_ = -1;
  int reroute_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> heads_;
  LoopbackServer server_;  // last: stopped before the members it uses go
};

}  // namespace nvrtest

#endif
