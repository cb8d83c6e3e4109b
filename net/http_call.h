// Pieces shared by the HTTP session and the REST helper: the failure reason
// of a fresh connection, and deadline-aware waits on a descriptor. Internal.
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

/// Waits until `fd` is readable for at most `seconds` (0: no limit of its
/// own), cut to the current call's deadline. 1 readable, 0 time-out or
/// deadline passed, -1 failure.
int wait_readable(int fd, int seconds);

}  // namespace nvrkit::http

#endif
