#include "support/tls_camera.h"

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

namespace {

std::string challenge(bool digest) {
  return digest ? "WWW-Authenticate: Digest realm=\"camera\", qop=\"auth\", nonce=\"tls-nonce\", "
                  "algorithm=SHA-256\r\n"
                : "WWW-Authenticate: Basic realm=\"camera\"\r\n";
}

}  // namespace

TlsCamera::TlsCamera(TestCert cert, bool digest) : TlsCamera(std::move(cert), digest, false) {}

TlsCamera::TlsCamera(TestCert cert, bool digest, bool ipv6)
    : cert_(std::move(cert)), digest_(digest), server_([this](Connection& c) { serve(c); }, ipv6) {}

void TlsCamera::cut_by(MitmProxy* proxy, int index, int reroute_port) {
  std::lock_guard<std::mutex> hold(lock_);
  proxy_ = proxy;
  cut_index_ = index;
  reroute_ = reroute_port;
}

std::vector<std::string> TlsCamera::heads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return heads_;
}

void TlsCamera::serve(Connection& c) {
  TlsServerEnd tls(c.fd(), cert_);
  if (!tls.ok()) return;  // not TLS: what was sent is in the proxy's record
  std::string head = tls.read_head();
  for (;;) {
    if (head.empty()) return;  // the client went without a request
    MitmProxy* proxy;
    int index, reroute;
    {
      std::lock_guard<std::mutex> hold(lock_);
      index = static_cast<int>(heads_.size());
      heads_.push_back(head);
      proxy = index == cut_index_ ? proxy_ : nullptr;
      reroute = reroute_;
    }
    if (proxy != nullptr) {
      tls.write("HTTP/1.1 401 Unauthorized\r\n" + challenge(digest_));
      if (reroute > 0) proxy->set_upstream(reroute);
      proxy->cut_after(static_cast<int>(proxy->client_bytes().size()) - 1, tls.wire_bytes());
      proxy->wait_cut(static_cast<int>(proxy->client_bytes().size()) - 1, 5000);
      return;
    }
    if (head.find(digest_ ? "\r\nAuthorization: Digest " : "\r\nAuthorization: Basic ") != std::string::npos)
      tls.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ncamera ok\n");
    else
      tls.write("HTTP/1.1 401 Unauthorized\r\n" + challenge(digest_) + "Content-Length: 0\r\n\r\n");
    head = tls.read_head();  // the next request on the connection, or its close
  }
}

}  // namespace nvrtest
