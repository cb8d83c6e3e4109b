// One-shot ICMP echo reachability test.
#ifndef NVRKIT_PING_H
#define NVRKIT_PING_H

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// Echo identifier: its low 16 bits go into every request, and a reply
/// counts only when its identifier equals the whole value, so only 0-65535
/// can ever match. 0 at load; the library reads it and never writes it.
extern NVRKIT_API int ident;

/// Low-level, IPv4 only: opens a raw ICMP socket (bound to `iface` when that is neither null nor
/// empty; a failed binding is logged and ignored) and sends one 28-byte
/// echo request (sequence number 0, zero data) to the dotted IPv4 `address`
/// without waiting. The socket,
/// or -1 when it could not be created, is stored in `sock`; the caller
/// closes it. False when `address` is not dotted IPv4 (no socket made,
/// `sock` untouched) or the socket cannot be created; true once the request
/// was handed to sendto, whatever sendto answered.
NVRKIT_API bool send_icmp_probe(const char* address, int& sock, char* iface);

/// Low-level, IPv4 only: reads one datagram (without waiting) from the raw
/// ICMP socket (its IPv4 header first) and
/// judges that packet alone, without looking at its sender or sequence
/// number: true for an echo request (from anyone) or an echo reply carrying
/// `ident`; false for nothing to read, a packet too short to hold an ICMP
/// header, any other ICMP type, or a reply with another identifier. A true
/// result is therefore no proof that an address answered; ping() does its
/// own, strict judging and does not call this.
NVRKIT_API bool recv_icmp(int sock);

/// Sends one echo request to `address` (host names are not resolved) and
/// waits up to `timeout_ms` milliseconds, counted from the call's start, for
/// its answer. `address` is dotted IPv4 (ICMP echo) or an IPv6 literal
/// (ICMPv6 echo), bare or in brackets ("[fd00::5]"), with a zone for a
/// link-local one ("fe80::1%eth0", or the interface's index "fe80::1%2"); a
/// link-local address without a zone takes the zone of `iface`, and without
/// either it is refused (EINVAL). The request is 28 bytes: our identifier, a
/// sequence number drawn at random for this call, and in its data a random
/// 64-bit token (both from getrandom), then zeros. Only an echo reply from
/// `address` itself (for a link-local one, arriving on its zone's link),
/// with our identifier, that sequence number and that
/// token, counts; every other packet (echo requests, this host's own request
/// looped back, replies from other addresses, to other probes, or forged by
/// a host that guessed the identifier and sequence without seeing the
/// request) is skipped and the wait goes on.
/// The socket, of the address's family: a raw ICMP or ICMPv6 socket (root or
/// CAP_NET_RAW; the identifier is
/// the low 16 bits of `ident`, compared with its whole value, so `ident`
/// above 65535 never matches) or, when that is not permitted, an ICMP or
/// ICMPv6 datagram socket (allowed to the groups in net.ipv4.ping_group_range,
/// which governs both families; the
/// kernel picks the identifier and `ident` plays no part). The socket is
/// bound to `iface` when that is neither null nor empty (a failed binding is
/// logged and ignored) and closed before returning. Its making is logged as
/// send_icmp_probe logs it: "will make_icmp_socket=-1", then "end
/// make_icmp_socket=%d" with the socket.
/// True when answered. False with errno EPERM, after the log line "needs
/// CAP_NET_RAW or a group in net.ipv4.ping_group_range", when neither socket
/// is allowed; ETIMEDOUT when no answer came in time; EINVAL when `address`
/// is neither dotted IPv4 nor an IPv6 literal, or is link-local with no zone; the socket's errno when it
/// could not be created, or getrandom's when it gave no random bytes.
NVRKIT_API bool ping(const char* address, int timeout_ms, char* iface);

/// Reply record of CPing::Ping1, kept for callers; the library neither
/// fills nor reads it.
struct PING_REPLY {
  unsigned int address;
  int rtt_ms;
  unsigned char ttl;
  unsigned char status;
};

/// The ping test with a fixed time-out. No fields. Virtual slots: the two
/// destructors, then the inherited display_status.
class NVRKIT_API CPing : public TObject {
 public:
  /// Nothing beyond the TObject base.
  CPing();
  ~CPing() override;
  /// 1 when ping(address, 3000, "") succeeds, else 0 (errno as ping sets
  /// it): waits at most three seconds and never binds to an interface; its
  /// request carries ping()'s random sequence number and token. `reply` and
  /// the three further values are accepted and ignored.
  int Ping1(char const* address, PING_REPLY& reply, unsigned char, int, unsigned char) const;
};

#endif
