// Shared by the HTTP session and the REST helper: the failure reason of a
// fresh connection. Internal.
#ifndef NVRKIT_NET_HTTP_CALL_H
#define NVRKIT_NET_HTTP_CALL_H

#include <string>

class TTCPSession;

namespace nvrkit::http {

/// After an interface-aware client constructor that waited for its
/// connection (the wait closes a refused or failed one and sets its reason):
/// sets the reason of a connection that never got a socket (name not
/// resolved, connect failed) and, for one that was made, kInterfaceFallback
/// when `iface` named an interface the socket is not bound to. Returns false
/// when there is no connection (`sock` -1).
bool note_connection(TTCPSession& session, const char* host, const char* iface);

/// The one layout of a session's request, into `*text` (malloc'ed in place
/// of the text there, which is freed; `*len` its length): "<request>
/// <version>\r\n", the caller's header lines, then the empty line (and with
/// `put_form` the body); or, when `authorization` is not empty, its
/// Authorization line followed by the body with `put_form` (which then
/// brings the empty line itself), else by the empty line. `version` is used
/// when it holds 1 to 16 characters, else "HTTP/1.1"; null texts are empty.
/// False without memory (`*text` may then be null).
bool lay_out_request(char** text, int* len, const char* request, const char* version, const char* headers,
                     const char* body, bool put_form, const std::string& authorization);

}  // namespace nvrkit::http

#endif
