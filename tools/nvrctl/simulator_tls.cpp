#include "simulator_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "simulator.h"

namespace nvrctl {

namespace {

SSL_CTX* make_context(std::string* fingerprint) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* ctx = nullptr;
  if (key != nullptr && cert != nullptr) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    if (san != nullptr) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
      ctx = SSL_CTX_new(TLS_server_method());
      if (ctx != nullptr &&
          (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
      }
      unsigned char md[32];
      unsigned int n = 0;
      X509_digest(cert, EVP_sha256(), md, &n);
      std::string fp = "sha256:";
      char hex[4];
      for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i + 1 < n ? "%02X:" : "%02X", md[i]);
        fp += hex;
      }
      *fingerprint = fp;
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

bool wait(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 1000) > 0;
}

}  // namespace

TlsFront::~TlsFront() { stop(); }

bool TlsFront::start(int backend_port) { return start(backend_port, 0); }

bool TlsFront::start(int backend_port, int port) {
  SSL_CTX* ctx = make_context(&fingerprint_);
  if (ctx == nullptr) return false;
  ctx_ = ctx;
  backend_port_ = backend_port;
  listen_fd_ = listen_loopback(port, 64, &port_);
  if (listen_fd_ < 0) return false;
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void TlsFront::stop() {
  if (running_.exchange(false)) {
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ctx_ = nullptr;
}

void TlsFront::accept_loop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(workers_lock_);
    workers_.emplace_back([this, fd] { relay(fd); });
  }
}

// One connection: the handshake, then plaintext both ways until either side
// ends, in one thread (OpenSSL takes one call at a time per connection).
void TlsFront::relay(int fd) {
  // OpenSSL writes with write(2): a client gone away must not end the
  // process. SIGPIPE is thread-directed, so blocking it here is enough.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  int back = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  SSL_set_fd(ssl, fd);
  bool up = back >= 0 && connect(back, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  while (up && running_) {
    int rc = SSL_accept(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      up = false;
    else
      wait(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
  }
  char buf[16384];
  while (up && running_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
    if (SSL_pending(ssl) == 0 && poll(p, 2, 50) <= 0) continue;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      if (send(back, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    } else {
      int err = SSL_get_error(ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    }
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t got = recv(back, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) break;
      for (int off = 0; got > 0 && off < got;) {
        int w = SSL_write(ssl, buf + off, static_cast<int>(got - off));
        if (w > 0) {
          off += w;
          continue;
        }
        int err = SSL_get_error(ssl, w);
        if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) || !wait(fd, POLLOUT)) {
          up = false;
          break;
        }
      }
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (back >= 0) close(back);
  close(fd);
}

}  // namespace nvrctl
