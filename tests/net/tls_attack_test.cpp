// TLS against a man in the middle and a hostile local user: a body cut by a
// bare TCP close, a handshake failure forged to force the legacy offer, and
// a first-use store that another user locks, blocks or writes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvrkit/http_session.h"
#include "nvrkit/reason.h"
#include "nvrkit/rest.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"
#include "nvrkit/tls.h"
#include "support/http_test_util.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/script_server.h"
#include "support/tls_fixture.h"
#include "support/tls_peer.h"

using nvrtest::LogCapture;
using nvrtest::ScriptServer;
using nvrtest::TlsRecordCutter;
using nvrtest::TlsScriptServer;
using nvrtest::W;

namespace {

// An honest camera's certificate, pinned.
NvrTlsOptions pinned(const std::string& fingerprint) {
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kPin;
  o.pin = fingerprint.c_str();
  return o;
}

TlsScriptServer::Reply reply_of(std::vector<std::string> pieces, bool close_notify) {
  TlsScriptServer::Reply r;
  r.pieces = std::move(pieces);
  r.close_notify = close_notify;
  return r;
}

class AcceptUnterminated {
 public:
  explicit AcceptUnterminated(bool on) { nvrkit_set_tls_accept_unterminated_close(on); }
  ~AcceptUnterminated() { nvrkit_set_tls_accept_unterminated_close(false); }
};

// ---------------------------------------------------------------------------
// A body that ends at the close is whole only after close_notify.

struct CutCase {
  const char* what;
  std::vector<std::string> pieces;
  bool close_notify;
  int drop;  // >0: through a relay that drops the server's last records
  int result;
  NvrReason reason;
  std::string reply;
};

TEST(TlsCloseNotify, RestBodyEndedByTheCloseNeedsCloseNotify) {
  NVRTEST_REQUIRE_PKI(pki);
  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  const NvrTlsOptions o = pinned(fp);
  const CutCase cases[] = {
      {"HTTP/1.0 body, bare TCP close",
       {"HTTP/1.0 200 OK\r\n\r\n{\"err_no\":", "0}"},
       false,
       0,
       kRestBodyFailed,
       NvrReason::kTlsCloseWithoutNotify,
       "{\"err_no\":0}"},
      {"Connection: close body, the relay drops its end and the close_notify",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"err_no\":", "0, \"err_str\": \"all\"}"},
       true,
       2,
       kRestBodyFailed,
       NvrReason::kTlsCloseWithoutNotify,
       "{\"err_no\":"},
      {"HTTP/1.0 body with close_notify",
       {"HTTP/1.0 200 OK\r\n\r\n{\"err_no\":", "0}"},
       true,
       0,
       kRestOk,
       NvrReason::kNone,
       "{\"err_no\":0}"},
      {"Content-Length body, bare TCP close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n", "{}"},
       false,
       0,
       kRestOk,
       NvrReason::kNone,
       "{}"},
      {"chunks that arrived whole, bare TCP close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", "0\r\n\r\n"},
       false,
       0,
       kRestOk,
       NvrReason::kNone,
       "{}"},
      {"chunks cut by the relay",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", "0\r\n\r\n"},
       true,
       2,
       kRestBodyFailed,
       NvrReason::kTlsCloseWithoutNotify,
       "{}"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    TlsScriptServer server(pki.ip_cert, [&](int) { return reply_of(c.pieces, c.close_notify); });
    ASSERT_TRUE(server.listening());
    std::unique_ptr<TlsRecordCutter> cutter;
    if (c.drop > 0) cutter.reset(new TlsRecordCutter(server.port(), c.drop));
    RestRequestOptions options;
    options.timeout = 5;
    options.host = "127.0.0.1";
    options.tls = &o;
    std::string reply;
    RestRequestResult r =
        rest_request("GET /api/x", "", reply, cutter ? cutter->port() : server.port(), options);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.reason, c.reason) << nvrkit_reason_name(r.reason);
    EXPECT_EQ(nvrkit_last_reason(), c.reason);
    EXPECT_EQ(reply, c.reply);
    if (cutter) {
      EXPECT_EQ(cutter->dropped(), c.drop) << "the relay cut nothing";
    }
  }
}

