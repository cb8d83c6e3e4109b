// The TLS layer's handshake: non-blocking, bounded by the call's deadline,
// with one legacy retry only after a handshake alert; arming a session
// under construction; the exported entry points.
#include "net/tls.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/call_deadline.h"
#include "core/host.h"
#include "core/reason.h"
#include "net/fd_wait.h"
#include "net/stream.h"
#include "net/tls_parts.h"
#include "nvrkit/address.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"

namespace nvrkit {
namespace tls {

// ---------------------------------------------------------------------------
// The handshake's waits: the one descriptor wait, bounded by a deadline.

namespace {

int wait_until(int fd, net::WaitFor what, const Deadline& deadline) {
  struct timeval limit;
  const struct timeval* l = nullptr;
  if (deadline.bounded()) {
    std::int64_t ms = deadline.remaining_ms();
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    l = &limit;
  }
  return net::wait_fd(fd, what, l);
}

}  // namespace

// ---------------------------------------------------------------------------
// The handshake.

namespace {

struct Attempt {
  // May be set even when `reason` reports a failure; start keeps it just for kNone, and otherwise
  // it is destroyed together with the Attempt.
  std::unique_ptr<Conn> conn;
  NvrReason reason = NvrReason::kNone;
};

// Notes the first alert the peer sends, for the legacy retry's decision.
void note_peer_alert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  if (c != nullptr && c->peer_alert < 0) c->peer_alert = value & 0xff;
}

// The alerts a server sends when it cannot speak the modern offer: only
// these let the legacy retry happen. A reset, a close or a time-out does
// not: anyone on the path can forge them to force the weaker offer.
bool alert_allows_legacy(int alert) {
  return alert == SSL_AD_PROTOCOL_VERSION || alert == SSL_AD_HANDSHAKE_FAILURE ||
         alert == SSL_AD_INSUFFICIENT_SECURITY;
}

Attempt attempt(int fd, const Peer& peer, const NvrTlsOptions& o, const Deadline& deadline, bool legacy) {
  Attempt a;
  std::string why;
  CtxPtr ctx = context_for(o, legacy, &why);
  if (ctx == nullptr) {
    a.reason = fail(peer, NvrReason::kTlsNotTrusted, why);
    return a;
  }
  a.conn.reset(new Conn);
  Conn& c = *a.conn;
  c.ssl.reset(SSL_new(ctx.get()));  // the SSL object holds its own reference
  BioPtr bio = c.ssl ? new_fd_bio(fd) : nullptr;
  if (bio == nullptr || !socket_identity(fd, &c.dev, &c.ino)) {
    a.reason = fail(peer, NvrReason::kTlsHandshakeFailed, "no TLS session: " + openssl_error_text());
    return a;
  }
  BIO* both = bio.release();  // the SSL object owns it from here
  SSL_set_bio(c.ssl.get(), both, both);
  SSL_set_app_data(c.ssl.get(), &c);
  SSL_set_info_callback(c.ssl.get(), note_peer_alert);
  // The retry says it is one (RFC 7507): a server that speaks more than the
  // retry offers then aborts, so a forged failure gains nothing.
  if (legacy) SSL_set_mode(c.ssl.get(), SSL_MODE_SEND_FALLBACK_SCSV);
  const char* name = o.server_name != nullptr ? o.server_name : peer.host;
  if (name != nullptr && name[0] != '\0' && !is_ip_literal(name)) SSL_set_tlsext_host_name(c.ssl.get(), name);
  SSL_set_verify(c.ssl.get(), o.trust == NvrTlsTrust::kVerify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(c.ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(c.ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (deadline.passed()) {
        a.reason = fail(peer, NvrReason::kDeadlinePassed, "handshake timed out");
        return a;
      }
      int w =
          wait_until(fd, err == SSL_ERROR_WANT_WRITE ? net::WaitFor::kWrite : net::WaitFor::kRead, deadline);
      if (w < 0 && errno != EINTR) {
        a.reason = fail(peer, NvrReason::kTlsHandshakeFailed, std::string("wait failed: ") + strerror(errno));
        return a;
      }
      continue;
    }
    long verify = SSL_get_verify_result(c.ssl.get());
    if (o.trust == NvrTlsTrust::kVerify && verify != X509_V_OK) {
      a.reason = fail(peer, NvrReason::kTlsNotTrusted, X509_verify_cert_error_string(verify));
      return a;
    }
    std::string detail = err == SSL_ERROR_SYSCALL ? std::string("connection ended during the handshake")
                                                  : openssl_error_text();
    a.reason = fail(peer, NvrReason::kTlsHandshakeFailed, detail);
    return a;
  }

  X509* leaf = SSL_get0_peer_certificate(c.ssl.get());
  Prints prints;
  if (leaf == nullptr || !fingerprints(leaf, &prints)) {
    a.reason = fail(peer, NvrReason::kTlsHandshakeFailed, "the server sent no usable certificate");
    return a;
  }
  switch (o.trust) {
    case NvrTlsTrust::kVerify:
      if (name == nullptr || !name_matches(leaf, name)) {
        a.reason = fail(peer, NvrReason::kTlsNameMismatch,
                        std::string("certificate does not name ") + (name ? name : "(no name)"));
      }
      break;
    case NvrTlsTrust::kPin:
      a.reason = check_pins(o.pin, prints, peer);
      break;
    case NvrTlsTrust::kFirstUse:
      a.reason = check_first_use(o.first_use_store, prints, peer, deadline);
      break;
    case NvrTlsTrust::kInsecure:
      log_Console("tls: %s: insecure: certificate not checked (sha256:%s)", peer_name(peer).c_str(),
                  hex_colons(prints.cert, 32).c_str());
      break;
    default:
      a.reason = fail(peer, NvrReason::kTlsNotTrusted, "unknown trust policy");
      break;
  }
  return a;
}

bool why_not(std::string* why, const char* what) {
  *why = std::string(what) + ": " + strerror(errno);
  return false;
}

// A new connection to the same address on the same descriptor number, bound
// to the interface the first one was bound to.
bool reconnect(int fd, const sockaddr_storage& to, socklen_t to_len, const Deadline& deadline,
               std::string* why) {
  char dev[IFNAMSIZ + 1] = {0};
  socklen_t dev_len = IFNAMSIZ;
  // The name is as long as the length given back (0: not bound). Without
  // it the interface is unknown, and a connection elsewhere is not made.
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &dev_len) != 0) return why_not(why, "binding unknown");
  dev[dev_len < IFNAMSIZ ? dev_len : IFNAMSIZ] = '\0';
  int fl = fcntl(fd, F_GETFL);
  int fdfl = fcntl(fd, F_GETFD);
  int nfd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nfd < 0) {
    *why = std::string("no socket: ") + strerror(errno);
    return false;
  }
  if (dev[0] != '\0' &&
      setsockopt(nfd, SOL_SOCKET, SO_BINDTODEVICE, dev, static_cast<socklen_t>(strlen(dev))) != 0) {
    *why = std::string("cannot bind to ") + dev;
    close(nfd);
    return false;
  }
  int rc = connect(nfd, reinterpret_cast<const sockaddr*>(&to), to_len);
  if (rc != 0 && errno == EINPROGRESS) {
    int w;
    do {
      w = wait_until(nfd, net::WaitFor::kWrite, deadline);
    } while (w < 0 && errno == EINTR && !deadline.passed());
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (w <= 0) {
      *why = "connection timed out";
      close(nfd);
      return false;
    }
    getsockopt(nfd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    rc = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (rc != 0) {
    *why = std::string("connection failed: ") + strerror(errno);
    close(nfd);
    return false;
  }
  if (dup2(nfd, fd) < 0) {
    *why = std::string("dup2 failed: ") + strerror(errno);
    close(nfd);
    return false;
  }
  close(nfd);
  if (fl >= 0) fcntl(fd, F_SETFL, fl);
  if (fdfl >= 0) fcntl(fd, F_SETFD, fdfl);
  return true;
}

}  // namespace

namespace {

// A polling session's connection may still be in progress: TLS waits for it.
bool wait_connected(int fd, const Peer& peer, const Deadline& deadline, NvrReason* r) {
  for (;;) {
    int w = wait_until(fd, net::WaitFor::kWrite, deadline);
    if (w < 0 && errno == EINTR && !deadline.passed()) continue;
    if (w == 0 || (w < 0 && errno == EINTR)) {
      *r = fail(peer, NvrReason::kConnectTimedOut, "the connection did not complete in time");
      return false;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (w < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      *r = fail(peer, soerr == ECONNREFUSED ? NvrReason::kConnectRefused : NvrReason::kConnectFailed,
                std::string("TCP connection failed: ") + strerror(soerr != 0 ? soerr : errno));
      return false;
    }
    return true;
  }
}

}  // namespace

NvrReason start(int fd, const Peer& peer, const NvrTlsOptions& options, const Deadline& deadline) {
  NvrReason early = NvrReason::kNone;
  if (!wait_connected(fd, peer, deadline, &early)) {
    set_last_reason(early);
    return early;
  }
  // The address the retry reconnects to, of either family, taken while the
  // connection stands (a peer that resets it leaves none to ask for).
  sockaddr_storage to{};
  socklen_t to_len = sizeof to;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&to), &to_len) != 0) {
    std::memcpy(&to, &peer.addr, sizeof peer.addr);
    to_len = sizeof peer.addr;
  }
  Attempt a = attempt(fd, peer, options, deadline, false);
  const int alert = a.conn != nullptr ? a.conn->peer_alert : -1;
  if (a.reason == NvrReason::kTlsHandshakeFailed && options.legacy && !alert_allows_legacy(alert)) {
    log_Console("tls: %s: no legacy retry: %s", peer_name(peer).c_str(),
                alert >= 0
                    ? (std::string("the server's alert is ") + SSL_alert_desc_string_long(alert)).c_str()
                    : "the server sent no handshake alert (a reset or close proves nothing)");
  } else if (a.reason == NvrReason::kTlsHandshakeFailed && options.legacy) {
    log_Console("tls: %s: retrying once at TLS 1.2 with the legacy RSA key-exchange CBC suites",
                peer_name(peer).c_str());
    std::string why;
    a.conn.reset();
    if (!reconnect(fd, to, to_len, deadline, &why)) {
      NvrReason r = deadline.passed() ? NvrReason::kDeadlinePassed : NvrReason::kConnectFailed;
      fail(peer, r, "legacy retry: " + why);
      set_last_reason(r);
      return r;
    }
    a = attempt(fd, peer, options, deadline, true);
  }
  // Success leaves the reason as the connection left it (an interface
  // fallback, say).
  if (a.reason == NvrReason::kNone)
    enter(fd, std::move(a.conn));
  else
    set_last_reason(a.reason);
  return a.reason;
}

