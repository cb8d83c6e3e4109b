// The camera simulator's Digest mode: challenges (MD5, SHA-256 or both, in
// one 401), the check of a Digest answer, and nonces that turn stale. Its
// hashes come from libcrypto directly, apart from the library's engine, so
// the simulator checks the library rather than agreeing with it by
// construction.
#ifndef NVRCTL_SIMULATOR_DIGEST_H
#define NVRCTL_SIMULATOR_DIGEST_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nvrctl {

enum class DigestMode {
  kOff,     ///< Basic only (the simulator's default)
  kMd5,     ///< Digest MD5, qop=auth
  kSha256,  ///< Digest SHA-256, qop=auth
  kBoth,    ///< two challenges: SHA-256, then MD5
};

/// Checks Digest answers for one user in realm "camera". Thread-safe.
class SimulatorDigest {
 public:
  /// With `stale_nonces`, a nonce serves `uses_per_nonce` requests; the next
  /// answer with it is refused with stale=true and a new nonce.
  SimulatorDigest(DigestMode mode, std::string user, std::string password, bool stale_nonces,
                  int uses_per_nonce = 3);

  /// True when `authorization` (the field value) is a right Digest answer
  /// for `method` and `target`. Otherwise `challenge` gets the 401's
  /// WWW-Authenticate line(s), stale=true when only the nonce was old.
  bool check(const std::string& method, const std::string& target, const std::string& authorization,
             std::string* challenge);
  /// Answers refused because their nonce had turned stale.
  int stale_refusals() const;

 private:
  std::string challenges(bool stale) const;
  std::string fresh_nonce();

  DigestMode mode_;
  std::string user_, password_;
  bool stale_nonces_;
  int uses_per_nonce_;
  mutable std::mutex lock_;
  std::string nonce_;
  int uses_ = 0;
  std::vector<std::string> old_nonces_;
  int stale_refusals_ = 0;
};

/// "md5", "sha256", "both" (or "off") to a mode; false for another text.
bool parse_digest_mode(const std::string& text, DigestMode* mode);

}  // namespace nvrctl

#endif
