// Connection reasons for the HTTP and REST calls.
#include "net/http_call.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/call_deadline.h"
#include "core/reason.h"
#include "net/http_message.h"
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

std::string request_text(std::string_view request, std::string_view version, std::string_view headers,
                         std::string_view body, BodyForm form, std::string_view authorization) {
  const std::string_view ver = version.size() >= 1 && version.size() <= 16 ? version : "HTTP/1.1";
  std::string text;
  text.reserve(request.size() + ver.size() + headers.size() + authorization.size() + body.size() + 64);
  text.append(request).append(" ").append(ver).append("\r\n").append(headers);
  if (!authorization.empty()) text.append("Authorization: ").append(authorization).append("\r\n");
  switch (form) {
    case BodyForm::kNone:
      text.append("\r\n");
      break;
    case BodyForm::kPutForm:
      // The put form's body follows the Authorization line at once: the
      // caller's body starts with the head's empty line.
      if (authorization.empty()) text.append("\r\n");
      text.append(body);
      break;
    case BodyForm::kFramed:
      // field_values reads its first line as a status line.
      if (!body.empty() && field_values("-\r\n" + std::string(headers), "Content-Length").empty())
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
      text.append("\r\n").append(body);
      break;
  }
  return text;
}

bool lay_out_request(char** text, int* len, const char* request, const char* version, const char* headers,
                     const char* body, bool put_form, const std::string& authorization) {
  std::free(*text);
  *text = nullptr;
  std::string laid_out;
  try {
    laid_out = request_text(request ? request : "", version ? version : "", headers ? headers : "",
                            put_form && body ? body : "", put_form ? BodyForm::kPutForm : BodyForm::kNone,
                            authorization);
  } catch (const std::bad_alloc&) {
    return false;  // the library throws nothing, not even without memory
  }
  *text = static_cast<char*>(std::malloc(laid_out.size() + 1));
  if (*text != nullptr) std::memcpy(*text, laid_out.c_str(), laid_out.size() + 1);
  // The text may hold credentials: none stays behind in freed memory.
  std::fill(laid_out.begin(), laid_out.end(), '\0');
  if (*text == nullptr) return false;
  *len = static_cast<int>(laid_out.size());
  return true;
}

}  // namespace nvrkit::http
