// TTCPSession: TCP and local stream sockets as clients or listening servers,
// the interface-aware client connection, and data transfer.
#ifndef NVRKIT_TCP_SESSION_H
#define NVRKIT_TCP_SESSION_H

#include <netinet/in.h>
#include <pthread.h>
#include <sys/un.h>

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// Size of the ReadLine carry-over buffer; a saved partial line holds at
/// most MAX_TMP_BUF_SIZE - 1 bytes.
enum : int { MAX_TMP_BUF_SIZE = 4096 };

/// ReadLine results below 1 (a positive result is the length of the line,
/// line feed included).
enum : int {
  kReadLineNoLine = 0,          ///< no whole line yet; bytes so far saved (or len 0)
  kReadLineError = -1,          ///< bad arguments, no socket, carry-over does not fit, too long, no memory
  kReadLineInterrupted = -2,    ///< 1001 interrupted waits in a row
  kReadLineTimedOut = -3,       ///< the wait timed out or failed
  kReadLineReadFailed = -4,     ///< read failure on a waiting session; socket closed
  kReadLinePollReadFailed = -5  ///< read failure (not EAGAIN) on a polling session; socket closed
};

/// set_pz_host_dev result when the socket cannot be bound to the interface.
enum : int { kBindDeviceFailed = -3 };

/// What TTCPSession::Select reports in `which`.
enum : int { kSelectNothing = 0, kSelectException = 1, kSelectReadable = 2 };

/// One stream socket (TCP over IPv4 or IPv6, or a local socket) with its address,
/// receive time-out, send lock and ReadLine carry-over buffer. A session
/// whose `sock` is -1 has failed or been closed; constructors never throw
/// and report failure only that way (with a log line).
class NVRKIT_API TTCPSession : public TObject {
 public:
  int sock;                        ///< descriptor; -1 when the session has none
  bool blocking;                   ///< receive waits up to recv_timeout (true) or polls (false)
  pthread_mutex_t send_lock;       ///< serialises SendPacket
  struct sockaddr_in remote_addr;  ///< IPv4 peer of a client (IPv6: set_address); bind address of a server
  struct sockaddr_un local_addr;   ///< path of a local-socket session
  bool is_local;                   ///< local stream socket
  bool is_server;                  ///< listening session
  int recv_timeout;                ///< seconds a receive may wait; 0 means no limit
  char* tmp_buf;                   ///< ReadLine carry-over (MAX_TMP_BUF_SIZE bytes once allocated)
  int tmp_buf_len;                 ///< bytes held in tmp_buf
  char ip_text[32];                ///< peer's text, set by set_address (IPv6: only when it fits)
  bool nic_bound;                  ///< false once binding to the requested interface failed

  /// No socket; members as init() sets them.
  TTCPSession();
  /// Blocking TCP client: resolves/checks `host` as set_address does,
  /// connects to its first address without a limit of its own. The third
  /// argument has no effect. `sock` -1 on failure.
  TTCPSession(char* host, int port, int unused);
  /// TCP server listening on all IPv4 addresses at `port`, with a backlog of
  /// SOMAXCONN (3 under nvrkit_set_tcp_legacy_backlog(true)).
  explicit TTCPSession(int port);
  /// Local-socket client of the server at `path`. Waits up to `timeout`
  /// seconds (500 ms for 0) for the connection; a negative `timeout` returns
  /// at once with the descriptor non-blocking. Paths over 107 characters are
  /// refused (no socket).
  TTCPSession(int timeout, char* path);
  /// Local-socket server at `path` (the file must not exist). Accepting waits
  /// at most one second. Paths over 107 characters are refused.
  explicit TTCPSession(char* path);
  /// As TTCPSession(char*), storing `recv_timeout` in the member.
  TTCPSession(char* path, unsigned int recv_timeout);
  /// Interface-aware client: binds to `iface` (unless null, empty, "auto" or
  /// a loopback host), connects without blocking and waits (5 s on a named
  /// interface, then `timeout` s; 0 = no limit) when `wait`; falls back once
  /// to an unbound connection, creating "/var/nic_fail_ch_<channel>_<iface>"
  /// for channel >= 0. With an automatic interface and channel >= 0 records
  /// the local address in "/var/auto_nic_info/dev_ip_ch<channel>" (at most
  /// once in 10 s): dotted IPv4 text, or for an IPv6 connection the address
  /// as inet_ntop writes it ("fd00::1", "fe80::1"; no brackets, port or
  /// zone). `blocking` is stored in the member; when true the
  /// connected descriptor is made blocking again. A connection the wait
  /// finds refused or failed (its pending error, SO_ERROR) is a failed
  /// attempt like a time-out: it spends the fallback and leaves the marker;
  /// the thread's last reason is NvrReason::kConnectRefused for a refusal.
  /// `host` is taken as set_address takes it. When `wait` and the host is a
  /// name with addresses of both families, the attempt races them (RFC
  /// 8305): the first IPv6 address starts, the first IPv4 address 250 ms
  /// later (at once when an attempt fails), then the
  /// families in turn; the first connection wins, the others are closed,
  /// all within the attempt's wait; the binding, fallback and marker rules
  /// apply to the race as to one connection. Without `wait` it connects to
  /// the resolver's first address only. `sock` -1 on failure.
  TTCPSession(char* host, int port, bool blocking, int timeout, bool wait, char* iface, int channel);
  /// Releases tmp_buf, closes the socket, and removes the socket file of a
  /// local server that came up. Does not leave SessionList.
  ~TTCPSession() override;