TEST(TlsCloseNotify, AcceptedWhenTheProcessSaysSoWithOneLinePerConnection) {
  NVRTEST_REQUIRE_PKI(pki);
  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  const NvrTlsOptions o = pinned(fp);
  TlsScriptServer server(pki.ip_cert, [](int) {
    return reply_of({"HTTP/1.0 200 OK\r\n\r\n{\"err_no\":", "0}"}, false);
  });
  AcceptUnterminated accept(true);
  LogCapture log;
  RestRequestOptions options;
  options.host = "127.0.0.1";
  options.tls = &o;
  for (int i = 0; i < 2; ++i) {
    std::string reply;
    RestRequestResult r = rest_request("GET /api/x", "", reply, server.port(), options);
    EXPECT_EQ(r.result, kRestOk);
    EXPECT_EQ(r.reason, NvrReason::kNone);
    EXPECT_EQ(reply, "{\"err_no\":0}");
  }
  EXPECT_EQ(log.count("without close_notify"), 2) << log.dump();
}

// The session's whole-reply reads and RecvHTTPPayload keep their counts and
// name the cut in their reason.
TEST(TlsCloseNotify, SessionReadsNameTheCut) {
  NVRTEST_REQUIRE_PKI(pki);
  const std::string fp = pki.fingerprint(pki.ip_cert.cert);
  const NvrTlsOptions o = pinned(fp);
  const std::string head10 = "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\n";
  const std::string body = "line one\nline two\n";
  struct Case {
    const char* what;
    bool close_notify;
    std::string framing;  // empty: the body ends at the close
    NvrReason whole_reply, payload;
  } cases[] = {
      {"bare TCP close", false, "", NvrReason::kTlsCloseWithoutNotify, NvrReason::kTlsCloseWithoutNotify},
      {"close_notify", true, "", NvrReason::kNone, NvrReason::kPeerClosed},
      {"Content-Length, bare TCP close", false, "Content-Length: 18\r\n", NvrReason::kNone, NvrReason::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string head = c.framing.empty() ? head10 : "HTTP/1.1 200 OK\r\n" + c.framing + "\r\n";
    TlsScriptServer server(pki.ip_cert, [&](int) { return reply_of({head, body}, c.close_notify); });
    for (bool v2 : {false, true}) {
      THTTPSession s(W("127.0.0.1"), server.port(), 5, true, true, nullptr, -1, false, &o);
      ASSERT_GE(s.sock, 0);
      ASSERT_EQ(s.send_request(nullptr, nullptr, W("GET /"), nullptr, W("Host: camera\r\n")), kHttpSent);
      std::vector<unsigned char> buf(4096);
      int n = v2 ? s.recv_result_v2(buf.data(), static_cast<int>(buf.size()))
                 : s.recv_result(buf.data(), static_cast<int>(buf.size()));
      const std::string got(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      EXPECT_NE(got.find(v2 ? "line one\nline two\n" : "line one\n\nline two\n\n"), std::string::npos) << got;
      EXPECT_EQ(nvrkit_last_reason(), c.whole_reply) << nvrkit_reason_name(nvrkit_last_reason());
    }
    THTTPSession s(W("127.0.0.1"), server.port(), 5, true, true, nullptr, -1, false, &o);
    ASSERT_GE(s.sock, 0);
    ASSERT_EQ(s.send_request(nullptr, nullptr, W("GET /"), nullptr, W("Host: camera\r\n")), kHttpSent);
    unsigned char buf[64];
    int payload = 0;
    NvrReason last = NvrReason::kNone;
    for (int i = 0; i < 20; ++i) {
      payload += s.RecvHTTPPayload(buf, sizeof buf);
      last = nvrkit_last_reason();
      if (last != NvrReason::kNone || (!c.framing.empty() && payload == 18)) break;
    }
    EXPECT_EQ(payload, c.framing.empty() ? 0 : 18);
    EXPECT_EQ(last, c.payload) << nvrkit_reason_name(last);
  }
}

// ---------------------------------------------------------------------------
// The legacy retry follows only a server's own handshake alert.

// The first TLS record a client sent on `fd` (the ClientHello), up to 5 s.
std::string read_record(int fd) {
  std::string rec;
  char buf[4096];
  while (rec.size() < 5 || rec.size() < 5 + (static_cast<size_t>(static_cast<unsigned char>(rec[3])) << 8 |
                                             static_cast<unsigned char>(rec[4]))) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    rec.append(buf, static_cast<size_t>(n));
  }
  return rec;
}

// True when the ClientHello record `rec` offers cipher suite `suite`.
bool offers_suite(const std::string& rec, unsigned suite) {
  auto byte = [&](size_t i) { return i < rec.size() ? static_cast<unsigned char>(rec[i]) : 0u; };
  // record header 5, handshake header 4, version 2, random 32
  size_t at = 5 + 4 + 2 + 32;
  at += 1 + byte(at);  // session id
  size_t len = byte(at) << 8 | byte(at + 1);
  at += 2;
  for (size_t i = 0; i + 1 < len; i += 2)
    if ((byte(at + i) << 8 | byte(at + i + 1)) == suite) return true;
  return false;
}

constexpr unsigned kFallbackScsv = 0x5600;

NvrReason start_legacy(int port) {
  TTCPSession s(W("127.0.0.1"), port, true, 3, true, nullptr, -1);
  if (s.sock < 0) return NvrReason::kConnectFailed;
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kInsecure;
  o.legacy = true;
  return nvrkit_tls_start(s, "127.0.0.1", port, &o, 3);
}

TEST(TlsLegacyRetry, NeverAfterAResetOrACloseOnThePath) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset after the ClientHello" : "close after the ClientHello");
    ScriptServer path(
        [&](int fd, const std::string&) {
          read_record(fd);
          if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
        },
        0, false);
    LogCapture log;
    EXPECT_EQ(start_legacy(path.port()), NvrReason::kTlsHandshakeFailed);
    EXPECT_TRUE(path.wait_handled(1, 5000));
    EXPECT_FALSE(path.wait_handled(2, 300)) << "retried on a new connection";
    EXPECT_EQ(path.accepted(), 1);
    EXPECT_TRUE(log.contains("no legacy retry")) << log.dump();
  }
}

