// Authorisation for THTTPSession: which Authorization line a request with
// credentials carries, and the answer to a 401 (a Digest challenge, or Basic
// when it was not sent unasked): its Authorization value and the connection
// that carries it, the same one or a new one. It reads no reply and sends no
// request: the session reads the 401's head and sends the request again
// through its one request builder. The session's own object gains nothing:
// what an answer needs (the request's parts, the connection's parameters) is
// kept here, keyed by the session's address, and dropped by its destructor.
// Internal.
#ifndef NVRKIT_NET_HTTP_SESSION_AUTH_H
#define NVRKIT_NET_HTTP_SESSION_AUTH_H

#include <algorithm>
#include <cstdint>
#include <string>

#include "nvrkit/http_auth.h"

class THTTPSession;

namespace nvrkit {
namespace session_auth {

/// Records how `s` connects (the target after the local-endpoint choice), so
/// an answer can open a new connection the same way.
void note_target(const THTTPSession* s, const char* host, int port, bool blocking, int timeout,
                 const char* iface, int channel);
/// Drops everything kept for `s` (the password text is cleared).
void forget(const THTTPSession* s);

/// The Authorization value (without the field name) for a request with
/// credentials on `s`, chosen by the settings and the Digest cache (never
/// Basic unasked, nor over plain HTTP a cached Digest weaker than the
/// camera is known to use, when it is known to use Digest), and remembers
/// the request's parts and the kind of connection it goes over (TLS, and
/// the certificate's SHA-256) for an answer. `value` empty: no
/// Authorization line. Returns false when the credentials are too long for
/// the line chosen (nothing may be sent).
bool first_authorization(const THTTPSession* s, const char* user, const char* pass, const char* request,
                         const char* version, const char* headers, const char* body, bool put_form,
                         std::string& value);
/// The last request on `s` carried no credentials (nothing to answer with).
void no_credentials(const THTTPSession* s);

/// Whether the last request on `s` carried credentials a 401 could be
/// answered with (and the legacy authorisation is not in force).
bool wants_answer(const THTTPSession* s);

/// Whether `line` (`n` bytes) is a status line with code 401.
bool is_unauthorized(const char* line, int n);

/// The answer to a 401, as POCO's HTTPDigestCredentials::authenticate
/// (request, response) makes it: only the Authorization value, and whether
/// the connection can carry it.
struct Answer {
  std::string authorization;      ///< the Authorization value for the request sent again
  bool reusable = false;          ///< the connection can carry it once the 401's body is read past
  std::uint64_t body_length = 0;  ///< that body's length (reusable only)
  /// Clears the value (it holds the credentials or a hash of them).
  void clear() {
    std::fill(authorization.begin(), authorization.end(), '\0');
    authorization.clear();
  }
};

/// From a 401's head (`head`: its status line and fields as they came,
/// `head_whole` when its empty line came too) and the last request on `s`:
/// the Authorization value for that request sent again. It touches no
/// socket. False, with the thread's reason set, when it is not answered:
/// kCredentialsRefused (nothing to answer with, or the camera refused what
/// was sent), kNoUsableAuthScheme (no scheme the library can answer),
/// kAuthDowngradeRefused (over plain HTTP, a scheme weaker than the camera is
/// known to use; one log line) or kDeadlinePassed.
bool authenticate(THTTPSession& s, const std::string& head, bool head_whole, Answer* out);

/// Makes `s` ready to carry an answer: its own connection when `reuse` (the
/// 401's body was read past), else a new one made as the first was, and
/// either way of the request's kind (TLS with the same options and the same
/// certificate for a request that went over TLS). False, with the thread's
/// reason set (kAuthChannelChanged with one log line, kConnectFailed,
/// kDeadlinePassed).
bool connection_for_answer(THTTPSession& s, bool reuse);

/// The parts of the last request with credentials on `s`, as its caller
/// gave them, for the session to send it again with an answer.
struct Request {
  std::string request;  ///< "METHOD target"
  bool has_version = false;
  std::string version;
  std::string headers;
  std::string body;
  bool put_form = false;
};
/// False when the last request on `s` carried no credentials (or the legacy
/// authorisation is in force): there is nothing to answer a 401 with.
bool last_request(const THTTPSession* s, Request* out);

}  // namespace session_auth
}  // namespace nvrkit

#endif