// ---------------------------------------------------------------------------
// Arming a session under construction.

namespace {

// Carries the TLS request from arm to start_if_armed on the same thread. The host is copied, but
// the options are a plain struct copy: strings such as the CA path must stay valid until the
// handshake is over.
struct Armed {
  bool active = false;
  NvrTlsOptions options;
  std::string host;
  int port = 0;
  Deadline deadline;
};

thread_local Armed t_armed;

}  // namespace

char* arm(char* host, const char* peer_host, int peer_port, const NvrTlsOptions* options,
          int timeout_seconds) {
  // Returns `host` unchanged, so the call can stand where the host argument is passed and take
  // effect before the connection is made.
  Armed& a = t_armed;
  a.active = true;
  a.options = options != nullptr ? *options : *nvrkit_tls_default();
  a.host = peer_host != nullptr ? peer_host : "";
  a.port = peer_port;
  // The clock starts at arming, so time spent on the TCP connection counts too. The 64-bit product
  // avoids overflow for time-outs above 2147483 seconds.
  a.deadline = timeout_seconds > 0 ? Deadline::after_ms(static_cast<int64_t>(timeout_seconds) * 1000)
                                   : Deadline::unbounded();
  return host;
}

const NvrTlsOptions* armed_options() { return t_armed.active ? &t_armed.options : nullptr; }

