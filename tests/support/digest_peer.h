// An in-test camera that asks for Digest (MD5, qop=auth) and checks the
// answers itself, counting requests, for the cases a real server cannot be
// made to show on demand: a nonce that turns stale, a scheme nobody can
// answer, and whether a request went out with Digest at once.
#ifndef NVRKIT_TESTS_SUPPORT_DIGEST_PEER_H
#define NVRKIT_TESTS_SUPPORT_DIGEST_PEER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/script_server.h"

namespace nvrtest {

class DigestPeer {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "Zq7-secret-Pw";
  static constexpr const char* kRealm = "camera";

  struct Options {
    /// The WWW-Authenticate line(s) of a 401; empty: the peer's own Digest
    /// challenge with its current nonce.
    std::string challenge;
    /// The first right answer is refused as stale once, with a new nonce.
    bool stale_once = false;
    /// Every answer is refused as stale with a new nonce (a hostile camera
    /// that would keep a client answering for ever).
    bool always_stale = false;
    /// Close the connection after each 401 instead of keeping it open.
    bool close_after_401 = false;
    /// Accept Basic credentials as well.
    bool accept_basic = false;
    /// Listen on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
  };

  explicit DigestPeer(Options options);
  int port() const { return server_->port(); }
  /// Every request head received, in order.
  std::vector<std::string> requests() const;
  /// Connections accepted.
  int connections() const { return server_->accepted(); }

 private:
  void serve(int fd, const std::string& first);
  bool authorised(const std::string& request, bool* stale);

  Options options_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::string nonce_;
  int nonce_serial_ = 0;
  bool stale_given_ = false;
  std::unique_ptr<ScriptServer> server_;
};

}  // namespace nvrtest

#endif
