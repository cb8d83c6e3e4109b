// Shared by the HTTP session and the REST helper: the failure reason of a
// fresh connection. Internal.
#ifndef NVRKIT_NET_HTTP_CALL_H
#define NVRKIT_NET_HTTP_CALL_H

#include <string>
#include <string_view>

class TTCPSession;

namespace nvrkit::http {

/// After an interface-aware client constructor that waited for its
/// connection (the wait closes a refused or failed one and sets its reason):
/// sets the reason of a connection that never got a socket (name not
/// resolved, connect failed) and, for one that was made, kInterfaceFallback
/// when `iface` named an interface the socket is not bound to. Returns false
/// when there is no connection (`sock` -1).
bool note_connection(TTCPSession& session, const char* host, const char* iface);

/// How a request's body goes out.
enum class BodyForm {
  kNone,     ///< no body: the head ends with the empty line
  kPutForm,  ///< the session's put form: the body follows the head's last line, and
             ///< brings the empty line itself when an Authorization line precedes it
  kFramed,   ///< after the empty line, byte for byte; a non-empty body gets a
             ///< Content-Length line unless `headers` holds one
};

/// The one request layout: "<request> <version>\r\n", the caller's header
/// lines, the Authorization line when `authorization` is not empty, then the
/// empty line and the body as `form` says. `version` is used when it holds 1
/// to 16 characters, else "HTTP/1.1". Every part goes out byte for byte.
std::string request_text(std::string_view request, std::string_view version, std::string_view headers,
                         std::string_view body, BodyForm form, std::string_view authorization);

/// The session's request through request_text, into `*text` (malloc'ed in
/// place of the text there, which is freed; `*len` its length), each part
/// read as text to its first NUL (null: empty); `put_form` selects
/// BodyForm::kPutForm, else the body is not sent. False without memory
/// (`*text` may then be null).
bool lay_out_request(char** text, int* len, const char* request, const char* version, const char* headers,
                     const char* body, bool put_form, const std::string& authorization);

}  // namespace nvrkit::http

#endif