namespace {

// False when `fd` holds a connection that failed: no peer, and the socket
// already reports a hang-up or an error. One still connecting counts as alive
// (the handshake waits for it).
bool tcp_connection_alive(int fd) {
  sockaddr_storage peer_addr;
  socklen_t len = sizeof peer_addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer_addr), &len) == 0) return true;
  if (errno != ENOTCONN) return true;
  // Not connected, so never readable for data: readiness for reading is the
  // hang-up or the error of a connection that failed.
  const struct timeval now = {0, 0};
  return net::wait_fd(fd, net::WaitFor::kRead, &now) <= 0;
}

}  // namespace

bool start_if_armed(TTCPSession& s) {
  Armed& a = t_armed;
  if (!a.active) return true;
  a.active = false;
  Peer peer;
  peer.host = a.host.c_str();
  peer.port = a.port;
  peer.addr = s.remote_addr;
  if (s.sock < 0 || !tcp_connection_alive(s.sock)) {
    // A failed connection keeps its descriptor (the plain form then fails
    // its send): no handshake is tried on it, so a refused camera is told
    // as unreachable, not as a TLS failure.
    NvrReason r = nvrkit_last_reason();
    if (r == NvrReason::kNone) set_last_reason(NvrReason::kConnectFailed);
    log_Console("tls: %s: no TCP connection (%s)", peer_name(peer).c_str(),
                nvrkit_reason_name(nvrkit_last_reason()));
    return false;
  }
  // The earlier of the form's own time-out and the call's deadline.
  const Deadline& call = current_call_deadline();
  const Deadline& d =
      !a.deadline.bounded() || (call.bounded() && call.remaining_ms() < a.deadline.remaining_ms())
          ? call
          : a.deadline;
  if (start(s.sock, peer, a.options, d) == NvrReason::kNone) return true;
  net::close_fd(&s.sock);
  return false;
}

