// HTTP authorisation: the library's Basic and Digest engine (RFC 7616, with
// RFC 2617 and RFC 2069 compatibility), for callers that speak to cameras
// themselves, such as a recorder's RTSP client.
#ifndef NVRKIT_HTTP_AUTH_H
#define NVRKIT_HTTP_AUTH_H

#include <cstddef>
#include <string>

#include "nvrkit/export.h"

/// Authorisation schemes the library can answer, weakest first. Against a
/// downgrade (nvrkit_set_http_allow_downgrade in nvrkit/settings.h) they
/// rank Basic < Digest MD5 < Digest SHA-256 < Digest SHA-512-256, a -sess
/// variant ranking with its base algorithm.
enum class NvrAuthScheme : int {
  kNone = 0,                  ///< no request answered with credentials, or none usable
  kBasic = 1,                 ///< Basic
  kDigestMd5 = 2,             ///< Digest, algorithm MD5 (or none named)
  kDigestMd5Sess = 3,         ///< Digest, MD5-sess
  kDigestSha256 = 4,          ///< Digest, SHA-256
  kDigestSha256Sess = 5,      ///< Digest, SHA-256-sess
  kDigestSha512_256 = 6,      ///< Digest, SHA-512-256
  kDigestSha512_256Sess = 7,  ///< Digest, SHA-512-256-sess
};

/// Longest user name and longest password a Digest answer accepts, in bytes.
constexpr int kHttpMaxDigestCredential = 255;

/// The challenges of one 401 (or 407) reply, gathered from its
/// WWW-Authenticate values. One object belongs to one thread at a time.
///
/// A value may hold several challenges ("Digest realm=..., Basic realm=...").
/// Scheme and parameter names match without regard to case; parameter values
/// are tokens or quoted strings with backslash escapes; a Basic challenge may
/// carry a token68. Text that is not a challenge is skipped up to the next
/// comma; the parser never reads outside the value given, whatever it holds.
/// At most 16 challenges are kept per object, and values longer than 1,024
/// bytes make their challenge unusable.
class NVRKIT_API NvrAuthChallenges {
 public:
  NvrAuthChallenges();
  ~NvrAuthChallenges();
  NvrAuthChallenges(const NvrAuthChallenges&) = delete;
  NvrAuthChallenges& operator=(const NvrAuthChallenges&) = delete;

  /// Adds the challenges of one WWW-Authenticate field value (`len` bytes at
  /// `value`; a null `value` adds nothing). Call once per header line.
  /// Returns how many challenges of a scheme the library can answer it added.
  int add(const char* value, std::size_t len);
  /// As add(value, strlen(value)).
  int add(const char* value);
  /// Forgets every challenge.
  void clear();

  /// The strongest challenge the library can answer: Digest before Basic;
  /// among Digest, SHA-512-256 before SHA-256 before MD5, then qop=auth
  /// before the form without qop, then the plain algorithm before its -sess
  /// variant; the first of equals. kNone when there is none (for example
  /// only auth-int, an unknown algorithm, or a Digest challenge without a
  /// nonce).
  NvrAuthScheme strongest() const;
  /// Whether the strongest challenge says stale=true: the credentials were
  /// right and only the nonce had expired, so the caller answers the new
  /// nonce (starting again at nonce count 1) without treating it as refusal.
  bool stale() const;
  /// Realm of the strongest challenge ("" when none).
  std::string realm() const;

  /// Computes the Authorization field value answering the strongest
  /// challenge for `method` and `uri` (the request target exactly as sent),
  /// into `value` ("Digest username=..." or "Basic ..."). `nonce_count` is
  /// the count of requests made with this nonce, this one included (1 for
  /// the first). `cnonce` null draws a fresh client nonce from the system's
  /// random source. Digest takes user names and passwords of up to
  /// kHttpMaxDigestCredential bytes each; Basic's "user:pass" is limited to
  /// kHttpMaxCredential (http_session.h). False, with `value` empty, when
  /// there is no usable challenge, an argument is null, a length is passed,
  /// `nonce_count` is 0, or the user name, `method` or `uri` holds a control
  /// byte (which would forge a header line).
  bool authorization(const char* user, const char* pass, const char* method, const char* uri,
                     unsigned nonce_count, const char* cnonce, std::string& value) const;

 private:
  struct State;
  State* state_;
};

/// A short text for `scheme` ("Digest SHA-256", "Basic", "none"); never null.
NVRKIT_API const char* nvrkit_auth_scheme_name(NvrAuthScheme scheme);

/// The scheme of the calling thread's last THTTPSession request that carried
/// credentials: the scheme its Authorization line used (the answered second
/// request's when there was one), or kNone when it carried none. Kept
/// thread-local like errno.
NVRKIT_API NvrAuthScheme nvrkit_http_last_auth_scheme();

#endif