TEST(TlsLegacyRetry, AfterAHandshakeAlertWithTheFallbackScsv) {
  struct Case {
    const char* what;
    unsigned char alert;
    bool retried;
  } cases[] = {
      {"protocol_version", 70, true},
      {"handshake_failure", 40, true},
      {"insufficient_security", 71, true},
      {"internal_error", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex lock;
    std::vector<bool> scsv;
    ScriptServer server(
        [&](int fd, const std::string&) {
          const std::string hello = read_record(fd);
          {
            std::lock_guard<std::mutex> g(lock);
            scsv.push_back(offers_suite(hello, kFallbackScsv));
          }
          const char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, static_cast<char>(c.alert)};
          ScriptServer::send_all(fd, std::string(alert, sizeof alert));
        },
        0, false);
    EXPECT_EQ(start_legacy(server.port()), NvrReason::kTlsHandshakeFailed);
    ASSERT_TRUE(server.wait_handled(c.retried ? 2 : 1, 5000));
    EXPECT_FALSE(server.wait_handled(c.retried ? 3 : 2, 300));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(scsv.size(), c.retried ? 2u : 1u);
    EXPECT_FALSE(scsv[0]) << "the first ClientHello is no fallback";
    if (c.retried) {
      EXPECT_TRUE(scsv[1]) << "the retry's ClientHello lacks TLS_FALLBACK_SCSV";
    }
  }
}

// ---------------------------------------------------------------------------
// The first-use store: nothing about it is another user's to decide.

// A first-use handshake with `store` against `port`; the reason.
NvrReason first_use(int port, const std::string& store, int timeout = 5) {
  TTCPSession s(W("127.0.0.1"), port, true, timeout, true, nullptr, -1);
  if (s.sock < 0) return NvrReason::kConnectFailed;
  NvrTlsOptions o;
  o.trust = NvrTlsTrust::kFirstUse;
  o.first_use_store = store.c_str();
  return nvrkit_tls_start(s, "127.0.0.1", port, &o, timeout);
}

TlsScriptServer::Reply nothing(int) { return reply_of({}, true); }

bool write_text(const std::string& path, const std::string& text, int flags, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | flags, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fchmod(fd, mode);
  close(fd);
  return ok;
}

