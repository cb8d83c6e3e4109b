// The byte stream under the message layer: one connection's descriptor read
// and written either as it is (plain) or through its TLS state, chosen once
// when the stream is made, after the connection filters of curl's
// lib/cfilters.c cut down to two. Every transfer above it (the session's
// SendPacket, RecvPacket and ReadLine, the reply loop, REST) goes through a
// stream, so only make() asks whether a descriptor carries TLS. Internal.
#ifndef NVRKIT_NET_STREAM_H
#define NVRKIT_NET_STREAM_H

#include <cstddef>
#include <memory>

namespace nvrkit::tls {
struct Conn;
}

namespace nvrkit::net {

/// Outcome of one read, write or wait on a stream.
enum class Io { kData, kWouldBlock, kTimedOut, kInterrupted, kWaitFailed, kClosed, kFailed };

/// How long a stream operation may wait for the descriptor.
struct Wait {
  /// Don't wait at all: kWouldBlock when nothing can be done now.
  static constexpr int kNoWait = -1;
  /// kNoWait, or each wait's own limit in seconds (0 or less: none), as a
  /// session's recv_timeout; every wait is also cut to what is left of the
  /// current call's deadline (core/call_deadline.h).
  int seconds = 0;
  /// A wait (or a plain read or write) interrupted this many times in a row
  /// ends with kInterrupted; 0: it is tried again however often.
  int interruptions = 1;
};

class Stream {
 public:
  /// The stream of the descriptor held in `*fd` (a session's sock, or the
  /// REST helper's raw descriptor). The descriptor is read from `*fd` at
  /// each step, and close() sets it to -1. `*fd` may be -1.
  static Stream make(int* fd);

  bool tls() const { return tls_ != nullptr; }
  int fd() const { return *fd_; }

  /// Reads up to `len` bytes. `*got` receives the count with kData.
  /// kWouldBlock only with Wait::kNoWait; kClosed when the peer closed.
  Io read_some(void* buf, std::size_t len, const Wait& wait, std::size_t* got);
  /// Writes all of `len` bytes (errno tells a plain failure).
  Io write_all(const void* buf, std::size_t len, const Wait& wait);

  /// The bytes that can be read now, without taking them: `*data` points at
  /// up to `room` of them (`*avail`), waiting for some as `wait` says when
  /// none is there. take() then takes the first bytes of those, so a reader
  /// can stop exactly at a line feed or at the end of a reply and leave what
  /// follows where it is.
  Io look(std::size_t room, const Wait& wait, const unsigned char** data, std::size_t* avail);
  /// Copies the first `n` looked-at bytes to `to` and takes them from the
  /// stream; `*taken` may be less than `n` (the rest is then no longer
  /// looked at). kWouldBlock or kClosed when nothing could be taken.
  Io take(unsigned char* to, std::size_t n, std::size_t* taken);

  /// Bytes that can be read without the descriptor showing them (decrypted
  /// and held by the TLS state).
  bool pending() const;

  /// The peer closed a TLS connection without close_notify and the process
  /// does not accept that (nvrkit_set_tls_accept_unterminated_close): a body
  /// that ends at the close is then cut. Always false for a plain stream.
  bool close_cut() const;

  /// The SHA-256 of the certificate the TLS peer showed, into `out` (32
  /// bytes); false for a plain stream.
  bool peer_certificate_sha256(unsigned char out[32]) const;

  /// Closes the descriptor with its TLS state (see close_fd); `*fd` -1.
  void close();

 private:
  Stream(int* fd, std::shared_ptr<tls::Conn> tls) : fd_(fd), tls_(std::move(tls)) {}
  int* fd_;
  std::shared_ptr<tls::Conn> tls_;
  // The plain backend's look: peeked bytes, or one byte already read from a
  // descriptor that cannot be peeked at.
  unsigned char peek_[8192];
  std::size_t peeked_ = 0;
  bool read_already_ = false;
};

/// The one close of a connection's descriptor: its TLS state is forgotten
/// first (the number may be reused at once by a plain socket), then it is
/// closed and `*fd` set to -1. Nothing when `*fd` is already negative.
void close_fd(int* fd);

}  // namespace nvrkit::net

#endif