// ---------------------------------------------------------------------------
// Memory-BIO reads for the fuzz harness.

std::size_t feed_records_for_fuzz(const unsigned char* data, std::size_t n) {
  if (n == 0) return 0;
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kInsecure;
  std::string why;
  CtxPtr ctx = context_for(o, (data[0] & 1) != 0, &why);
  if (ctx == nullptr) return 0;
  SslPtr owned(SSL_new(ctx.get()));
  if (owned == nullptr) return 0;
  SSL* ssl = owned.get();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);  // an empty input means "more later"
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_set_tlsext_host_name(ssl, "camera.example");
  std::size_t plain = 0;
  // The input arrives in pieces whose sizes come from the input itself, as
  // a socket delivers records split anywhere.
  std::size_t pos = 1;
  unsigned char buf[4096];
  while (pos < n) {
    std::size_t piece = 1 + data[pos] % 200;
    ++pos;
    if (piece > n - pos) piece = n - pos;
    BIO_write(in, data + pos, static_cast<int>(piece));
    pos += piece;
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl) && SSL_do_handshake(ssl) <= 0) {
      int err = SSL_get_error(ssl, 0);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
      continue;
    }
    int got = SSL_read(ssl, buf, sizeof buf);
    if (got > 0) plain += static_cast<std::size_t>(got);
    BIO_reset(out);
  }
  ERR_clear_error();
  return plain;
}

}  // namespace tls
}  // namespace nvrkit

// ---------------------------------------------------------------------------
// The exported entry points.

NvrReason nvrkit_tls_start(TTCPSession& session, const char* host, int port, const NvrTlsOptions* options,
                           int timeout_seconds) {
  using namespace nvrkit;
  if (session.sock < 0) {
    set_last_reason(NvrReason::kConnectFailed);
    log_Console("tls: %s:%d: no connection to start TLS on", host ? host : "?", port);
    return NvrReason::kConnectFailed;
  }
  // Without a host the session's address names the peer: ip_text holds it
  // when it fits its 32 bytes, the side table whole otherwise (a long IPv6
  // address with its zone), so that no two cameras share an empty name.
  std::string whole;
  if (host == nullptr && session.ip_text[0] == '\0') {
    sockaddr_storage a;
    socklen_t len = 0;
    char text[kNvrAddressTextMax];
    if (nvrkit_tcp_peer_address(&session, &a, &len) &&
        nvrkit_address_text(reinterpret_cast<const sockaddr*>(&a), len, text, sizeof text, false))
      whole = text;
  }
  tls::Peer peer;
  peer.host = host != nullptr ? host : !whole.empty() ? whole.c_str() : session.ip_text;
  peer.port = port;
  peer.addr = session.remote_addr;
  Deadline deadline = timeout_seconds > 0 ? Deadline::after_ms(static_cast<int64_t>(timeout_seconds) * 1000)
                                          : Deadline::unbounded();
  NvrReason r =
      tls::start(session.sock, peer, options != nullptr ? *options : *nvrkit_tls_default(), deadline);
  if (r != NvrReason::kNone) net::close_fd(&session.sock);
  set_last_reason(r);
  return r;
}

// False for a closed session too, as for_fd rejects negative descriptors.
bool nvrkit_tls_active(const TTCPSession& session) { return nvrkit::tls::for_fd(session.sock) != nullptr; }

// The socket stays open, and later transfers on this session go out as plain TCP.
void nvrkit_tls_end(TTCPSession& session) { nvrkit::tls::end(session.sock); }
