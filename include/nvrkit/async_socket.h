// CAsyncSocket: a broadcast-ready IPv4 datagram socket under Windows-style names.
#ifndef NVRKIT_ASYNC_SOCKET_H
#define NVRKIT_ASYNC_SOCKET_H

#include <sys/socket.h>

#include <string>

#include "nvrkit/export.h"
#include "nvrkit/object.h"

/// One IPv4 datagram socket with address reuse and broadcast allowed,
/// optionally tied to the interface named by src_net_interface_name, bound
/// to a port on all local addresses. No event loop: every call works on the
/// caller's thread; objects and the static settings are not locked.
/// Virtual slots: the two destructors, display_status, Close, OnReceive.
class NVRKIT_API CAsyncSocket : public TObject {
 public:
  /// The socket descriptor; -1 when the object holds none.
  int fd;

  /// Kept for callers (byte order theirs); the library never reads it. 0.
  static unsigned int src_net_address;
  /// Kept for callers; the library never reads it. 0xFFFFFFFF.
  static unsigned int src_broadcast_address;
  /// Interface every later Create ties its socket to; empty for none.
  static std::string src_net_interface_name;

  /// An empty object (`fd` -1).
  CAsyncSocket();
  /// Calls Close().
  ~CAsyncSocket() override;

  /// For SOCK_DGRAM: makes a socket with SO_REUSEADDR, SO_BROADCAST and
  /// SO_BINDTODEVICE (src_net_interface_name; empty ties to none), bound to
  /// 0.0.0.0 and `port` (0: the system chooses). 1 when done; 0 on failure,
  /// one log line naming the failing step and the socket closed (`fd` -1).
  /// Any other `socket_type` makes nothing and returns 1 when the object
  /// already holds a socket, else 0. An existing socket is not closed first:
  /// call Close(). `events` and `socket_address` are ignored.
  int Create(unsigned int port, int socket_type, long events, const char* socket_address);
  /// sendto(2) of `len` bytes to `to`; its result, or -1 on an empty object.
  int SendTo(const void* buf, int len, const sockaddr* to, int to_len, int flags);
  /// recvfrom(2) into `buf`; its result, or -1 on an empty object.
  /// `*from_len` is updated as recvfrom does it.
  int ReceiveFrom(void* buf, int len, sockaddr* from, int* from_len, int flags);
  /// setsockopt(2) with the option name first and the level last. True when
  /// it returns 0; false when it fails (errno kept) or the object is empty.
  bool SetSockOpt(int option, const void* value, int value_len, int level);
  /// getsockopt(2), argument order as SetSockOpt; the same results.
  bool GetSockOpt(int option, void* value, int* value_len, int level);
  /// Closes the socket when there is one and sets `fd` to -1.
  virtual void Close();
  /// Hook for derived classes; the library never calls it. Returns 0.
  virtual int OnReceive(int error_code);

  static void SetSrcNetAddress(unsigned int address);
  static void SetSrcBroadcastAddress(unsigned int address);
  /// Copies `name` (not null) up to its terminating zero.
  static void SetSrcInterfaceName(char* name);
  static unsigned int GetSrcNetAddress();
  static unsigned int GetSrcBroadcastAddress();
  /// A copy of the interface name.
  static std::string GetSrcInterfaceName();
};

#endif
