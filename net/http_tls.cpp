// THTTPSession's TLS constructor forms: each delegates to its plain form,
// armed with the TLS options, so the connection (via_local, the channel's
// interface, fallback and marker files) and everything after it stay one
// code path; the plain form's body starts TLS once it is connected.
#include "net/tls.h"
#include "nvrkit/http_session.h"

namespace {

char kLocalHost[] = "127.0.0.1";

// Where the session really connects: the per-channel local endpoint with
// via_local. The TLS peer (first-use record, logs) is that endpoint.
const char* peer_host(char* host, bool via_local) { return via_local ? kLocalHost : host; }
int peer_port(int port, int channel, bool via_local) {
  return via_local ? kHttpLocalBasePort + channel : port;
}

}  // namespace

THTTPSession::THTTPSession(char* host, int port, int timeout, bool wait, bool skip, char* iface, int channel,
                           bool via_local, const NvrTlsOptions* tls)
    : THTTPSession(nvrkit::tls::arm(host, peer_host(host, via_local), peer_port(port, channel, via_local),
                                    tls, timeout),
                   port, timeout, wait, skip, iface, channel, via_local) {}

THTTPSession::THTTPSession(char* host, int port, int timeout, char* iface, int channel, bool via_local,
                           const NvrTlsOptions* tls)
    : THTTPSession(nvrkit::tls::arm(host, peer_host(host, via_local), peer_port(port, channel, via_local),
                                    tls, timeout),
                   port, timeout, iface, channel, via_local) {}

THTTPSession::THTTPSession(char* host, int port, char* user, char* pass, char* request, bool no_reply,
                           char* version, int timeout, char* extra_headers, char* iface, int channel,
                           bool via_local, const NvrTlsOptions* tls)
    : THTTPSession(nvrkit::tls::arm(host, peer_host(host, via_local), peer_port(port, channel, via_local),
                                    tls, timeout),
                   port, user, pass, request, no_reply, version, timeout, extra_headers, iface, channel,
                   via_local) {}
