// The server end of one TLS connection, for in-test TLS cameras that must
// control what each TLS record holds (a status line in a record of its own)
// and know how many bytes they have put on the wire.
#ifndef NVRKIT_TESTS_SUPPORT_TLS_PEER_H
#define NVRKIT_TESTS_SUPPORT_TLS_PEER_H

#include <cstdint>
#include <string>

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

}  // namespace nvrtest

#endif
