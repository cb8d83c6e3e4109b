#include "support/tls_peer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace nvrtest {

TlsServerEnd::TlsServerEnd(int fd, const TestCert& cert, int ms) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (ctx == nullptr) return;
  // No session tickets: after the handshake only what write() sends goes out.
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) return;
  ok_ = SSL_accept(ssl) == 1;
  ERR_clear_error();
}

TlsServerEnd::~TlsServerEnd() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServerEnd::read_head() {
  std::string head;
  if (!ok_) return head;
  char c;
  while (head.size() < 65536) {
    if (SSL_read(static_cast<SSL*>(ssl_), &c, 1) != 1) {
      ERR_clear_error();
      return "";
    }
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}

bool TlsServerEnd::write(const std::string& data) {
  if (!ok_ || data.empty()) return ok_;
  bool sent = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size())) ==
              static_cast<int>(data.size());
  ERR_clear_error();
  return sent;
}

std::uint64_t TlsServerEnd::wire_bytes() const {
  if (ssl_ == nullptr) return 0;
  BIO* out = SSL_get_wbio(static_cast<SSL*>(ssl_));
  return out != nullptr ? BIO_number_written(out) : 0;
}

}  // namespace nvrtest
