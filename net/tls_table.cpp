// The TLS layer's descriptor table, the BIO over a descriptor, and how a
// connection's bytes end.
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/host.h"
#include "core/reason.h"
#include "net/tls_parts.h"
#include "nvrkit/settings.h"

namespace nvrkit {
namespace tls {

// ---------------------------------------------------------------------------
// The descriptor table: a fixed top level of atomic chunk pointers (a chunk,
// once made, never moves or goes away), each slot a shared pointer read and
// written with the atomic shared_ptr operations. A thread still reading a
// session whose state another thread removed (a failed send closes the
// socket) keeps that state alive until it is done with it.

namespace {

constexpr unsigned kChunkBits = 10;
constexpr unsigned kChunkSize = 1u << kChunkBits;
constexpr unsigned kTopSize = 4096;  // 4 Mi descriptors, past any kernel limit here

std::atomic<ConnRef*> g_top[kTopSize];
std::atomic<int> g_live{0};

ConnRef* slot(int fd, bool create) {
  unsigned u = static_cast<unsigned>(fd);
  if (u >> kChunkBits >= kTopSize) return nullptr;
  std::atomic<ConnRef*>& top = g_top[u >> kChunkBits];
  ConnRef* chunk = top.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    if (!create) return nullptr;
    auto* fresh = new ConnRef[kChunkSize];
    if (top.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
      chunk = fresh;
    } else {
      delete[] fresh;  // another thread made it first; `chunk` holds theirs
    }
  }
  return &chunk[u & (kChunkSize - 1)];
}

}  // namespace

bool socket_identity(int fd, dev_t* dev, ino_t* ino) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

void enter(int fd, std::unique_ptr<Conn> c) {
  ConnRef fresh(std::move(c));
  ConnRef* s = slot(fd, true);
  if (s == nullptr) return;
  // An entry still there was left by a descriptor closed without the library.
  ConnRef old = std::atomic_exchange(s, fresh);
  if (old == nullptr) g_live.fetch_add(1, std::memory_order_acq_rel);
}

ConnRef for_fd(int fd) {
  if (fd < 0 || g_live.load(std::memory_order_acquire) == 0) return nullptr;
  ConnRef* s = slot(fd, false);
  if (s == nullptr) return nullptr;
  ConnRef c = std::atomic_load(s);
  if (c == nullptr) return nullptr;
  dev_t dev;
  ino_t ino;
  if (!socket_identity(fd, &dev, &ino) || dev != c->dev || ino != c->ino) return nullptr;
  return c;
}

void forget(int fd) {
  if (fd < 0 || g_live.load(std::memory_order_acquire) == 0) return;
  ConnRef* s = slot(fd, false);
  if (s == nullptr) return;
  ConnRef old = std::atomic_exchange(s, ConnRef());
  if (old != nullptr) g_live.fetch_sub(1, std::memory_order_acq_rel);
}

void end(int fd) {
  ConnRef c = for_fd(fd);
  if (c == nullptr) {
    forget(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(c->io);
    ERR_clear_error();
    // One try: a full send buffer or a peer already gone is not waited for.
    SSL_shutdown(c->ssl.get());
    ERR_clear_error();
  }
  forget(fd);
}

// ---------------------------------------------------------------------------
// A BIO over the descriptor that never blocks and never raises SIGPIPE,
// whatever the descriptor's own flags: the session decides how long to wait,
// and the recorder's blocking sockets stay blocking.

namespace {

int fd_bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int fd_bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

long fd_bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      (void)num;
      return 1;
    case BIO_C_GET_FD: {
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int fd_bio_create(BIO* b) {
  BIO_set_init(b, 0);
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  return 1;
}

int fd_bio_destroy(BIO*) { return 1; }  // the session owns the descriptor

BIO_METHOD* fd_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nvrkit fd");
    BIO_meth_set_write(m, fd_bio_write);
    BIO_meth_set_read(m, fd_bio_read);
    BIO_meth_set_ctrl(m, fd_bio_ctrl);
    BIO_meth_set_create(m, fd_bio_create);
    BIO_meth_set_destroy(m, fd_bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

BioPtr new_fd_bio(int fd) {
  BioPtr b(BIO_new(fd_bio_method()));
  if (b != nullptr) BIO_ctrl(b.get(), BIO_C_SET_FD, 0, &fd);
  return b;
}

// ---------------------------------------------------------------------------
// The end of a connection's bytes: with close_notify, or cut without it.

bool ended_without_notify(int err, int fd, Conn& c) {
  const bool cut =
      c.closed_without_notify || (err == SSL_ERROR_SYSCALL && errno == 0) ||
      (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  if (!cut) return false;
  const bool accepted = nvrkit_tls_accept_unterminated_close();
  if (!c.closed_without_notify)
    log_Console("tls: sock %d: the peer closed without close_notify%s", fd,
                accepted ? ": accepted as the end (nvrkit_set_tls_accept_unterminated_close)"
                         : ": a body that ends at the close counts as cut");
  c.closed_without_notify = true;
  if (!accepted) set_last_reason(NvrReason::kTlsCloseWithoutNotify);
  ERR_clear_error();
  return true;
}

bool close_is_cut(const Conn& c) {
  return c.closed_without_notify && !nvrkit_tls_accept_unterminated_close();
}

}  // namespace tls
}  // namespace nvrkit
