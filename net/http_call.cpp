// Connection reasons for the HTTP and REST calls.
#include "net/http_call.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/call_deadline.h"
#include "core/reason.h"
#include "net/tcp_internal.h"
#include "nvrkit/resolve.h"
#include "nvrkit/tcp_session.h"

namespace nvrkit::http {

bool note_connection(TTCPSession& session, const char* host, const char* iface) {
  if (session.sock < 0) {
    // The connection wait sets its own reasons; an address that never got
    // as far as a socket is told apart here.
    if (nvrkit_last_reason() == NvrReason::kNone) {
      if (host && host[0] && is_domain_name(const_cast<char*>(host)))
        set_last_reason(NvrReason::kNameNotResolved);
      else
        set_last_reason(NvrReason::kConnectFailed);
    }
    return false;
  }
  // A refused connection completes the wait with an error pending.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(session.sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    set_last_reason(err == ECONNREFUSED ? NvrReason::kConnectRefused : NvrReason::kConnectFailed);
    return false;
  }
  bool named = iface && iface[0] && std::strcmp(iface, "auto") != 0;
  if (named && host && std::strcmp(host, "127.0.0.1") != 0 && std::strcmp(host, "localhost") != 0) {
    char bound[IFNAMSIZ + 1] = {0};
    socklen_t blen = IFNAMSIZ;
    if (getsockopt(session.sock, SOL_SOCKET, SO_BINDTODEVICE, bound, &blen) != 0 ||
        std::strncmp(bound, iface, IFNAMSIZ) != 0)
      set_last_reason(NvrReason::kInterfaceFallback);
  }
  return true;
}

}  // namespace nvrkit::http
