// Shared by the HTTP session and the REST helper: the failure reason of a
// fresh connection. Internal.
#ifndef NVRKIT_NET_HTTP_CALL_H
#define NVRKIT_NET_HTTP_CALL_H

class TTCPSession;

namespace nvrkit::http {

/// After an interface-aware client constructor: sets the thread's reason for
/// a failed connection (name not resolved, refused, timed out, deadline) and,
/// for one that was made, kInterfaceFallback when `iface` named an interface
/// the socket is not bound to. Returns false when the connection already
/// failed (the socket is kept as it is; a refused one still fails on send).
bool note_connection(TTCPSession& session, const char* host, const char* iface);

}  // namespace nvrkit::http

#endif
