#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "support/loopback_server.h"
#include "support/tls_fixture.h"

namespace nvrtest {

namespace {

// Waits up to `ms` for `events` on `fd`; false on time-out or failure.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

// One SSL call retried while it wants the socket, for at most 5 s.
template <typename Call>
int ssl_retry(SSL* ssl, int fd, Call call) {
  for (int i = 0; i < 500; ++i) {
    int rc = call();
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return rc;
    wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 10);
  }
  return -1;
}

constexpr char kAlert = 0x15;
constexpr char kApplicationData = 0x17;

// TLS records out of a byte stream that arrives in pieces.
class Records {
 public:
  void add(const char* data, size_t n) { pending_.append(data, n); }
  bool next(std::string* record) {
    if (pending_.size() < 5) return false;
    size_t len = 5 + (static_cast<size_t>(static_cast<unsigned char>(pending_[3])) << 8 |
                      static_cast<unsigned char>(pending_[4]));
    if (pending_.size() < len) return false;
    *record = pending_.substr(0, len);
    pending_.erase(0, len);
    return true;
  }

 private:
  std::string pending_;
};

void block_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

}  // namespace

TlsScriptServer::TlsScriptServer(const TestCert& cert, std::function<Reply(int)> reply)
    : reply_(std::move(reply)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return;
  }
  SSL_CTX_set_num_tickets(ctx, 0);  // nothing but the reply after the handshake
  ctx_ = ctx;
  server_.reset(new LoopbackServer([this](Connection& c) {
    block_sigpipe();
    serve(c.fd(), reply_(connections_++));
  }));
}

TlsScriptServer::~TlsScriptServer() {
  server_.reset();  // every connection's thread is joined before the context goes
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

int TlsScriptServer::port() const { return server_ ? server_->port() : -1; }

void TlsScriptServer::serve(int fd, const Reply& reply) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (ssl_retry(ssl, fd, [&] { return SSL_accept(ssl); }) == 1) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos &&
           ssl_retry(ssl, fd, [&] { return SSL_read(ssl, &c, 1); }) == 1)
      head += c;
    bool sent = true;
    for (const std::string& piece : reply.pieces)
      sent = sent && ssl_retry(ssl, fd, [&] {
                       return SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
                     }) > 0;
    if (sent && reply.close_notify) SSL_shutdown(ssl);
  }
  // Without close_notify the peer sees only the FIN of the close.
  SSL_free(ssl);
}

TlsRecordCutter::TlsRecordCutter(int backend_port, int drop) : backend_port_(backend_port), drop_(drop) {
  server_.reset(new LoopbackServer([this](Connection& c) {
    block_sigpipe();
    relay(c.fd());
  }));
}

TlsRecordCutter::~TlsRecordCutter() { server_.reset(); }

int TlsRecordCutter::port() const { return server_->port(); }

void TlsRecordCutter::relay(int client) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) close(server);
    return;
  }
  // Both streams are cut into records (5-byte header, length in bytes 3 and
  // 4). Once the client has sent application data (its Finished, under TLS
  // 1.3, or its request), the server's application data and alert records
  // are held back until `drop` newer ones follow them; records of the
  // handshake pass at once.
  Records from_client, from_server;
  bool client_sent_data = false;
  std::deque<std::string> held;
  char buf[16384];
  for (int idle = 0; !server_->stopping() && idle < 500;) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 10) <= 0) {
      ++idle;
      continue;
    }
    idle = 0;
    if (p[0].revents != 0) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      std::string record;
      for (from_client.add(buf, static_cast<size_t>(n)); from_client.next(&record);)
        client_sent_data = client_sent_data || record[0] == kApplicationData;
    }
    if (p[1].revents != 0) {
      ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) {
        dropped_ += static_cast<int>(held.size());  // the server's last records never arrive
        break;
      }
      std::string record;
      for (from_server.add(buf, static_cast<size_t>(n)); from_server.next(&record);) {
        if (client_sent_data && (record[0] == kApplicationData || record[0] == kAlert))
          held.push_back(record);
        else
          send(client, record.data(), record.size(), MSG_NOSIGNAL);
      }
      while (static_cast<int>(held.size()) > drop_) {
        send(client, held.front().data(), held.front().size(), MSG_NOSIGNAL);
        held.pop_front();
      }
    }
  }
  close(server);
  shutdown(client, SHUT_WR);  // a FIN, no close_notify
}

}  // namespace nvrtest
