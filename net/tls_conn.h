// The per-descriptor TLS state, shared by the handshake and the TLS
// backend of the connection stream (net/stream.cpp). Internal.
#ifndef NVRKIT_NET_TLS_CONN_H
#define NVRKIT_NET_TLS_CONN_H

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace nvrkit {
namespace tls {

struct Conn {
  SSL* ssl = nullptr;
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

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  std::size_t held_bytes() const { return held.size() - held_off; }
};

}  // namespace tls
}  // namespace nvrkit

#endif
