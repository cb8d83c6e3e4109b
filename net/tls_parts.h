// What the TLS layer's own sources share: the table's entry, the BIO, the
// client contexts and the trust checks (tls_table.cpp, tls_context.cpp,
// tls_trust.cpp, tls.cpp). Internal to the TLS layer.
#ifndef NVRKIT_NET_TLS_PARTS_H
#define NVRKIT_NET_TLS_PARTS_H

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/deadline.h"
#include "net/tls.h"
#include "net/tls_conn.h"
#include "nvrkit/reason.h"
#include "nvrkit/tls.h"

namespace nvrkit {
namespace tls {

// The descriptor table and the BIO (tls_table.cpp).

/// The identity (device and inode) of the socket on `fd`; false when fstat fails.
bool socket_identity(int fd, dev_t* dev, ino_t* ino);
/// Registers `c` as `fd`'s TLS state, in place of any left there.
void enter(int fd, std::unique_ptr<Conn> c);
/// A BIO over `fd` that never blocks and never raises SIGPIPE.
BioPtr new_fd_bio(int fd);

// Client contexts (tls_context.cpp).

/// OpenSSL's last error as text ("no detail" when there is none).
std::string openssl_error_text();
/// The shared context for the policy of `o` (legacy: the retry's offer), or
/// null with `*why`. A CA file is loaded again when it changed on disk.
CtxPtr context_for(const NvrTlsOptions& o, bool legacy, std::string* why);

// The trust checks (tls_trust.cpp).

/// The SHA-256 of a certificate and of its public key.
struct Prints {
  unsigned char cert[32];
  unsigned char spki[32];
};
bool fingerprints(X509* leaf, Prints* p);
/// "AB:CD:..." upper-case hex with colons, the form openssl x509 prints.
std::string hex_colons(const unsigned char* data, std::size_t n);
/// "host:port" of the peer, for log lines and the first-use store. An IPv6
/// literal (bare, bracketed, with a zone) is written "[canonical%zone]:port",
/// one text for every spelling of the address.
std::string peer_name(const Peer& peer);
/// Logs one line naming the peer and the cause; returns `r`.
NvrReason fail(const Peer& peer, NvrReason r, const std::string& detail);
/// An address literal as a camera address gives it: a dotted IPv4, or an
/// IPv6 one bare or in brackets, with or without a zone ("fe80::1%eth0",
/// "[fe80::1%25eth0]").
struct IpHost {
  int family = 0;    ///< AF_INET or AF_INET6
  std::string text;  ///< the canonical text (inet_ntop's), no brackets, no zone
  std::string zone;  ///< the zone of an IPv6 literal, "" without one
};
/// True with the parts of `text` when it is such a literal.
bool parse_ip_host(const char* text, IpHost* out);
/// A literal of parse_ip_host: never sent as SNI (RFC 6066 section 3).
bool is_ip_literal(const char* text);
/// Whether the certificate names `name` (subjectAltName, or its CN without
/// one). An address literal is checked as its canonical text against the IP
/// entries; an IPv6 zone names a local link, not the peer, and plays no part.
bool name_matches(X509* leaf, const char* name);
/// The pin check: kNone when a pin in `pins` matches.
NvrReason check_pins(const char* pins, const Prints& p, const Peer& peer);
/// The first-use check against the store file `store`, every wait bounded by `deadline`.
NvrReason check_first_use(const char* store, const Prints& p, const Peer& peer, const Deadline& deadline);

}  // namespace tls
}  // namespace nvrkit

#endif
