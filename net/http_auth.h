// The Basic and Digest authorisation engine: challenge parsing, the choice of
// the strongest challenge, Authorization values, and the per-camera cache of
// Digest state. Internal; the public face is nvrkit/http_auth.h.
#ifndef NVRKIT_NET_HTTP_AUTH_H
#define NVRKIT_NET_HTTP_AUTH_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nvrkit/http_auth.h"

namespace nvrkit {
namespace auth {

/// Limits that keep a hostile camera from making the parser hold much.
constexpr std::size_t kMaxChallenges = 16;
constexpr std::size_t kMaxParams = 32;
constexpr std::size_t kMaxValue = 1024;

/// One challenge as parsed. `scheme` is kNone for a scheme the library cannot
/// answer (an unknown scheme, or Digest it cannot compute).
struct Challenge {
  std::string scheme_name;  ///< as sent
  NvrAuthScheme scheme = NvrAuthScheme::kNone;
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  ///< as sent; empty when absent (MD5)
  bool has_opaque = false;
  bool qop_auth = false;     ///< qop offers "auth"
  bool qop_present = false;  ///< a qop parameter was sent
  bool stale = false;
  bool userhash = false;
  bool too_long = false;  ///< a value passed kMaxValue
};

/// Appends the challenges of one field value to `out` (at most
/// kMaxChallenges in `out`). Returns how many usable ones it added.
int parse_challenges(std::string_view value, std::vector<Challenge>& out);

/// Index of the strongest usable challenge in `list`, -1 when none.
int strongest(const std::vector<Challenge>& list);

/// Lower-case hex digest of `data` with the hash of `scheme` (MD5 from the
/// library's own codec, SHA-256 and SHA-512/256 from libcrypto).
std::string hex_digest(NvrAuthScheme scheme, std::string_view data);

/// A fresh client nonce: 16 bytes from getrandom as 32 hex digits.
std::string random_cnonce();

/// Digest Authorization value for `c` (scheme must be a Digest one).
/// Returns false for refused arguments (see NvrAuthChallenges::authorization).
bool digest_value(const Challenge& c, std::string_view user, std::string_view pass, std::string_view method,
                  std::string_view uri, unsigned nc, std::string_view cnonce, std::string& value);

/// "Basic " + base64(user:pass); false when user:pass passes kHttpMaxCredential.
bool basic_value(std::string_view user, std::string_view pass, std::string& value);

/// Any Authorization value for `c`: Digest or Basic. `cnonce` empty draws one.
bool authorization_value(const Challenge& c, const char* user, const char* pass, const char* method,
                         const char* uri, unsigned nc, const char* cnonce, std::string& value);

/// The per host:port cache of Digest state, so a later request to a camera
/// known to use Digest goes out with Digest at once. Thread-safe; holds at
/// most kCacheEntries cameras, the least recently used one giving way.
constexpr std::size_t kCacheEntries = 64;
/// Stores `c` for `host`:`port` with nonce count 0 (a new nonce).
void cache_store(const std::string& host, int port, const Challenge& c);
/// Copies the cached challenge for `host`:`port` into `c` and takes the next
/// nonce count into `nc`. False when none is cached.
bool cache_take(const std::string& host, int port, Challenge& c, unsigned& nc);
/// Forgets `host`:`port`.
void cache_forget(const std::string& host, int port);
/// Forgets everything (tests).
void cache_clear();

/// How strong `scheme` is against a man in the middle, for the downgrade
/// rule: 0 none, 1 Basic, 2 Digest MD5, 3 Digest SHA-256, 4 Digest
/// SHA-512-256; a -sess variant counts as its base algorithm.
int strength(NvrAuthScheme scheme);

/// The strongest scheme each host:port has challenged with, so a later
/// weaker challenge over plain HTTP can be told for what it is. Kept in the
/// process only; keyed and bounded as the Digest cache (host text and port,
/// kCacheEntries, the least recently used giving way). Thread-safe.
/// Remembers `scheme` for `host`:`port` unless a stronger one is known.
void strongest_note(const std::string& host, int port, NvrAuthScheme scheme);
/// The strongest scheme known for `host`:`port`; kNone for a host not known.
NvrAuthScheme strongest_known(const std::string& host, int port);
/// Forgets every host (tests).
void strongest_clear();

/// The calling thread's last request scheme (nvrkit_http_last_auth_scheme).
void set_last_scheme(NvrAuthScheme scheme);

}  // namespace auth
}  // namespace nvrkit

#endif
