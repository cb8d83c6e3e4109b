// The TLS layer's reads. Most inputs drive a TLS session set up in-process
// over a socketpair: the peer (an OpenSSL server with a generated
// certificate) writes random chunks as TLS records, and the session reads
// them with ReadLine, RecvPacket and SendPacket at random sizes, polling or
// waiting. The stream model of the plain harness checks every result, so
// the bytes that a line read decrypts past its line feed must come out of
// the next read, exactly once and in order. Inputs whose first byte is odd
// are instead fed as raw records, split anywhere, through a memory BIO into
// a client SSL object made from the library's contexts.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "net/tls.h"
#include "nvrkit/tcp_session.h"
#include "stream_model.h"

namespace {

using fuzzmodel::Stream;

constexpr size_t kMaxPending = 32 * 1024;

SSL_CTX* server_context() {
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, cert);
    SSL_CTX_use_PrivateKey(c, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

// The peer's writes go out as whole records; the model learns the bytes.
void write_peer(SSL* peer, Stream& st, const std::string& bytes) {
  if (st.closed || bytes.empty()) return;
  size_t room = kMaxPending - std::min(kMaxPending, st.pending.size());
  size_t n = std::min(room, bytes.size());
  if (n == 0) return;
  CHECK(SSL_write(peer, bytes.data(), static_cast<int>(n)) == static_cast<int>(n));
  st.pending.insert(st.pending.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
}

void session_run(FuzzedDataProvider& in) {
  int fds[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  SSL* peer = SSL_new(server_context());
  SSL_set_fd(peer, fds[1]);
  std::thread accepter([peer] { SSL_accept(peer); });
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kInsecure;
  nvrkit::tls::Peer where;
  where.host = "fuzz";
  NvrReason r = nvrkit::tls::start(fds[0], where, o, nvrkit::Deadline::after_ms(5000));
  accepter.join();
  CHECK(r == NvrReason::kNone);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);

  Stream st;
  st.polling = in.ConsumeBool();
  TTCPSession s;
  s.sock = fds[0];
  s.recv_timeout = 1;
  if (st.polling) {
    CHECK(s.set_non_blocking() == 0);
  } else {
    s.blocking = true;
  }
  CHECK(nvrkit::tls::for_fd(s.sock) != nullptr);

  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
        write_peer(peer, st, in.ConsumeRandomLengthString(64));
        break;
      case 2: {
        size_t n = in.ConsumeIntegralInRange<size_t>(1, 6000);
        std::string run(n, static_cast<char>(in.ConsumeIntegralInRange<int>('a', 'z')));
        if (in.ConsumeBool()) run += '\n';
        write_peer(peer, st, run);
        break;
      }
      case 3:
      case 4: {
        fuzzmodel::step_read_line(s, st, in, 20000);
        break;
      }
      case 5: {
        fuzzmodel::step_recv_packet(s, st, in, 20000);
        break;
      }
      case 6: {
        if (st.closed) break;  // a session that got close_notify may not send
        std::string bytes = in.ConsumeRandomLengthString(2048);
        CHECK(s.SendPacket(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
        std::string back;
        while (back.size() < bytes.size()) {
          char tmp[4096];
          int n = SSL_read(peer, tmp, sizeof tmp);
          if (n <= 0) {
            CHECK(SSL_get_error(peer, n) == SSL_ERROR_WANT_READ);
            struct pollfd p = {fds[1], POLLIN, 0};
            CHECK(poll(&p, 1, 1000) == 1);
            continue;
          }
          back.append(tmp, static_cast<size_t>(n));
        }
        CHECK(back == bytes);
        break;
      }
      case 7:
        if (!st.closed) {
          SSL_shutdown(peer);
          shutdown(fds[1], SHUT_WR);
          st.closed = true;
        }
        break;
    }
  }
  SSL_free(peer);
  close(fds[1]);
  nvrkit::tls::forget(s.sock);  // the session closes its own end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) != 0) {
    nvrkit::tls::feed_records_for_fuzz(data + 1, size - 1);
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  session_run(in);
  return 0;
}
