// Connection reasons for the HTTP and REST calls.
#include "net/http_call.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  if (net::binds_interface(iface, host)) {
    char bound[IFNAMSIZ + 1] = {0};
    socklen_t blen = IFNAMSIZ;
    if (getsockopt(session.sock, SOL_SOCKET, SO_BINDTODEVICE, bound, &blen) != 0 ||
        std::strncmp(bound, iface, IFNAMSIZ) != 0)
      set_last_reason(NvrReason::kInterfaceFallback);
  }
  return true;
}

bool lay_out_request(char** text, int* len, const char* request, const char* version, const char* headers,
                     const char* body, bool put_form, const std::string& authorization) {
  const char* ver = "HTTP/1.1";
  if (version) {
    size_t n = std::strlen(version);
    if (n >= 1 && n <= 16) ver = version;
  }
  const char* req = request ? request : "";
  const char* hdr = headers ? headers : "";
  const char* bod = body ? body : "";
  std::free(*text);
  // Allocated as it is: the library throws nothing, not even without memory.
  size_t size = std::strlen(req) + authorization.size() + 84 + std::strlen(hdr) + std::strlen(bod);
  *text = static_cast<char*>(std::malloc(size));
  if (*text == nullptr) return false;
  int n;
  if (!authorization.empty()) {
    // The put form's body follows the Authorization line at once: the
    // caller's body starts with the head's empty line.
    if (put_form)
      n = std::snprintf(*text, size, "%s %s\r\n%sAuthorization: %s\r\n%s", req, ver, hdr,
                        authorization.c_str(), bod);
    else
      n = std::snprintf(*text, size, "%s %s\r\n%sAuthorization: %s\r\n\r\n", req, ver, hdr,
                        authorization.c_str());
  } else if (put_form) {
    n = std::snprintf(*text, size, "%s %s\r\n%s\r\n%s", req, ver, hdr, bod);
  } else {
    n = std::snprintf(*text, size, "%s %s\r\n%s\r\n", req, ver, hdr);
  }
  if (n < 0) return false;
  *len = n;
  return true;
}

}  // namespace nvrkit::http
