// A real lighttpd on a free 127.0.0.1 port, with Digest authorisation by
// mod_auth and its htdigest backend, started from a temporary configuration
// for one test and stopped by its own pid.
#ifndef NVRKIT_TESTS_SUPPORT_LIGHTTPD_FIXTURE_H
#define NVRKIT_TESTS_SUPPORT_LIGHTTPD_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace nvrtest {

class TempDir;

/// The lighttpd serves, on port(), the text "camera ok\n" at
///   /md5/status.txt     behind Digest, algorithm MD5, qop=auth
///   /sha256/status.txt  behind Digest, algorithm SHA-256, qop=auth
///   /dual/status.txt    behind Digest with two challenges: SHA-256, then MD5
///   /open/status.txt    without authorisation
/// for kUser / kPassword in realm kRealm.
class LighttpdServer {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "Zq7-secret-Pw";
  static constexpr const char* kRealm = "camera";

  LighttpdServer();
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  /// Path of the lighttpd binary, empty when it is not installed.
  static std::string binary();
  bool running() const { return pid_ > 0; }
  /// Why it is not running (with the tail of lighttpd's error log).
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  /// The folder served at "/" (files written there are served, behind
  /// Digest under md5/, sha256/ and dual/, openly under open/).
  std::string docroot() const;
  /// lighttpd's error log so far (it names refused users).
  std::string error_log() const;

 private:
  bool start_once();

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

/// Starts a lighttpd into `server`, or skips the current test when lighttpd
/// is not installed, and fails it when lighttpd does not start.
#define NVRTEST_START_LIGHTTPD(server)                                                           \
  if (::nvrtest::LighttpdServer::binary().empty())                                               \
    GTEST_SKIP() << "lighttpd is not installed (/usr/sbin/lighttpd); install Debian's lighttpd"; \
  ::nvrtest::LighttpdServer server;                                                              \
  ASSERT_TRUE(server.running()) << server.error()

}  // namespace nvrtest

#endif
