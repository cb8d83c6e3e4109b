// Authorisation for THTTPSession: which Authorization line a request with
// credentials carries, and the answer to a 401 (a Digest challenge, or Basic
// when it was not sent unasked), as one more request on the same connection
// or on a new one. The session's own object gains nothing: what an answer
// needs (the request's parts, the connection's parameters) is kept here,
// keyed by the session's address, and dropped by its destructor. Internal.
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

/// After a 401 status line on `s`: reads the rest of its head and, when the
/// credentials of the last request can answer a challenge in it, sends the
/// answer (same connection when the camera keeps it open, else a new one
/// of the same kind: TLS with the same options and the same certificate for
/// a request that went over TLS) and reads the answer's first reply line
/// into `line` (room `size`; the result is its length, as ReadLine gives
/// it). Returns 0 when there was nothing to answer with, setting the
/// thread's reason: kNoUsableAuthScheme (no scheme the library can answer),
/// kCredentialsRefused (the camera refused what was sent),
/// kAuthDowngradeRefused (over plain HTTP, a scheme weaker than the camera
/// is known to use) or kAuthChannelChanged (no connection of the request's
/// kind for the answer), the last two with one log line. Negative values
/// are ReadLine's codes for a failed read of the answer's reply. `line`
/// holds the 401's status line, terminated, on entry. When `consumed` is not
/// null and nothing was answered, it receives the head lines read after the
/// status line, so a caller showing the reply can show them.
int answer_unauthorized(THTTPSession& s, unsigned char* line, int size, std::string* consumed = nullptr);

}  // namespace session_auth
}  // namespace nvrkit

#endif