  /// Resets every member to its initial value without closing anything.
  void init();
  /// Creates a local stream socket and fills local_addr with `path`. A null
  /// path or one longer than 107 characters leaves `sock` -1.
  void set_address(char* path);
  /// Fills remote_addr from `host` and `port`, and creates a TCP socket of
  /// the peer's family; a null host makes a server socket on 0.0.0.0, an
  /// empty or invalid one no socket. `host` is dotted IPv4, an IPv6 literal
  /// bare or in brackets ("::1", "[::1]") with an optional zone after '%'
  /// (an interface name or index: "fe80::1%eth0"; an unknown interface is
  /// invalid), or a name: IPv4 through the IP table (resolve_ip) and IPv6
  /// from the same look-up; a literal never goes to DNS. The peer is the
  /// resolver's first address. An IPv4 peer fills remote_addr and ip_text
  /// (dotted) as always. An IPv6 peer does not fit remote_addr, a
  /// sockaddr_in: the session keeps it whole in a side table (read it with
  /// nvrkit_tcp_peer_address), remote_addr gets family AF_INET6, the port
  /// and address 0 (so get_ip_address gives 0), and ip_text the text with
  /// its zone when that fits in 31 bytes, else stays empty. An AAAA-only
  /// name is an IPv6 peer (resolve_ip itself fails for it). Binds the
  /// socket to `iface` unless it is null, empty, "auto", or the host is
  /// 127.0.0.1, localhost or IPv6 ::1; a failed binding clears nic_bound
  /// and leaves the socket usable. `channel` has no effect. A socket
  /// already held in `sock` is replaced without being closed.
  void set_address(char* host, int port, char* iface, int channel);
  /// Makes the descriptor non-blocking (status flags := O_NONBLOCK), sets
  /// `blocking` false; returns the fcntl result (0 or -1).
  int set_non_blocking();
  /// Accepts one connection; the caller owns (deletes) the new session. Null
  /// on failure (silently for EAGAIN, e.g. an idle local server's 1 s wait).
  TTCPSession* AcceptRequest(bool non_blocking);

  /// Writes the whole buffer, serialised with other senders by send_lock.
  /// False (socket closed, `sock` -1) when a write fails; false at once
  /// without a socket. A `len` of 0 or less sends nothing and returns true.
  /// Never raises SIGPIPE.
  bool SendPacket(unsigned char* buf, int len);
  /// Receives up to `len` bytes (exactly `len` with `all` on a waiting
  /// session). Waiting session: -1 on time-out or wait failure, 0 when the
  /// peer closed (even after partial data with `all`), else the count or a
  /// negative read result. Polling session: one poll; 0 when nothing is
  /// there (or EAGAIN), else the count. -1 for a negative `len` or null
  /// `buf`, 0 for `len` 0. Never closes the socket.
  int RecvPacket(unsigned char* buf, int len, bool all);
  /// Reads one line through its line feed into `buf` (no terminator added),
  /// putting a saved partial line in front. Never takes bytes past the line
  /// feed from the socket. Results: the line length, or kReadLine* codes.
  int ReadLine(unsigned char* buf, int len);

  /// Appends `s` to SessionList (no copy; the list does not own it). Returns 0.
  static int InsertSelectList(TTCPSession* s);
  /// Removes the first SessionList entry equal to `s`. Returns 0.
  static int DeleteSelectList(TTCPSession* s);
  /// Waits up to 60 s for any listed session. Returns the first one in list
  /// order with an exceptional condition (`which` 1) or data to read
  /// (`which` 2); null with `which` 0 on time-out or failure. Not locked:
  /// callers serialise the list.
  static TTCPSession* Select(int& which);

  /// remote_addr's address as stored (network byte order); 0 when none set,
  /// and 0 for an IPv6 peer (nvrkit_tcp_peer_address gives it whole).
  unsigned int get_ip_address();
  /// Zero-fills `size` bytes of `out`, then copies ip_text when it is
  /// non-empty and shorter than `size` (true); false otherwise, as for an
  /// IPv6 peer whose text did not fit ip_text.
  bool get_ip_address_string(char* out, int size);
};

/// Binds `fd` to interface `iface` (SO_BINDTODEVICE). 0 on success;
/// kBindDeviceFailed (-3, logged) on failure, and for a name that no Linux
/// interface can have (empty, over 15 bytes, containing '/' or "..").
NVRKIT_API int set_pz_host_dev(int fd, char* iface);

#endif
