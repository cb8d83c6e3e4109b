// The TLS layer's trust checks: fingerprints, pins, names, and the
// first-use store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/atomic_file.h"
#include "core/host.h"
#include "net/tls_parts.h"

namespace nvrkit {
namespace tls {

// ---------------------------------------------------------------------------
// Fingerprints and pins.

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

namespace {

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

}  // namespace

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
  IpHost ip;
  if (peer.host != nullptr && parse_ip_host(peer.host, &ip) && ip.family == AF_INET6)
    return "[" + ip.text + (ip.zone.empty() ? "" : "%" + ip.zone) + "]:" + std::to_string(peer.port);
  return std::string(peer.host ? peer.host : "?") + ":" + std::to_string(peer.port);
}

// One log line naming the peer and the cause.
NvrReason fail(const Peer& peer, NvrReason r, const std::string& detail) {
  log_Console("tls: %s: %s: %s", peer_name(peer).c_str(), nvrkit_reason_name(r), detail.c_str());
  return r;
}

bool parse_ip_host(const char* text, IpHost* out) {
  if (text == nullptr) return false;
  unsigned char buf[16];
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text, buf) == 1) {
    out->family = AF_INET;
    out->text = text;
    out->zone.clear();
    return true;
  }
  std::string s = text;
  std::string zone;
  const bool bracketed = s.size() >= 2 && s.front() == '[' && s.back() == ']';
  if (bracketed) s = s.substr(1, s.size() - 2);
  const std::size_t pct = s.find('%');
  if (pct != std::string::npos) {
    // In brackets the zone is written as a URL writes it (RFC 6874): "%25".
    std::size_t from = pct + 1;
    if (bracketed && s.compare(pct, 3, "%25") == 0) from = pct + 3;
    zone = s.substr(from);
    s.resize(pct);
    if (zone.empty()) return false;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1 ||
      inet_ntop(AF_INET6, buf, canonical, sizeof canonical) == nullptr)
    return false;
  out->family = AF_INET6;
  out->text = canonical;
  out->zone = zone;
  return true;
}

bool is_ip_literal(const char* text) {
  IpHost ip;
  return parse_ip_host(text, &ip);
}

namespace {

// Whether one of the subject's CNs (as UTF-8) passes `same`.
template <typename Same>
bool cn_matches(X509* leaf, Same same) {
  X509_NAME* subject = X509_get_subject_name(leaf);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    const bool hit = same(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
    OPENSSL_free(utf8);
    if (hit) return true;
  }
  return false;
}

}  // namespace

// Matches `name` against the certificate: subjectAltName entries, and the
// subject CN only when there is no subjectAltName extension at all.
bool name_matches(X509* leaf, const char* name) {
  const bool has_san = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
  IpHost ip;
  if (!parse_ip_host(name, &ip)) {
    unsigned flags =
        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | (has_san ? X509_CHECK_FLAG_NEVER_CHECK_SUBJECT : 0);
    return X509_check_host(leaf, name, 0, flags, nullptr) == 1;
  }
  if (has_san) return X509_check_ip_asc(leaf, ip.text.c_str(), 0) == 1;
  if (ip.family == AF_INET6) {
    // An IPv6 CN may be spelt in any of its forms: compared as an address.
    unsigned char want[16];
    inet_pton(AF_INET6, ip.text.c_str(), want);
    return cn_matches(leaf, [&](const std::string& cn) {
      IpHost other;
      unsigned char got[16];
      return parse_ip_host(cn.c_str(), &other) && other.family == AF_INET6 && other.zone.empty() &&
             inet_pton(AF_INET6, other.text.c_str(), got) == 1 && std::memcmp(got, want, 16) == 0;
    });
  }
  // OpenSSL never compares an address with the CN; a certificate without
  // subjectAltName names its dotted address there, so compare the text exactly.
  return cn_matches(leaf, [&](const std::string& cn) { return cn == name; });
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

namespace {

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

// Parses a store text; the record for `key` into *fingerprint (the last one counts).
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

}  // namespace

NvrReason check_first_use(const char* store, const Prints& p, const Peer& peer, const Deadline& deadline) {
  const std::string name = peer_name(peer);
  if (store == nullptr || store[0] == '\0')
    return fail(peer, NvrReason::kTlsNotTrusted, "first use without a store file");
  // A record is one line of "host:port sha256:HEX": a host holding a blank
  // or a control byte (a line break) would write a record for another.
  for (unsigned char ch : name)
    if (ch <= 0x20 || ch == 0x7F)
      return fail(peer, NvrReason::kTlsNotTrusted, "a host with a blank or a control byte is never recorded");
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

}  // namespace tls
}  // namespace nvrkit
