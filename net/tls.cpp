// The TLS layer: the descriptor table, client contexts per policy, the
// bounded non-blocking handshake with one legacy retry, and the trust checks
// (chain and name, pins, first use, insecure).
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/call_deadline.h"
#include "core/host.h"
#include "core/reason.h"
#include "net/fd_wait.h"
#include "net/stream.h"
#include "net/tls_conn.h"
#include "nvrkit/settings.h"
#include "nvrkit/tcp_session.h"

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

bool socket_identity(int fd, dev_t* dev, ino_t* ino) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

void enter(int fd, Conn* c) {
  ConnRef fresh(c);
  ConnRef* s = slot(fd, true);
  if (s == nullptr) return;
  // An entry still there was left by a descriptor closed without the library.
  ConnRef old = std::atomic_exchange(s, fresh);
  if (old == nullptr) g_live.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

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
    SSL_shutdown(c->ssl);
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

BIO* new_fd_bio(int fd) {
  BIO* b = BIO_new(fd_bio_method());
  if (b != nullptr) BIO_ctrl(b, BIO_C_SET_FD, 0, &fd);
  return b;
}

}  // namespace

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

// ---------------------------------------------------------------------------
// Client contexts, one per policy shape, made once and shared.

namespace {

// TLS 1.2 suites offered by default: forward-secret key exchange with AEAD
// only. OpenSSL's own default list still carries AES128-SHA and friends.
const char kModernCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The legacy retry adds RSA key exchange with CBC, which old camera firmware
// speaks; level 1 admits their 1024-bit keys and SHA-1 MACs.
const char kLegacyCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:"
    "@SECLEVEL=1";

std::string openssl_error_text() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no detail";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

struct CtxEntry {
  SSL_CTX* ctx = nullptr;
  time_t mtime = 0;
  off_t size = -1;
};

std::mutex g_ctx_lock;
// Never destroyed: contexts live as long as the process, and a session
// ending during static destruction must still find its context's table.
std::map<std::string, CtxEntry>& contexts() {
  static auto* table = new std::map<std::string, CtxEntry>;
  return *table;
}

SSL_CTX* make_context(bool legacy) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  if (legacy) ok = ok && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_set_cipher_list(ctx, legacy ? kLegacyCiphers : kModernCiphers) == 1;
  ok = ok && SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // No SSL_OP_IGNORE_UNEXPECTED_EOF: a close without close_notify must be
  // told from one with it (read_some).
  uint64_t opts = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (legacy) opts |= SSL_OP_LEGACY_SERVER_CONNECT;
  SSL_CTX_set_options(ctx, opts);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// A context with one reference for the caller, or null (logged). A CA file
// is loaded again when it changed on disk.
SSL_CTX* context_for(const NvrTlsOptions& o, bool legacy, std::string* why) {
  const bool verify = o.trust == NvrTlsTrust::kVerify;
  std::string key = std::string(legacy ? "L" : "M") + (verify ? (o.ca_file ? "F" : "S") : "N");
  struct stat st {};
  if (verify && o.ca_file != nullptr) {
    key += o.ca_file;
    if (stat(o.ca_file, &st) != 0) {
      *why = std::string("CA file ") + o.ca_file + " cannot be read: " + strerror(errno);
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(g_ctx_lock);
  CtxEntry& e = contexts()[key];
  if (e.ctx != nullptr &&
      (!verify || o.ca_file == nullptr || (e.mtime == st.st_mtime && e.size == st.st_size))) {
    SSL_CTX_up_ref(e.ctx);
    return e.ctx;
  }
  SSL_CTX* ctx = make_context(legacy);
  if (ctx == nullptr) {
    *why = "no TLS context: " + openssl_error_text();
    return nullptr;
  }
  if (verify) {
    int loaded = o.ca_file != nullptr ? SSL_CTX_load_verify_locations(ctx, o.ca_file, nullptr)
                                      : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
      *why = std::string("CA ") + (o.ca_file ? o.ca_file : "store") + " not loaded: " + openssl_error_text();
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  if (e.ctx != nullptr) SSL_CTX_free(e.ctx);  // sessions still using it hold their own reference
  e.ctx = ctx;
  e.mtime = st.st_mtime;
  e.size = st.st_size;
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fingerprints and pins.

namespace {

// "AB:CD:..." upper-case hex with colons, the form openssl x509 prints.
std::string hex_colons(const unsigned char* data, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool parse_hex32(const std::string& text, unsigned char out[32]) {
  std::size_t have = 0;
  int high = -1;
  for (char ch : text) {
    if (ch == ':') {
      if (high >= 0) return false;  // a colon inside a byte
      continue;
    }
    int v = hex_value(ch);
    if (v < 0 || have == 32) return false;
    if (high < 0) {
      high = v;
    } else {
      out[have++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  return have == 32 && high < 0;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Parses one pin: "sha256:HEX" (colons optional, any case) into `out` (32
// bytes) with `spki` false, or "sha256//BASE64" with `spki` true.
bool parse_pin(const std::string& text, unsigned char out[32], bool* spki) {
  if (starts_with_nocase(text, "sha256//")) {
    std::string b64 = text.substr(8);
    if (b64.size() != 44 || b64[43] != '=' || b64[42] == '=') return false;
    unsigned char decoded[33];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(b64.data()), 44) != 33) return false;
    std::memcpy(out, decoded, 32);
    *spki = true;
    return true;
  }
  if (starts_with_nocase(text, "sha256:")) {
    *spki = false;
    return parse_hex32(text.substr(7), out);
  }
  return false;
}

struct Prints {
  unsigned char cert[32];
  unsigned char spki[32];
};

bool fingerprints(X509* leaf, Prints* p) {
  unsigned int n = 0;
  if (X509_digest(leaf, EVP_sha256(), p->cert, &n) != 1 || n != 32) return false;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (len <= 0) return false;
  bool ok = EVP_Digest(der, static_cast<size_t>(len), p->spki, &n, EVP_sha256(), nullptr) == 1 && n == 32;
  OPENSSL_free(der);
  return ok;
}

std::string peer_name(const Peer& peer) {
  return std::string(peer.host ? peer.host : "?") + ":" + std::to_string(peer.port);
}

// One log line naming the peer and the cause.
NvrReason fail(const Peer& peer, NvrReason r, const std::string& detail) {
  log_Console("tls: %s: %s: %s", peer_name(peer).c_str(), nvrkit_reason_name(r), detail.c_str());
  return r;
}

bool is_ip_literal(const char* text) {
  unsigned char buf[16];
  return text != nullptr && (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1);
}

// Matches `name` against the certificate: subjectAltName entries, and the
// subject CN only when there is no subjectAltName extension at all.
bool name_matches(X509* leaf, const char* name) {
  const bool has_san = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
  if (!is_ip_literal(name)) {
    unsigned flags =
        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | (has_san ? X509_CHECK_FLAG_NEVER_CHECK_SUBJECT : 0);
    return X509_check_host(leaf, name, 0, flags, nullptr) == 1;
  }
  if (has_san) return X509_check_ip_asc(leaf, name, 0) == 1;
  // OpenSSL never compares an address with the CN; a certificate without
  // subjectAltName names its address there, so compare the text exactly.
  X509_NAME* subject = X509_get_subject_name(leaf);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    bool same = len >= 0 && static_cast<size_t>(len) == strlen(name) &&
                memcmp(utf8, name, static_cast<size_t>(len)) == 0;
    OPENSSL_free(utf8);
    if (same) return true;
  }
  return false;
}

NvrReason check_pins(const char* pins, const Prints& p, const Peer& peer) {
  std::string all = pins ? pins : "";
  bool any_valid = false;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string one = all.substr(start, end - start);
    start = end + 1;
    unsigned char want[32];
    bool spki = false;
    if (one.empty() || !parse_pin(one, want, &spki)) continue;
    any_valid = true;
    if (std::memcmp(want, spki ? p.spki : p.cert, 32) == 0) return NvrReason::kNone;
  }
  if (!any_valid) {
    log_Console("tls: %s: pin mismatch: no usable pin given (\"sha256:HEX\" or \"sha256//BASE64\")",
                peer_name(peer).c_str());
  } else {
    unsigned char b64[45];
    EVP_EncodeBlock(b64, p.spki, 32);
    log_Console("tls: %s: pin mismatch: certificate sha256:%s, public key sha256//%s",
                peer_name(peer).c_str(), hex_colons(p.cert, 32).c_str(), reinterpret_cast<char*>(b64));
  }
  return NvrReason::kTlsPinMismatch;
}

// ---------------------------------------------------------------------------
// The first-use store: "host:port sha256:HEX" lines. Nothing about it may
// be decided by another local user: the store and its folder must belong
// to root or to us and be writable by nobody else; every open is
// non-blocking and follows no link; the waits are bounded by the call's
// deadline. Writers in this process are serialised per store path by a
// mutex, and across processes by a lock on "<store>.lock", a file of our
// own (mode 0600) that nobody else can open, and so cannot hold.

struct StoreLock {
  std::mutex m;
};

// Calls `take` until it returns true or `deadline` passes (false), sleeping
// a few milliseconds between tries: a wait never outlives the call. Polling
// rather than a timed lock, which ThreadSanitizer cannot follow.
template <typename Take>
bool take_by(const Deadline& deadline, Take take) {
  while (!take()) {
    if (deadline.passed()) return false;
    std::int64_t left = deadline.bounded() ? deadline.remaining_ms() : 5;
    usleep(static_cast<useconds_t>((left < 1 ? 1 : left > 5 ? 5 : left) * 1000));
  }
  return true;
}

std::mutex g_store_locks_lock;
std::map<std::string, std::shared_ptr<StoreLock>>& store_locks() {
  static auto* table = new std::map<std::string, std::shared_ptr<StoreLock>>;
  return *table;
}

std::shared_ptr<StoreLock> store_lock_for(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_store_locks_lock);
  std::shared_ptr<StoreLock>& l = store_locks()[path];
  if (l == nullptr) l = std::make_shared<StoreLock>();
  return l;
}

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rule of the IPC objects: owned by root or by us, writable by nobody else.
bool trusted_stat(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 0022) == 0;
}

// How a step on the store failed: kTlsNotTrusted for what the system
// refused (a file that cannot be read: the caller's local file error),
// kTlsStoreUnsafe for what another user could have chosen.
struct StoreError {
  NvrReason reason = NvrReason::kNone;
  std::string why;
  bool set(NvrReason r, std::string text) {
    reason = r;
    why = std::move(text);
    return false;
  }
};

std::string mode_text(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "owner uid %u, mode %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Reads the store through the folder `dir`: true with the text (empty when
// there is no store yet).
bool read_store(int dir, const std::string& path, std::string* text, StoreError* e) {
  int fd = openat(dir, base_of(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) return e->set(NvrReason::kTlsStoreUnsafe, "is a symbolic link");
    return e->set(NvrReason::kTlsNotTrusted, std::string("cannot be read: ") + strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return e->set(NvrReason::kTlsNotTrusted, std::string("cannot be read: ") + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return e->set(NvrReason::kTlsStoreUnsafe, "is not a regular file");
  }
  if (!trusted_stat(st)) {
    close(fd);
    return e->set(NvrReason::kTlsStoreUnsafe, "may be written by another user (" + mode_text(st) + ")");
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return e->set(NvrReason::kTlsNotTrusted, std::string("cannot be read: ") + strerror(errno));
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Takes the cross-process lock in the folder `dir`, polling a non-blocking
// flock until `deadline`. *lock_fd -1 (and true) when the lock file cannot be
// made because the folder is read-only to us: the store is then only read.
bool lock_store(int dir, const std::string& path, const Deadline& deadline, int* lock_fd, StoreError* e) {
  *lock_fd = -1;
  const std::string name = base_of(path) + ".lock";
  int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM) return true;
    if (errno == ELOOP) return e->set(NvrReason::kTlsStoreUnsafe, "lock " + name + " is a symbolic link");
    return e->set(NvrReason::kTlsNotTrusted, "lock " + name + " cannot be opened: " + strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_stat(st) || (st.st_mode & 0077) != 0) {
    close(fd);
    return e->set(NvrReason::kTlsStoreUnsafe, "lock " + name + " may be opened by another user");
  }
  int failure = 0;
  const bool taken = take_by(deadline, [&] {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) failure = errno;
    return failure != 0;
  });
  if (!taken || failure != 0) {
    close(fd);
    if (failure != 0)
      return e->set(NvrReason::kTlsNotTrusted, "lock " + name + " cannot be taken: " + strerror(failure));
    return e->set(NvrReason::kDeadlinePassed, "still locked by another of our processes at the deadline");
  }
  *lock_fd = fd;
  return true;
}

// The store rewritten whole in its folder (open as `dir`), mode 0600.
bool write_store(int dir, const std::string& path, const std::string& text, StoreError* e) {
  if (nvrkit::replace_file_at(dir, base_of(path).c_str(), text.data(), text.size(), 0600, true)) return true;
  return e->set(NvrReason::kTlsNotTrusted, std::string("not written: ") + strerror(errno));
}

}  // namespace

/// Parses a store text; the record for `key` into *fingerprint. Exposed to
/// the fuzz harness through feed_records_for_fuzz's neighbour below.
bool find_store_record(const std::string& text, const std::string& key, std::string* fingerprint) {
  std::size_t pos = 0;
  bool found = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(0, space, key) != 0 || space != key.size()) continue;
    *fingerprint = line.substr(space + 1);
    found = true;  // the last record for the key counts
  }
  return found;
}

namespace {

NvrReason check_first_use(const char* store, const Prints& p, const Peer& peer, const Deadline& deadline) {
  const std::string name = peer_name(peer);
  if (store == nullptr || store[0] == '\0')
    return fail(peer, NvrReason::kTlsNotTrusted, "first use without a store file");
  const std::string path = store;
  const std::string presented = "sha256:" + hex_colons(p.cert, 32);
  auto refuse = [&](const StoreError& e) {
    return fail(peer, e.reason, std::string("first-use store ") + store + " " + e.why);
  };
  StoreError e;
  std::shared_ptr<StoreLock> local = store_lock_for(path);
  std::unique_lock<std::mutex> held(local->m, std::defer_lock);
  if (!take_by(deadline, [&] { return held.try_lock(); })) {
    e.set(NvrReason::kDeadlinePassed, "still in use by another call at the deadline");
    return refuse(e);
  }
  const std::string folder = dir_of(path);
  int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  struct stat dst;
  if (dir_fd < 0 || fstat(dir_fd, &dst) != 0) {
    e.set(NvrReason::kTlsNotTrusted, "folder " + folder + " cannot be read: " + strerror(errno));
    if (dir_fd >= 0) close(dir_fd);
    return refuse(e);
  }
  if (!trusted_stat(dst)) {
    close(dir_fd);
    e.set(NvrReason::kTlsStoreUnsafe,
          "folder " + folder + " may be written by another user (" + mode_text(dst) + ")");
    return refuse(e);
  }
  int lock_fd = -1;
  std::string text, recorded;
  NvrReason r = NvrReason::kNone;
  if (!lock_store(dir_fd, path, deadline, &lock_fd, &e) || !read_store(dir_fd, path, &text, &e)) {
    r = refuse(e);
  } else if (find_store_record(text, name, &recorded)) {
    unsigned char want[32];
    bool spki = false;
    if (!parse_pin(recorded, want, &spki) || spki || std::memcmp(want, p.cert, 32) != 0) {
      log_Console("tls: %s: first-use mismatch: recorded %s, presented %s (store %s)", name.c_str(),
                  recorded.c_str(), presented.c_str(), store);
      r = NvrReason::kTlsFirstUseMismatch;
    }
  } else {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += name + " " + presented + "\n";
    if (!write_store(dir_fd, path, text, &e)) {
      r = refuse(e);
    } else {
      log_Console("tls: %s: first use, recorded %s in %s", name.c_str(), presented.c_str(), store);
    }
  }
  if (lock_fd >= 0) close(lock_fd);  // the flock goes with it
  close(dir_fd);
  return r;
}

// ---------------------------------------------------------------------------
// The handshake.

struct Attempt {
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
  SSL_CTX* ctx = context_for(o, legacy, &why);
  if (ctx == nullptr) {
    a.reason = fail(peer, NvrReason::kTlsNotTrusted, why);
    return a;
  }
  a.conn.reset(new Conn);
  Conn& c = *a.conn;
  c.ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL object holds its own reference
  BIO* bio = c.ssl ? new_fd_bio(fd) : nullptr;
  if (bio == nullptr || !socket_identity(fd, &c.dev, &c.ino)) {
    if (bio) BIO_free(bio);
    a.reason = fail(peer, NvrReason::kTlsHandshakeFailed, "no TLS session: " + openssl_error_text());
    return a;
  }
  SSL_set_bio(c.ssl, bio, bio);
  SSL_set_app_data(c.ssl, &c);
  SSL_set_info_callback(c.ssl, note_peer_alert);
  // The retry says it is one (RFC 7507): a server that speaks more than the
  // retry offers then aborts, so a forged failure gains nothing.
  if (legacy) SSL_set_mode(c.ssl, SSL_MODE_SEND_FALLBACK_SCSV);
  const char* name = o.server_name != nullptr ? o.server_name : peer.host;
  if (name != nullptr && name[0] != '\0' && !is_ip_literal(name)) SSL_set_tlsext_host_name(c.ssl, name);
  SSL_set_verify(c.ssl, o.trust == NvrTlsTrust::kVerify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(c.ssl);
    if (rc == 1) break;
    int err = SSL_get_error(c.ssl, rc);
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
    long verify = SSL_get_verify_result(c.ssl);
    if (o.trust == NvrTlsTrust::kVerify && verify != X509_V_OK) {
      a.reason = fail(peer, NvrReason::kTlsNotTrusted, X509_verify_cert_error_string(verify));
      return a;
    }
    std::string detail = err == SSL_ERROR_SYSCALL ? std::string("connection ended during the handshake")
                                                  : openssl_error_text();
    a.reason = fail(peer, NvrReason::kTlsHandshakeFailed, detail);
    return a;
  }

  X509* leaf = SSL_get0_peer_certificate(c.ssl);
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
bool reconnect(int fd, const Peer& peer, const Deadline& deadline, std::string* why) {
  char dev[IFNAMSIZ + 1] = {0};
  socklen_t dev_len = IFNAMSIZ;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &dev_len) != 0) return why_not(why, "binding unknown");
  int fl = fcntl(fd, F_GETFL);
  int fdfl = fcntl(fd, F_GETFD);
  int nfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  int rc = connect(nfd, reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr);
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
    if (!reconnect(fd, peer, deadline, &why)) {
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
    enter(fd, a.conn.release());
  else
    set_last_reason(a.reason);
  return a.reason;
}

// ---------------------------------------------------------------------------
// Arming a session under construction.

namespace {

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
  Armed& a = t_armed;
  a.active = true;
  a.options = options != nullptr ? *options : *nvrkit_tls_default();
  a.host = peer_host != nullptr ? peer_host : "";
  a.port = peer_port;
  a.deadline = timeout_seconds > 0 ? Deadline::after_ms(static_cast<int64_t>(timeout_seconds) * 1000)
                                   : Deadline::unbounded();
  return host;
}

const NvrTlsOptions* armed_options() { return t_armed.active ? &t_armed.options : nullptr; }

// False when `fd` holds a connection that failed: no peer, and the socket
// already reports a hang-up or an error. One still connecting counts as alive
// (the handshake waits for it).
bool tcp_connection_alive(int fd) {
  sockaddr_storage peer_addr;
  socklen_t len = sizeof peer_addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer_addr), &len) == 0) return true;
  if (errno != ENOTCONN) return true;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  return (p.revents & (POLLHUP | POLLERR)) == 0;
}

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
  SSL_CTX* ctx = context_for(o, (data[0] & 1) != 0, &why);
  if (ctx == nullptr) return 0;
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);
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
  SSL_free(ssl);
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
  tls::Peer peer;
  peer.host = host != nullptr ? host : session.ip_text;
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

bool nvrkit_tls_active(const TTCPSession& session) { return nvrkit::tls::for_fd(session.sock) != nullptr; }

void nvrkit_tls_end(TTCPSession& session) { nvrkit::tls::end(session.sock); }