// A user who can read the store's folder holds flock on it (and on the
// folder of the store beside it): first use goes on at once, for both
// stores, while that user still holds the lock.
TEST(TlsFirstUseStore, AnotherUserLocksNothing) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_REQUIRE_PKI(pki);
  nvrtest::run_isolated(CLONE_NEWNS, [&] {
    nvrtest::TempDir shared, other;
    ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
    TlsScriptServer server(pki.no_san_cert, nothing);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nvrtest::kNobody) != 0 || setuid(nvrtest::kNobody) != 0)
        _exit(1);
      int dir = open(shared.path().c_str(), O_RDONLY | O_DIRECTORY);
      if (dir < 0 || flock(dir, LOCK_EX) != 0) _exit(2);
      if (write(ready[1], "x", 1) != 1) _exit(3);
      sleep(20);  // far past the calls' deadline
      _exit(0);
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1) << "the hostile user could not lock the folder";
    NvrReason in_shared = NvrReason::kConnectFailed, in_other = NvrReason::kConnectFailed;
    std::thread a([&] { in_shared = first_use(server.port(), shared.file("known"), 3); });
    std::thread b([&] { in_other = first_use(server.port(), other.file("known"), 3); });
    a.join();
    b.join();
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, WNOHANG), 0) << "the calls waited until the hostile user let go";
    EXPECT_EQ(in_shared, NvrReason::kNone) << nvrkit_reason_name(in_shared);
    EXPECT_EQ(in_other, NvrReason::kNone) << nvrkit_reason_name(in_other);
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
  });
}

// A store another user planted or could write, or a FIFO at its path, is
// refused with kTlsStoreUnsafe in one log line, even when its record names
// the very certificate the camera shows; an honest store still works.
TEST(TlsFirstUseStore, AnotherUserChoosesNothing) {
  NVRTEST_REQUIRE_ROOT();
  NVRTEST_REQUIRE_PKI(pki);
  const std::string fp = pki.fingerprint(pki.no_san_cert.cert);
  enum Setup { kPlantedInSharedFolder, kFolderOfAnotherUser, kAppendedToA0666Store, kFifo, kHonest };
  struct Case {
    const char* what;
    Setup setup;
    NvrReason reason;
  } cases[] = {
      {"planted in a folder anyone may write (sticky, as /tmp)", kPlantedInSharedFolder,
       NvrReason::kTlsStoreUnsafe},
      {"planted in a folder of another user", kFolderOfAnotherUser, NvrReason::kTlsStoreUnsafe},
      {"a record appended to a store left 0666", kAppendedToA0666Store, NvrReason::kTlsStoreUnsafe},
      {"a FIFO at the store path", kFifo, NvrReason::kTlsStoreUnsafe},
      {"our own store, 0600 in a folder of ours", kHonest, NvrReason::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nvrtest::run_isolated(
        CLONE_NEWNS,
        [&] {
          nvrtest::TempDir dir;
          const std::string store = dir.file("known");
          TlsScriptServer server(pki.no_san_cert, nothing);
          const std::string record = "127.0.0.1:" + std::to_string(server.port()) + " " + fp + "\n";
          auto as_nobody_write = [&](int flags) {
            return nvrtest::as_nobody([&] { return write_text(store, record, flags, 0666); });
          };
          switch (c.setup) {
            case kPlantedInSharedFolder:
              ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
              ASSERT_TRUE(as_nobody_write(O_EXCL));
              break;
            case kFolderOfAnotherUser:
              ASSERT_EQ(chown(dir.path().c_str(), nvrtest::kNobody, nvrtest::kNobody), 0);
              ASSERT_TRUE(as_nobody_write(O_EXCL));
              break;
            case kAppendedToA0666Store:
              ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
              ASSERT_TRUE(write_text(store, "192.0.2.9:443 sha256:00\n", O_EXCL, 0666));
              ASSERT_TRUE(as_nobody_write(O_APPEND));
              break;
            case kFifo:
              ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
              break;
            case kHonest:
              ASSERT_TRUE(write_text(store, record, O_EXCL, 0600));
              break;
          }
          LogCapture log;
          EXPECT_EQ(first_use(server.port(), store), c.reason) << log.dump();
          if (c.reason != NvrReason::kNone) {
            EXPECT_EQ(log.count("first-use store"), 1) << log.dump();
          }
        },
        20);
  }
}

}  // namespace
