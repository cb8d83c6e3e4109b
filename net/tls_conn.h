// The per-descriptor TLS state, shared by the handshake and the TLS
// backend of the connection stream (net/stream.cpp). Internal.
#ifndef NVRKIT_NET_TLS_CONN_H
#define NVRKIT_NET_TLS_CONN_H

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace nvrkit {
namespace tls {

// OpenSSL objects owned as BoringSSL's bssl::UniquePtr owns them: freed by
// their pointer, never by hand.
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct Conn {
  SslPtr ssl;
  /// OpenSSL allows one call at a time on an SSL object; a session may send
  /// from one thread while another receives, so every SSL call holds this
  /// (never while waiting on the descriptor).
  std::mutex io;
  /// Decrypted bytes not yet handed out: what a line read took past its line
  /// feed. Served before anything new is read.
  std::vector<unsigned char> held;
  std::size_t held_off = 0;
  /// The socket's identity when TLS started: a descriptor closed behind the
  /// library's back and reused for another socket is not taken for this one.
  dev_t dev = 0;
  ino_t ino = 0;
  /// The peer ended the connection without close_notify: what a read
  /// returned last may not be all the peer sent. Set once; every later read
  /// reports the close again.
  bool closed_without_notify = false;
  /// The fatal alert the peer sent during the handshake (its description),
  /// or -1: only such an alert lets a legacy retry happen.
  int peer_alert = -1;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  std::size_t held_bytes() const { return held.size() - held_off; }
};

/// After a read of `c` on `fd` that ended with OpenSSL error `err`: true
/// when the peer's TCP close came without close_notify (OpenSSL's
/// unexpected EOF, or a bare end of file), a truncation anyone on the path
/// can cause by sending a FIN. Noted on the connection, logged once, and
/// unless the process accepts such closes
/// (nvrkit_set_tls_accept_unterminated_close) the thread's last reason. Also
/// true, noted again, for a connection already so closed.
bool ended_without_notify(int err, int fd, Conn& c);

/// The connection was closed without close_notify and the process does not
/// accept such closes: a body that ends at the close is then cut.
bool close_is_cut(const Conn& c);

}  // namespace tls
}  // namespace nvrkit

#endif
